// HAST roles: the backing file of every resource this Comb carries, hast.conf over those
// resources, hastd restarted only when that file really changes, each resource's role, and the
// devices of the primaries; and the tunnel address plan that points hastd at other addresses than
// the Raft hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/cluster/reconciler.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::cluster {

namespace {

// Used when HASTRestartSettleDelay is zero, so a zero setting means the default and not "no wait";
// the device timeout below follows the same rule.
constexpr std::chrono::seconds kDefaultSettleDelay{3};
constexpr std::chrono::seconds kDefaultDeviceTimeout{5};
// With the default timeout of 5 s this gives roughly 50 probes before a device is given up.
constexpr std::chrono::milliseconds kDeviceProbeStep{100};
constexpr char kBackingFile[] = "backing.img";
// Beside a backing file while its provider has not been initialised by hastctl create: written
// before the file, removed once create succeeded, so that create never runs over live data.
constexpr char kNewProviderMarker[] = "backing.img.new";

core::Error Errorf(const std::string& text) { return core::Error::New(text); }

// Reads errno, so it has to be called before another library call can overwrite the value.
core::Error Errno(const std::string& what) { return Errorf(what + ": " + std::strerror(errno)); }

// Any stat failure reads as absent, not just a missing file; callers that need the difference call
// stat themselves.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A new file of the given length, synced; 0600: the disk of a Cell is no one else's to read.
core::Error CreateSparseFile(const std::string& path, uint64_t bytes) {
  // O_TRUNC would wipe an existing disk, so the caller must have established that the path does
  // not exist.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("creating " + path);
  core::Error err;
  // Sets the length without writing data, so the file takes its full size at once while blocks are
  // allocated as they are written.
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    // The message is built before close, which could change errno.
    err = Errno("sizing " + path);
  } else if (::fsync(fd) != 0) {
    err = Errno("syncing " + path);
  }
  ::close(fd);
  return err;
}

// The marker has no content; its existence is the whole message. It is synced before the caller
// goes on to create the backing file.
core::Error WriteMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("marking new HAST provider " + path);
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return Errno("syncing " + path);
  return {};
}

}  // namespace

core::Result<HASTTunnelConfig> HASTTunnelConfigFromPlan(bool enabled, const std::string& plan) {
  HASTTunnelConfig cfg;
  // A disabled tunnel returns before the plan is looked at, so a malformed plan causes no error
  // while the feature is off.
  if (!enabled) return cfg;
  cfg.Enabled = true;
  for (const std::string& raw : core::Split(plan, ",")) {
    const std::string item(core::TrimSpace(raw));
    // Lets a trailing comma or a doubled one pass; an enabled but empty plan therefore parses, and
    // the lookup of a node fails later.
    if (item.empty()) continue;
    // Splits at the first equals sign; any further one stays in the address part and is left to
    // the host:port check.
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return Errorf("HAST tunnel plan entry " + core::Quote(item) + " is not in nodeid=host:port form");
    }
    const std::string node(core::TrimSpace(item.substr(0, eq)));
    const std::string addr(core::TrimSpace(item.substr(eq + 1)));
    if (node.empty() || addr.empty()) {
      return Errorf("HAST tunnel plan entry " + core::Quote(item) + " has an empty node id or address");
    }
    core::Result<addrpolicy::HostPort> split = addrpolicy::SplitHostPort(addr);
    if (!split) {
      return core::Wrap("HAST tunnel plan entry " + core::Quote(item) + " address " + core::Quote(addr) +
                            " is not host:port",
                        split.error());
    }
    // Stored as written, port included. If a node id appears twice, the later entry replaces the
    // earlier.
    cfg.Addrs[node] = addr;
  }
  return cfg;
}

// An empty string means the tunnel is off; a node missing from an enabled plan is an error.
// Falling back to the Raft host there would send replication outside the encrypted transport.
core::Result<std::string> HASTTunnelConfig::hastTunnelAddr(const std::string& nodeID) const {
  if (!Enabled) return std::string();
  auto it = Addrs.find(nodeID);
  if (it == Addrs.end()) {
    return Errorf("node " + core::Quote(nodeID) +
                  " has no HAST tunnel address; the encrypted transport is enabled but this node's tunnel address "
                  "plan does not include it");
  }
  return it->second;
}

core::Result<std::string> HASTTunnelConfig::resolveHASTPeerAddr(const std::string& nodeID,
                                                                const std::string& raftHost) const {
  core::Result<std::string> addr = hastTunnelAddr(nodeID);
  if (!addr) return addr.error();
  if (addr->empty()) return raftHost;
  // Checked again because the address map can be filled without going through the plan parser; the
  // split result is used for this test only.
  core::Result<addrpolicy::HostPort> split = addrpolicy::SplitHostPort(*addr);
  if (!split) {
    return core::Wrap("node " + core::Quote(nodeID) + " HAST tunnel address " + core::Quote(*addr) + " is not host:port",
                      split.error());
  }
  return *addr;
}

// Turns placements into one role per replicated Cell: primary for those owned here, with the
// replica node as peer, and secondary for replicas held here, with the owner as peer. A VM with
// physical id r1 gives the resource vm-r1.
std::vector<HASTRole> Reconciler::hastRoles(const std::vector<VMPlacement>& owned,
                                            const std::vector<VMPlacement>& replicas,
                                            const std::vector<JailPlacement>& ownedJails,
                                            const std::vector<JailPlacement>& replicaJails) const {
  // Resource names become dataset names, hast.conf sections and hastctl arguments; a Cell whose id
  // is not plain is refused in its own step and gets no resource.
  std::vector<HASTRole> roles;
  for (const VMPlacement& vm : owned) {
    // An owned VM without a replica has nothing to mirror to. One cloned from a snapshot also gets
    // no resource, nor does one being deleted.
    if (vm.ReplicaNodeID.empty() || vm.Deleting || !vm.CloneFromSnapshot.empty() || !IsPlainID(vm.PhysicalID())) continue;
    roles.push_back({"vm-" + vm.PhysicalID(), vm.ReplicaNodeID, diskSizeMB(), true});
  }
  for (const VMPlacement& vm : replicas) {
    if (vm.Deleting || !IsPlainID(vm.PhysicalID())) continue;
    roles.push_back({"vm-" + vm.PhysicalID(), vm.NodeID, diskSizeMB(), false});
  }
  // Without a usable jail driver no jail gets a resource, on either the owning or the replica
  // side.
  if (Jail != nullptr && !JailProvisioningDisabled) {
    for (const JailPlacement& j : ownedJails) {
      if (j.ReplicaNodeID.empty() || j.Deleting || !IsPlainID(j.ID)) continue;
      roles.push_back({"jail-" + j.ID, j.ReplicaNodeID, jailDiskSizeMB(), true});
    }
    for (const JailPlacement& j : replicaJails) {
      if (j.Deleting || !IsPlainID(j.ID)) continue;
      roles.push_back({"jail-" + j.ID, j.NodeID, jailDiskSizeMB(), false});
    }
  }
  return roles;
}

core::Result<std::map<std::string, std::string>> Reconciler::resolvePeerAddresses(const core::Context& ctx) {
  core::Result<v1::StatusResponse> status = Raft->Status(ctx);
  if (!status) return status.error();
  std::map<std::string, std::string> hosts;
  for (const auto& server : status->servers()) {
    core::Result<addrpolicy::HostPort> split = addrpolicy::SplitHostPort(server.address());
    // An address that does not split into host and port is kept whole instead of failing the
    // lookup for all members.
    hosts[server.id()] = split ? split->host : server.address();
  }
  return hosts;
}

// Returns the backing file for a resource, creating dataset and file on first use. A later call
// finds the file and returns its path untouched, so a changed sizeMB does not resize an existing
// disk.
core::Result<std::string> Reconciler::ensureHASTProvider(const core::Context& ctx, const std::string& resource,
                                                         uint64_t sizeMB) {
  const std::string dataset = "hast-" + resource;
  core::Result<bool> exists = ZFS->DatasetExists(ctx, dataset);
  if (!exists) return core::Wrap("checking dataset", exists.error());
  if (!*exists) {
    if (core::Error err = ZFS->CreateDataset(ctx, dataset)) return core::Wrap("creating dataset", err);
  }
  core::Result<std::string> mountpoint = ZFS->GetProperty(ctx, dataset, "mountpoint");
  if (!mountpoint) return core::Wrap("getting dataset mountpoint", mountpoint.error());
  const std::string path = *mountpoint + "/" + kBackingFile;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  // Only a definite "no such file" may lead to creation, because creation truncates; any other
  // stat failure ends the step.
  if (errno != ENOENT) return Errno(path);
  // The marker comes first: if the process stops between the two steps, a file that was never
  // initialised is still recognised as new.
  if (core::Error err = WriteMarker(core::DirOf(path) + "/" + kNewProviderMarker)) return err;
  // Converts to bytes in 64 bits: 10240 MB becomes 10737418240, which would not fit in 32 bits.
  if (core::Error err = CreateSparseFile(path, sizeMB * 1048576ull)) return err;
  return path;
}

// Brings one resource to its role: create it if the provider is new, set the role, then read it
// back. hastd must already be serving a configuration that names the resource.
core::Error Reconciler::ensureHASTResourceAndRole(const core::Context& ctx, const HASTRole& role,
                                                  const std::string& backingPath) {
  const std::string roleText = role.isPrimary ? "primary" : "secondary";
  // hastctl create writes fresh metadata over the provider; on a live resource that discards its
  // state, so it runs only while the provider is still marked new.
  const std::string marker = core::DirOf(backingPath) + "/" + kNewProviderMarker;
  if (Exists(marker)) {
    if (core::Error err = HAST->CreateResource(ctx, role.resourceName)) return core::Wrap("creating hast resource", err);
    // Removed only after create succeeded, so a failed create is tried again on the next pass. A
    // failed removal stops here, before the role is set and the Cell can write data that a
    // repeated create would discard.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Errno("removing " + marker);
  }
  if (core::Error err = HAST->SetRole(ctx, role.resourceName, roleText)) {
    return core::Wrap("setting role " + roleText, err);
  }
  // A successful SetRole is not taken as proof; the role hastd reports must match before the
  // resource counts as ready.
  core::Result<hast::Status> status = HAST->Status(ctx, role.resourceName);
  if (!status) return core::Wrap("verifying role after SetRole", status.error());
  if (status->Role != roleText) {
    return Errorf("role " + roleText + " did not take effect for " + role.resourceName + " (hastd reports " +
                  core::Quote(status->Role) + ") - see its own logs for why");
  }
  return {};
}

core::Error Reconciler::hastDeviceStat(const std::string& path) {
  // A replacement function, when set, takes over the probe completely, so waiting can be driven
  // without real device nodes.
  if (HASTDeviceStat) return HASTDeviceStat(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errno(path);
  return {};
}

// Polls until the device node exists or the time is up. It takes no context, so cancelling the
// pass does not shorten the wait.
bool Reconciler::waitForHASTDevicePrimary(const std::string& device) {
  const std::chrono::nanoseconds timeout =
      HASTDeviceAppearTimeout.count() == 0 ? std::chrono::nanoseconds(kDefaultDeviceTimeout) : HASTDeviceAppearTimeout;
  // Real time, whatever clock the pass keeps: the device appears on hastd's schedule.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Success is an empty Error, hence the negation. Probing before the deadline check means the
    // device is looked at at least once, however short the timeout.
    if (!hastDeviceStat(device)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kDeviceProbeStep);
  }
}

// Runs the whole HAST step: backing files, addresses, configuration, restart if needed, then roles
// and devices. On return, devices without a value means the step failed before roles were touched;
// a map, even after an error, lists the primaries whose device was seen.
core::Error Reconciler::reconcileHASTRoles(const core::Context& ctx, std::vector<HASTRole> roles,
                                           std::optional<HASTDeviceMap>& devices) {
  devices.reset();
  // Sorted by name so that the same set of roles renders to the same text; otherwise a mere change
  // of order would look like a new configuration and restart hastd.
  std::sort(roles.begin(), roles.end(),
            [](const HASTRole& a, const HASTRole& b) { return a.resourceName < b.resourceName; });
  std::map<std::string, std::string> backing;
  // Every provider must exist before the configuration naming it is written and hastd is restarted
  // on it.
  for (const HASTRole& role : roles) {
    core::Result<std::string> path = ensureHASTProvider(ctx, role.resourceName, role.sizeMB);
    if (!path) return core::Wrap("provisioning provider for " + role.resourceName, path.error());
    backing[role.resourceName] = *path;
  }
  core::Result<std::map<std::string, std::string>> hosts = resolvePeerAddresses(ctx);
  if (!hosts) return core::Wrap("resolving peer addresses", hosts.error());

  std::vector<hast::Resource> resources;
  for (const HASTRole& role : roles) {
    auto peer = hosts->find(role.peerNodeID);
    if (peer == hosts->end()) {
      return Errorf("resolving address for peer node " + core::Quote(role.peerNodeID) + " (resource " +
                    role.resourceName + "): not found in raft cluster membership");
    }
    // Looked up inside the loop, so a node with no roles does not need its own membership entry
    // and can still write an empty configuration.
    auto self = hosts->find(LocalNodeID);
    if (self == hosts->end()) {
      return Errorf("resolving this node's own address (" + core::Quote(LocalNodeID) + ") in raft cluster membership");
    }
    core::Result<std::string> peerAddr = HASTTunnel.resolveHASTPeerAddr(role.peerNodeID, peer->second);
    if (!peerAddr) {
      return core::Wrap("resolving HAST address for peer node " + core::Quote(role.peerNodeID) + " (resource " +
                            role.resourceName + ")",
                        peerAddr.error());
    }
    core::Result<std::string> selfAddr = HASTTunnel.resolveHASTPeerAddr(LocalNodeID, self->second);
    if (!selfAddr) return core::Wrap("resolving this node's HAST tunnel address", selfAddr.error());
    const std::string& local = backing[role.resourceName];
    resources.push_back(
        hast::Resource{role.resourceName, {{LocalNodeID, local, *peerAddr}, {role.peerNodeID, local, *selfAddr}}});
  }
  core::Result<std::string> rendered = hast::RenderConfig(resources);
  if (!rendered) return core::Wrap("rendering hast.conf", rendered.error());

  if (!hastConfigWritten_) {
    // Nothing in memory after a start: a running hastd already serving exactly this file is left
    // alone, since a restart demotes every resource under the Cells that use it.
    core::Result<std::string> onDisk = HAST->ReadConfig();
    // An unreadable file or a failed service check is not an error here; it just leaves the flag
    // unset, and the configuration is written and hastd restarted below.
    if (onDisk && *onDisk == *rendered) {
      core::Result<bool> running = HAST->ServiceRunning(ctx);
      if (running && *running) {
        lastHASTConfig_ = *rendered;
        hastConfigWritten_ = true;
      }
    }
  }
  if (!hastConfigWritten_ || *rendered != lastHASTConfig_) {
    if (core::Error err = HAST->WriteConfig(resources)) return core::Wrap("writing hast.conf", err);
    if (core::Error err = HAST->RestartService(ctx)) return core::Wrap("restarting hastd", err);
    // hastd takes a moment to bring the resources up; the wait does not end with the pass.
    std::this_thread::sleep_for(HASTRestartSettleDelay.count() == 0 ? std::chrono::nanoseconds(kDefaultSettleDelay)
                                                                    : HASTRestartSettleDelay);
    // Recorded only after write and restart both succeeded, so a failure never marks the new text
    // as the one in use.
    lastHASTConfig_ = *rendered;
    hastConfigWritten_ = true;
  }

  // From here on the configuration is in place, so the caller gets a map even if it stays empty.
  devices.emplace();
  for (const HASTRole& role : roles) {
    // The first failing resource ends the loop; those sorted after it wait for the next pass.
    if (core::Error err = ensureHASTResourceAndRole(ctx, role, backing[role.resourceName])) {
      return core::Wrap("provisioning " + role.resourceName, err);
    }
    if (!role.isPrimary) continue;
    const std::string device = "/dev/hast/" + role.resourceName;
    // A device that does not show up in time is left out of the map without an error, so callers
    // must look up each primary and not assume its path. The waits run one after another, so
    // several missing devices add up their timeouts.
    if (waitForHASTDevicePrimary(device)) (*devices)[role.resourceName] = device;
  }
  return {};
}

}  // namespace varnel::cluster
