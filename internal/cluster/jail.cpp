// Jails: bringing an owned jail to running (its root, VNET interface, addressing and firewall),
// the epair record of each VNET jail, stopping, tearing down and purging owned jails, and removing
// what is left here of jails other Combs own.
#include "internal/cluster/reconciler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/cellrules/cellrules.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/jailnet/jailnet.h"

namespace varnel::cluster {

namespace {

// Bounds each write to the local tallyd; a call passed on to the leader goes through withPeerLimit
// instead.
constexpr std::chrono::seconds kApplyTimeout{6};
// setJailDesiredState casts this to v1::JailState, so the number has to follow that enum.
constexpr int kDesiredRunning = 2;

core::Error Errorf(const std::string& text) { return core::Error::New(text); }

// The reconciler's pf driver as the loader of a jail firewall.
class PFManagerLoader final : public jailnet::PFLoader {
 public:
  // Keeps a reference and owns nothing, so a loader must not outlive its PFManager. The callers
  // below build it on the stack for a single call.
  explicit PFManagerLoader(PFManager& pf) : pf_(pf) {}
  core::Error Apply(const core::Context& ctx, std::string_view anchor, const std::vector<pf::Rule>& rules) override {
    return pf_.Apply(ctx, std::string(anchor), rules);
  }
  core::Error Flush(const core::Context& ctx, std::string_view anchor) override {
    return pf_.Flush(ctx, std::string(anchor));
  }

 private:
  PFManager& pf_;
};

// The command as tallyd takes it: "marshaling <what>: serialization failed".
core::Result<std::string> Marshal(const v1::Command& command, const std::string& what) {
  std::string payload;
  if (!command.SerializeToString(&payload)) return core::Wrap("marshaling " + what, Errorf("serialization failed"));
  return payload;
}

}  // namespace

// Neither '/' nor '@' is in the set, so a name cannot add a path step or a snapshot part when it
// is joined into a dataset name. Refusing a leading '.' rules out ".." and a leading '-' keeps it
// from reading as an option: "base-14.txz" passes, "../base" and "-r" do not. The ranges are
// spelled out so the result does not depend on the locale.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// A directory that does not exist counts as empty, because either way there is nothing to start a
// jail from. Other failures to open it, such as missing permission or a plain file at the path,
// come back as errors.
core::Result<bool> dirEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return true;
    return Errorf(path + ": " + std::strerror(errno));
  }
  bool empty = true;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be zero before the loop.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  // Saved now because closedir may change errno.
  const int readErr = errno;
  ::closedir(dir);
  // One entry found already settles the answer, so a read error matters only when nothing was
  // seen.
  if (empty && readErr != 0) return Errorf(path + ": " + std::strerror(readErr));
  return empty;
}

// The prefix length comes from the subnet in either case, so an unreadable subnet fails even when
// an external gateway is set. That gateway is used as written; the IPv4 requirement applies only
// when the address has to be computed.
core::Result<JailAddressing> jailSubnetAddressing(const v1::NetworkDefinition& network) {
  core::Result<cellrules::Prefix> prefix = cellrules::ParsePrefix(network.subnet());
  if (!prefix) {
    return core::Wrap("network " + core::Quote(network.id()) + " has an invalid subnet " + core::Quote(network.subnet()),
                      prefix.error());
  }
  JailAddressing out;
  out.PrefixLen = prefix->bits;
  if (!network.external_gateway().empty()) {
    out.Gateway = network.external_gateway();
    return out;
  }
  if (!prefix->is4) {
    return Errorf("network " + core::Quote(network.id()) + "'s subnet " + core::Quote(network.subnet()) +
                  " is not IPv4");
  }
  out.Gateway = cellrules::FormatIPv4(prefix->Network4() | 1u);
  return out;
}

// A missing file, a blank one, a JSON null and an absent "epairs" all mean that no pair is
// recorded yet. Anything else of the wrong shape is an error, not an empty state: ensureJailEpair
// and destroyJailEpair write back what they load, so reading damage as empty would erase the
// records of every other jail.
core::Result<JailEpairState> loadJailEpairState(const std::string& path) {
  core::Result<std::string> text = core::ReadFile(path);
  if (!text) {
    if (core::IsNotExist(text.error())) return JailEpairState{};
    return core::Wrap("reading jail epair state", text.error());
  }
  if (core::TrimSpace(*text).empty()) return JailEpairState{};
  auto parseError = [](const std::string& why) { return core::Wrap("parsing jail epair state", Errorf(why)); };
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return parseError("the file is not valid JSON");
  JailEpairState state;
  if (doc.is_null()) return state;
  if (!doc.is_object()) return parseError("the file is not a JSON object");
  auto epairs = doc.find("epairs");
  if (epairs == doc.end() || epairs->is_null()) return state;
  if (!epairs->is_object()) return parseError("\"epairs\" is not an object");
  for (const auto& [id, value] : epairs->items()) {
    if (!value.is_object()) return parseError("the record of " + core::Quote(id) + " is not an object");
    JailEpairRecord record;
    for (auto [key, out] : {std::pair{"host_side", &record.HostSide}, std::pair{"jail_side", &record.JailSide}}) {
      auto field = value.find(key);
      // An absent or null side stays an empty string, and checkJailEpair then treats the record as
      // unusable.
      if (field == value.end() || field->is_null()) continue;
      if (!field->is_string()) return parseError(std::string("\"") + key + "\" of " + core::Quote(id) + " is not a string");
      *out = field->get<std::string>();
    }
    state[id] = record;
  }
  return state;
}

// The ordered JSON type keeps insertion order and the map is sorted, so equal states always render
// to the same text. A record comes out as "web": {"host_side": ..., "jail_side": ...} inside
// "epairs", the shape loadJailEpairState reads.
core::Result<std::string> renderJailEpairState(const JailEpairState& state) {
  nlohmann::ordered_json epairs = nlohmann::ordered_json::object();
  for (const auto& [id, record] : state) {  // sorted: a std::map
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["host_side"] = record.HostSide;
    r["jail_side"] = record.JailSide;
    epairs[id] = std::move(r);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["epairs"] = std::move(epairs);
  // dump throws when a string is not valid UTF-8; the exception becomes an ordinary error here.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return core::Wrap("marshaling jail epair state", Errorf(e.what()));
  }
}

core::Error saveJailEpairState(const std::string& path, const JailEpairState& state) {
  core::Result<std::string> text = renderJailEpairState(state);
  if (!text) return text.error();
  // A torn file would stop every VNET jail and teardown until repaired, so it is replaced whole.
  return core::Wrap("writing jail epair state", core::WriteFileAtomic(path, *text, 0644));
}

// ---- Phase reports and tallyd writes ----

void Reconciler::applyJailPhase(const core::Context& ctx, const std::string& jailID, const std::string& phase,
                                const std::string& phaseError) {
  // Tries the local tallyd first and passes the report to the leader only if that one refuses it.
  // The method returns nothing, so a failed report never changes the outcome of the pass that made
  // it.
  v1::Command command;
  auto* update = command.mutable_update_jail_phase();
  update->set_id(jailID);
  update->set_phase(static_cast<v1::JailPhase>(PhaseNumber(phase)));
  update->set_phase_error(phaseError);
  core::Result<std::string> payload = Marshal(command, "UpdateJailPhase");
  if (!payload) return;
  core::Result<v1::ApplyResponse> resp = Raft->Apply(ctx, *payload, kApplyTimeout);
  // Two different ends share this line: the call itself failed, or it was accepted. Only an answer
  // that carries an error goes on to the leader.
  if (!resp || resp->error().empty()) return;
  if (Peers == nullptr || resp->leader_hint().empty()) return;
  // A lost report is sent again by a later pass while the recorded phase still differs.
  const std::string addr = peerAddr(resp->leader_hint());
  (void)withPeerLimit(ctx, [&](const core::Context& c) { return Peers->ReportJailPhase(c, addr, jailID, phase, phaseError); });
}

// Ends a restart: reconcileJail calls it once the jail is stopped. Unlike a phase report its
// failure is returned, since the caller has to know that the restart is still pending.
core::Error Reconciler::setJailDesiredState(const core::Context& ctx, const std::string& jailID, int desiredState) {
  v1::Command command;
  command.mutable_set_jail_desired_state()->set_id(jailID);
  // The second mutable call returns the same submessage, so both fields land in one command.
  command.mutable_set_jail_desired_state()->set_desired_state(static_cast<v1::JailState>(desiredState));
  core::Result<std::string> payload = Marshal(command, "SetJailDesiredState");
  if (!payload) return payload.error();
  core::Result<v1::ApplyResponse> resp = Raft->Apply(ctx, *payload, kApplyTimeout);
  if (!resp) return core::Wrap("setting jail desired state", resp.error());
  if (resp->error().empty()) return {};
  // A follower's tallyd refuses the write; without the leader taking it the restart never ends.
  if (Peers != nullptr && !resp->leader_hint().empty()) {
    const std::string addr = peerAddr(resp->leader_hint());
    core::Error err = withPeerLimit(
        ctx, [&](const core::Context& c) { return Peers->SetJailDesiredState(c, addr, jailID, desiredState); });
    if (err) {
      return core::Wrap("setting jail desired state via peer " + addr, err);
    }
    return {};
  }
  // Reached when the local tallyd refused and there is no peer client or no leader hint to follow.
  return Errorf("setting jail desired state: " + resp->error());
}

// Drops the jail's record from the replicated state, so it has to come after all host cleanup.
// When the local tallyd refuses, the leader is told that the teardown is complete, and success
// then depends on that call alone.
core::Error Reconciler::purgeJail(const core::Context& ctx, const std::string& jailID) {
  v1::Command command;
  command.mutable_purge_jail()->set_id(jailID);
  core::Result<std::string> payload = Marshal(command, "PurgeJail");
  if (!payload) return payload.error();
  core::Result<v1::ApplyResponse> resp = Raft->Apply(ctx, *payload, kApplyTimeout);
  if (!resp) return core::Wrap("purging jail record", resp.error());
  if (resp->error().empty()) return {};
  if (Peers != nullptr && !resp->leader_hint().empty()) {
    const std::string addr = peerAddr(resp->leader_hint());
    return core::Wrap("purging jail record via peer " + addr, withPeerLimit(ctx, [&](const core::Context& c) {
                        return Peers->ReportJailTeardownComplete(c, addr, jailID);
                      }));
  }
  return Errorf("purging jail record: " + resp->error());
}

// ---- Convergence ----

core::Error Reconciler::reconcileJail(const core::Context& ctx, const NetworkMap* networks,
                                      const HASTDeviceMap* hastDevices, const JailPlacement& jail) {
  if (!IsPlainID(jail.ID)) {
    // Every host object of a jail is named after its id; one that could be read as a path or an
    // option never reaches a tool, and nothing was ever made under it.
    if (jail.Deleting) return purgeJail(ctx, jail.ID);
    core::Error err = Errorf("jail " + core::Quote(jail.ID) +
                             ": id is not a plain identifier (letters, digits, '-' and '_', at most 64)");
    // The bad id fails in every pass, so the phase is sent only if the record does not show the
    // error yet.
    if (jail.Phase != kPhaseError) applyJailPhase(ctx, jail.ID, kPhaseError, err.message());
    return err;
  }
  // Reports even when the phase is already error, so the recorded message follows the latest
  // cause.
  auto failed = [&](core::Error err) {
    applyJailPhase(ctx, jail.ID, kPhaseError, err.message());
    return err;
  };
  // The order of these tests is the priority: deletion wins over stop and restart, and those win
  // over running. A stopped jail that is then deleted is therefore torn down and not merely kept
  // stopped.
  if (jail.Deleting) {
    if (core::Error err = teardownJail(ctx, jail)) return failed(err);
    return {};
  }
  if (jail.Stopped || jail.Restarting) {
    if (core::Error err = stopJail(ctx, jail)) return failed(err);
    // A restart is a stop followed by a write of the desired state; the start is left to a later
    // pass. If the write fails, the next pass finds the jail already gone in stopJail and simply
    // tries the write again.
    if (jail.Restarting) {
      if (core::Error err = setJailDesiredState(ctx, jail.ID, kDesiredRunning)) return failed(err);
    }
    return {};
  }
  // A jail recorded as ready keeps that phase even if it has to be created again; one coming from
  // stopped or error goes through creating first.
  if (jail.Phase != kPhaseReady && jail.Phase != kPhaseCreating) applyJailPhase(ctx, jail.ID, kPhaseCreating, "");
  if (core::Error err = ensureJail(ctx, networks, hastDevices, jail)) return failed(err);
  if (jail.Phase != kPhaseReady) applyJailPhase(ctx, jail.ID, kPhaseReady, "");
  return {};
}

// Builds a jail from the bottom up: root, then network, then the jail itself, then its firewall. A
// jail that already exists ends the work early, so changed settings reach it only after it has
// been stopped and created again. Whatever an earlier failed pass left behind, such as a dataset
// or an epair, is looked up and reused where possible.
core::Error Reconciler::ensureJail(const core::Context& ctx, const NetworkMap* networks,
                                   const HASTDeviceMap* hastDevices, const JailPlacement& jail) {
  const std::string q = core::Quote(jail.ID);
  if (Jail == nullptr || JailProvisioningDisabled) {
    return Errorf("jail " + q +
                  " is assigned to this node but jail provisioning is disabled; enable -jail-enabled on the owning "
                  "node or delete the jail");
  }
  if (jail.VNET && jail.NetworkID.empty()) return Errorf("jail " + q + ": vnet requires network_id to be set");
  core::Result<bool> exists = Jail->JailExists(ctx, jail.ID);
  if (!exists) return core::Wrap("checking jail", exists.error());
  if (*exists) return {};
  if (!jail.BaseTemplate.empty() && !jail.ReplicaNodeID.empty()) {
    return Errorf("jail " + q +
                  ": base_template is not supported together with replica_node_id - a HAST-replicated jail's root "
                  "is a raw device, not a ZFS dataset");
  }
  if (!jail.BaseTemplate.empty() && !jail.BaseArchiveName.empty()) {
    return Errorf("jail " + q +
                  ": base_template and base_archive_name are not supported together - choose one way to populate "
                  "this jail's root");
  }
  // Names that become dataset names or image-store paths must not be read as paths or options.
  if (!jail.BaseTemplate.empty() && !IsPlainName(jail.BaseTemplate)) {
    return Errorf("jail " + q + ": base template " + core::Quote(jail.BaseTemplate) + " is not a plain name");
  }
  if (!jail.BaseArchiveName.empty() && !IsPlainName(jail.BaseArchiveName)) {
    return Errorf("jail " + q + ": base archive " + core::Quote(jail.BaseArchiveName) + " is not a plain name");
  }

  std::string root;
  if (!jail.ReplicaNodeID.empty()) {
    const std::string rq = core::Quote(jail.ReplicaNodeID);
    if (HAST == nullptr) return Errorf("jail names replica node " + rq + " but no HAST support is configured on this node");
    if (Mount == nullptr) {
      return Errorf("jail names replica node " + rq + " but no filesystem-mount support is configured on this node");
    }
    // The key is the HAST resource name, so jail "web" is looked up as "jail-web". Without a map
    // the iterator is a placeholder, and the null test that comes first in the next condition
    // keeps it from being compared.
    auto it = hastDevices != nullptr ? hastDevices->find("jail-" + jail.ID) : HASTDeviceMap::const_iterator();
    if (hastDevices == nullptr || it == hastDevices->end()) {
      return Errorf("HAST device for replicated jail " + q + " was not provisioned this tick");
    }
    // The device may already hold the jail's files, from an earlier run or replicated from the
    // other node, so formatting has to stay conditional and must come before the mount.
    if (core::Error err = Mount->FormatIfNeeded(ctx, it->second)) return core::Wrap("formatting HAST device", err);
    root = jailBase() + "/" + jail.ID;
    if (core::Error err = Mount->Mount(ctx, it->second, root)) return core::Wrap("mounting HAST device", err);
  } else {
    // The dataset carries the jail's own id. An existing one is kept as it is, so files survive a
    // stop and start, and the template matters only the first time.
    core::Result<bool> dataset = ZFS->DatasetExists(ctx, jail.ID);
    if (!dataset) return core::Wrap("checking dataset", dataset.error());
    if (!*dataset) {
      if (!jail.BaseTemplate.empty()) {
        if (core::Error err = resolveJailTemplate(ctx, jail.BaseTemplate)) {
          return core::Wrap("jail " + q + " names base template " + core::Quote(jail.BaseTemplate), err);
        }
        // Template "base" and jail "web" clone templates/base@varnel-template into the dataset
        // web. resolveJailTemplate has just made sure that this snapshot is present.
        if (core::Error err = ZFS->Clone(ctx, "templates/" + jail.BaseTemplate + "@varnel-template", jail.ID)) {
          return core::Wrap("cloning base template", err);
        }
      } else if (core::Error err = ZFS->CreateDataset(ctx, jail.ID)) {
        return core::Wrap("creating dataset", err);
      }
    }
    // ZFS is asked where the dataset is mounted, whether it was just made or found; the answer
    // becomes both the directory to check and the jail's path.
    core::Result<std::string> mountpoint = ZFS->GetProperty(ctx, jail.ID, "mountpoint");
    if (!mountpoint) return core::Wrap("getting dataset mountpoint", mountpoint.error());
    root = *mountpoint;
  }
  // Comes before networking, so a jail without a usable root fails before an epair is created for
  // it.
  if (core::Error err = ensureJailRoot(ctx, root, jail)) return err;

  jail::Config cfg;
  cfg.Path = root;
  cfg.Hostname = jail.Hostname;
  if (jail.VNET) {
    const std::string nq = core::Quote(jail.NetworkID);
    if (VLAN == nullptr) {
      return Errorf("jail " + q + " names network " + nq + " for VNET networking but no VLAN support is configured on this node");
    }
    auto it = networks != nullptr ? networks->find(jail.NetworkID) : NetworkMap::const_iterator();
    if (networks == nullptr || it == networks->end()) return Errorf("network " + nq + " not found");
    // The epair's host end joins this network's bridge, so the network has to be provisioned
    // first.
    core::Result<NetworkArtifact> artifact = ensureNetwork(ctx, it->second);
    if (!artifact) return core::Wrap("provisioning network " + nq, artifact.error());
    core::Result<std::string> iface = ensureJailEpair(ctx, jail.ID, artifact->Bridge);
    if (!iface) return core::Wrap("provisioning VNET interface", iface.error());
    cfg.VNET = true;
    cfg.VNETInterface = *iface;
    // Without an address the VNET interface is still handed over, but prefix length and gateway
    // stay unset.
    if (!jail.IPAddress.empty()) {
      core::Result<JailAddressing> addressing = jailSubnetAddressing(it->second);
      if (!addressing) return core::Wrap("computing VNET addressing", addressing.error());
      cfg.IPAddress = jail.IPAddress;
      cfg.IPPrefixLen = addressing->PrefixLen;
      cfg.Gateway = addressing->Gateway;
    }
  }
  if (core::Error err = Jail->CreateJail(ctx, jail.ID, cfg)) return core::Wrap("creating jail", err);
  // A jail without rules that shares the host's network stack leaves pf alone. A VNET jail goes on
  // even without rules, so that its anchor is flushed.
  if (!jail.FirewallRules.empty() || jail.VNET) return applyJailFirewall(ctx, jail);
  return {};
}

// Populates a root at most once: the archive is unpacked only into an empty directory, so files
// already there are never overwritten and the archive setting is then ignored. That is also why
// the ISO store and the extractor are required only inside this branch.
core::Error Reconciler::ensureJailRoot(const core::Context& ctx, const std::string& root, const JailPlacement& jail) {
  core::Result<bool> empty = dirEmpty(root);
  if (!empty) return core::Wrap("checking jail root", empty.error());
  if (*empty && !jail.BaseArchiveName.empty()) {
    const std::string prefix = "jail " + core::Quote(jail.ID) + " names base archive " + core::Quote(jail.BaseArchiveName);
    if (ISOs == nullptr) return Errorf(prefix + " but no ISO store is configured on this node");
    if (JailArchives == nullptr) return Errorf(prefix + " but no jail-archive extractor is configured on this node");
    core::Result<std::string> archive = resolveLocalImagePath(ctx, jail.BaseArchiveName);
    if (!archive) return core::Wrap("resolving base archive " + core::Quote(jail.BaseArchiveName), archive.error());
    if (core::Error err = JailArchives->Extract(ctx, *archive, root)) {
      return core::Wrap("extracting base archive " + core::Quote(jail.BaseArchiveName), err);
    }
    // Looks again because an extraction can succeed and still put nothing in place; the check
    // below then refuses both cases with the same message.
    empty = dirEmpty(root);
    if (!empty) return core::Wrap("checking jail root after extraction", empty.error());
  }
  if (*empty) {
    return Errorf("jail " + core::Quote(jail.ID) + "'s root filesystem (" + root +
                  ") is empty, so jail(8) would start with no /bin/sh and nothing else usable; set base_archive_name "
                  "to a base.txz-style archive uploaded to the ISO store, or populate the root manually before "
                  "creating this jail");
  }
  return {};
}

// Looks locally, asks a peer only on a miss, then looks again. An error from the lookup itself is
// returned at once and is not taken for a missing template.
core::Error Reconciler::resolveJailTemplate(const core::Context& ctx, const std::string& templateName) {
  const std::string snapshot = "templates/" + templateName + "@varnel-template";
  core::Result<bool> present = ZFS->SnapshotExists(ctx, snapshot);
  if (!present) return core::Wrap("checking base template", present.error());
  if (*present) return {};
  if (core::Error err = fetchTemplateFromPeer(ctx, templateName)) return err;
  // The clone needs the snapshot itself, so a fetch that reported success does not count until it
  // can be seen here.
  present = ZFS->SnapshotExists(ctx, snapshot);
  if (!present) return core::Wrap("checking base template after fetch", present.error());
  if (*present) return {};
  return Errorf("jail base template " + core::Quote(templateName) +
                " still not found locally after a reported-successful fetch from a peer");
}

// Returns the name of the interface end that goes into the jail. The steps are ordered so that a
// pair never stays without a record: load the state, keep or clear the recorded pair, create a new
// one, save it, and only then hand out the name.
core::Result<std::string> Reconciler::ensureJailEpair(const core::Context& ctx, const std::string& jailID,
                                                      const std::string& bridge) {
  const std::string path = jailEpairStatePath();
  core::Result<JailEpairState> state = loadJailEpairState(path);
  if (!state) return state.error();
  auto it = state->find(jailID);
  if (it != state->end()) {
    // After a reboot the pair is gone and numbering starts over, so a recorded name may be
    // missing or another jail's; it is reused only while both ends are here and the host end is
    // still in the bridge.
    core::Result<EpairCheck> check = checkJailEpair(ctx, *state, jailID, bridge);
    if (!check) return check.error();
    if (check->intact) return it->second.JailSide;
    // When the pair is neither intact nor leftover, its names may belong to someone else now, so
    // nothing is destroyed and only the record is replaced below.
    if (check->leftover) {
      if (core::Error err = VLAN->DestroyEpair(ctx, it->second.HostSide)) return err;
    }
  }
  core::Result<vlan::EpairEnds> ends = VLAN->EnsureEpair(ctx, bridge);
  if (!ends) return core::Wrap("creating epair", ends.error());
  (*state)[jailID] = JailEpairRecord{ends->host, ends->jail};
  // Teardown finds a pair only through this file, so one that could not be recorded is destroyed
  // again right away.
  if (core::Error err = saveJailEpairState(path, *state)) {
    (void)VLAN->DestroyEpair(ctx, ends->host);  // the save failure is what the caller must see
    return err;
  }
  return ends->jail;
}

// Has three outcomes: intact (reuse it), leftover (destroy it), or neither flag (leave those
// interfaces alone). It changes nothing itself. The jail must have an entry in the state, because
// at() throws otherwise; ensureJailEpair has just found it.
core::Result<Reconciler::EpairCheck> Reconciler::checkJailEpair(const core::Context& ctx, const JailEpairState& state,
                                                                 const std::string& jailID, const std::string& bridge) {
  const JailEpairRecord& record = state.at(jailID);
  // With a name missing there is nothing to compare, so a new pair is made.
  if (record.HostSide.empty() || record.JailSide.empty()) return EpairCheck{};
  bool bothHere = true;
  for (const std::string& end : {record.HostSide, record.JailSide}) {
    core::Result<vlan::InterfaceState> st = VLAN->InterfaceStatus(ctx, end);
    if (!st) return st.error();
    bothHere = bothHere && st->exists;
  }
  // An end missing here while the other exists lives inside some running jail: in use, not ours.
  if (!bothHere) return EpairCheck{};
  core::Result<std::vector<std::string>> members = VLAN->BridgeMembers(ctx, bridge);
  if (!members) return members.error();
  // Both ends are outside any jail and the host end is in the wanted bridge, so the pair can be
  // used as it stands.
  if (std::find(members->begin(), members->end(), record.HostSide) != members->end()) return EpairCheck{true, false};
  // Once numbering started over, another jail's record may hold the same names now.
  for (const auto& [other, r] : state) {
    // Suppose web and db both record epair0a after a reboot: destroying it for web would cut off
    // db. One shared name on either side is enough to leave the pair alone.
    if (other == jailID) continue;
    for (const std::string& end : {r.HostSide, r.JailSide}) {
      if (end == record.HostSide || end == record.JailSide) return EpairCheck{};
    }
  }
  // Both ends are here, the host end is not in this bridge and no other record names them, so the
  // caller may destroy the pair and start over.
  return EpairCheck{false, true};
}

// Turns the loader's answer into success or failure. A failed call comes first, as there is no
// status to read then.
core::Error jailFirewallOutcome(const std::string& jailID, const core::Result<jailnet::FirewallStatus>& status) {
  if (!status) return core::Wrap("applying jail firewall rules", status.error());
  // An "unknown" that names no cause is not taken for loaded rules: nobody would know whether the
  // jail is filtered.
  if (*status == jailnet::kUnknown) {
    const std::string state = jailID.empty() ? *status : *status + " (pf anchor " + jailnet::JailAnchor(jailID) + ")";
    return Errorf("jail " + core::Quote(jailID) + " firewall rules are " + state);
  }
  return {};
}

// Rules without pf are an error, so a jail meant to be filtered is not reported as ready. With
// neither rules nor pf there is nothing to do.
core::Error Reconciler::applyJailFirewall(const core::Context& ctx, const JailPlacement& jail) {
  if (PF == nullptr) {
    if (jail.FirewallRules.empty()) return {};
    return Errorf("jail " + core::Quote(jail.ID) + " has firewall rules but no pf support is configured on this node");
  }
  // The firewall keeps a pointer to the loader, so the loader is declared first and lives longer.
  PFManagerLoader loader(*PF);
  const jailnet::Firewall firewall(&loader);
  if (!jail.FirewallRules.empty()) {
    return jailFirewallOutcome(jail.ID, firewall.Apply(ctx, jail.ID, toPFRules(jail.FirewallRules)));
  }
  // A VNET jail without rules starts from an empty anchor, not from what an earlier life left.
  return core::Wrap("flushing jail firewall rules", firewall.Flush(ctx, jail.ID));
}

// ---- Stop, teardown, reclaim ----

core::Error Reconciler::stopJail(const core::Context& ctx, const JailPlacement& jail) {
  // Only the jail itself is removed. Its root, epair and pf anchor stay, so the next start can
  // pick them up again, and calling this for a jail that is already gone just settles the phase.
  if (Jail == nullptr) {
    return Errorf("cannot stop jail " + core::Quote(jail.ID) + ": no jail lifecycle driver is configured on the owning node");
  }
  core::Result<bool> exists = Jail->JailExists(ctx, jail.ID);
  if (!exists) return core::Wrap("checking jail", exists.error());
  if (*exists) {
    if (core::Error err = Jail->RemoveJail(ctx, jail.ID)) return core::Wrap("stopping jail", err);
  }
  // A restart passes through here too and is recorded as stopped until a later pass brings the
  // jail up.
  if (jail.Phase != kPhaseStopped) applyJailPhase(ctx, jail.ID, kPhaseStopped, "");
  return {};
}

// Undoes ensureJail and drops the record last. A failure at any step returns with the record still
// in place, so the next pass starts over; steps already done then find no jail, no epair record or
// no dataset and fall through.
core::Error Reconciler::teardownJail(const core::Context& ctx, const JailPlacement& jail) {
  const std::string q = core::Quote(jail.ID);
  if (Jail == nullptr) {
    return Errorf("cannot delete jail " + q + ": no jail lifecycle driver is configured on the owning node");
  }
  // Refused before the phase changes or anything is removed, so the jail is left whole.
  if (JailProvisioningDisabled && !jail.ReplicaNodeID.empty() && (HAST == nullptr || Mount == nullptr)) {
    return Errorf("cannot delete replicated jail " + q +
                  ": HAST and filesystem-mount support must be configured on the owning node");
  }
  if (jail.Phase != kPhaseDeleting) applyJailPhase(ctx, jail.ID, kPhaseDeleting, "");
  core::Result<bool> exists = Jail->JailExists(ctx, jail.ID);
  if (!exists) return core::Wrap("checking jail", exists.error());
  if (*exists) {
    if (core::Error err = Jail->RemoveJail(ctx, jail.ID)) return core::Wrap("removing jail", err);
  }
  // Follows the removal of the jail, since the jail end of the pair lives inside it while it runs.
  if (core::Error err = destroyJailEpair(ctx, jail.ID)) return core::Wrap("destroying VNET interface", err);
  if (PF != nullptr) {
    PFManagerLoader loader(*PF);
    const jailnet::Firewall firewall(&loader);
    if (core::Error err = firewall.Flush(ctx, jail.ID)) return core::Wrap("flushing jail firewall rules", err);
  }
  if (!jail.ReplicaNodeID.empty()) {
    // The mounted filesystem sits on the HAST device, so it has to be released before the resource
    // is reclaimed.
    if (Mount != nullptr) {
      if (core::Error err = Mount->Unmount(ctx, jailBase() + "/" + jail.ID)) return core::Wrap("unmounting jail root", err);
    }
    if (core::Error err = reclaimHASTRole(ctx, "jail-" + jail.ID)) return core::Wrap("reclaiming HAST resource", err);
  } else {
    core::Result<bool> dataset = ZFS->DatasetExists(ctx, jail.ID);
    if (!dataset) return core::Wrap("checking dataset", dataset.error());
    if (*dataset) {
      if (core::Error err = ZFS->DestroyDataset(ctx, jail.ID)) return core::Wrap("destroying dataset", err);
    }
  }
  // The record is what brings later passes back here; once it is purged, no cleanup would be tried
  // again.
  return purgeJail(ctx, jail.ID);
}

// Having no VLAN driver or no record counts as done, so jails without VNET pass straight through.
// An unreadable state file is an error, because a recorded pair might otherwise be forgotten.
core::Error Reconciler::destroyJailEpair(const core::Context& ctx, const std::string& jailID) {
  if (VLAN == nullptr) return {};
  const std::string path = jailEpairStatePath();
  core::Result<JailEpairState> state = loadJailEpairState(path);
  if (!state) return state.error();
  auto it = state->find(jailID);
  if (it == state->end()) return {};
  // Destroying one end of an epair removes both. The record goes only afterwards, so a failed
  // destroy can be tried again.
  if (core::Error err = VLAN->DestroyEpair(ctx, it->second.HostSide)) return err;
  state->erase(it);
  return saveJailEpairState(path, *state);
}

// Cleans up for a jail that another node owns, so it reports no phase and purges no record. A
// missing jail driver skips that step, where teardownJail would refuse. With replicaHere only the
// running jail, its epair and a leftover dataset go.
core::Error Reconciler::reclaimStaleJail(const core::Context& ctx, const std::string& jailID, bool replicaHere) {
  if (Jail != nullptr) {
    core::Result<bool> exists = Jail->JailExists(ctx, jailID);
    if (!exists) return core::Wrap("checking stale jail", exists.error());
    if (*exists) {
      if (core::Error err = Jail->RemoveJail(ctx, jailID)) return core::Wrap("removing stale jail", err);
    }
  }
  if (core::Error err = destroyJailEpair(ctx, jailID)) return core::Wrap("destroying stale VNET interface", err);
  core::Result<bool> dataset = leftoverDatasetExists(ctx, jailID);
  if (!dataset) return core::Wrap("checking stale dataset", dataset.error());
  if (*dataset) {
    if (core::Error err = destroyLeftoverDataset(ctx, jailID)) return core::Wrap("destroying stale dataset", err);
  }
  if (replicaHere) return {};  // the resource and its mount point stay for the replica role
  // Same order as in teardownJail: the mount is released before its device goes away. This runs
  // for jails that were never replicated as well, since the owner's placement is not passed in.
  if (Mount != nullptr) {
    if (core::Error err = Mount->Unmount(ctx, jailBase() + "/" + jailID)) {
      return core::Wrap("unmounting stale jail root", err);
    }
  }
  return core::Wrap("reclaiming stale HAST resource", reclaimHASTRole(ctx, "jail-" + jailID));
}

}  // namespace varnel::cluster
