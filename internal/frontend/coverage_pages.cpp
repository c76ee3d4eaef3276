// "GET /resilience-coverage": which failure scenarios the system can evaluate for the Colony as it
// is now, and what each evaluation says. Every scenario is computed for the request; each stands
// for its own target only and none is folded into a score.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "api/rpc/manager.pb.h"
#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

coverage::Scenario fromEvaluation(const invariant::Evaluation& e, const char* kind, const std::string& label,
                                  const char* status) {
  coverage::Scenario s;
  s.Kind = kind;
  s.Target = e.Scope;
  s.Label = label;
  s.Status = status;
  s.Tier = 0;
  s.Result = e.Result;
  s.Explanation = e.Explanation;
  return s;
}

std::string quorumNotEvaluableReason(const core::Result<api::StatusResponse>& status) {
  if (!status.ok()) return status.error().message();
  if (!status->raft_membership_error().empty()) return "raft membership could not be read: " + status->raft_membership_error();
  if (!status->raft_error().empty()) return status->raft_error();
  return "raft status could not be confirmed";
}

// A network that was not simulated: nothing is claimed about its loss.
coverage::Scenario notSimulated(const NetworkView& n, const std::string& reason) {
  coverage::Scenario s = coverage::ClassifyNetworkFailure(n.ID, "Network " + core::NameOrID(n.Name, n.ID) + " fails", 0);
  s.Status = coverage::kUntested;
  s.Result.clear();
  s.Explanation = "Not simulated: " + reason;
  return s;
}

}  // namespace

std::vector<coverage::Scenario> Server::gatherNetworkFailureScenarios(const core::Context& ctx,
                                                                      const std::vector<NetworkView>& networks) {
  // The slots live in state the tasks share, so that a task the group had to leave behind still
  // writes into memory it owns; each task writes only its own slot, and none after the read.
  struct shared {
    std::mutex mu;
    bool closed = false;  // guarded by mu
    std::vector<coverage::Scenario> slots;
  };
  auto state = std::make_shared<shared>();
  state->slots.resize(networks.size());
  const size_t simulated = std::min(networks.size(), kCoverageNetworkCap);
  for (size_t i = 0; i < simulated; ++i) state->slots[i] = notSimulated(networks[i], "the simulation did not finish");
  {
    auto [gatherCtx, cancel] = core::WithTimeout(ctx, evidenceGatherTimeout);
    core::TaskGroup group("coverage: networks");
    for (size_t i = 0; i < simulated; ++i) {
      auto task = [state, i, n = networks[i], client = deps_.client, gatherCtx] {
        coverage::Scenario s;
        if (!client) {
          s = notSimulated(n, "keeperd client is not configured");
        } else {
          auto [callCtx, cancelCall] = core::WithTimeout(gatherCtx, evidenceCallTimeout);
          api::SimulateNetworkFailureRequest req;
          req.set_network_id(n.ID);
          auto answer = client->SimulateNetworkFailure(callCtx, req);
          cancelCall();
          if (!answer.ok()) {
            s = notSimulated(n, answer.error().message());
          } else if (!answer->error().empty()) {
            s = notSimulated(n, answer->error());
          } else {
            s = coverage::ClassifyNetworkFailure(n.ID, "Network " + core::NameOrID(n.Name, n.ID) + " fails", answer->affected_resources_size());
          }
        }
        std::lock_guard lock(state->mu);
        if (!state->closed) state->slots[i] = std::move(s);
      };
      // A task whose thread cannot start runs here: its call is bounded like the others'.
      if (!group.Go(std::to_string(i), [task](std::stop_token) { task(); }).ok()) task();
    }
    // Every call ends by the gathering's deadline, so this waits at most about that long.
    group.Stop(evidenceGatherTimeout + std::chrono::seconds(5));
    cancel();
  }
  std::vector<coverage::Scenario> out;
  {
    std::lock_guard lock(state->mu);
    state->closed = true;
    out = state->slots;
  }
  for (size_t i = simulated; i < networks.size(); ++i) {
    out[i] = notSimulated(networks[i], "only the first " + std::to_string(kCoverageNetworkCap) +
                                           " networks are simulated per page view.");
  }
  return out;
}

coveragePageView Server::coverageView(const core::Context& ctx) {
  // 1.
  core::Result<api::StatusResponse> status = core::Error::New("keeperd client is not configured");
  if (deps_.client) status = deps_.client->Status(ctx, api::StatusRequest());
  const std::string localNodeID = status.ok() ? status->manager_node_id() : "";
  // 2.
  auto [vms, vmsErr] = currentVMs(ctx, "id", "asc");
  auto [jails, jailsErr] = currentJails(ctx);
  auto [networks, networksErr] = currentNetworks(ctx);

  // 3. The Colony-wide quorum, then each Comb's loss.
  std::vector<coverage::Scenario> all;
  coverage::Scenario quorum;
  quorum.Kind = "quorum-tolerance";
  quorum.Target = "cluster";
  quorum.Label = "Cluster loses one more raft voter";
  quorum.Tier = 2;
  if (status.ok() && status->raft_reachable() && status->raft_error().empty() &&
      status->raft_membership_error().empty()) {
    auto voters = gatherVoterReachability(ctx, *status, localNodeID);
    const std::string& leader = status->raft_leader_id();
    const char* vantage =
        !localNodeID.empty() && localNodeID == leader ? invariant::kVantageLeader : invariant::kVantageNonLeader;
    const invariant::Evaluation e =
        invariant::EvaluateQuorumTolerance(invariantClock(), voters, leader, vantage, {localNodeID});
    quorum.Result = e.Result;
    quorum.Explanation = e.Explanation;
    // A single voter's own loss is no scenario anyone can survive, so it is not flagged as one.
    quorum.Status = e.Result == invariant::kFalse && voters.size() != 1 ? coverage::kUnsafeOrImpossible
                                                                         : coverage::kSimulated;
    all.push_back(quorum);
    auto impacts = invariant::ClassifyVoterQuorumImpacts(voters, leader, vantage, {localNodeID});
    auto combs = gatherHiveFailureScenarios(simulateNodeChoices(ctx), impacts, localNodeID, vms, jails);
    all.insert(all.end(), combs.begin(), combs.end());
  } else {
    quorum.Result = invariant::kUnknown;
    quorum.Status = coverage::kSimulated;
    quorum.Explanation = "Quorum tolerance could not be evaluated: " + quorumNotEvaluableReason(status);
    all.push_back(quorum);
  }
  // 4.
  if (networksErr.empty()) {
    auto nets = gatherNetworkFailureScenarios(ctx, networks);
    all.insert(all.end(), nets.begin(), nets.end());
  }
  // 5.
  for (const auto& e : gatherNetworkRoute(ctx, localNodeID, vms, vmsErr)) {
    all.push_back(fromEvaluation(e, "network-connectivity", "Network " + e.Scope + " has a working route",
                                 coverage::kSimulated));
  }
  // 6.
  for (const auto& e : gatherCellRecoverability(ctx, localNodeID, nullptr)) {
    all.push_back(fromEvaluation(e, "cell-recoverability", "Cell " + e.Scope + " recovers if its owner is lost",
                                 coverage::kSimulated));
  }
  // 7. No HAST role is observed here, so every pair stays untested.
  std::vector<std::string> replicated;
  if (vmsErr.empty()) {
    for (const auto& vm : vms) {
      if (!vm.ReplicaNodeID.empty()) replicated.push_back(vm.ID);
    }
  }
  if (jailsErr.empty()) {
    for (const auto& j : jails) {
      if (!j.ReplicaNodeID.empty()) replicated.push_back(j.ID);
    }
  }
  for (const auto& e : invariant::EvaluateHASTDualPrimary(invariantClock(), replicated, {})) {
    all.push_back(fromEvaluation(e, "hast-dual-primary",
                                 "Resource " + e.Scope + " never has two writable HAST primaries", coverage::kUntested));
  }
  // 8.
  return coverageViewFromReport(coverage::BuildReport(all));
}

void Server::handleCoveragePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  coveragePageView v = coverageView(r.Context());
  pageData data;
  data.ActivePage = "resilience-coverage";
  data.Header = pageHeader("Resilience Coverage Map",
                           "Each check stands for its own target only; results are never combined into one score.");
  data.Fill = [v = std::move(v)](ctemplate::TemplateDictionary* d) {
    if (v.CoverageScenarios.empty()) d->ShowSection("NO_SCENARIOS");
    for (const auto& s : v.CoverageScenarios) {
      auto* row = d->AddSectionDictionary("SCENARIO");
      row->SetValue("KIND", s.Kind);
      row->SetValue("TARGET", s.Target);
      row->SetValue("LABEL", s.Label);
      row->SetValue("EXPLANATION", s.Explanation);
      row->SetValue("STATUS", s.Status);
      row->SetValue("BADGE_CLASS", s.BadgeClass);
      row->SetValue("RESULT", s.Result.empty() ? "-" : s.Result);
    }
    for (const auto& c : v.CoverageCounts) {
      auto* row = d->AddSectionDictionary("COUNT");
      row->SetValue("STATUS", c.Status);
      row->SetValue("BADGE_CLASS", c.BadgeClass);
      row->SetIntValue("COUNT", static_cast<long>(c.Count));
    }
    for (const auto& g : v.CoverageGaps) d->AddSectionDictionary("GAP")->SetValue("TEXT", g);
  };
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  render(w, "simulate/coverage_page.tpl", data);
}

}  // namespace varnel::frontend
