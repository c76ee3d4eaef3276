/*
 * Pins the build identity texts character by character, since other programs parse them.
 * FormatString and FormatReport are first driven with fixed stamps, records and targets, so those
 * expectations hold on every machine and for every build. After that the running program's own
 * String() and Report() are checked, by shape and mutual agreement because their stamped values
 * differ from build to build. Last comes the version flag, whose storage outlives a single flag
 * set.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "internal/core/flags.h"

namespace varnel::buildinfo {
namespace {

// Forty digits whose first twelve are 0123456789ab, the cut that the expected commit fields show.
const std::string kCommit40 = "0123456789abcdef0123456789abcdef01234567";
// Spelled out instead of being built from kUnstampedNote, so that a change to the header's wording
// fails here.
const std::string kUnstamped =
    "build=unknown (not stamped; configure with -DVARNEL_BUILD_ID=<id> or build from a git checkout)";

// How the restart gates read a build id back: the first "build=" and the non-blank run after it.
std::string GateReadsID(const std::string& text) {
  // The match refers into text, so the id is copied out with str() before returning. An unstamped
  // line captures just "unknown", as the run ends at the blank before "(not stamped", and that
  // maps to "".
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("build=(\\S+)"))) return "";
  return m[1] == "unknown" ? "" : m[1].str();
}

// The initialisers follow the order of Stamp: id, version, commit, time. The rows cover a commit
// cut to 12 characters, one shorter than that shown whole (abc1234), and a "-dirty" id passed
// through unchanged.
TEST(FormatStringTest, Fields) {
  struct Case {
    Stamp stamp;
    std::string want;
  };
  const Case cases[] = {
      {{"v1.2-3-g0123456789ab", "", kCommit40, "2026-12-16T21:30:00Z"},
       "build=v1.2-3-g0123456789ab commit=0123456789ab built=2026-12-16T21:30:00Z c++=freebsd/amd64"},
      {{"rel-7", "1.2.0", "abc1234", "2026-12-16T21:30:00Z"},
       "build=rel-7 version=1.2.0 commit=abc1234 built=2026-12-16T21:30:00Z c++=freebsd/amd64"},
      {{"", "", "", ""}, kUnstamped + " commit=unknown built=unknown c++=freebsd/amd64"},
      // A version without an id is not shown.
      {{"", "1.2.0", kCommit40, ""}, kUnstamped + " commit=0123456789ab built=unknown c++=freebsd/amd64"},
      {{"0123456789ab-dirty", "", "", "t"}, "build=0123456789ab-dirty commit=unknown built=t c++=freebsd/amd64"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatString(c.stamp, "freebsd/amd64"), c.want);
}

TEST(FormatStringTest, GatesReadTheIDBack) {
  EXPECT_EQ(GateReadsID(FormatString({"rel-7", "1.0", kCommit40, "t"}, "freebsd/amd64")), "rel-7");
  EXPECT_EQ(GateReadsID(FormatString({}, "freebsd/amd64")), "");
  // A daemon's start-up line has text on both sides of the build string; the id must still end at
  // the first blank, and the later "node-id=" must not disturb it.
  std::string line = "2026/12/16 21:30:00 tallyd: " + FormatString({"abc-dirty", "", "", ""}, "freebsd/amd64") +
                     " listening on /var/run/varnel/tallyd.sock (node-id=comb1)";
  EXPECT_EQ(GateReadsID(line), "abc-dirty");
}

// The warning is searched for as one block, so its wording, indentation and line breaks are all
// fixed.
const char kWorktree[] =
    "  worktree:  DIRTY - the commit does not describe these bytes;\n"
    "             this build is not reproducible, and two builds sharing\n"
    "             this id may differ. Compare sha256 to compare artifacts.\n";

// The first line cuts the commit to 12 characters while the vcs line keeps all 40. Of the six
// settings, build-type and other are left out, and the remaining four keep their recorded order.
TEST(FormatReportTest, Layout) {
  Record record{"g++ 12.2.0", "", kCommit40,
                {{"build-type", "Release"}, {"os", "freebsd"}, {"arch", "amd64"}, {"arch-level", "v1"},
                 {"trimpath", "true"}, {"other", "x"}}};
  Stamp stamp{"0123456789ab", "", kCommit40, "2026-12-16T21:30:00Z"};
  EXPECT_EQ(FormatReport("tallyd", stamp, record, "g++ 12.2.0", "freebsd/amd64"),
            "tallyd build=0123456789ab commit=0123456789ab built=2026-12-16T21:30:00Z c++=freebsd/amd64\n"
            "  program:   tallyd\n"
            "  c++:       g++ 12.2.0\n"
            "  module:    (none recorded)\n"
            "  vcs:       " + kCommit40 + "\n"
            "  build:     os=freebsd\n"
            "  build:     arch=amd64\n"
            "  build:     arch-level=v1\n"
            "  build:     trimpath=true\n");

  EXPECT_EQ(FormatReport("varnelctl", Stamp{}, Record{}, "libstdc++ 12", "linux/amd64"),
            "varnelctl " + kUnstamped + " commit=unknown built=unknown c++=linux/amd64\n"
            "  program:   varnelctl\n"
            "  c++:       libstdc++ 12\n"
            "  module:    (none recorded)\n"
            "  vcs:       (none recorded)\n");
}

// The id must end in exactly "-dirty": the hyphen and the lower case count, and a suffix after it,
// as in x-dirty-1, cancels the warning.
TEST(FormatReportTest, DirtyWarningOnlyForDirtyIDs) {
  struct Case {
    std::string id;
    bool warned;
  };
  const Case cases[] = {
      {"0123456789ab-dirty", true}, {"-dirty", true},  {"dirty", false},
      {"x-Dirty", false},           {"x-DIRTY", false}, {"x-dirty-1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string report = FormatReport("ferryd", Stamp{c.id, "", "", ""}, Record{}, "g++", "freebsd/amd64");
    EXPECT_EQ(report.find(kWorktree) != std::string::npos, c.warned) << c.id;
  }
  std::string report = FormatReport("ferryd", Stamp{"a-dirty", "", "", ""}, Record{"", "", "", {{"os", "freebsd"}}},
                                    "g++", "freebsd/amd64");
  // The warning comes after the vcs line and before the settings.
  EXPECT_LT(report.find("  vcs:"), report.find("  worktree:"));
  // With no warning in the report, find would give npos, the largest position, and this comparison
  // would fail.
  EXPECT_LT(report.find("  worktree:"), report.find("  build:     os=freebsd"));
}

// Ties the public functions to each other: Report() must open with the same line String() gives,
// and its c++ line must carry what Toolchain() answers.
TEST(BuildInfoTest, ThisProgram) {
  EXPECT_EQ(Target(), "linux/amd64");  // the machine the tests run on
  std::string line = String();
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
  EXPECT_EQ(line.rfind("build=", 0), 0u);
  EXPECT_NE(line.find(" c++=" + Target()), std::string::npos);
  std::string report = Report("keeperd");
  EXPECT_EQ(report.rfind("keeperd " + line + "\n", 0), 0u);
  EXPECT_EQ(report.back(), '\n');
  EXPECT_NE(report.find("  program:   keeperd\n"), std::string::npos);
  EXPECT_NE(report.find("  c++:       " + Toolchain() + "\n"), std::string::npos);
  EXPECT_NE(report.find("  build:     os=linux\n"), std::string::npos);
  EXPECT_NE(report.find("  build:     arch=amd64\n"), std::string::npos);
  EXPECT_EQ(report.find("build-type"), std::string::npos);
  EXPECT_FALSE(Toolchain().empty());
  // Built from this checkout, the revision is recorded and the commit field shows its start.
  if (!VCS().empty()) {
    // The blank after the 12 characters proves that the field ends there and does not run on into
    // the full revision.
    EXPECT_NE(line.find(" commit=" + VCS().substr(0, 12) + " "), std::string::npos);
  }
}

// Both registrations share one storage. The first parse leaves it true, so the false read after
// the second registration shows that registering resets it; otherwise one flag set's -version
// would carry over to the next.
TEST(VersionFlagTest, RegisteredAndClearedAtEachRegistration) {
  std::ostringstream out;
  core::FlagSet first("tallyd");
  bool* version = RegisterVersionFlag(first);
  ASSERT_EQ(first.Parse(std::vector<std::string>{"-version"}, out), core::FlagSet::Outcome::kOk);
  EXPECT_TRUE(*version);

  core::FlagSet second("keeperd");
  version = RegisterVersionFlag(second);
  EXPECT_FALSE(*version);
  ASSERT_EQ(second.Parse(std::vector<std::string>{}, out), core::FlagSet::Outcome::kOk);
  EXPECT_FALSE(*version);

  second.PrintUsage(out);
  EXPECT_NE(out.str().find(std::string(kVersionUsage)), std::string::npos);
  EXPECT_EQ(std::string(kVersionUsage),
            "print the build identity (build id, commit, build time, toolchain) and exit without starting any service");
}

}  // namespace
}  // namespace varnel::buildinfo
