/*
 * Pins down the HAST readings and the dual-primary rule, including the exact wording of
 * explanations and evidence rows. The first test feeds single observations to the shared readers,
 * and the later ones build whole specs with seen and pairOf and run them through
 * EvaluateHASTDualPrimary. Because full sentences are compared, a change of wording in the
 * evaluator has to be matched here. A fake clock supplies the time that the evidence stamps are
 * checked against.
 */
#include <gtest/gtest.h>

#include "internal/invariant/hast_internal.h"
#include "internal/invariant/invariant.h"

namespace varnel::invariant {
namespace {

// Builds an end that was asked and gave an answer, with no detail text. The fields are filled by
// position, so reordering HASTObservation would change what each argument sets.
HASTObservation seen(const char* node, const char* role, const char* status, const char* replication = "") {
  return HASTObservation{node, true, true, role, status, replication, ""};
}

// The spec's node ids are always c1 and c2, whatever nodes the observations name. The evaluator
// takes its ids from the spec, so a test that needs another pairing must overwrite them
// afterwards.
HASTPrimarySpec pairOf(HASTObservation owner, HASTObservation replica) {
  HASTPrimarySpec s;
  s.ID = "vm-v1";
  s.Name = "web";
  s.Kind = "vm";
  s.OwnerNodeID = "c1";
  s.ReplicaNodeID = "c2";
  s.Owner = std::move(owner);
  s.Replica = std::move(replica);
  return s;
}

TEST(ReadHAST, Readings) {
  // The rows cover padding and case, the "init" role with and without a status, and empty or
  // unknown statuses. "primaryish" shows that roles must match as whole words. The last two rows
  // carry a perfect role and status but have one flag off, so they must still read as no
  // statement.
  struct Case {
    HASTObservation o;
    hastReading reading;
    hastRoleClass cls;
  } cases[] = {
      {seen("c1", "primary", "complete"), hastReading::hastInSync, hastRoleClass::hastRolePrimary},
      {seen("c1", "  PRIMARY ", "Complete"), hastReading::hastInSync, hastRoleClass::hastRolePrimary},
      {seen("c1", "primary", "degraded"), hastReading::hastNotInSync, hastRoleClass::hastRolePrimary},
      {seen("c1", "secondary", "complete"), hastReading::hastInSync, hastRoleClass::hastRoleNotPrimary},
      {seen("c1", "init", ""), hastReading::hastNotInSync, hastRoleClass::hastRoleNotPrimary},
      {seen("c1", " Init", "complete"), hastReading::hastNotInSync, hastRoleClass::hastRoleNotPrimary},
      {seen("c1", "primary", ""), hastReading::hastNoStatement, hastRoleClass::hastRoleUnknown},
      {seen("c1", "primary", "  "), hastReading::hastNoStatement, hastRoleClass::hastRoleUnknown},
      {seen("c1", "primary", "UNKNOWN"), hastReading::hastNoStatement, hastRoleClass::hastRoleUnknown},
      {seen("c1", "primaryish", "complete"), hastReading::hastNoStatement, hastRoleClass::hastRoleUnknown},
      {seen("c1", "", "complete"), hastReading::hastNoStatement, hastRoleClass::hastRoleUnknown},
      {HASTObservation{"c1", true, false, "primary", "complete", "", "x"}, hastReading::hastNoStatement,
       hastRoleClass::hastRoleUnknown},
      {HASTObservation{"c1", false, true, "primary", "complete", "", ""}, hastReading::hastNoStatement,
       hastRoleClass::hastRoleUnknown},
  };
  // Each case checks both readers, since the sync reading and the role class can differ: a
  // degraded primary is not in sync but is still primary. The failure text shows role and status
  // in brackets so that stray spaces are visible.
  for (const auto& c : cases) {
    EXPECT_EQ(readHAST(c.o), c.reading) << "[" << c.o.Role << "] [" << c.o.Status << "]";
    EXPECT_EQ(classifyHASTRole(c.o), c.cls) << "[" << c.o.Role << "] [" << c.o.Status << "]";
  }
  // Blank text must add nothing at all, not an empty quoted value, because the result is appended
  // directly to an evidence sentence.
  EXPECT_EQ(describeReplication("  "), "");
  EXPECT_EQ(describeReplication(" memsync "), ", replication \"memsync\"");
}

TEST(EvaluateHASTDualPrimary, Results) {
  core::FakeClock clock;
  // The cases with a usable role at both ends cover one, two and no primaries. In the third,
  // "init" at c1 counts as a known non-primary, so c2 can be named as the only primary. In the
  // last three, one end is unusable through an empty status, an unknown status or an unrecognised
  // role, and the other end's good answer does not rescue the result.
  struct Case {
    HASTPrimarySpec spec;
    std::string result, explanation;
  } cases[] = {
      {pairOf(seen("c1", "primary", "complete"), seen("c2", "secondary", "complete")), "true",
       "Resource vm-v1 (web, vm) has exactly one writable HAST primary, reported by c1. This is a point-in-time "
       "observation of both ends' own hastd, not a failover guarantee."},
      {pairOf(seen("c1", "primary", "degraded"), seen("c2", "secondary", "complete")), "true",
       "Resource vm-v1 (web, vm) has exactly one writable HAST primary, reported by c1. This is a point-in-time "
       "observation of both ends' own hastd, not a failover guarantee."},
      {pairOf(seen("c1", "init", ""), seen("c2", " Primary ", "COMPLETE")), "true",
       "Resource vm-v1 (web, vm) has exactly one writable HAST primary, reported by c2. This is a point-in-time "
       "observation of both ends' own hastd, not a failover guarantee."},
      {pairOf(seen("c1", "primary", "complete"), seen("c2", "primary", "complete")), "false",
       "Resource vm-v1 (web, vm) has TWO writable HAST primaries: c1 and c2 each report the primary role for it. "
       "Writes are not fenced to one end."},
      {pairOf(seen("c1", "secondary", "complete"), seen("c2", "secondary", "degraded")), "true",
       "Resource vm-v1 (web, vm) has no dual primary, but neither end reports a writable primary at all (role "
       "secondary on c1, role secondary on c2). That is not a healthy HAST pair either - see the evidence."},
      {pairOf(seen("c1", "primary", ""), seen("c2", "secondary", "complete")), "unknown",
       "Resource vm-v1 (web, vm): could not rule out two writable HAST primaries, because at least one configured "
       "end did not report a usable role (owner c1, replica c2)."},
      {pairOf(seen("c1", "primary", "unknown"), seen("c2", "secondary", "complete")), "unknown",
       "Resource vm-v1 (web, vm): could not rule out two writable HAST primaries, because at least one configured "
       "end did not report a usable role (owner c1, replica c2)."},
      {pairOf(seen("c1", "stray", "complete"), seen("c2", "secondary", "complete")), "unknown",
       "Resource vm-v1 (web, vm): could not rule out two writable HAST primaries, because at least one configured "
       "end did not report a usable role (owner c1, replica c2)."},
  };
  for (const auto& c : cases) {
    // The id is passed both as a name and as a spec; a size of one proves that the name does not
    // add a second, not-queried evaluation.
    auto out = EvaluateHASTDualPrimary(clock, {c.spec.ID}, {c.spec});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Name, "hast-dual-primary");
    EXPECT_EQ(out[0].Scope, "vm-v1");
    EXPECT_EQ(out[0].Result, c.result) << c.explanation;
    EXPECT_EQ(out[0].Explanation, c.explanation);
  }

  // The roles alone would pass as one primary and one secondary, so this shows that the shared
  // node id is caught before the roles are looked at. The cleared name also drops the "(web, vm)"
  // part of the subject.
  auto same = pairOf(seen("c1", "primary", "complete"), seen("c1", "secondary", "complete"));
  same.ReplicaNodeID = "c1";
  same.Name = "";
  auto sameOut = EvaluateHASTDualPrimary(clock, {}, {same});
  EXPECT_EQ(sameOut[0].Result, "unknown");
  EXPECT_EQ(sameOut[0].Explanation,
            "Resource vm-v1 is configured with c1 as BOTH its HAST owner and replica, so the pair cannot be checked "
            "for a dual primary - this is a placement error to correct, not a passing check.");

  // A default observation has Attempted false, so its detail is used as the reason that no query
  // was made.
  auto lone = pairOf(seen("c1", "primary", "complete"), HASTObservation{});
  lone.ReplicaNodeID = "";
  lone.Replica.Detail = "this resource names no replica node, so there is no node to ask";
  auto loneOut = EvaluateHASTDualPrimary(clock, {}, {lone});
  EXPECT_EQ(loneOut[0].Explanation,
            "Resource vm-v1 (web, vm) names no distinct HAST counterpart (owner c1, replica none), so there is no pair "
            "of ends to check for a dual primary.");
  EXPECT_EQ(loneOut[0].Evidence[1].Source, "GetLocalHASTResourceStatus for replica none");
  EXPECT_EQ(loneOut[0].Evidence[1].Detail,
            "no query was made: this resource names no replica node, so there is no node to ask");
  // An end that was never asked keeps the default time and not the clock's reading.
  EXPECT_EQ(loneOut[0].Evidence[1].ObservedAt, core::Clock::WallTime{});
}

TEST(EvaluateHASTDualPrimary, EvidenceRowsAndNotQueried) {
  core::FakeClock clock;
  // The padded role must appear trimmed in the evidence, and c2 was asked but gave no usable
  // answer.
  auto spec = pairOf(seen("c1", " primary ", "complete", "memsync"), HASTObservation{"c2", true, false, "", "", "", ""});
  // vm-v1 sits in the middle of the names yet comes out first, because specs go ahead of the names
  // that no spec covers.
  auto out = EvaluateHASTDualPrimary(clock, {"jail-j1", "vm-v1", "vm-v9"}, {spec});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Evidence[0].Source, "GetLocalHASTResourceStatus for owner c1");
  EXPECT_EQ(out[0].Evidence[0].Detail,
            "hastd reported role \"primary\", status \"complete\", replication \"memsync\" - verbatim, not interpreted");
  // Compared with a second reading, so this relies on the fake clock standing still between the
  // calls.
  EXPECT_EQ(out[0].Evidence[0].ObservedAt, clock.Now());
  EXPECT_EQ(out[0].Evidence[1].Detail, "queried, no usable answer: no reason reported");
  EXPECT_EQ(out[0].Evidence[1].ObservedAt, clock.Now());
  EXPECT_EQ(out[0].Result, "unknown");

  // Here the end did answer, but with empty fields: the row must quote them as absent and not
  // claim that the query failed.
  auto empty = seen("c2", "", "");
  auto emptyOut = EvaluateHASTDualPrimary(clock, {}, {pairOf(seen("c1", "primary", "complete"), empty)});
  EXPECT_EQ(emptyOut[0].Evidence[1].Detail,
            "hastd reported role \"\" (absent), status \"\" (absent) - verbatim, not interpreted");

  // With no detail supplied, the built-in reason for not asking must appear.
  auto never = pairOf(seen("c1", "primary", "complete"), HASTObservation{"c2", false, false, "", "", "", ""});
  auto neverOut = EvaluateHASTDualPrimary(clock, {}, {never});
  EXPECT_EQ(neverOut[0].Evidence[1].Detail,
            "no query was made: this node could not be asked at all (no peer forwarding, no address, or unknown node "
            "identity)");
  EXPECT_EQ(neverOut[0].Result, "unknown");

  // Positions 1 and 2 are the names without a spec; each gets a single unstamped row, as nothing
  // was observed for them.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(out[i].Result, "unknown");
    EXPECT_EQ(out[i].Explanation,
              "Cannot confirm this resource has at most one writable HAST primary: no live role observation was "
              "gathered for either configured end.");
    ASSERT_EQ(out[i].Evidence.size(), 1u);
    EXPECT_EQ(out[i].Evidence[0].Source, "GetLocalHASTResourceStatus (not queried)");
    EXPECT_EQ(out[i].Evidence[0].ObservedAt, core::Clock::WallTime{});
  }
  EXPECT_EQ(out[1].Scope, "jail-j1");
  EXPECT_EQ(out[2].Scope, "vm-v9");
}

}  // namespace
}  // namespace varnel::invariant
