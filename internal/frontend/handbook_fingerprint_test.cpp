// The edition fingerprint's encoder against an independent Python encoder of the same rules
// (testdata/handbook_fingerprint.py, whose output is kept as handbook_fingerprint_golden.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/frontend/handbook.h"

namespace varnel::frontend {
namespace {

using recovery::ImageFact;
using recovery::QuorumFact;
using recovery::ReplicaBackedFact;
using recovery::ResourceFact;
using recovery::Step;

const std::string kHostile = std::string("q\"b\\s</script>&amp;\x01\x1f\x7f\b\f\n\r\t") + "\xe2\x80\xa8\xe2\x80\xa9";
// Each stretch between bars is malformed in its own way, and each bad byte becomes one U+FFFD: 1,
// 2, 3, 2, 4, 3 and 1 of them. The literal is split before A because A is a hex digit and would be
// read as part of \x82.
const std::string kBroken = "\xff|\xc0\x80|\xed\xa0\x80|\xe2\x82" "A|\xf4\x90\x80\x80|\xf0\x9f\x98|\x80";
// Well-formed sequences of two, three and four bytes, which must come through unchanged, including
// U+00A0 and the control character U+0085 that lies above the escaped range.
const std::string kFine = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0\xc2\x85";

struct goldenCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<recoveryMemberView> members;
  recovery::HandbookInput input;
};

// The same three cases as the Python encoder's.
std::vector<goldenCase> cases() {
  std::vector<goldenCase> out;
  goldenCase empty{"empty", {{1, "Quorum will survive", "2 of 2 remaining voter(s) are confirmed reachable.", false, ""}},
                   {}, {}};
  empty.input.TargetNodeID = "c2";
  // In field order: a voter is lost, 3 in total, 2 remaining, 2 reachable, 0 unknown, and a quorum
  // of 3/2+1 = 2.
  empty.input.Quorum = QuorumFact{true, 3, 2, 2, 0, 2};
  out.push_back(empty);

  goldenCase hostile{"hostile",
                     {{1, "Quorum status is UNKNOWN", kFine, false, "wait <here>"},
                      {2, "Recover " + kBroken, kHostile, true, "STOP & think"}},
                     {{"c3", "Voter"}, {"c1", "Nonvoter"}, {"c2\xe2\x80\xa8", "Voter"}},
                     {}};
  hostile.input.TargetNodeID = "c2<" + kHostile;
  hostile.input.Quorum = QuorumFact{true, 5, 4, 1, 3, 3};
  hostile.input.OwnedResources = {ResourceFact{"v1", kHostile, "vm", "c3", true},
                                  ResourceFact{std::string("j\0", 2), kBroken, "jail", "", false}};
  hostile.input.ReplicaBacked = {ReplicaBackedFact{"b1", kFine, "vm", "c1&c3"}};
  hostile.input.Images = {ImageFact{"v1", kHostile, kBroken, "unknown"}};
  out.push_back(hostile);

  // The orders -1 and 2147483647 are the number edges for steps, and the first step's empty texts
  // must appear as "" and not be dropped.
  goldenCase leader{"leader", {{-1, "", "", false, ""}, {2147483647, "t", "d", true, "s"}}, {{"c1", "Voter"}}, {}};
  leader.input.TargetNodeID = "c1";
  leader.input.IsCurrentLeader = true;
  // The largest unsigned 32-bit counts show that they are written as positive numbers and not
  // wrapped to -1.
  leader.input.Quorum = QuorumFact{false, 4294967295u, 4294967295u, 0, 4294967295u, 4294967295u};
  leader.input.Images = {ImageFact{"r", "n", "i", "available"}};
  out.push_back(leader);
  return out;
}

// Builds the envelope a second time, since computeRecoveryFingerprint returns only the digits and
// the JSON is wanted beside them. A new envelope field has to be filled in here too. Tabs and
// newlines inside the JSON are escaped, so the raw ones here can only be separators.
std::string lineOf(const goldenCase& c) {
  recoveryFingerprintEnvelope e;
  e.TargetNodeID = c.input.TargetNodeID;
  e.IsCurrentLeader = c.input.IsCurrentLeader;
  e.Quorum = c.input.Quorum;
  e.OwnedResources = c.input.OwnedResources;
  e.ReplicaBacked = c.input.ReplicaBacked;
  e.Images = c.input.Images;
  e.Steps = c.steps;
  e.RaftMembers = c.members;
  std::sort(e.RaftMembers.begin(), e.RaftMembers.end(),
            [](const recoveryMemberView& a, const recoveryMemberView& b) { return a.NodeID < b.NodeID; });
  return c.name + "\t" + computeRecoveryFingerprint(c.steps, c.members, c.input) + "\t" +
         encodeRecoveryFingerprintEnvelope(e) + "\n";
}

std::string sourceDir() {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  return src ? src : ".";
}

TEST(HandbookFingerprint, EqualsTheIndependentEncoderByteForByte) {
  std::string ours;
  for (const auto& c : cases()) ours += lineOf(c);

  // Binary mode keeps line ends as stored, which a byte-for-byte comparison needs.
  std::ifstream golden(sourceDir() + "/internal/frontend/testdata/handbook_fingerprint_golden.txt", std::ios::binary);
  ASSERT_TRUE(golden) << "golden file missing";
  std::stringstream kept;
  kept << golden.rdbuf();
  EXPECT_EQ(ours, kept.str());

  // And the encoder itself, run now, so the golden cannot drift from it.
  const char* py = std::getenv("VARNEL_PYTHON");
  // An unset and an empty VARNEL_PYTHON both fall back to the system interpreter.
  std::string cmd = std::string(py && *py ? py : "/usr/bin/python3") + " " + sourceDir() +
                    "/internal/frontend/testdata/handbook_fingerprint.py";
  std::string live;
  // If the pipe cannot be opened, live stays empty and the comparison below fails, so a Python
  // encoder that did not run is not taken for a match.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) live.append(buf, n);
    EXPECT_EQ(::pclose(f), 0);
  }
  EXPECT_EQ(ours, live);
}

TEST(HandbookFingerprint, StringEscapes) {
  struct {
    std::string in, want;
  } table[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"<a href=x>&</a>", "\"\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e\""},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\u0000\\u0001\\u001b\\u001f\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // the character before the separators is plain
      {"\xff", "\"\xef\xbf\xbd\""},
      {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong NUL
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short at the end
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},                  // U+10FFFF is the last
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : table) EXPECT_EQ(canonicalJSONString(c.in), c.want) << c.in;
}

TEST(HandbookFingerprint, EmptyListsAreNullAndMemberOrderDoesNotCount) {
  recoveryFingerprintEnvelope e;
  e.TargetNodeID = "c2";
  // With only the target set, this pins the key order, the zero quorum written out in full and
  // null for each of the five lists.
  EXPECT_EQ(encodeRecoveryFingerprintEnvelope(e),
            "{\"FormatVersion\":\"v1\",\"TargetNodeID\":\"c2\",\"IsCurrentLeader\":false,\"Quorum\":{\"TargetIsVoter\":"
            "false,\"TotalVoters\":0,\"RemainingVoters\":0,\"RemainingReachable\":0,\"RemainingUnknown\":0,"
            "\"QuorumSize\":0},\"OwnedResources\":null,\"ReplicaBacked\":null,\"Images\":null,\"Steps\":null,"
            "\"RaftMembers\":null}");

  recovery::HandbookInput in;
  in.TargetNodeID = "c2";
  std::vector<Step> steps = {{1, "t", "d", false, ""}};
  const std::string a = computeRecoveryFingerprint(steps, {{"c1", "Voter"}, {"c2", "Voter"}, {"c3", "Voter"}}, in);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Same members in another order, same fingerprint: the sort happens before hashing.
  EXPECT_EQ(computeRecoveryFingerprint(steps, {{"c3", "Voter"}, {"c1", "Voter"}, {"c2", "Voter"}}, in), a);
  // Each thing the edition states moves it.
  EXPECT_NE(computeRecoveryFingerprint(steps, {{"c1", "Voter"}, {"c2", "Nonvoter"}, {"c3", "Voter"}}, in), a);
  // The step texts are the same here, so the leader flag alone must change the digits.
  in.IsCurrentLeader = true;
  EXPECT_NE(computeRecoveryFingerprint(steps, {{"c1", "Voter"}, {"c2", "Voter"}, {"c3", "Voter"}}, in), a);
}

}  // namespace
}  // namespace varnel::frontend
