/*
 * Runs runReset against a scripted runner and a log capture, then checks the returned error, the
 * log lines and the commands that were asked for. A test scripts the tool calls it expects, calls
 * Reset and reads the results. The cases go from refused phrases through an empty host to failures
 * in the extras and in the managed part.
 */
#include "cmd/keeperd/oneshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/keeperd/run.h"
#include "internal/core/log_testing.h"
#include "internal/core/testutil.h"

namespace varnel::keeperd {
namespace {

using core::testing::LogCapture;
using Lines = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so scripted calls and captured lines do not carry
// over from one to the next.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("keeperd-reset");
    // Filled by position: zfs_base, jail_prefix, bhyve_prefix, iso_dir. Nothing here creates the
    // isos directory, and a reset has to count that as no images.
    scope_ = {"zroot/varnel", "varnel-", "varnel-", dir_ + "/isos"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // An empty host: no jails, no /dev/vmm entries, no datasets below the base, no images.
  void EmptyHost() {
    // Two listings are enough because VMs and images are found without running a tool. The base
    // dataset alone in the zfs answer counts as nothing to destroy.
    runner_.Expect({"jls", "-n", "name"}).Expect({"zfs", "list", "-H", "-o", "name", "-r", "zroot/varnel"},
                                                 core::ExitResult{0, "zroot/varnel\n", "", {}});
  }
  core::Error Reset(const std::string& managed, const std::string& factory, const std::string& jails = "",
                    const std::string& datasets = "") {
    // The VM directory lies under dir_ so that the result does not depend on the VMs of the
    // machine running the test.
    return runReset(managed, factory, jails, datasets, scope_, runner_, dir_ + "/vmm");
  }
  std::string dir_;
  ResetScope scope_;
  core::ScriptedRunner runner_;
  LogCapture log_;
};

TEST_F(ResetTest, AWrongPhraseRunsNoTool) {
  struct Case {
    std::string managed, factory, want;
  } cases[] = {
      {"yes", "", "-reset-managed value \"yes\" does not match the required confirmation phrase "
                  "\"ifz-ietq-wfogrcp-nyyzlezku\" - nothing was done"},
      // The managed phrase is checked first, even beside a correct factory phrase.
      {"no", kFactoryResetPhrase, "-reset-managed value \"no\" does not match the required confirmation phrase "
                                  "\"ifz-ietq-wfogrcp-nyyzlezku\" - nothing was done"},
      {kResetManagedPhrase, "yes", "-factory-reset value \"yes\" does not match the required confirmation phrase "
                                   "\"goe-yrrr-tokfacykzt\" - nothing was done"},
  };
  for (const auto& c : cases) {
    // Extras are given in each case, so the empty call list below also proves that a refused
    // phrase keeps them from running.
    EXPECT_EQ(Reset(c.managed, c.factory, "j", "d").message(), c.want);
  }
  EXPECT_TRUE(runner_.CallLines().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ResetTest, EmptyHostReportsFourZeroCounts) {
  EmptyHost();
  // A false Error means success, so this expects the reset to complete.
  EXPECT_FALSE(Reset(kResetManagedPhrase, "", "ignored-jail", "ignored/ds"));
  EXPECT_EQ(log_.lines(), (Lines{"keeperd: reset-managed: removed 0 jail(s) [], destroyed 0 VM(s) [], destroyed 0 "
                                 "dataset(s) [], deleted 0 ISO(s) []",
                                 "keeperd: reset complete"}));
  EXPECT_EQ(runner_.CallLines().size(), 2u);  // the extras belong to the factory reset alone
}

TEST_F(ResetTest, FactoryResetRunsTheExtrasUnchangedAndOnlyLogsTheirFailures) {
  EmptyHost();
  runner_.Expect({"jail", "-r", "a"})
      .Expect({"jail", "-r", "b"}, core::ExitResult{1, "jail: \"b\" not found\n", "", {}})
      .Expect({"zfs", "destroy", "-r", "tank/old"}, core::ExitResult{1, "cannot open 'tank/old': dataset does not exist\n", "", {}});
  // The managed phrase is empty, yet the two listings from EmptyHost are still used up: the
  // factory phrase alone runs the managed part.
  EXPECT_FALSE(Reset("", kFactoryResetPhrase, " a , ,b", "tank/old"));
  auto lines = log_.lines();  // the tools' output as it came (the capture drops the record's line feed)
  // The first line is the managed summary, which the empty-host test compares in full, so the
  // comparison starts at the second.
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{"keeperd: factory-reset: removing extra jail \"a\"",
                   "keeperd: factory-reset: removing extra jail \"b\"",
                   "keeperd: factory-reset: removing jail \"b\": exit status 1: jail: \"b\" not found",
                   "keeperd: factory-reset: destroying extra dataset/pool \"tank/old\"",
                   "keeperd: factory-reset: destroying dataset \"tank/old\": exit status 1: cannot open 'tank/old': "
                   "dataset does not exist",
                   "keeperd: reset complete"}));
  // A scripted call left over would mean a skipped step, such as the zfs destroy after the failed
  // removal of b.
  EXPECT_TRUE(runner_.Unused().empty());
}

TEST_F(ResetTest, ManagedFailuresSetTheResultButNotTheExtras) {
  runner_.Expect({"jls", "-n", "name"}, core::ExitResult{1, "", "jls: cannot list", {}})
      .Expect({"zfs", "list", "-H", "-o", "name", "-r", "zroot/varnel"}, core::ExitResult{0, "zroot/varnel\n", "", {}})
      .Expect({"jail", "-r", "x"}, core::ExitResult{1, "no such jail", "", {}});
  core::Error err = Reset(kResetManagedPhrase, kFactoryResetPhrase, "x");
  // Two tools fail here, jls and the extra "jail -r x", but the count is 1 because extras are not
  // part of the report.
  EXPECT_EQ(err.message(), "reset completed with 1 error(s), see log above");
  EXPECT_EQ(log_.lines()[1], "keeperd: reset-managed: listing jails: jls -n name: jls: cannot list");
}

}  // namespace
}  // namespace varnel::keeperd
