/*
 * Pins the results, evidence rows and full explanation texts for cell recoverability and network
 * routes. The cell test builds its facts with two helpers and evaluates them one per call, while
 * the last network test sends five facts through a single call and relies on the output keeping
 * their order. A fake clock supplies the time that the bridge rows are compared with. The texts
 * are matched word for word, so a change of wording in the evaluation has to be repeated here.
 */
#include <gtest/gtest.h>

#include "internal/invariant/invariant.h"

namespace varnel::invariant {
namespace {

// Only capability and sync state vary between cases; the ID, name, kind, replica node and
// capability detail stay fixed. The detail reads the same even when capability is "unknown", which
// shows that the result comes from the capability value and not from this text.
ResourceFact cell(const char* capable, HASTObservation sync) {
  return ResourceFact{"v1", "web", "vm", "c2", capable, "c2: bhyve configured", std::move(sync)};
}

// Marks the query as both attempted and observed, so what the evaluation makes of it depends on
// role and status alone.
HASTObservation replicaSeen(const char* role, const char* status) {
  return HASTObservation{"c2", true, true, role, status, "", ""};
}

TEST(EvaluateCellRecoverability, Cases) {
  core::FakeClock clock;
  // The rows cover the branches of the evaluation. "True" is not "true", so that row counts as
  // unconfirmed capability and its degraded replica is named as a second open point instead of
  // giving the NOT usable text. With role init and status "complete", the role decides the reason
  // and the status is not quoted. A default HASTObservation stands for a query that was not sent,
  // unlike the row that was sent and ran into a deadline.
  struct Case {
    ResourceFact fact;
    std::string result, explanation;
  } cases[] = {
      {cell("true", replicaSeen("secondary", "complete")), "true",
       "web (vm) has a synchronized HAST replica on c2 (its own hastd reported role secondary with status "
       "\"complete\", and that node is separately confirmed capable) - both halves of the conjunction were actually "
       "confirmed. This is a point-in-time observation of one node's hastd, not a guarantee: it does not prove the "
       "replica stays reachable, that the owning disk survives, or that the Cell can be recreated from the replica."},
      {cell("false", replicaSeen("secondary", "complete")), "false",
       "web (vm) is not recoverable: its replica target c2 is confirmed incapable of running it."},
      {cell("true", replicaSeen("init", "")), "unknown",
       "web (vm) has a capable replica target, but its replica on c2 is confirmed NOT usable as-is - treat it as "
       "having no working redundancy until an operator resolves it."},
      {cell("unknown", replicaSeen("secondary", "complete")), "unknown",
       "web (vm) cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - destination "
       "capability on c2 is unconfirmed (c2: bhyve configured)."},
      {cell("", HASTObservation{}), "unknown",
       "web (vm) cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - destination "
       "capability on c2 is unconfirmed (c2: bhyve configured); no live HAST status was queried for the replica on "
       "c2."},
      {cell("unknown", replicaSeen("secondary", "")), "unknown",
       "web (vm) cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - destination "
       "capability on c2 is unconfirmed (c2: bhyve configured); the replica on c2 gave no usable synchronization "
       "statement (status \"\" (absent) or role secondary is not a statement this build can act on)."},
      {cell("unknown", replicaSeen("init", "complete")), "unknown",
       "web (vm) cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - destination "
       "capability on c2 is unconfirmed (c2: bhyve configured); the replica on c2 gave no usable synchronization "
       "statement (hastd reports role \"init\", so the resource was never initialized there)."},
      {cell("True", replicaSeen("secondary", "degraded")), "unknown",
       "web (vm) cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - destination "
       "capability on c2 is unconfirmed (c2: bhyve configured); the replica on c2 gave no usable synchronization "
       "statement (hastd reports role secondary with status \"degraded\")."},
      {cell("unknown", HASTObservation{"c2", true, false, "", "", "", "context deadline exceeded"}), "unknown",
       "web (vm) cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - destination "
       "capability on c2 is unconfirmed (c2: bhyve configured); the replica on c2 did not answer: context deadline "
       "exceeded."},
  };
  for (const auto& c : cases) {
    auto out = EvaluateCellRecoverability(clock, {c.fact});
    // Ends the test before out[0] is read if the call returned nothing.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Name, "cell-recoverability");
    EXPECT_EQ(out[0].Scope, "v1");
    // The rows have no name, so the expected explanation is printed to tell which one failed.
    EXPECT_EQ(out[0].Result, c.result) << c.explanation;
    EXPECT_EQ(out[0].Explanation, c.explanation);
    ASSERT_EQ(out[0].Evidence.size(), 2u);
    EXPECT_EQ(out[0].Evidence[0].Source, "HostStats for c2");
    // The capability detail is kept as evidence for all results, including "true".
    EXPECT_EQ(out[0].Evidence[0].Detail, "c2: bhyve configured");
    EXPECT_EQ(out[0].Evidence[1].Source, "GetLocalHASTResourceStatus for replica c2");
  }
}

// "lan" is the ID here, and it appears in the text when the name is empty or only a blank. The row
// named "office" shows that a real name is used instead of the ID.
TEST(EvaluateNetworkRoute, AnUnnamedNetworkIsNamedByItsID) {
  core::FakeClock clock;
  // One bridge each, to reach the three explanations: clear, blocked and not confirmed. The unread
  // one has an error and no status.
  const std::vector<BridgeObservation> up{{"c1", "up", ""}}, down{{"c1", "down", ""}}, unread{{"c1", "", "boom"}};
  struct Case {
    std::string name;
    std::vector<BridgeObservation> seen;
    std::string explanation;
  } cases[] = {
      {"", up,
       "Network lan's observed route is clear, but its DNS path is never verifiable in v1 - never better than unknown "
       "overall."},
      {" ", down, "Network lan has a confirmed blocked route on at least one node hosting a resource on it."},
      {"", unread, "Network lan's route could not be fully confirmed, and its DNS path is never verifiable in v1."},
      {"office", up,
       "Network office's observed route is clear, but its DNS path is never verifiable in v1 - never better than "
       "unknown overall."},
  };
  for (const auto& c : cases) {
    auto out = EvaluateNetworkRoute(clock, {{"lan", c.name, c.seen}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Explanation, c.explanation) << "name \"" << c.name << "\"";
  }
}

TEST(EvaluateNetworkRoute, Cases) {
  core::FakeClock clock;
  // n1 mixes a good bridge with a failed fetch, which leaves the route unconfirmed. n3 adds a
  // bridge that is down to the same mix, and that one decides. n4 has no observations, and n5 has
  // a status that differs from "up" only in its capital letter.
  auto facts = std::vector<NetworkFact>{
      {"n1", "lan", {{"c1", "up", ""}, {"c2", "", "rpc error: code = Unavailable"}}},
      {"n2", "dmz", {{"c1", "up", ""}, {"c2", "up", ""}}},
      {"n3", "wan", {{"c1", "up", ""}, {"c2", "down", ""}, {"c3", "", "boom"}}},
      {"n4", "empty", {}},
      {"n5", "odd", {{"c1", "Up", ""}}},
  };
  auto out = EvaluateNetworkRoute(clock, facts);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Result, "unknown");
  EXPECT_EQ(out[0].Explanation, "Network lan's route could not be fully confirmed, and its DNS path is never verifiable in v1.");
  // Bridge rows follow the order of the observations, so index 1 is c2.
  EXPECT_EQ(out[0].Evidence[1].Source, "GetLocalNetworkBridgeStatus on c2");
  EXPECT_EQ(out[0].Evidence[1].Detail, "fetch failed: rpc error: code = Unavailable");
  EXPECT_EQ(out[1].Result, "unknown");
  EXPECT_EQ(out[1].Explanation,
            "Network dmz's observed route is clear, but its DNS path is never verifiable in v1 - never better than "
            "unknown overall.");
  EXPECT_EQ(out[1].Evidence[0].Detail, "bridge reported up");
  EXPECT_EQ(out[2].Result, "false");
  EXPECT_EQ(out[2].Explanation, "Network wan has a confirmed blocked route on at least one node hosting a resource on it.");
  EXPECT_EQ(out[2].Evidence[1].Detail, "bridge reported down");
  EXPECT_EQ(out[3].Result, "unknown");
  EXPECT_EQ(out[3].Explanation, "Network empty's route could not be fully confirmed, and its DNS path is never verifiable in v1.");
  // With no bridges, the DNS row is the only evidence.
  ASSERT_EQ(out[3].Evidence.size(), 1u);
  EXPECT_EQ(out[4].Evidence[0].Detail, "bridge status unreported/unknown");
  EXPECT_EQ(out[4].Result, "unknown");
  for (const auto& e : out) {
    EXPECT_EQ(e.Name, "network-route-dns");
    EXPECT_EQ(e.Evidence.back().Source, "DNS (no observability)");
    EXPECT_EQ(e.Evidence.back().Detail,
              "Varnel does not expose a guest DHCP DNS option or resolver result through RPC - DNS path is always "
              "unknown in v1.");
    // The DNS row has a default time because nothing was observed at any moment.
    EXPECT_EQ(e.Evidence.back().ObservedAt, core::Clock::WallTime{});
    // For n4 the first row is the DNS row, which has no time, so the clock is compared only when a
    // bridge row comes before it.
    if (e.Evidence.size() > 1) {
      EXPECT_EQ(e.Evidence.front().ObservedAt, clock.Now());
    }
  }
}

}  // namespace
}  // namespace varnel::invariant
