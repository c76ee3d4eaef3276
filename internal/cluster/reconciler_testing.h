// Fakes of the reconciler's drivers for tests: each records its calls, in order, into one shared
// log as "<driver> <operation> <arguments>", and answers from a few settable fields.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"

namespace varnel::cluster::testing {

using Log = std::vector<std::string>;

// Answers from the fields below and never changes them on its own. A command is recorded, but the
// lists stay as the test set them, so the next pass sees the same VMs and phases until the test
// edits them.
class FakeRaft final : public RaftClient {
 public:
  // Keeps a reference, as the other logging fakes do, so the log must outlive the fake.
  explicit FakeRaft(Log& log) : log_(log) {}
  v1::ListVMsResponse vms;
  v1::ListNetworksResponse networks;
  v1::ListJailsResponse jails;
  // Setting one makes that list call itself fail. To return a reply that carries an error, call
  // set_error on the response field instead. The call is logged in both cases.
  core::Error listVMsError, listNetworksError, listJailsError;
  // Every Apply answers this (error and leader hint).
  v1::ApplyResponse applyAnswer;
  // When unset, the reply has no disk size message at all. A value of 0 still counts as set and
  // gives a message with a floor of 0, so the two cases can be told apart.
  std::optional<uint64_t> floorMB;
  std::vector<v1::Command> applied;

  // A refusal set in applyAnswer travels inside a successful result, so the caller has to look at
  // the reply's own error. The command is recorded before the answer, and so refused ones show up
  // in applied too.
  core::Result<v1::ApplyResponse> Apply(const core::Context&, const std::string& payload,
                                        std::chrono::nanoseconds) override {
    v1::Command c;
    (void)c.ParseFromString(payload);
    applied.push_back(c);
    log_.push_back("raft apply " + Describe(c));
    return applyAnswer;
  }
  // Writes no log line, so tests that compare the whole log do not have to account for it.
  core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context&) override {
    v1::GetColonyDiskSizeResponse r;
    if (floorMB) r.mutable_colony_disk_size()->set_floor_mb(*floorMB);
    return r;
  }
  core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context&) override {
    log_.push_back("raft list-jails");
    if (listJailsError) return listJailsError;
    return jails;
  }
  core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context&) override {
    log_.push_back("raft list-networks");
    if (listNetworksError) return listNetworksError;
    return networks;
  }
  core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context&) override {
    log_.push_back("raft list-vms");
    if (listVMsError) return listVMsError;
    return vms;
  }
  // Status answers these members (id -> Raft address).
  std::vector<std::pair<std::string, std::string>> members;
  core::Result<v1::StatusResponse> Status(const core::Context&) override {
    log_.push_back("raft status");
    v1::StatusResponse s;
    for (const auto& [id, addr] : members) {
      auto* server = s.add_servers();
      server->set_id(id);
      server->set_address(addr);
    }
    return s;
  }

  // Turns a command into the short text that tests compare, and is static so that they can also
  // use it on stored commands. A command of a kind not handled here becomes "other".
  static std::string Describe(const v1::Command& c) {
    if (c.has_update_vm_phase()) {
      const auto& u = c.update_vm_phase();
      // The error text is added only when there is one: "phase a ready", but "phase a error
      // checking dataset: ..." for a failure.
      return "phase " + u.id() + " " + PhaseName(u.phase()) + (u.phase_error().empty() ? "" : " " + u.phase_error());
    }
    if (c.has_set_vm_desired_state()) {
      // The desired state is printed as its enum number, as in "desired a 2", which matches the
      // form the peer fake logs.
      return "desired " + c.set_vm_desired_state().id() + " " +
             std::to_string(c.set_vm_desired_state().desired_state());
    }
    if (c.has_purge_vm()) return "purge " + c.purge_vm().id();
    if (c.has_update_jail_phase()) {
      const auto& u = c.update_jail_phase();
      return "jail-phase " + u.id() + " " + PhaseName(u.phase()) + (u.phase_error().empty() ? "" : " " + u.phase_error());
    }
    if (c.has_set_jail_desired_state()) {
      return "jail-desired " + c.set_jail_desired_state().id() + " " +
             std::to_string(c.set_jail_desired_state().desired_state());
    }
    if (c.has_purge_jail()) return "purge-jail " + c.purge_jail().id();
    return "other";
  }

 private:
  Log& log_;
};

// Models datasets and snapshots as plain names in separate containers. Nothing links them:
// creating or cloning a dataset adds no mountpoint, and snapshots can be listed for a name that is
// not in datasets.
class FakeZFS final : public DatasetManager {
 public:
  explicit FakeZFS(Log& log) : log_(log) {}
  std::set<std::string> datasets;
  std::map<std::string, std::vector<std::string>> snapshots;  // dataset -> snapshot names
  std::map<std::string, std::string> mountpoints;
  // ListDatasets fails with it as well, so this one field breaks both the lookup of a single name
  // and the full listing.
  core::Error existsError;  // DatasetExists fails with this

  // Does not check that the snapshot exists; a test that cares looks at the log or at the calls
  // made before this one.
  core::Error Clone(const core::Context&, const std::string& snapshot, const std::string& target) override {
    log_.push_back("zfs clone " + snapshot + " " + target);
    datasets.insert(target);
    return {};
  }
  core::Error CreateDataset(const core::Context&, const std::string& name) override {
    log_.push_back("zfs create " + name);
    datasets.insert(name);
    return {};
  }
  core::Result<bool> DatasetExists(const core::Context&, const std::string& name) override {
    log_.push_back("zfs exists " + name);
    if (existsError) return existsError;
    return datasets.count(name) != 0;
  }
  core::Error DestroyDataset(const core::Context&, const std::string& name) override {
    log_.push_back("zfs destroy " + name);
    // Real ZFS also refuses a plain destroy while snapshots exist, so code that skips their
    // removal fails here. The attempt is already in the log by then. Destroying a name that is not
    // in the set succeeds.
    if (!snapshots[name].empty()) return core::Error::New("zfs destroy: dataset has snapshots");
    datasets.erase(name);
    return {};
  }
  // The property name is ignored and the answer is a mountpoint whatever was asked for. A dataset
  // without an entry gets a path under /nonexistent instead of an error.
  core::Result<std::string> GetProperty(const core::Context&, const std::string& name, const std::string&) override {
    log_.push_back("zfs mountpoint " + name);
    return mountpoints.count(name) ? mountpoints[name] : "/nonexistent/" + name;
  }
  core::Result<bool> SnapshotExists(const core::Context&, const std::string& snapshot) override {
    log_.push_back("zfs snapshot-exists " + snapshot);
    // Splits at the first "@": "r1@s1" looks for "s1" in the list of "r1". The argument must
    // contain an "@", since both halves are cut relative to its position.
    size_t at = snapshot.find('@');
    const auto& list = snapshots[snapshot.substr(0, at)];
    return std::find(list.begin(), list.end(), snapshot.substr(at + 1)) != list.end();
  }
  core::Result<std::vector<std::string>> ListSnapshots(const core::Context&, const std::string& name) override {
    log_.push_back("zfs list-snapshots " + name);
    return snapshots[name];
  }
  core::Error DestroySnapshot(const core::Context&, const std::string& snapshot) override {
    log_.push_back("zfs destroy-snapshot " + snapshot);
    size_t at = snapshot.find('@');
    auto& list = snapshots[snapshot.substr(0, at)];
    // Removing a snapshot that is not in the list leaves the list alone and still succeeds.
    list.erase(std::remove(list.begin(), list.end(), snapshot.substr(at + 1)), list.end());
    return {};
  }
  core::Result<std::vector<std::string>> ListDatasets(const core::Context&) override {
    log_.push_back("zfs list-all");
    if (existsError) return existsError;
    // The names come out sorted because they are held in a set, so the log order of steps that
    // follow the listing does not depend on how a test filled it.
    return std::vector<std::string>(datasets.begin(), datasets.end());
  }

 private:
  Log& log_;
};

// A guest exists exactly when its name is in running. Its config stays in configs after a destroy,
// so a test can still inspect what it was created with.
class FakeBhyve final : public VMManager {
 public:
  explicit FakeBhyve(Log& log) : log_(log) {}
  std::set<std::string> running;
  std::map<std::string, bhyve::Config> configs;
  core::Error createError;

  core::Error CreateVM(const core::Context&, const std::string& name, const bhyve::Config& cfg) override {
    log_.push_back("bhyve create " + name);
    // Checked before anything is stored, so a failed create leaves neither a running guest nor a
    // config, though the attempt is logged.
    if (createError) return createError;
    running.insert(name);
    configs[name] = cfg;
    return {};
  }
  core::Error DestroyVM(const core::Context&, const std::string& name) override {
    log_.push_back("bhyve destroy " + name);
    running.erase(name);
    return {};
  }
  // Answers for an unknown guest too: the name is built from the id, and the flag beside it is
  // true only while the guest is running. No log line is written.
  core::Result<Tap> TapName(const std::string& name) override { return Tap{"tap-" + name, running.count(name) != 0}; }
  core::Result<bool> VMExists(const core::Context&, const std::string& name) override {
    log_.push_back("bhyve exists " + name);
    return running.count(name) != 0;
  }

 private:
  Log& log_;
};

class FakePF final : public PFManager {
 public:
  explicit FakePF(Log& log) : log_(log) {}
  std::map<std::string, std::vector<pf::Rule>> anchors;
  // As pf's own Apply, an anchor that already holds these rules is not loaded again.
  core::Error Apply(const core::Context&, const std::string& anchor, const std::vector<pf::Rule>& rules) override {
    auto it = anchors.find(anchor);
    // Rules are matched by count alone: 3 rules over a held 3 return early without a log line,
    // while 4 over 3 are logged and stored.
    if (it != anchors.end() && it->second.size() == rules.size()) return {};
    log_.push_back("pf apply " + anchor + " " + std::to_string(rules.size()));
    anchors[anchor] = rules;
    return {};
  }
  // Logged on each call and not kept in anchors, so Anchors does not list an anchor that has only
  // had NAT applied.
  core::Error ApplyNAT(const core::Context&, const std::string& anchor, const std::string&, const std::string&) override {
    log_.push_back("pf nat " + anchor);
    return {};
  }
  core::Error Flush(const core::Context&, const std::string& anchor) override {
    log_.push_back("pf flush " + anchor);
    // Forgetting the anchor means that the next Apply counts as a load again, even with the same
    // rules.
    anchors.erase(anchor);
    return {};
  }
  // The string argument is ignored and all the held anchors are returned in name order, so the
  // caller has to cope with names it did not ask for.
  core::Result<std::vector<std::string>> Anchors(const core::Context&, const std::string&) override {
    log_.push_back("pf anchors");
    std::vector<std::string> out;
    for (const auto& [name, rules] : anchors) out.push_back(name);
    return out;
  }

 private:
  Log& log_;
};

// Answers by peer address, so one test can have a peer that holds an image, another that lacks it
// and a third that fails. Reports about phases, teardown and desired state are logged and succeed.
class FakePeers final : public PeerReporter {
 public:
  explicit FakePeers(Log& log) : log_(log) {}
  using Names = core::Result<std::vector<std::string>>;
  // What each keeperd address lists (absent: an empty list), and the push answer per address.
  std::map<std::string, Names> listings;
  // An address without an entry accepts the push. An entry applies to ISO, template and snapshot
  // pushes alike.
  std::map<std::string, core::Error> pushAnswers;
  // The time each listing (first) and push (second) had left when it was called.
  std::vector<std::pair<std::string, std::optional<std::chrono::nanoseconds>>> limits;
  // Images, templates and snapshots are all answered from the same listings entry, so an address
  // gives the same names for each kind; only the log line tells them apart.
  Names ListISONames(const core::Context& ctx, const std::string& addr) override { return Listing(ctx, "isos", addr); }
  Names ListJailTemplateNames(const core::Context& ctx, const std::string& addr) override {
    return Listing(ctx, "templates", addr);
  }
  // Answers with no names and leaves no trace in log or limits. Only the variant that also takes
  // the physical id reads listings.
  Names ListVMSnapshotNames(const core::Context&, const std::string&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Names ListVMSnapshotNamesFor(const core::Context& ctx, const std::string& addr, const std::string& vm,
                               const std::string& physical) override {
    return Listing(ctx, "snapshots " + vm + " " + physical, addr);
  }
  core::Error ReportJailPhase(const core::Context& ctx, const std::string& addr, const std::string& id,
                              const std::string& phase, const std::string&) override {
    // A jail phase report notes its remaining time under "report", next to the "list" and "push"
    // entries; the VM phase report below does not.
    limits.emplace_back("report", ctx.Remaining());
    log_.push_back("peer " + addr + " jail-phase " + id + " " + phase);
    return {};
  }
  core::Error ReportJailTeardownComplete(const core::Context&, const std::string& addr, const std::string& id) override {
    log_.push_back("peer " + addr + " purge-jail " + id);
    return {};
  }
  core::Error ReportVMPhase(const core::Context&, const std::string& addr, const std::string& id,
                            const std::string& phase, const std::string&) override {
    // The error text of the phase is left out, unlike in the line FakeRaft writes for the same
    // report.
    log_.push_back("peer " + addr + " phase " + id + " " + phase);
    return {};
  }
  core::Error ReportVMTeardownComplete(const core::Context&, const std::string& addr, const std::string& id) override {
    // Logged as "purge", the word FakeRaft uses for the command that this report stands in for
    // when the node is not the leader.
    log_.push_back("peer " + addr + " purge " + id);
    return {};
  }
  core::Error RequestISOPush(const core::Context& ctx, const std::string& addr, const std::string& name,
                             const std::string& target) override {
    // Of the pushes, only this one notes the time left; template and snapshot pushes add nothing
    // to limits.
    limits.emplace_back("push", ctx.Remaining());
    return Push("iso " + name + " " + target, addr);
  }
  core::Error RequestJailTemplatePush(const core::Context&, const std::string& addr, const std::string& name,
                                      const std::string& target) override {
    return Push("template " + name + " " + target, addr);
  }
  core::Error RequestVMSnapshotPush(const core::Context&, const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    // Fails without a log line. The variant below, which also takes the physical id, is the one
    // that pushAnswers controls.
    return core::Error::New("no peer holds it");
  }
  core::Error RequestVMSnapshotPushFor(const core::Context&, const std::string& addr, const std::string& vm,
                                       const std::string& physical, const std::string& snap,
                                       const std::string& target) override {
    return Push("snapshot " + vm + " " + physical + " " + snap + " " + target, addr);
  }
  core::Error SetVMDesiredState(const core::Context&, const std::string& addr, const std::string& id,
                                int desired) override {
    log_.push_back("peer " + addr + " desired " + id + " " + std::to_string(desired));
    return {};
  }
  core::Error SetJailDesiredState(const core::Context&, const std::string& addr, const std::string& id,
                                  int desired) override {
    log_.push_back("peer " + addr + " jail-desired " + id + " " + std::to_string(desired));
    return {};
  }

 private:
  // The time left and the log line are recorded before the answer is looked up, so a listing that
  // fails leaves both. A stored entry may itself be an error, which stands for a peer that cannot
  // answer.
  Names Listing(const core::Context& ctx, const std::string& what, const std::string& addr) {
    limits.emplace_back("list", ctx.Remaining());
    log_.push_back("peer " + addr + " list " + what);
    auto it = listings.find(addr);
    return it == listings.end() ? Names(std::vector<std::string>{}) : it->second;
  }
  core::Error Push(const std::string& what, const std::string& addr) {
    log_.push_back("peer " + addr + " push " + what);
    auto it = pushAnswers.find(addr);
    return it == pushAnswers.end() ? core::Error() : it->second;
  }
  Log& log_;
};

class FakeCloudflare final : public CloudflareManager {
 public:
  explicit FakeCloudflare(Log& log) : log_(log) {}
  // Holds the exposures of the latest reconcile only. StopIfRunning does not clear it, so whether
  // a stop happened has to be read from the log.
  std::vector<DesiredExposure> last;
  std::string lastTarget;
  core::Error ReconcileExposures(const core::Context&, const std::string&, const std::string&, const std::string& target,
                                 const std::string&, const std::string&,
                                 const std::vector<DesiredExposure>& exposures) override {
    // The line carries just the number of exposures; their contents are checked through last.
    log_.push_back("cloudflare reconcile " + std::to_string(exposures.size()));
    last = exposures;
    lastTarget = target;
    return {};
  }
  core::Error StopIfRunning(const core::Context&) override {
    log_.push_back("cloudflare stop");
    return {};
  }

 private:
  Log& log_;
};

class FakeJail final : public JailManager {
 public:
  explicit FakeJail(Log& log) : log_(log) {}
  // Serves as both the existence check and the record of configs, so unlike in FakeBhyve a removed
  // jail's config is gone.
  std::map<std::string, jail::Config> running;
  core::Error CreateJail(const core::Context&, const std::string& name, const jail::Config& cfg) override {
    log_.push_back("jail create " + name + (cfg.VNET ? " vnet " + cfg.VNETInterface : "") +
                   (cfg.IPAddress.empty() ? "" : " " + cfg.IPAddress + "/" + std::to_string(cfg.IPPrefixLen) + " gw " + cfg.Gateway));
    running[name] = cfg;
    return {};
  }
  // Not logged, unlike the bhyve check, so a jail pass shows only its changes.
  core::Result<bool> JailExists(const core::Context&, const std::string& name) override {
    return running.count(name) != 0;
  }
  core::Error RemoveJail(const core::Context&, const std::string& name) override {
    log_.push_back("jail remove " + name);
    running.erase(name);
    return {};
  }

 private:
  Log& log_;
};

class FakeMount final : public MountManager {
 public:
  explicit FakeMount(Log& log) : log_(log) {}
  // A test can put a device in here beforehand to stand for one that already has a filesystem.
  std::set<std::string> formatted;
  core::Error FormatIfNeeded(const core::Context&, const std::string& device) override {
    // insert reports true only for a new device, so a second call for the same one logs no newfs
    // and a repeated format would stand out.
    if (formatted.insert(device).second) log_.push_back("newfs " + device);
    return {};
  }
  // Mounts are not tracked: mounting twice, or unmounting what was never mounted, is logged and
  // succeeds.
  core::Error Mount(const core::Context&, const std::string& device, const std::string& mountPoint) override {
    log_.push_back("mount " + device + " " + mountPoint);
    return {};
  }
  core::Error Unmount(const core::Context&, const std::string& mountPoint) override {
    log_.push_back("umount " + mountPoint);
    return {};
  }

 private:
  Log& log_;
};

class FakeHAST final : public HASTManager {
 public:
  explicit FakeHAST(Log& log) : log_(log) {}
  std::map<std::string, std::string> roles;   // what Status reports; SetRole sets it unless stuck
  std::map<std::string, std::string> stuck;   // resource -> the role Status keeps reporting
  std::vector<hast::Resource> written;
  std::string onDisk;
  bool running = false;
  core::Error CreateResource(const core::Context&, const std::string& name) override {
    log_.push_back("hast create " + name);
    return {};
  }
  core::Error RestartService(const core::Context&) override {
    log_.push_back("hast restart");
    // Besides a test setting the field, a restart is the one thing that makes ServiceRunning
    // answer true; writing a config does not.
    running = true;
    return {};
  }
  core::Error SetRole(const core::Context&, const std::string& name, const hast::Role& role) override {
    log_.push_back("hast role " + role + " " + name);
    // A stuck resource logs the role asked for but stores the stuck one. With stuck["x"] = "init",
    // asking for "primary" leaves Status reporting "init". The entry takes effect at this call;
    // for a role before it, set roles.
    roles[name] = stuck.count(name) ? stuck[name] : role;
    return {};
  }
  core::Result<hast::Status> Status(const core::Context&, const std::string& name) override {
    hast::Status s;
    // Only the role is filled in. A resource that was never given one reports an empty role, not
    // an error.
    s.Role = roles[name];
    return s;
  }
  core::Error WriteConfig(const std::vector<hast::Resource>& resources) override {
    log_.push_back("hast write " + std::to_string(resources.size()));
    written = resources;
    // The text comes from the real renderer, so code that compares a freshly rendered config with
    // ReadConfig sees a match when nothing changed. If rendering fails, onDisk keeps its former
    // text while written already holds the new list.
    core::Result<std::string> text = hast::RenderConfig(resources);
    if (text) onDisk = *text;
    return {};
  }
  core::Result<std::string> ReadConfig() override { return onDisk; }
  core::Result<bool> ServiceRunning(const core::Context&) override { return running; }

 private:
  Log& log_;
};

// An image store over a map of name -> path; Path finds only the names present.
class FakeISOs final : public ISOResolver {
 public:
  // This fake takes no Log, so looking up an image leaves no line for a test to match.
  std::map<std::string, std::string> paths;
  core::Result<std::pair<uint64_t, bool>> DefaultSizeMB(const std::string&) override { return std::make_pair(uint64_t{0}, false); }
  core::Result<bool> IsISO9660(const std::string&) override { return true; }
  core::Result<Located> Path(const std::string& name) override {
    auto it = paths.find(name);
    // An absent name is a normal answer with a default Located, not an error, so the caller has to
    // test the result before using a path.
    if (it == paths.end()) return Located{};
    return Located{it->second, true};
  }
  core::Result<Sized> VirtualSize(const std::string&) override { return Sized{}; }
};

// Extracting writes one file into the directory.
class FakeArchives final : public JailArchiveExtractor {
 public:
  explicit FakeArchives(Log& log) : log_(log) {}
  core::Error Extract(const core::Context&, const std::string& archive, const std::string& directory) override {
    log_.push_back("extract " + archive + " " + directory);
    // The directory may be missing or already there; both work. It has to exist before the next
    // line, since opening a file does not create its parent.
    std::filesystem::create_directories(directory);
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    // The archive is never opened, and so its path need not exist.
    std::ofstream(directory + "/COPYRIGHT") << "base\n";
    return {};
  }

 private:
  Log& log_;
};

}  // namespace varnel::cluster::testing
