/*
 * Drives a Manager on a real temporary directory and checks what reaches keeperd.json and the
 * history beside it. A fixed clock makes the recorded times exact. The tests go from the form of a
 * record, through redaction and refused input, to saves whose record cannot be written, where the
 * old configuration must come back or the error must say that it did not.
 */
#include <gtest/gtest.h>

#include "internal/core/clock.h"

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::nodeconfig {
namespace {

using namespace std::chrono_literals;
using commonconfig::testing::Exists;
using commonconfig::testing::ReadAll;
using commonconfig::testing::WriteFile;

// 2026-12-16T21:30:00.5Z
const auto kNow = std::chrono::system_clock::time_point(1797456600s + 500ms);

// Gives each test its own directory and Manager, with no configuration or history file until the
// test makes one.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() { mgr_.SetClock(clock_); }

  // The order of these members matters: path_ is built from dir_ and mgr_ from path_, and clock_
  // is destroyed after the Manager that was handed it.
  core::FakeClock clock_{kNow};
  std::string dir_ = core::testutil::TempDir("nodeconfig-history");
  std::string path_ = dir_ + "/keeperd.json";
  Manager mgr_{path_};

  // A failed read marks the test as failed and gives an empty list, so the caller's own checks can
  // still run; tests that index the result assert its size first.
  std::vector<ConfigChange> MustHistory() {
    auto h = mgr_.History();
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : std::vector<ConfigChange>{};
  }
};

// Pins the file byte for byte. A value is stored as its JSON text, quotes included, and is then
// encoded again as a string, hence the escaped quotes around em0. The empty evidence and the unset
// attested mark must not appear.
TEST_F(HistoryTest, ChangedTextKeepsItsQuotesAndFileFormIsExact) {
  WriteFile(path_, R"({"uplink": "em0"})");
  Config cfg;
  cfg.Uplink = "em1";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "operator", "  new switch port \n", ""));
  EXPECT_EQ(ReadAll(dir_ + "/keeperd.config-history.json"),
            "[\n"
            "  {\n"
            "    \"field\": \"uplink\",\n"
            "    \"previous\": \"\\\"em0\\\"\",\n"
            "    \"current\": \"\\\"em1\\\"\",\n"
            "    \"origin\": \"operator\",\n"
            "    \"rationale\": \"new switch port\",\n"
            "    \"changed_at\": \"2026-12-16T21:30:00.5Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(commonconfig::testing::Mode(dir_ + "/keeperd.config-history.json"), 0600u);
  auto h = MustHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Field, "uplink");
  EXPECT_EQ(h[0].Previous, "\"em0\"");
  EXPECT_EQ(h[0].Current, "\"em1\"");
  EXPECT_EQ(h[0].Origin, "operator");
  EXPECT_EQ(h[0].Rationale, "new switch port");
  EXPECT_EQ(h[0].ChangedAt, kNow);
  EXPECT_FALSE(h[0].Attested);
}

// Starts without a configuration file, so each key goes from unset to a value. The fields are
// assigned in another order than the one expected back, which is by key name.
TEST_F(HistoryTest, SpanFromUnsetAndSeveralKeysSortedWithOneTime) {
  Config cfg;
  cfg.ReconcileInterval = 45s;
  cfg.Uplink = "em0";
  cfg.ColonyJoinWindowSeconds = 600;
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "migration", "", "ticket 7"));
  auto h = MustHistory();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Field, "colony_join_window_seconds");
  EXPECT_EQ(h[1].Field, "reconcile_interval");
  EXPECT_EQ(h[1].Previous, "(unset)");
  // The interval is stored in nanoseconds: 45 s is 45 x 1,000,000,000.
  EXPECT_EQ(h[1].Current, "45000000000");
  EXPECT_EQ(h[2].Field, "uplink");
  for (const auto& c : h) {
    EXPECT_EQ(c.ChangedAt, kNow);
    EXPECT_EQ(c.Evidence, "ticket 7");
  }
}

// Takes one secret through being set, replaced and cleared, which gives three records.
TEST_F(HistoryTest, SecretsAreRedacted) {
  Config cfg;
  cfg.TallydToken = "first-secret";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "operator", "", ""));
  cfg.TallydToken = "second-secret";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "operator", "", ""));
  cfg.TallydToken = "";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "operator", "", ""));
  auto h = MustHistory();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Previous, "(unset)");
  EXPECT_EQ(h[0].Current, "(set; value redacted)");
  // Replacing one secret by another looks the same on both sides, yet it has its own record, since
  // the comparison uses the real values.
  EXPECT_EQ(h[1].Previous, "(set; value redacted)");
  EXPECT_EQ(h[1].Current, "(set; value redacted)");
  EXPECT_EQ(h[2].Previous, "(set; value redacted)");
  EXPECT_EQ(h[2].Current, "(unset)");
  std::string text = ReadAll(mgr_.historyPath());
  // Both values contain the word "secret", so one search of the raw file covers them, whichever
  // member they might have leaked into.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// The file and the new configuration differ in spacing but not in value, so the save rewrites the
// file in its indented form and adds no record.
TEST_F(HistoryTest, SaveThatChangesNothingLeavesTheHistoryUntouched) {
  WriteFile(path_, R"({"uplink":"em0"})");
  Config cfg;
  cfg.Uplink = "em0";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "operator", "", ""));
  EXPECT_EQ(ReadAll(path_), "{\n  \"uplink\": \"em0\"\n}");  // written again
  EXPECT_FALSE(Exists(mgr_.historyPath()));
}

TEST_F(HistoryTest, RefusalsComeBeforeAnythingIsReadOrWritten) {
  WriteFile(path_, "not json");  // would fail any read
  EXPECT_EQ(mgr_.SaveWithHistory(Config{}, "whim", "", "").message(), "nodeconfig: invalid change origin \"whim\"");
  // 2049 bytes is the smallest length that is refused.
  EXPECT_EQ(mgr_.SaveWithHistory(Config{}, "operator", std::string(2049, 'a'), "").message(),
            "nodeconfig: rationale and evidence must be at most 2048 characters");
  EXPECT_EQ(mgr_.SaveWithHistory(Config{}, "operator", "", std::string(2049, 'a')).message(),
            "nodeconfig: rationale and evidence must be at most 2048 characters");
  EXPECT_EQ(mgr_.RecordCurrent("uplink", "Operator", "r", "").message(),
            "nodeconfig: invalid change origin \"Operator\"");
  EXPECT_EQ(ReadAll(path_), "not json");
  EXPECT_FALSE(Exists(mgr_.historyPath()));
  // An Error that tests true is a refusal, so EXPECT_FALSE here means that the origin is accepted.
  EXPECT_FALSE(ValidateOrigin("automation"));
  EXPECT_TRUE(ValidateOrigin(""));
}

// The padded note is 2048 letters and three blanks, 2051 bytes. Saving measures all of it and
// refuses; attesting trims it to 2048 first and accepts.
TEST_F(HistoryTest, LengthsAreMeasuredBeforeTrimmingOnSaveAndAfterTrimmingOnAttest) {
  const std::string padded = std::string(2048, 'a') + "   ";
  EXPECT_EQ(mgr_.SaveWithHistory(Config{}, "operator", padded, "").message(),
            "nodeconfig: rationale and evidence must be at most 2048 characters");
  EXPECT_FALSE(mgr_.RecordCurrent("uplink", "operator", padded, ""));
  EXPECT_EQ(mgr_.RecordCurrent("uplink", "operator", std::string(2049, 'a'), "").message(),
            "nodeconfig: rationale and evidence must be at most 2048 characters");
  // Multi-byte characters count by bytes: 1025 two-byte characters are 2050 bytes.
  std::string wide;
  for (int i = 0; i < 1025; ++i) wide += "é";
  EXPECT_TRUE(mgr_.RecordCurrent("uplink", "operator", wide, ""));
}

// The two refusals come first and add nothing, so the three records counted below are those of the
// three accepted calls.
TEST_F(HistoryTest, RecordCurrentAttestsTheValueOnDisk) {
  WriteFile(path_, R"({"uplink": "em0", "peer_api_key": "k"})");
  EXPECT_EQ(mgr_.RecordCurrent("uplink", "operator", "  ", "").message(),
            "nodeconfig: retrospective rationale is required");
  // Field names are matched by exact case.
  EXPECT_EQ(mgr_.RecordCurrent("upLink", "operator", "why", "").message(),
            "nodeconfig: unknown configuration field \"upLink\"");
  ASSERT_FALSE(mgr_.RecordCurrent("uplink", "incident", " why ", " proof "));
  ASSERT_FALSE(mgr_.RecordCurrent("peer_api_key", "incident", "why", ""));
  // This key is known to the schema but absent from the file, so it can be attested as "(unset)".
  ASSERT_FALSE(mgr_.RecordCurrent("zfs_base", "default", "why", ""));
  auto h = MustHistory();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Previous, "\"em0\"");
  EXPECT_EQ(h[0].Current, "\"em0\"");
  EXPECT_EQ(h[0].Rationale, "why");
  EXPECT_EQ(h[0].Evidence, "proof");
  EXPECT_TRUE(h[0].Attested);
  EXPECT_EQ(h[1].Current, "(set; value redacted)");
  EXPECT_EQ(h[2].Previous, "(unset)");
  EXPECT_EQ(h[2].Current, "(unset)");
  EXPECT_TRUE(h[2].Attested);
  EXPECT_NE(ReadAll(mgr_.historyPath()).find("\"attested\": true"), std::string::npos);
}

// Neither configuration is saved, which the missing keeperd.json proves. An explicit false for
// peer_tls is a value and is shown as "false", while hast_tunnel_enabled, not set in a, starts
// from "(unset)".
TEST_F(HistoryTest, RecordChangesComparesTwoRecordsWithoutSaving) {
  Config a, b;
  a.PeerTLS = true;
  b.PeerTLS = false;
  b.HASTTunnelEnabled = true;
  ASSERT_FALSE(mgr_.RecordChanges(a, b, "automation", "", ""));
  EXPECT_FALSE(Exists(path_));
  auto h = MustHistory();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Field, "hast_tunnel_enabled");
  EXPECT_EQ(h[0].Previous, "(unset)");
  EXPECT_EQ(h[0].Current, "true");
  EXPECT_EQ(h[1].Field, "peer_tls");
  EXPECT_EQ(h[1].Previous, "true");
  EXPECT_EQ(h[1].Current, "false");
  // Comparing a configuration with itself adds nothing, so the count stays at 2.
  ASSERT_FALSE(mgr_.RecordChanges(a, a, "automation", "", ""));
  EXPECT_EQ(MustHistory().size(), 2u);
}

// The history is cut off in the middle of a record, so decoding it fails after the new
// configuration has been saved, and the save has to be undone.
TEST_F(HistoryTest, BrokenHistoryRollsTheConfigurationBack) {
  const std::string before = R"({"uplink": "em0"})";
  WriteFile(path_, before, 0644);
  WriteFile(mgr_.historyPath(), "[{\"field\": ");
  Config cfg;
  cfg.Uplink = "em1";
  core::Error err = mgr_.SaveWithHistory(cfg, "operator", "", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(),
                               "recording config history; config update rolled back: nodeconfig: decode history: "))
      << err.message();
  // The old bytes return exactly, with their own spacing; the mode does not, as the file was made
  // with 0644 and the rollback leaves 0600.
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(commonconfig::testing::Mode(path_), 0600u);

  // The other ways to the history report the same decode error, without the rollback text, because
  // they save no configuration.
  auto h = mgr_.History();
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(core::StartsWith(h.error().message(), "nodeconfig: decode history: ")) << h.error().message();
  EXPECT_TRUE(
      core::StartsWith(mgr_.RecordCurrent("uplink", "operator", "r", "").message(), "nodeconfig: decode history: "));
  EXPECT_TRUE(core::StartsWith(mgr_.RecordChanges(Config{}, cfg, "operator", "", "").message(),
                               "nodeconfig: decode history: "));
}

// This history is valid JSON but not a list, which also fails the decode. There was no
// configuration before, so undoing the save means removing the new file; the listing shows that no
// temporary file stays either.
TEST_F(HistoryTest, RollbackRemovesAConfigurationThatDidNotExist) {
  WriteFile(mgr_.historyPath(), "{\"not\": \"a list\"}");
  Config cfg;
  cfg.Uplink = "em1";
  core::Error err = mgr_.SaveWithHistory(cfg, "operator", "", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "recording config history; config update rolled back: "))
      << err.message();
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"keeperd.config-history.json"});
}

TEST_F(HistoryTest, FailedRollbackSaysSo) {
  // The new configuration is short enough to be written, the history record and the old
  // configuration are not.
  const std::string before = "{\"allow_uplink_bridging\": \"" + std::string(100, 'x') + "\"}";
  WriteFile(path_, before);
  Config cfg;
  cfg.Uplink = "em1";
  core::Error err;
  {
    // The new configuration takes 21 bytes and fits under 40. The history record and the old
    // configuration, the latter over 100 bytes, do not, so both the record and the restore fail.
    // The block ends the limit before the checks.
    commonconfig::testing::FileSizeLimit limit(40);
    err = mgr_.SaveWithHistory(cfg, "operator", "", "");
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "recording config history: nodeconfig: writing temp file: "))
      << err.message();
  EXPECT_NE(err.message().find("; restoring config: nodeconfig: writing temp file: "), std::string::npos)
      << err.message();
  // With the restore failed, the new configuration is what remains on disk, without a history file
  // or a leftover temporary one.
  EXPECT_EQ(ReadAll(path_), "{\n  \"uplink\": \"em1\"\n}");
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"keeperd.json"});
}

// Here reading the history fails, not decoding it. readHistoryLocked passes that error on without
// its "decode history" prefix, so the text after the rollback notice starts with "read".
TEST_F(HistoryTest, UnreadableHistoryRollsBackToo) {
  commonconfig::testing::BlockedTarget(dir_, "keeperd.config-history.json");
  WriteFile(path_, R"({"uplink": "em0"})");
  Config cfg;
  cfg.Uplink = "em1";
  core::Error err = mgr_.SaveWithHistory(cfg, "operator", "", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "recording config history; config update rolled back: read "))
      << err.message();
  EXPECT_EQ(ReadAll(path_), R"({"uplink": "em0"})");
}

TEST_F(HistoryTest, MissingHistoryIsEmpty) { EXPECT_TRUE(MustHistory().empty()); }

// The second save has to read the first record back and write it again ahead of its own; the new
// record's previous value is the one the first save set.
TEST_F(HistoryTest, AppendsKeepEarlierRecords) {
  Config cfg;
  cfg.Uplink = "em0";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "operator", "", ""));
  cfg.Uplink = "em1";
  ASSERT_FALSE(mgr_.SaveWithHistory(cfg, "incident", "", ""));
  auto h = MustHistory();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Current, "\"em0\"");
  EXPECT_EQ(h[1].Previous, "\"em0\"");
  EXPECT_EQ(h[1].Origin, "incident");
}

}  // namespace
}  // namespace varnel::nodeconfig
