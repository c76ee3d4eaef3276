// keeperd's one assumption Checker, built at start-up over the tallyd client, the peer client and
// the host's route and interface tools.
#pragma once

#include <memory>
#include <string>

#include "internal/assumecheck/assumecheck.h"
#include "internal/core/runner.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::manager {
class RaftClient;
class PeerReporter;
}  // namespace varnel::manager

namespace varnel::keeperd {

// The Checker with the adapters it reads through; everything it is given is borrowed and must
// outlive it.
struct AssumptionChecking {
  std::unique_ptr<assumecheck::RaftReader> raft;
  std::unique_ptr<assumecheck::PeerChecker> peers;
  std::unique_ptr<assumecheck::RouteChecker> route;
  std::unique_ptr<assumecheck::BridgeChecker> bridges;
  assumecheck::Checker checker;
};

// node_id is tallyd's own, as its Status answered at start; peer_port the port of other keeperds.
std::unique_ptr<AssumptionChecking> buildAssumptionChecker(const nodeconfig::Config& cfg, const std::string& node_id,
                                                           const std::string& peer_port, manager::RaftClient& raft,
                                                           manager::PeerReporter& peers, core::Runner& runner,
                                                           assumptions::Manager& store);

}  // namespace varnel::keeperd
