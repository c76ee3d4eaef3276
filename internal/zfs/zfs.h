// The ZFS dataset driver: keeperd's only path to the host's ZFS. It runs zfs(8) through a Runner,
// one process per call, and confines every name a caller gives to one base dataset, so that
// nothing outside keeperd's own tree is ever touched.
//
// Names are relative to Base ("vm1", "templates/t1", "vm1@snap"). They are checked before zfs
// runs, in this order:
//   dataset:  "zfs: dataset name must not be empty"
//             "zfs: invalid dataset name %q: must be relative to base"    (a leading "/")
//             "zfs: invalid dataset name %q"                 (an empty, "." or ".." component)
//   snapshot: `zfs: invalid snapshot name %q: must be "dataset@snapshot"`   (no "@", or nothing after)
//             "zfs: invalid snapshot name %q"                (a "/" after the "@")
//             then the part before the "@" as a dataset name.
// Characters, length and a second "@" are left to zfs.
//
// The runs (arguments after "zfs"; full names are Base + "/" + the relative name):
//   CreateDataset     create -p FULL            DestroyDataset   destroy FULL
//   DatasetExists     list -H -o name FULL      ListDatasets     list -H -o name -r BASE
//   GetProperty       get -H -o value PROP FULL SetProperty      set PROP=VALUE FULL
//   SnapshotExists    list -H -o name -t snapshot FULL@SNAP
//   Clone             clone FULL@SNAP FULLTARGET
//   CreateSnapshot    snapshot FULL@SNAP        RollbackSnapshot rollback FULL@SNAP
//   DestroySnapshot   destroy FULL@SNAP         ListSnapshots    list -H -o name -t snapshot FULL
//   ListTemplateNames list -H -o name -t snapshot -r BASE/templates
//   Send              send FULL@SNAP (started; the caller reads and closes the stream)
//   Receive           [create -p PARENT] receive FULL     ReceiveForce  ... receive -F FULL
// A failed run reads "zfs <args joined by blanks>: <trimmed stderr>", or the run failure's text
// (an exit status, a signal, the start failure, the context's end) when zfs wrote nothing.
// Only DatasetExists, SnapshotExists, ListSnapshots and ListTemplateNames read zfs's "dataset
// does not exist" as an answer (false, or an empty list); everywhere else it is a failure.
//
// A Manager keeps no state: any number of threads may call it at once. A jail template is the
// snapshot "templates/<name>@varnel-template".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::zfs {

using core::Context;
using core::Error;
using core::Result;

// The snapshot part that marks a dataset under "templates/" as a jail template.
inline constexpr std::string_view kTemplateSnapshot = "varnel-template";

// A zfs output stream. The caller owns it and closes it exactly once, also after a read error.
class Stream : public core::Reader {
 public:
  // Closes the read end (cutting zfs off when it has more to write) and waits for zfs.
  virtual Error Close() = 0;
};

struct ReceiveOptions;
struct LastAcked;
struct SourceState;
struct SendPlan;
struct ResumeTokenObservation;
struct CombinedTokenObservation;
class TokenStore;

class Manager {
 public:
  // base: the full name of the base dataset ("zroot/varnel"). The runner outlives the Manager.
  Manager(std::string base, core::Runner& runner);

  const std::string& Base() const { return base_; }

  Error CreateDataset(const Context& ctx, std::string_view name);
  // zfs refuses a dataset with children or snapshots; that refusal is returned.
  Error DestroyDataset(const Context& ctx, std::string_view name);
  Result<bool> DatasetExists(const Context& ctx, std::string_view name);
  // Every dataset below Base at any depth, relative to it, in zfs's order.
  Result<std::vector<std::string>> ListDatasets(const Context& ctx);
  Result<std::string> GetProperty(const Context& ctx, std::string_view name, std::string_view property);
  Error SetProperty(const Context& ctx, std::string_view name, std::string_view property, std::string_view value);

  Result<bool> SnapshotExists(const Context& ctx, std::string_view snapshot);
  // The snapshot's name is checked before the target's.
  Error Clone(const Context& ctx, std::string_view snapshot, std::string_view target);
  Error CreateSnapshot(const Context& ctx, std::string_view snapshot);
  Error RollbackSnapshot(const Context& ctx, std::string_view snapshot);
  Error DestroySnapshot(const Context& ctx, std::string_view snapshot);
  // The snapshot parts of the dataset's own snapshots (never its children's), in zfs's order.
  Result<std::vector<std::string>> ListSnapshots(const Context& ctx, std::string_view name);
  // The names T of the snapshots "templates/T@varnel-template" (T may hold "/").
  Result<std::vector<std::string>> ListTemplateNames(const Context& ctx);

  // Starts zfs send; failing to start gives "zfs send FULL@SNAP: <cause>". The stream's Close
  // reports a failed end as "zfs send: <trimmed stderr, or the exit's text>".
  Result<std::unique_ptr<Stream>> Send(const Context& ctx, std::string_view snapshot);
  // Creates the parent first when the name holds a "/" ("zfs create -p PARENT: <cause>"; an
  // empty Base: "zfs: base dataset must not be empty"), then runs zfs receive with the stream
  // as its standard input, copied through without being held. Failure: "zfs receive FULL: ..."
  // ("zfs receive -F FULL: ..." for ReceiveForce).
  Error Receive(const Context& ctx, std::string_view name, core::Reader& stream);
  Error ReceiveForce(const Context& ctx, std::string_view name, core::Reader& stream);

  // Generation-fenced replication; contracts and texts in replication.h.
  Result<SourceState> ObserveSource(const Context& ctx, const LastAcked& acked);
  Result<std::unique_ptr<Stream>> Open(const Context& ctx, const SendPlan& plan);
  Error Pump(const Context& ctx, const SendPlan& plan, const std::function<Error(std::string_view)>& write);
  Result<std::unique_ptr<Stream>> SendIncremental(const Context& ctx, std::string_view from, std::string_view to);
  Result<std::unique_ptr<Stream>> SendAllIncremental(const Context& ctx, std::string_view from, std::string_view to);
  Result<std::unique_ptr<Stream>> SendFrom(const Context& ctx, std::string_view from, std::string_view to);
  Result<std::unique_ptr<Stream>> SendResume(const Context& ctx, std::string_view token);
  // Always answers an observation; the error is set too when it is not a usable answer.
  std::pair<ResumeTokenObservation, Error> ResumeToken(const Context& ctx, std::string_view name);
  Error ReceiveInto(const Context& ctx, std::string_view name, core::Reader& stream, const ReceiveOptions& opts);
  std::pair<CombinedTokenObservation, Error> ObserveTokenFor(const Context& ctx, TokenStore* store,
                                                            std::string_view policy_id, std::string_view name);

 private:
  Result<std::string> RunZFS(const Context& ctx, std::vector<std::string> args);
  Result<bool> Exists(const Context& ctx, std::vector<std::string> args);
  Error EnsureParentDataset(const Context& ctx, std::string_view name);
  Error ReceiveWith(const Context& ctx, std::string_view name, core::Reader& stream, bool force);
  // The replication runs: failures classified as zfs's own answer or as unobserved.
  Result<std::string> ReplRun(const Context& ctx, std::vector<std::string> args);
  Result<std::unique_ptr<Stream>> ReplStart(const Context& ctx, std::vector<std::string> args);
  Error ReplReceive(const Context& ctx, std::vector<std::string> args, core::Reader& stream);

  std::string base_;
  core::Runner* runner_;
};

}  // namespace varnel::zfs
