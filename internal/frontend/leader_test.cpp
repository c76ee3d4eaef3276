/*
 * Checks how a keeperd status response, an error or no response at all becomes a leader view, and
 * how that view words itself. Responses are built in memory and passed straight to
 * colonyLeaderFromStatus with a fixed time, so no keeperd or tallyd runs. One table covers the
 * answers that arrived, and separate tests cover failed reads, node matching, the source line and
 * the tooltip. The tooltip test changes the process's time zone and must put it back for whatever
 * runs after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

using std::chrono::seconds;
const auto kNow = std::chrono::system_clock::time_point(seconds(1782900000));  // 2026-07-01 10:00:00 UTC

// Both IDs default to "c2", so a leader "c1" is another Comb and a leader "c2" is this one. Cases
// that need missing or differing IDs pass them explicitly.
rpc::v1::StatusResponse reachable(std::string state, std::string leader, bool isLeader, std::string raftID = "c2",
                                  std::string managerID = "c2") {
  rpc::v1::StatusResponse s;
  s.set_raft_reachable(true);
  s.set_raft_state(std::move(state));
  s.set_raft_leader_id(std::move(leader));
  s.set_raft_is_leader(isLeader);
  s.set_raft_node_id(std::move(raftID));
  s.set_manager_node_id(std::move(managerID));
  return s;
}

TEST(ColonyLeader, EveryCaseOfTheAnswer) {
  struct Case {
    const char* name;
    rpc::v1::StatusResponse status;
    std::string state, nodeID, badge, label, detail;
    bool isLocal;
  };
  // raft_reachable stays at its default, false. The state "Follower" is set on purpose: it must
  // reach RaftState but not the verdict, which would otherwise be "none" instead of "unknown".
  rpc::v1::StatusResponse unreachable;
  unreachable.set_manager_node_id("c2");
  unreachable.set_raft_state("Follower");
  rpc::v1::StatusResponse unreachableWithError = unreachable;
  unreachableWithError.set_raft_error("dial unix /var/run/varnel/tallyd.sock: connect: no such file or directory");
  // The rows follow the branches of colonyLeaderFromStatus. The "r2"/"c2" row shows that a
  // follower's IsLocal comes from the manager ID, and the lower-case row that state names are
  // matched exactly.
  Case cases[] = {
      {"follower with a leader", reachable("Follower", "c1", false), "known", "c1", "ready", "c1", "", false},
      {"leader itself", reachable("Leader", "c2", true), "known", "c2", "ready", "c2", "", true},
      {"leader naming only the leader id", reachable("Leader", "c9", true, ""), "known", "c9", "ready", "c9", "", true},
      {"leader without any id", reachable("Leader", "", true, "", ""), "known", "", "ready", "Leader (no ID reported)",
       "this Comb's tallyd reports itself leader but named no node ID", true},
      {"follower whose leader is its own manager id", reachable("Follower", "c2", false, "r2", "c2"), "known", "c2",
       "ready", "c2", "", true},
      {"follower without a manager id", reachable("Follower", "c1", false, "", ""), "known", "c1", "ready", "c1", "",
       false},
      {"no raft state", reachable("", "", false), "unknown", "", "unknown", "Leader unknown",
       "this Comb's tallyd reported no raft state, so the current leader is unobserved", false},
      {"leader state without an id", reachable("Leader", "", false), "unknown", "", "unknown", "Leader unknown",
       "this Comb's tallyd reports state Leader with no leader ID, which is an inconsistent observation", false},
      {"follower without a leader", reachable("Follower", "", false), "none", "", "error", "No leader",
       "this Comb's tallyd reports no current leader (it is a follower with no leader known)", false},
      {"shut down", reachable("Shutdown", "", false), "shutdown", "", "stopped", "Tallyd down",
       "this Comb's tallyd is shut down, so it reports no leadership", false},
      {"candidate", reachable("Candidate", "", false), "electing", "", "degraded", "Electing",
       "this Comb's tallyd is a candidate, so a leader is being elected right now", false},
      {"lower-case follower", reachable("follower", "", false), "unknown", "", "unknown", "Leader unknown",
       "this Comb's tallyd reported an unrecognized raft state (follower), so the current leader is unobserved", false},
      {"tallyd unreachable, no error text", unreachable, "unknown", "", "unknown", "Leader unknown",
       "could not reach this Comb's tallyd (tallyd is not reachable over its internal socket), so the current leader "
       "is unobserved",
       false},
      {"tallyd unreachable with its error", unreachableWithError, "unknown", "", "unknown", "Leader unknown",
       "could not reach this Comb's tallyd (dial unix /var/run/varnel/tallyd.sock: connect: no such file or "
       "directory), so the current leader is unobserved",
       false},
  };
  for (const auto& c : cases) {
    auto v = colonyLeaderFromStatus(&c.status, core::Error(), kNow);
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.NodeID, c.nodeID) << c.name;
    EXPECT_EQ(v.BadgeClass(), c.badge) << c.name;
    EXPECT_EQ(v.Label(), c.label) << c.name;
    EXPECT_EQ(v.Detail, c.detail) << c.name;
    EXPECT_EQ(v.IsLocal, c.isLocal) << c.name;
    // Holds for these rows because each passes a status and no error, which leaves reachability as
    // the only thing that decides Observed.
    EXPECT_EQ(v.Observed, c.status.raft_reachable()) << c.name;
    EXPECT_EQ(v.RaftState, c.status.raft_state()) << c.name;
    EXPECT_EQ(v.ObservedAt, kNow) << c.name;
  }
}

TEST(ColonyLeader, NoAnswer) {
  auto failed = colonyLeaderFromStatus(nullptr, core::Error::New("rpc error: code = Unavailable"), kNow);
  EXPECT_EQ(failed.State, "unknown");
  EXPECT_EQ(failed.Detail, "could not read this Comb's keeperd: rpc error: code = Unavailable");
  // No status was read, so there is no ID to name as the reader.
  EXPECT_EQ(failed.SourceLine(), "Colony leader");
  EXPECT_FALSE(failed.Observed);
  EXPECT_EQ(failed.Tooltip(), failed.Detail);
  // An error wins over an answer given with it.
  auto s = reachable("Leader", "c2", true);
  // Without that rule this status would give "known" with node "c2".
  EXPECT_EQ(colonyLeaderFromStatus(&s, core::Error::New("x"), kNow).State, "unknown");
  auto none = colonyLeaderFromStatus(nullptr, core::Error(), kNow);
  EXPECT_EQ(none.Detail, "keeperd returned no status response");
}

TEST(ColonyLeader, IsLeaderNodeAndSourceLine) {
  // Gives State "known" with an empty NodeID, so a view can know of a leader and still match no
  // named node.
  auto noID = reachable("Leader", "", true, "", "");
  auto v = colonyLeaderFromStatus(&noID, core::Error(), kNow);
  EXPECT_FALSE(v.IsLeaderNode("c1"));
  EXPECT_FALSE(v.IsLeaderNode("C1"));
  // With the raft ID empty, the source line falls back to the manager ID "c2"; further down,
  // "raft-2" is preferred when both are set.
  auto follower = reachable("Follower", "c1", false, "", "c2");
  v = colonyLeaderFromStatus(&follower, core::Error(), kNow);
  EXPECT_TRUE(v.IsLeaderNode("c1"));
  EXPECT_FALSE(v.IsLeaderNode("C1"));
  EXPECT_FALSE(v.IsLeaderNode("c1 "));
  EXPECT_EQ(v.SourceLine(), "Colony leader - read by c2");
  auto both = reachable("Follower", "c1", false, "raft-2", "c2");
  EXPECT_EQ(colonyLeaderFromStatus(&both, core::Error(), kNow).SourceLine(), "Colony leader - read by raft-2");
  // A candidate's NodeID is empty, so comparing IDs alone would match "". The State check is what
  // makes this false.
  auto candidate = reachable("Candidate", "", false);
  EXPECT_FALSE(colonyLeaderFromStatus(&candidate, core::Error(), kNow).IsLeaderNode(""));
}

// The point-in-time line is the reading's local time, in this zone and in one with summer time.
TEST(ColonyLeader, TooltipInTheLocalZone) {
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards old
  // serves only as a null test.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto s = reachable("Follower", "", false);
  // The second zone is a POSIX rule: one hour ahead of UTC, two in summer from the last Sunday of
  // March to the last Sunday of October. kNow falls in July, so 10:00:00 UTC reads 12:00:00. tzset
  // is needed after each change because localtime_r is not required to reread TZ.
  for (auto [tz, want] : {std::pair{"UTC", "10:00:00"}, std::pair{"CET-1CEST,M3.5.0,M10.5.0/3", "12:00:00"}}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    auto v = colonyLeaderFromStatus(&s, core::Error(), kNow);
    EXPECT_EQ(v.Tooltip(), v.Detail + " Point-in-time read at " + want +
                               "; leadership can change on the next election.")
        << tz;
  }
  // An unset TZ differs from an empty one, so it is removed rather than set to "".
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  // A known leader has an empty Detail, so the tooltip must start with the sentence itself and no
  // leading space. rfind with position 0 tests just that prefix, whatever the local zone.
  auto known = reachable("Follower", "c1", false);
  auto v = colonyLeaderFromStatus(&known, core::Error(), kNow);
  EXPECT_EQ(v.Tooltip().rfind("Point-in-time read at ", 0), 0u);
}

}  // namespace
}  // namespace varnel::frontend
