/*
 * Hands hand-built nodeconfig::Config values to BuildReconciler and checks what comes back: a
 * handle with the expected drivers and settings, or an error with the expected text. The tests
 * stop at the returned handle or error and start no reconcile pass. In each test the scripted
 * runner, the fake Raft client and the peer reporter are locals declared ahead of the results, so
 * they are destroyed after the handles built with them.
 */
#include "cmd/keeperd/reconcile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/vlan/vlan.h"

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
  core::Result<ReconcilerHandle> built = BuildReconciler(cfg, "comb1", "", runner, raft, peers);
  // An assertion rather than an expectation, because the next lines dereference the result.
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_TRUE(built->reconciler->HASTTunnel.Enabled);
  EXPECT_EQ(built->reconciler->HASTTunnel.Addrs.at("comb2"), "10.1.0.2:8870");

  // An entry without "=" has no address part, so the plan cannot be parsed and the whole build is
  // refused.
  cfg.HASTTunnelAddresses = "comb1";
  built = BuildReconciler(cfg, "comb1", "", runner, raft, peers);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(),
            "parsing the HAST tunnel address plan: HAST tunnel plan entry \"comb1\" is not in nodeid=host:port form");

  // The malformed plan and HASTTunnelEnabled are both still set here, so success shows that
  // HASTEnabled alone decides whether the plan matters.
  cfg.HASTEnabled = false;  // without HAST the plan is not read
  EXPECT_TRUE(BuildReconciler(cfg, "comb1", "", runner, raft, peers).ok());
}

// A keeperd.json with several faults is refused for the first of them in start-up's order: the
// HAST tunnel plan, then the Cloudflare settings, then the dead-man switch's directory.
TEST(BuildReconciler, RefusesTheFirstFaultInStartUpOrder) {
  core::ScriptedRunner runner;
  manager::testing::FakeRaftClient raft;
  manager::PeerReporter peers;
  const std::string base = core::testutil::TempDir("reconcile-order");
  // A regular file stands where the dead-man path needs a parent directory, so creating anything
  // beneath it fails whatever the user's permissions.
  const std::string blocked = base + "/file";
  std::ofstream(blocked) << "in the way";
  const std::string deadman = blocked + "/deadman";
  // Each flag adds one setting independently of the others. Bridging is not a fault in itself: it
  // brings the dead-man directory into play, and the path passed to BuildReconciler decides
  // whether that fails.
  auto faulty = [&](bool hast, bool cloudflare, bool bridging) {
    nodeconfig::Config cfg;
    if (hast) {
      cfg.HASTEnabled = true;
      cfg.HASTTunnelEnabled = true;
      cfg.HASTTunnelAddresses = "comb1";
    }
    if (cloudflare) cfg.CloudflareTokenFile = base + "/token";  // without zone, tunnel and credentials
    if (bridging) cfg.AllowUplinkBridging = kAllowUplinkBridgingPhrase;
    return cfg;
  };
  struct Case {
    bool hast, cloudflare, bridging;
    std::string refusal;
  };
  // Each case drops the fault that the case before it reported, so the next one in the order
  // surfaces: three faults, then two, then one.
  const Case cases[] = {
      {true, true, true,
       "parsing the HAST tunnel address plan: HAST tunnel plan entry \"comb1\" is not in nodeid=host:port form"},
      {false, true, true,
       "cloudflare_token_file requires cloudflare_zone_id, cloudflare_tunnel_id, and "
       "cloudflare_tunnel_credentials_file to also be set"},
      {false, false, true, "creating dead-man switch directory " + deadman + ": "},
  };
  for (const auto& c : cases) {
    auto built = BuildReconciler(faulty(c.hast, c.cloudflare, c.bridging), "comb1", "", runner, raft, peers, deadman);
    ASSERT_FALSE(built.ok()) << c.refusal;
    // Only the start is compared, because the directory refusal ends in ": " and the reason that
    // follows is left open.
    EXPECT_TRUE(built.error().message().starts_with(c.refusal)) << built.error().message();
  }
  // Same settings as the last case but with a directory that can be created, which pins that
  // refusal on the path alone.
  auto fine = BuildReconciler(faulty(false, false, true), "comb1", "", runner, raft, peers, base + "/deadman");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_NE(fine->reconciler->DeadMan, nullptr);
}

// The VLAN driver exists exactly with an uplink; the Server's bridge probe shares it.
TEST(BuildReconciler, TheVLANDriverComesWithTheUplink) {
  core::ScriptedRunner runner;
  manager::testing::FakeRaftClient raft;
  manager::PeerReporter peers;
  nodeconfig::Config cfg;
  // A default config names no uplink, so both the handle's driver pointer and the reconciler's own
  // must be null.
  auto none = BuildReconciler(cfg, "comb1", "", runner, raft, peers);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->vlanDriver, nullptr);
  EXPECT_EQ(none->reconciler->VLAN, nullptr);
  cfg.Uplink = "em0";
  auto with = BuildReconciler(cfg, "comb1", "", runner, raft, peers);
  ASSERT_TRUE(with.ok());
  ASSERT_NE(with->vlanDriver, nullptr);
  EXPECT_EQ(with->vlanDriver->Uplink, "em0");
  EXPECT_NE(with->reconciler->VLAN, nullptr);
}

}  // namespace
}  // namespace varnel::keeperd
