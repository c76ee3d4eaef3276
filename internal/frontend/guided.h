// The plain rules of the guided creation page: the workload kind, which Comb may host which kind,
// which image may fill which image field (with the cue and the reason when it may not), the
// re-check of a submitted create form, the replica choices and the clone sources. Values in,
// values out; the records below are fixed when the program starts, so any number of request
// threads may call these at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/frontend/images.h"
#include "internal/frontend/labels.h"
#include "internal/frontend/views.h"
#include "internal/managerrpc/messages_fwd.h"

namespace varnel::httpserver {
class Values;
}

namespace varnel::frontend {

// ---- The workload kind: "vm", "jail", or "" for neither.
using guidedKind = std::string;
// Trimmed and lowered, "vm" or "jail" when it is exactly one of them, else "".
guidedKind parseGuidedKind(std::string_view text);
// "/jails" for "jail", "/vms" for anything else.
std::string guidedKindAction(std::string_view kind);
// "FreeBSD jail" for "jail", "virtual machine" for anything else.
std::string guidedKindDisplayName(std::string_view kind);

// ---- Placement: what one Comb says of itself.
struct placementHiveView {
  std::string NodeID;
  bool VMCapable = false;
  bool JailCapable = false;
  bool JailKnown = false;  // the Comb states its jail setting
  std::string ProbeError;  // non-empty: asking it failed
};
// A Comb that could not be asked is never unavailable (no evidence either way). For "jail":
// states jails off; for any other kind: no bhyve.
bool placementUnavailableFor(const placementHiveView& hive, std::string_view kind);
bool placementUnavailable(const placementHiveView& hive, const guidedKind& kind);

// ---- Image fields.
struct guidedImageOption {
  std::string Value;
  std::string Label;
  bool Available = false;
  std::string Reason;
  std::string Comment;
  uint64_t DefaultSizeMB = 0;
};

struct guidedImageVerdict {
  bool available = false;
  std::string reason;  // empty when available
};

// The rules of one image field.
struct guidedImageRole {
  std::string label;
  std::vector<imageKind> accepts;
  const imageKindTexts* cues = nullptr;
  const imageKindTexts* reasons = nullptr;
  bool refuseCompressed = false;
  std::string compressedCue;
  std::string compressedReason;

  guidedImageVerdict verdict(std::string_view name) const;
};
const guidedImageRole& installerImageRole();
const guidedImageRole& baseImageRole();
const guidedImageRole& baseArchiveRole();

// format with every "%[1]s" replaced by name, in one pass (a name holding "%[1]s" stays as it is).
std::string fillNameFormat(std::string_view format, std::string_view name);
// The short text shown after a refused option's name.
std::string cueFor(std::string_view name, const guidedImageRole& role);
// One option per row, in the rows' order.
std::vector<guidedImageOption> guidedImageOptions(const std::vector<isoRowView>& rows, const guidedImageRole& role);

struct guidedPageView {
  guidedKind Kind;
  std::string Action;
  std::vector<guidedImageOption> Installers, BaseImages, BaseArchives;
};

// ---- The submitted form, checked again on the server.
// Each text is the form's first value (body before query), untrimmed.
struct vmCreateForm {
  std::string kind, node_id, replica_node_id, iso_name, base_image_name, clone_source_vm_id, clone_snapshot_name,
      vnet, hostname, base_template, base_archive_name;
};
struct jailCreateForm {
  std::string kind, hostname, node_id, replica_node_id, base_template, base_archive_name, network_id, vnet,
      iso_name, base_image_name, clone_source_vm_id, desired_state, vcpus, memory_mb;
  size_t fwDirections = 0;  // fw_direction values in the body, empty ones included
};
// form: body values then the query's; body: the body's alone.
vmCreateForm vmCreateFormFrom(const httpserver::Values& form);
jailCreateForm jailCreateFormFrom(const httpserver::Values& form, const httpserver::Values& body);
// The kind a form says it creates against the route's: an unknown or missing kind passes.
core::Error checkSubmittedKind(std::string_view submitted, std::string_view routeKind);
// The first rule the form breaks, as the whole message for the operator; none when it passes.
core::Error validateVMCreateForm(const vmCreateForm& f);
core::Error validateJailCreateForm(const jailCreateForm& f);

// ---- Replicas: the ids in their order without the owner (trimmed); all of them for no owner.
std::vector<std::string> replicaNodeOptions(const std::vector<std::string>& nodeIDs, std::string_view owner);

// ---- Clone sources: VMs with at least one snapshot.
struct cloneSourceView {
  std::string VMID;
  std::string VMName;
  std::string NodeID;
  std::vector<std::string> Snapshots;  // ascending by bytes, never empty
};
// One VM's snapshot listing, under ctx.
using snapshotLister =
    std::function<core::Result<rpc::v1::ListVMSnapshotsResponse>(const core::Context& ctx, const std::string& vmID)>;
// The first 10 VMs in the order given, each asked at once on a task of its own (each call within
// callTimeout, all within gatherTimeout of ctx); the VMs that answered with snapshots and no
// error, sorted by id in byte order.
std::vector<cloneSourceView> gatherCloneSources(const core::Context& ctx, const std::vector<VMView>& vms,
                                                const snapshotLister& list,
                                                std::chrono::nanoseconds callTimeout,
                                                std::chrono::nanoseconds gatherTimeout);
// {"<vm id>":{"name":..,"node_id":..,"snapshots":[..]},...} with ids ascending; "<", ">", "&",
// U+2028 and U+2029 written as \u escapes so the text can stand inside a script element. Error:
// a text that is not UTF-8.
core::Result<std::string> cloneSourceSnapshotsJSON(const std::vector<cloneSourceView>& sources);

}  // namespace varnel::frontend
