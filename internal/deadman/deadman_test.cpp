/*
 * Drives Manager through the real command-building AtRunner, with a ScriptedRunner in place of the
 * host, so command lines, output parsing and record files are tested together. Each Fixture has
 * its own temporary state directory. Tests either let ArmTapRevert write the record or plant one
 * with WriteFileAtomic, then compare the error text, the record and the commands that were run.
 */
#include "internal/deadman/deadman.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::deadman {
namespace {

using namespace std::chrono_literals;

// In minutes, 90s is 1.5 and 150s is 2.5, both halves that go up; 89s is about 1.48 and goes down
// to 1; 29s rounds to 0 and is lifted to the minimum.
TEST(DelayMinutes, RoundsHalvesAwayAndKeepsOneMinute) {
  EXPECT_EQ(DelayMinutes(5min), 5);
  EXPECT_EQ(DelayMinutes(90s), 2);
  EXPECT_EQ(DelayMinutes(89s), 1);
  EXPECT_EQ(DelayMinutes(29s), 1);
  EXPECT_EQ(DelayMinutes(150s), 3);
}

// The queue through the host commands, as at(1) answers (its confirmation on standard error).
struct Fixture {
  // The order of these members matters: each is built from those above it, and they are destroyed
  // in reverse, so the manager goes before the queue it points to and the queue before its runner.
  std::string dir = core::testutil::TempDir("deadman");
  core::ScriptedRunner runner;
  std::unique_ptr<AtRunner> at = NewExecAtRunner(runner);
  Manager manager{dir, at.get()};
  ~Fixture() { std::filesystem::remove_all(dir); }
  // Gives "" for a missing or unreadable record, which the tests use to see that none exists.
  std::string Record() const {
    auto r = core::ReadFile(dir + "/deadman-bridge0-tap3.json");
    return r.ok() ? *r : "";
  }
};

// The job number is the last field of the line; the "12" in the time 12:39:00 must not count as a
// match.
constexpr char kAtq[] = "Date\t\t\t\tOwner\t\tQueue\tJob#\nWed Jan 10 12:39:00 2024\troot\t\ta\t12\n";

TEST(ArmTapRevert, QueuesTheRevertAndKeepsItsRecord) {
  Fixture f;
  core::ScriptedRunner::Expectation at{{"at", "now", "+", "5", "minutes"}, {0, "", "job 12 at Wed Jan 10 12:39:00 2024\n"}};
  // The script travels on standard input, not in the arguments, so it is checked separately from
  // the command line.
  at.want_stdin = "ifconfig bridge0 deletem tap3 || true\n";
  f.runner.Add(at);
  // An Error is true when something failed, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(f.manager.ArmTapRevert(core::Context::Background(), "bridge0", "tap3"));
  EXPECT_EQ(f.Record(), R"({"job_id":12})");
  struct stat st{};
  ASSERT_EQ(::stat((f.dir + "/deadman-bridge0-tap3.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Armed again while job 12 is still queued: nothing new.
  f.runner.Expect({"atq"}, {0, kAtq});
  ASSERT_FALSE(f.manager.ArmTapRevert(core::Context::Background(), "bridge0", "tap3"));
  EXPECT_EQ(f.Record(), R"({"job_id":12})");

  // Once the job has run (no longer listed; the header never matches), a new one replaces it.
  f.runner.Expect({"atq"}, {0, "Date\t\t\t\tOwner\t\tQueue\tJob#\n"});
  // This wording has a capital "Job" and different text after the number, and must be parsed all
  // the same.
  f.runner.Expect({"at", "now", "+", "5", "minutes"}, {0, "", "Job 13 will be executed using /bin/sh\n"});
  ASSERT_FALSE(f.manager.ArmTapRevert(core::Context::Background(), "bridge0", "tap3"));
  EXPECT_EQ(f.Record(), R"({"job_id":13})");
  // Shows that every scripted command was really run, including both queue listings.
  EXPECT_TRUE(f.runner.Unused().empty());
}

TEST(ConfirmBridgeHealthy, CancelsForgetsAndToleratesAGoneJob) {
  Fixture f;
  // Never armed: no command at all.
  ASSERT_FALSE(f.manager.ConfirmBridgeHealthy(core::Context::Background(), "bridge0", "tap3"));
  // Without a record there is nothing to cancel, so not even atrm runs.
  EXPECT_TRUE(f.runner.CallLines().empty());

  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/deadman-bridge0-tap3.json", R"({"job_id":12})", 0600));
  f.runner.Expect({"atrm", "12"}, {1, "", "atrm: cannot remove job 12: boom\n"});
  auto err = f.manager.ConfirmBridgeHealthy(core::Context::Background(), "bridge0", "tap3");
  EXPECT_EQ(err.message(), "cancelling revert job 12 for bridge0/tap3: atrm 12: atrm: cannot remove job 12: boom");
  EXPECT_EQ(f.Record(), R"({"job_id":12})");  // kept for the next try

  // The capital N tests the case-insensitive match; although atrm exits with 1, the call succeeds
  // and the record goes.
  f.runner.Expect({"atrm", "12"}, {1, "", "atrm: No such job 12\n"});
  ASSERT_FALSE(f.manager.ConfirmBridgeHealthy(core::Context::Background(), "bridge0", "tap3"));
  EXPECT_EQ(f.Record(), "");
}

TEST(Manager, RefusalsBeforeAnyCommand) {
  Fixture f;
  const std::string refusal_tail =
      "): each must be at most 15 characters of letters, digits, '.', '_' or '-', not starting with '-'";
  // In turn: 16 characters, one over the limit; a leading '-'; a blank; a '/'; and an empty name.
  // The fault is in the bridge or in the tap, so both are shown to be checked.
  struct Case {
    std::string bridge, tap;
  } cases[] = {{"bridge0123456789", "tap3"}, {"bridge0", "-tap"}, {"bridge 0", "tap3"}, {"bridge0", "tap/3"},
               {"", "tap3"}};
  for (const auto& c : cases) {
    const std::string want = "deadman: refusing invalid interface name (bridge " + core::Quote(c.bridge) + ", tap " +
                             core::Quote(c.tap) + refusal_tail;
    EXPECT_EQ(f.manager.ArmTapRevert(core::Context::Background(), c.bridge, c.tap).message(), want);
    EXPECT_EQ(f.manager.ConfirmBridgeHealthy(core::Context::Background(), c.bridge, c.tap).message(), want);
  }
  // Neither method ran a command for any of the refused pairs.
  EXPECT_TRUE(f.runner.CallLines().empty());

  Manager unset("", f.at.get());
  EXPECT_EQ(unset.ArmTapRevert(core::Context::Background(), "bridge0", "tap3").message(),
            "deadman: StateDir must be set");
}

// Three ways in which at gives no usable number: no "job N" in its output, a nonzero exit, and a
// number of twenty digits that doesn't fit in 64 bits.
TEST(ArmTapRevert, AtAnswersItCannotRead) {
  struct Case {
    core::ExitResult result;
    std::string want;
  } cases[] = {
      {{0, "", "queued\n"}, "scheduling revert of tap3 from bridge0: at: could not parse job id from output: \"queued\\n\""},
      {{1, "", "at: garbled time\n"}, "scheduling revert of tap3 from bridge0: at: at: garbled time"},
      {{0, "", "job 99999999999999999999 at x\n"},
       "scheduling revert of tap3 from bridge0: at: invalid job id \"99999999999999999999\": strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case keeps one case's record and scripted commands out of the next.
    Fixture f;
    f.runner.Expect({"at", "now", "+", "5", "minutes"}, c.result);
    EXPECT_EQ(f.manager.ArmTapRevert(core::Context::Background(), "bridge0", "tap3").message(), c.want);
    // No record may be left when nothing was queued; it would name a job that doesn't exist.
    EXPECT_EQ(f.Record(), "");
  }
}

// If the queue can't be listed, it is unknown whether job 12 is pending, so no second job is
// queued and the record stays as it was.
TEST(ArmTapRevert, AFailingQueueListingNamesTheJob) {
  Fixture f;
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/deadman-bridge0-tap3.json", R"({"job_id":12})", 0600));
  f.runner.Expect({"atq"}, {1, "", "atq: cannot open spool\n"});
  EXPECT_EQ(f.manager.ArmTapRevert(core::Context::Background(), "bridge0", "tap3").message(),
            "checking pending revert job 12: atq : atq: cannot open spool");
  EXPECT_EQ(f.Record(), R"({"job_id":12})");
}

TEST(ArmTapRevert, UnreadableRecord) {
  Fixture f;
  // An empty file exists but isn't JSON, so it must be an error and not count as "never armed".
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/deadman-bridge0-tap3.json", "", 0600));
  auto err = f.manager.ArmTapRevert(core::Context::Background(), "bridge0", "tap3");
  // Only the prefix is compared, because the rest of the message comes from the JSON library.
  EXPECT_EQ(err.message().rfind("parsing deadman state for bridge0/tap3: ", 0), 0u) << err.message();
  EXPECT_TRUE(f.runner.CallLines().empty());
}

}  // namespace
}  // namespace varnel::deadman
