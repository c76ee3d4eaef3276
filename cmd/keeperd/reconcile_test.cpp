#include "cmd/keeperd/reconcile.h"

#include <gtest/gtest.h>

#include "internal/core/runner.h"
#include "internal/manager/raft_client_testing.h"

namespace varnel::keeperd {
namespace {

TEST(BuildReconciler, HASTTakesTheTunnelPlanAndRefusesAFaultyOne) {
  core::ScriptedRunner runner;
  manager::testing::FakeRaftClient raft;
  manager::PeerReporter peers;
  nodeconfig::Config cfg;
  cfg.HASTEnabled = true;
  cfg.HASTTunnelEnabled = true;
  cfg.HASTTunnelAddresses = "comb1=10.1.0.1:8870,comb2=10.1.0.2:8870";
  core::Result<ReconcilerHandle> built = BuildReconciler(cfg, "comb1", "", "", runner, raft, peers);
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_TRUE(built->reconciler->HASTTunnel.Enabled);
  EXPECT_EQ(built->reconciler->HASTTunnel.Addrs.at("comb2"), "10.1.0.2:8870");

  cfg.HASTTunnelAddresses = "comb1";
  built = BuildReconciler(cfg, "comb1", "", "", runner, raft, peers);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(),
            "parsing the HAST tunnel address plan: HAST tunnel plan entry \"comb1\" is not in nodeid=host:port form");

  cfg.HASTEnabled = false;  // without HAST the plan is not read
  EXPECT_TRUE(BuildReconciler(cfg, "comb1", "", "", runner, raft, peers).ok());
}

}  // namespace
}  // namespace varnel::keeperd
