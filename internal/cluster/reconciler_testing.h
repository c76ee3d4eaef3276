// Fakes of the reconciler's drivers for tests: each records its calls, in order, into one shared
// log as "<driver> <operation> <arguments>", and answers from a few settable fields.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"

namespace varnel::cluster::testing {

using Log = std::vector<std::string>;

class FakeRaft final : public RaftClient {
 public:
  explicit FakeRaft(Log& log) : log_(log) {}
  v1::ListVMsResponse vms;
  v1::ListNetworksResponse networks;
  v1::ListJailsResponse jails;
  core::Error listVMsError, listNetworksError, listJailsError;
  // Every Apply answers this (error and leader hint).
  v1::ApplyResponse applyAnswer;
  std::optional<uint64_t> floorMB;
  std::vector<v1::Command> applied;

  core::Result<v1::ApplyResponse> Apply(const core::Context&, const std::string& payload,
                                        std::chrono::nanoseconds) override {
    v1::Command c;
    (void)c.ParseFromString(payload);
    applied.push_back(c);
    log_.push_back("raft apply " + Describe(c));
    return applyAnswer;
  }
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
  core::Result<v1::StatusResponse> Status(const core::Context&) override { return v1::StatusResponse{}; }

  static std::string Describe(const v1::Command& c) {
    if (c.has_update_vm_phase()) {
      const auto& u = c.update_vm_phase();
      return "phase " + u.id() + " " + PhaseName(u.phase()) + (u.phase_error().empty() ? "" : " " + u.phase_error());
    }
    if (c.has_set_vm_desired_state()) {
      return "desired " + c.set_vm_desired_state().id() + " " +
             std::to_string(c.set_vm_desired_state().desired_state());
    }
    if (c.has_purge_vm()) return "purge " + c.purge_vm().id();
    return "other";
  }

 private:
  Log& log_;
};

class FakeZFS final : public DatasetManager {
 public:
  explicit FakeZFS(Log& log) : log_(log) {}
  std::set<std::string> datasets;
  std::map<std::string, std::vector<std::string>> snapshots;  // dataset -> snapshot names
  std::map<std::string, std::string> mountpoints;
  core::Error existsError;  // DatasetExists fails with this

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
    if (!snapshots[name].empty()) return core::Error::New("zfs destroy: dataset has snapshots");
    datasets.erase(name);
    return {};
  }
  core::Result<std::string> GetProperty(const core::Context&, const std::string& name, const std::string&) override {
    log_.push_back("zfs mountpoint " + name);
    return mountpoints.count(name) ? mountpoints[name] : "/nonexistent/" + name;
  }
  core::Result<bool> SnapshotExists(const core::Context&, const std::string& snapshot) override {
    log_.push_back("zfs snapshot-exists " + snapshot);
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
    list.erase(std::remove(list.begin(), list.end(), snapshot.substr(at + 1)), list.end());
    return {};
  }
  core::Result<std::vector<std::string>> ListDatasets(const core::Context&) override {
    log_.push_back("zfs list-all");
    if (existsError) return existsError;
    return std::vector<std::string>(datasets.begin(), datasets.end());
  }

 private:
  Log& log_;
};

class FakeBhyve final : public VMManager {
 public:
  explicit FakeBhyve(Log& log) : log_(log) {}
  std::set<std::string> running;
  std::map<std::string, bhyve::Config> configs;
  core::Error createError;

  core::Error CreateVM(const core::Context&, const std::string& name, const bhyve::Config& cfg) override {
    log_.push_back("bhyve create " + name);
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
  core::Error Apply(const core::Context&, const std::string& anchor, const std::vector<pf::Rule>& rules) override {
    log_.push_back("pf apply " + anchor + " " + std::to_string(rules.size()));
    anchors[anchor] = rules;
    return {};
  }
  core::Error ApplyNAT(const core::Context&, const std::string& anchor, const std::string&, const std::string&) override {
    log_.push_back("pf nat " + anchor);
    return {};
  }
  core::Error Flush(const core::Context&, const std::string& anchor) override {
    log_.push_back("pf flush " + anchor);
    anchors.erase(anchor);
    return {};
  }
  core::Result<bool> Enforces(const core::Context&, const std::string& anchor,
                              const std::vector<pf::Rule>& rules) override {
    auto it = anchors.find(anchor);
    return it != anchors.end() && it->second.size() == rules.size();
  }
  core::Result<std::vector<std::string>> Anchors(const core::Context&, const std::string&) override {
    log_.push_back("pf anchors");
    std::vector<std::string> out;
    for (const auto& [name, rules] : anchors) out.push_back(name);
    return out;
  }

 private:
  Log& log_;
};

class FakePeers final : public PeerReporter {
 public:
  explicit FakePeers(Log& log) : log_(log) {}
  using Names = core::Result<std::vector<std::string>>;
  Names ListISONames(const core::Context&, const std::string&) override { return std::vector<std::string>{}; }
  Names ListJailTemplateNames(const core::Context&, const std::string&) override { return std::vector<std::string>{}; }
  Names ListVMSnapshotNames(const core::Context&, const std::string&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Names ListVMSnapshotNamesFor(const core::Context&, const std::string&, const std::string&,
                               const std::string&) override {
    return std::vector<std::string>{};
  }
  core::Error ReportJailPhase(const core::Context&, const std::string&, const std::string&, const std::string&,
                              const std::string&) override {
    return {};
  }
  core::Error ReportJailTeardownComplete(const core::Context&, const std::string&, const std::string&) override {
    return {};
  }
  core::Error ReportVMPhase(const core::Context&, const std::string& addr, const std::string& id,
                            const std::string& phase, const std::string&) override {
    log_.push_back("peer " + addr + " phase " + id + " " + phase);
    return {};
  }
  core::Error ReportVMTeardownComplete(const core::Context&, const std::string& addr, const std::string& id) override {
    log_.push_back("peer " + addr + " purge " + id);
    return {};
  }
  core::Error RequestISOPush(const core::Context&, const std::string&, const std::string&, const std::string&) override {
    return core::Error::New("no peer holds it");
  }
  core::Error RequestJailTemplatePush(const core::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return core::Error::New("no peer holds it");
  }
  core::Error RequestVMSnapshotPush(const core::Context&, const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    return core::Error::New("no peer holds it");
  }
  core::Error RequestVMSnapshotPushFor(const core::Context&, const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) override {
    return core::Error::New("no peer holds it");
  }
  core::Error SetVMDesiredState(const core::Context&, const std::string& addr, const std::string& id,
                                int desired) override {
    log_.push_back("peer " + addr + " desired " + id + " " + std::to_string(desired));
    return {};
  }

 private:
  Log& log_;
};

class FakeCloudflare final : public CloudflareManager {
 public:
  explicit FakeCloudflare(Log& log) : log_(log) {}
  std::vector<DesiredExposure> last;
  std::string lastTarget;
  core::Error ReconcileExposures(const core::Context&, const std::string&, const std::string&, const std::string& target,
                                 const std::string&, const std::string&,
                                 const std::vector<DesiredExposure>& exposures) override {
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

}  // namespace varnel::cluster::testing
