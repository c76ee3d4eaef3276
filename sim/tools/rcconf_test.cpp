/*
 * Pins down parsing, rewriting, truth values and name checks on in-memory strings, so no case
 * touches a file or lock.
 */
#include "sim/tools/rcconf.h"

#include <gtest/gtest.h>

namespace varnel::sim {
namespace {

// "empty" is checked with count because operator[] would insert a missing name and yield ""
// anyway. Size 5 shows that the repeated pf_enable counts once and the non-assignment lines add
// nothing.
TEST(RcConf, ReadsTheShellAssignmentForms) {
  auto vars = ParseRcConf(
      "# a comment\n"
      "hostname=\"comb1\"\n"
      "  pf_enable=YES  # trailing comment\n"
      "kld_list='vmm nmdm'\n"
      "quoted=\"say \\\"hi\\\"\"\n"
      "empty=\"\"\n"
      "not an assignment\n"
      "pf_enable=\"NO\"\n");
  EXPECT_EQ(vars["hostname"], "comb1");
  EXPECT_EQ(vars["pf_enable"], "NO");  // the later assignment wins
  EXPECT_EQ(vars["kld_list"], "vmm nmdm");
  EXPECT_EQ(vars["quoted"], "say \"hi\"");
  EXPECT_EQ(vars.count("empty"), 1u);
  EXPECT_EQ(vars.size(), 5u);
}

// The new value lands after b, where a="3" stood, not on the first line.
TEST(RcConf, SetReplacesTheLastAssignmentAndDropsEarlierOnes) {
  std::string text = "a=\"1\"\n# keep\nb=\"2\"\na=\"3\"\n";
  EXPECT_EQ(SetRcVar(text, "a", "x"), "# keep\nb=\"2\"\na=\"x\"\n");
  EXPECT_EQ(SetRcVar(text, "c", "new \"q\""), text + "c=\"new \\\"q\\\"\"\n");
  EXPECT_EQ(SetRcVar("", "a", "1"), "a=\"1\"\n");
  EXPECT_EQ(DeleteRcVar(text, "a"), "# keep\nb=\"2\"\n");
}

// "YES " fails because surrounding space is not trimmed.
TEST(RcConf, YesValuesFollowCheckyesno) {
  for (const char* v : {"YES", "yes", "True", "on", "1"}) EXPECT_TRUE(RcYes(v)) << v;
  for (const char* v : {"NO", "", "y", "2", "YES "}) EXPECT_FALSE(RcYes(v)) << v;
}

// Digits may not lead a name.
TEST(RcConf, NamesAreShellNames) {
  EXPECT_TRUE(ValidRcName("varnel_tallyd_enable"));
  EXPECT_FALSE(ValidRcName("1abc"));
  EXPECT_FALSE(ValidRcName("a-b"));
  EXPECT_FALSE(ValidRcName(""));
}

}  // namespace
}  // namespace varnel::sim
