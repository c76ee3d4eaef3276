// The runtime invariants' evidence: voter reachability, both ends of each replicated Cell's HAST
// resource, the replica Combs' ability to run VMs and each network's bridges. Each gathering fans
// out one task per item under its caps and its deadlines and waits for every task before it
// returns, so nothing it started outlives the call.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "api/rpc/manager.pb.h"
#include "internal/core/task_group.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Runs every task on a thread of its own and returns once all have ended. A task whose thread
// cannot be started runs here instead: its calls are bounded like the others', so the page still
// gets its observation.
void runAll(const char* group, std::vector<std::function<void()>>& tasks) {
  core::TaskGroup g(group);
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The thread holds a reference into the vector, so tasks must neither grow nor be destroyed
    // until Stop below has returned.
    auto& fn = tasks[i];
    if (!g.Go(std::to_string(i), [&fn](std::stop_token) { fn(); }).ok()) fn();
  }
  // Every call inside ends by the gathering's deadline, so this waits at most that long.
  g.Stop(evidenceGatherTimeout + std::chrono::seconds(5));
}

// Turns a failed list call into one "unknown" evaluation with the error as its evidence. Callers
// return it as their only element, so a failed list does not look like one with nothing in it.
invariant::Evaluation listFailure(const char* name, const char* explanation, const char* source,
                                  const std::string& detail, core::Clock::WallTime now) {
  invariant::Evaluation e;
  e.Name = name;
  e.Scope = "cluster";
  e.Result = invariant::kUnknown;
  e.Explanation = explanation;
  e.Evidence.push_back({source, detail, now});
  return e;
}

}  // namespace

// Checks the outcomes in order: a failed call, no response, an error inside the response, then
// success. NodeID and Attempted come through from started, so the caller sets them beforehand.
invariant::HASTObservation observationFromResponse(const api::GetLocalHASTResourceStatusResponse* response,
                                                   const core::Error& err, invariant::HASTObservation started) {
  invariant::HASTObservation o = std::move(started);
  o.Observed = false;
  if (!err.ok()) {
    o.Detail = err.message();
  } else if (!response) {
    o.Detail = "the node returned no HAST observation";
  } else if (!response->error().empty()) {
    o.Detail = response->error();
  } else {
    // Only this branch marks the end as observed and fills in role, status and replication; the
    // others leave a reason in Detail.
    o.Observed = true;
    o.Role = response->role();
    o.Status = response->resource_status();
    o.Replication = response->replication();
  }
  return o;
}

invariant::HASTObservation Server::askLocalHASTStatus(const core::Context& ctx, const std::string& resourceName,
                                                      const std::string& nodeID, const std::string& localNodeID) {
  invariant::HASTObservation o;
  o.NodeID = nodeID;
  // This has to come first: with an empty local id the comparison below would fail for this node
  // too, and it would be treated as a peer.
  if (localNodeID.empty()) {
    o.Detail = "this node's own id is unknown, so a local HAST read cannot be distinguished from a peer one";
    return o;
  }
  if (nodeID == localNodeID) {
    // Set before the client check, so a missing client shows up as an attempt that failed, with
    // the error in Detail.
    o.Attempted = true;
    if (!deps_.client) return observationFromResponse(nullptr, core::Error::New("keeperd client is not configured"), o);
    api::GetLocalHASTResourceStatusRequest req;
    req.set_resource_name(resourceName);
    auto answer = deps_.client->GetLocalHASTResourceStatus(ctx, req);
    return observationFromResponse(answer.ok() ? &*answer : nullptr, answer.ok() ? core::Error() : answer.error(), o);
  }
  if (deps_.hastPeers) {
    o.Attempted = true;
    auto [callCtx, cancel] = core::WithTimeout(ctx, evidenceCallTimeout);
    auto answer = deps_.hastPeers->GetLocalHASTResourceStatus(callCtx, peerAddr(nodeID), resourceName);
    cancel();
    return observationFromResponse(answer.ok() ? &*answer : nullptr, answer.ok() ? core::Error() : answer.error(), o);
  }
  // Attempted is not set on this path, which tells an end that nobody asked from one whose call
  // failed.
  o.Detail = "peer forwarding is not configured, so " + nodeID + "'s own HAST view cannot be reached from here";
  return o;
}

invariant::HASTPrimarySpec Server::gatherHASTResource(const core::Context& ctx, const std::string& localNodeID,
                                                      const hastResource& resource) {
  invariant::HASTPrimarySpec spec;
  spec.ID = resource.ID;
  spec.Name = resource.Name;
  spec.Kind = resource.Kind;
  spec.OwnerNodeID = resource.OwnerNodeID;
  spec.ReplicaNodeID = resource.ReplicaNodeID;
  // The ends get their node ids up front, because the loop below reads them to decide whom to ask,
  // and an end that is never asked keeps what is set here.
  spec.Owner.NodeID = resource.OwnerNodeID;
  spec.Replica.NodeID = resource.ReplicaNodeID;
  auto [gatherCtx, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  std::vector<std::function<void()>> tasks;
  // The pairs point into spec, which must stay in place until runAll returns. Each end is a task
  // of its own, so a slow owner does not delay the question to the replica.
  for (auto [end, word] : {std::pair{&spec.Owner, "owner"}, std::pair{&spec.Replica, "replica"}}) {
    if (end->NodeID.empty()) {
      end->Detail = std::string("this resource names no ") + word + " node, so there is no node to ask";
      continue;
    }
    // Each task writes its own end only.
    tasks.push_back([this, end, &gatherCtx, &resource, &localNodeID] {
      // The node id is passed by reference out of the very observation being replaced. That works
      // because askLocalHASTStatus builds a fresh observation, and the assignment happens only
      // after it returns.
      auto [callCtx, cancelCall] = core::WithTimeout(gatherCtx, evidenceCallTimeout);
      *end = askLocalHASTStatus(callCtx, resource.ID, end->NodeID, localNodeID);
      cancelCall();
    });
  }
  runAll("invariants: hast ends", tasks);
  cancel();
  return spec;
}

core::Result<hastInvariants> Server::gatherHASTInvariants(const core::Context& ctx,
                                                          const std::vector<hastResource>& resources,
                                                          const std::string& localNodeID) {
  hastInvariants out;
  // No resources is a success with a default result, even when the local id is unknown; the id is
  // only required once there is something to ask.
  if (resources.empty()) return out;
  if (localNodeID.empty()) return core::Error::New("this node's own id is unknown, so no HAST evidence can be gathered");
  std::vector<hastResource> kept = resources;
  // Sorting a copy by ID makes the choice under the cap depend on the ids and not on the order of
  // the caller's list.
  std::stable_sort(kept.begin(), kept.end(), [](const hastResource& a, const hastResource& b) { return a.ID < b.ID; });
  if (kept.size() > kInvariantEvidenceCap) kept.resize(kInvariantEvidenceCap);

  // Sized before a task starts, so the vector never reallocates and each task can write its own
  // slot without a lock.
  std::vector<invariant::HASTPrimarySpec> specs(kept.size());
  auto [gatherCtx, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  std::vector<std::function<void()>> tasks;
  for (size_t i = 0; i < kept.size(); ++i) {
    tasks.push_back([this, i, &specs, &kept, &gatherCtx, &localNodeID] {
      specs[i] = gatherHASTResource(gatherCtx, localNodeID, kept[i]);  // this resource's slot only
    });
  }
  runAll("invariants: hast", tasks);
  cancel();

  std::vector<std::string> names;
  // Below the cap the names come from the gathered specs. Above it they come from the full input,
  // so the evaluator also gets the names of resources that were not asked: with two more than the
  // cap, names has two entries more than specs.
  if (resources.size() <= kInvariantEvidenceCap) {
    for (const auto& s : specs) {
      if (!s.ID.empty()) names.push_back(s.ID);
    }
  } else {
    for (const auto& r : resources) names.push_back(r.ID);
  }
  const core::Clock& clock = invariantClock();
  out.DualPrimary = invariant::EvaluateHASTDualPrimary(clock, names, specs);
  // Facts are made from the kept resources only. The replica's observation is reused from the
  // specs, so recoverability costs no further calls.
  for (const auto& s : specs) {
    invariant::ResourceFact f;
    f.ID = s.ID;
    f.Name = s.Name;
    f.Kind = s.Kind;
    f.ReplicaNodeID = s.ReplicaNodeID;
    f.ReplicaSync = s.Replica;
    out.Facts.push_back(std::move(f));
  }
  out.Recoverability = invariant::EvaluateCellRecoverability(clock, out.Facts);
  return out;
}

std::vector<invariant::VoterReachability> Server::gatherVoterReachability(const core::Context& ctx,
                                                                          const api::StatusResponse& status,
                                                                          const std::string& localNodeID) {
  // Every voter stays in the list, so the quorum counts the whole Colony; only the first ones are
  // probed, and the rest stay "unknown" rather than leave the arithmetic.
  std::vector<invariant::VoterReachability> voters;
  for (const auto& m : status.members()) {
    if (m.suffrage() != "Voter") continue;
    // This node counts as reachable without a probe. With voters c1, c2 and c3 and local id c1,
    // only c2 and c3 are asked; with an empty local id all start as unknown and none is skipped.
    voters.push_back({m.node_id(), m.node_id() == localNodeID && !localNodeID.empty() ? invariant::kReachable
                                                                                      : invariant::kReachabilityUnknown});
  }
  // Without a peer client nothing is probed and the other voters stay unknown, not unreachable.
  if (!deps_.peers) return voters;
  auto [gatherCtx, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  std::vector<std::function<void()>> tasks;
  // The cap counts positions in the list, so when this node is among the first ones it uses up a
  // place and one peer fewer is probed.
  const size_t probed = std::min(voters.size(), kInvariantEvidenceCap);
  for (size_t i = 0; i < probed; ++i) {
    if (voters[i].Reachability == invariant::kReachable) continue;
    tasks.push_back([this, i, &voters, &gatherCtx, &localNodeID] {
      auto [callCtx, cancelCall] = core::WithTimeout(gatherCtx, evidenceCallTimeout);
      // A failed fetch of host stats is what "unreachable" means here. The voters vector is not
      // resized after this point, so the tasks can index it while others run.
      auto stats = fetchHostStats(callCtx, voters[i].NodeID, localNodeID);
      cancelCall();
      voters[i].Reachability = stats.ok() ? invariant::kReachable : invariant::kUnreachable;  // its own entry only
    });
  }
  runAll("invariants: voters", tasks);
  cancel();
  return voters;
}

invariant::Evaluation Server::gatherQuorumTolerance(const core::Context& ctx, const api::StatusResponse& status,
                                                    const std::string& localNodeID) {
  auto voters = gatherVoterReachability(ctx, status, localNodeID);
  const std::string& leader = status.raft_leader_id();
  // The test for an empty id matters when no leader is known: both strings would be empty and
  // equal, and this node would pass for the leader.
  const char* vantage =
      !localNodeID.empty() && localNodeID == leader ? invariant::kVantageLeader : invariant::kVantageNonLeader;
  return invariant::EvaluateQuorumTolerance(invariantClock(), voters, leader, vantage);
}

// replicaSync may be null; the facts then carry no replica observation. When given, its keys are
// the kind, a dash and the id.
std::vector<invariant::Evaluation> Server::gatherCellRecoverability(
    const core::Context& ctx, const std::string& localNodeID,
    const std::map<std::string, invariant::HASTObservation>* replicaSync) {
  auto [vms, vmsErr] = currentVMs(ctx, "id", "asc");
  auto [jails, jailsErr] = currentJails(ctx);
  // One failed list is enough to give up, since facts from the other alone would look like the
  // complete set. If both failed, the VM error is the one reported.
  if (!vmsErr.empty() || !jailsErr.empty()) {
    return {listFailure("cell-recoverability",
                        "Cell recoverability could not be evaluated - the VM/jail list itself could not be fetched.",
                        "ListVMs/ListJails", vmsErr.empty() ? jailsErr : vmsErr, invariantClock().Now())};
  }
  std::vector<invariant::ResourceFact> facts;
  // A set, so a Comb that is the replica of several Cells is asked once.
  std::set<std::string> combs;
  auto addFact = [&](const std::string& id, const std::string& name, const char* kind, const std::string& replica) {
    invariant::ResourceFact f;
    f.ID = id;
    f.Name = name;
    f.Kind = kind;
    f.ReplicaNodeID = replica;
    if (replicaSync) {
      // For kind "vm" and id "7" the key is "vm-7". The kind keeps a VM and a jail with the same
      // id apart.
      if (auto it = replicaSync->find(std::string(kind) + "-" + id); it != replicaSync->end()) f.ReplicaSync = it->second;
    }
    facts.push_back(std::move(f));
  };
  for (const auto& vm : vms) {
    // A Cell without a replica gives no fact at all, so it does not appear in the evaluation.
    if (vm.ReplicaNodeID.empty()) continue;
    addFact(vm.ID, vm.Name, "vm", vm.ReplicaNodeID);
    combs.insert(vm.ReplicaNodeID);
  }
  for (const auto& jail : jails) {
    if (jail.ReplicaNodeID.empty()) continue;
    addFact(jail.ID, jail.Name, "jail", jail.ReplicaNodeID);
    combs.insert(jail.ReplicaNodeID);
  }

  // The set yields the ids in string order, so the cap keeps the first ones by that order, in
  // which "c10" comes before "c2".
  std::vector<std::string> asked(combs.begin(), combs.end());
  if (asked.size() > kInvariantEvidenceCap) asked.resize(kInvariantEvidenceCap);
  std::mutex mu;
  std::map<std::string, std::pair<invariant::Result, std::string>> capability;  // guarded by mu
  auto [gatherCtx, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  std::vector<std::function<void()>> tasks;
  for (const auto& comb : asked) {
    tasks.push_back([this, &comb, &mu, &capability, &gatherCtx, &localNodeID] {
      auto [callCtx, cancelCall] = core::WithTimeout(gatherCtx, evidenceCallTimeout);
      auto stats = fetchHostStats(callCtx, comb, localNodeID);
      cancelCall();
      std::pair<invariant::Result, std::string> c;
      // A Comb that could not be asked is recorded as unknown. Only an answer that says bhyve is
      // not configured counts as false.
      if (!stats.ok()) {
        c = {invariant::kUnknown, comb + ": HostStats fetch failed - " + stats.error().message()};
      } else if (stats->bhyve_configured()) {
        c = {invariant::kTrue, comb + ": bhyve configured"};
      } else {
        c = {invariant::kFalse, comb + ": bhyve NOT configured"};
      }
      // Locked only for the map write, after the call has ended, so a slow Comb does not hold up
      // the others.
      std::lock_guard lock(mu);
      capability[comb] = std::move(c);
    });
  }
  runAll("invariants: capability", tasks);
  cancel();

  // All tasks have ended by now, so capability is read without the lock.
  for (auto& f : facts) {
    if (f.Kind == "jail") {
      f.DestinationCapable = invariant::kUnknown;
      f.DestinationCapableDetail = "no capability signal exists for jails in this codebase";
    } else if (auto it = capability.find(f.ReplicaNodeID); it != capability.end()) {
      f.DestinationCapable = it->second.first;
      f.DestinationCapableDetail = it->second.second;
    } else {
      // Reached only by VMs whose replica Comb was cut by the cap; a failed fetch has an entry in
      // the map and keeps its own message.
      f.DestinationCapable = invariant::kUnknown;
      f.DestinationCapableDetail = f.ReplicaNodeID + ": not checked (evidence limit reached)";
    }
  }
  return invariant::EvaluateCellRecoverability(invariantClock(), facts);
}

std::vector<invariant::Evaluation> Server::gatherNetworkRoute(const core::Context& ctx, const std::string& localNodeID,
                                                              const std::vector<VMView>& vms,
                                                              const std::string& vmsError) {
  // currentNetworks does its own walk over the Combs under its own deadline, before the one below
  // starts, so its time comes on top of this gathering's.
  auto [networks, listErr] = currentNetworks(ctx);
  if (!listErr.empty()) {
    return {listFailure("network-route-dns",
                        "Network route/DNS could not be evaluated - the network list itself could not be fetched.",
                        "ListNetworks", listErr, invariantClock().Now())};
  }
  // Only a VM's owner Comb carries its network's bridge; a failed VM list gives no hosts at all.
  std::map<std::string, std::set<std::string>> hosts;
  if (vmsError.empty()) {
    for (const auto& vm : vms) {
      // Two VMs on c2 in the same network give one entry, so that bridge is asked about once.
      if (!vm.NetworkID.empty() && !vm.NodeID.empty()) hosts[vm.NetworkID].insert(vm.NodeID);
    }
  }
  struct obsResult {
    std::string status, errStr;
  };
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, obsResult> results;  // (node, network), guarded by mu
  auto [gatherCtx, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
  std::vector<std::function<void()>> tasks;
  for (const auto& network : networks) {
    auto it = hosts.find(network.ID);
    if (it == hosts.end()) continue;
    for (const auto& host : it->second) {
      // This leaves the inner loop only. Later networks still come round, but add no task because
      // the count stays at the cap.
      if (tasks.size() >= kInvariantEvidenceCap) break;
      tasks.push_back([this, &host, &network, &mu, &results, &gatherCtx, &localNodeID] {
        auto [callCtx, cancelCall] = core::WithTimeout(gatherCtx, evidenceCallTimeout);
        // Starts as an error, so a task that finds no way to ask still records a reason.
        core::Result<api::GetLocalNetworkBridgeStatusResponse> answer = core::Error::New("keeperd client is not configured");
        if (host != localNodeID && deps_.peerBridgeStatus) {
          answer = deps_.peerBridgeStatus(callCtx, peerAddr(host), network.ID);
        } else if (deps_.client) {
          api::GetLocalNetworkBridgeStatusRequest req;
          req.set_network_id(network.ID);
          answer = deps_.client->GetLocalNetworkBridgeStatus(callCtx, req);
        }
        cancelCall();
        obsResult r;
        // Either a status or an error text is stored, and an error inside an answer is treated
        // like a failed call.
        if (!answer.ok()) {
          r.errStr = answer.error().message();
        } else if (!answer->error().empty()) {
          r.errStr = answer->error();
        } else {
          r.status = answer->bridge_status();
        }
        std::lock_guard lock(mu);
        results[{host, network.ID}] = std::move(r);
      });
    }
  }
  runAll("invariants: bridges", tasks);
  cancel();

  std::vector<invariant::NetworkFact> facts;
  // Every listed network gets a fact, in list order. One without a VM owner to ask has no
  // observations.
  for (const auto& network : networks) {
    invariant::NetworkFact f{network.ID, network.Name, {}};
    if (auto it = hosts.find(network.ID); it != hosts.end()) {
      for (const auto& host : it->second) {
        auto r = results.find({host, network.ID});
        if (r == results.end()) continue;  // past the cap: not asked, no observation
        f.Observations.push_back({host, r->second.status, r->second.errStr});
      }
    }
    facts.push_back(std::move(f));
  }
  return invariant::EvaluateNetworkRoute(invariantClock(), facts);
}

}  // namespace varnel::frontend
