/*
 * Exercises Firewall first without a loader, where the order of its checks decides the answer, and
 * then over a real pf::Manager whose pfctl calls are scripted. The second test runs through one
 * shared runner, so its steps build on each other and the last line confirms that each scripted
 * command was used.
 */
#include "internal/jailnet/jailnet.h"

#include <gtest/gtest.h>

#include "internal/core/testutil.h"

namespace varnel::jailnet {
namespace {

const pf::Rule kPassSSH{"in", "pass", "tcp", "22", "", "", "", true, ""};

TEST(Firewall, ReportsUnfilteredUnknownOrFilteredInTheirOrder) {
  core::Context ctx;
  // The loader is missing here too, so this message proves that the id is checked first.
  EXPECT_EQ(Firewall(nullptr).Apply(ctx, "", {kPassSSH}).error().message(),
            "no jail id, so there is no pf anchor to load rules into");
  EXPECT_EQ(*Firewall(nullptr).Apply(ctx, "j1", {}), kUnfiltered);
  EXPECT_EQ(Firewall(nullptr).Apply(ctx, "j1", {kPassSSH}).error().message(),
            "no pf support is configured on this node, so jail \"j1\"'s rules could not be loaded");
  EXPECT_FALSE(Firewall(nullptr).Flush(ctx, "j1"));
}

TEST(Firewall, LoadsAndFlushesTheJailsAnchorThroughThePfManager) {
  core::ScriptedRunner runner;
  pf::Manager pf(runner);
  pf.KnownGoodDir = core::testutil::TempDir("jailnet");
  ManagerLoader loader(pf);
  Firewall fw(&loader);
  core::Context ctx;

  // Clearing Any leaves the rule without a scope, which rendering refuses before any pfctl call.
  pf::Rule unscoped = kPassSSH;
  unscoped.Any = false;
  auto r = fw.Apply(ctx, "j1", {unscoped});
  EXPECT_EQ(r.error().message().rfind("jail \"j1\"'s firewall rules do not render: pf: rule has no scope", 0), 0u);
  EXPECT_TRUE(runner.Calls().empty());

  runner.Expect({"pfctl", "-a", "varnel/jail/j1", "-f", "-"});
  // The scripted listing says "port = 22" where the loaded text says "port 22"; the load must
  // still count as filtered.
  runner.Expect({"pfctl", "-a", "varnel/jail/j1", "-sr"}, {0, "pass in proto tcp from any to any port = 22\n", ""});
  EXPECT_EQ(*fw.Apply(ctx, "j1", {kPassSSH}), kFiltered);
  // Index 0 is the load itself, because the unscoped rule above ran no command.
  EXPECT_EQ(runner.Calls()[0].stdin_data, "pass in proto tcp from any to any port 22\n");

  runner.Expect({"pfctl", "-a", "varnel/jail/j2", "-f", "-"}, {1, "", "stdin:1: syntax error"});
  EXPECT_EQ(fw.Apply(ctx, "j2", {kPassSSH}).error().message(),
            "loading rules into jail \"j2\"'s pf anchor varnel/jail/j2: pfctl -a varnel/jail/j2 -f -: stdin:1: syntax "
            "error");

  runner.Expect({"pfctl", "-a", "varnel/jail/j1", "-F", "rules"});
  EXPECT_FALSE(fw.Flush(ctx, "j1"));
  runner.Expect({"pfctl", "-a", "varnel/jail/j3", "-F", "rules"}, {1, "", "pfctl: DIOCBEGIN: Operation not permitted"});
  EXPECT_EQ(fw.Flush(ctx, "j3").message(),
            "flushing jail \"j3\"'s pf anchor varnel/jail/j3: pfctl -a varnel/jail/j3 -F rules: pfctl: DIOCBEGIN: "
            "Operation not permitted");
  // No command is scripted for the empty id, since Flush must return before reaching pfctl.
  EXPECT_FALSE(fw.Flush(ctx, ""));
  EXPECT_TRUE(runner.Unused().empty());
}

}  // namespace
}  // namespace varnel::jailnet
