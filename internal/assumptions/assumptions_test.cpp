/*
 * Drives the JSON result store through real files in a fresh temporary directory and checks both
 * what it answers and what it leaves on disk. The fixture fixes the umask, the time zone and the
 * clock, so that modes, timestamps and quarantine names can be predicted exactly. A store test
 * typically plants a file, runs Load, Append or PurgeStale, and then compares the warning, the
 * directory listing and the raw text. Pruning, the choice of the latest row and the encoding are
 * tested directly, without a file. The order of calls within a test matters, since each successful
 * read rebuilds the storage warning.
 */
#include "internal/assumptions/assumptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::assumptions {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Time kStart = Time(seconds(1767225600));  // 2026-01-01T00:00:00Z, FakeClock's default

// A path that cannot be examined gives 0, which no expectation here accepts, so a missing file
// shows up as a failed comparison. The mask drops the file type and keeps the permission, set-id
// and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The chmod is needed because the stream creates files under the umask and leaves the mode of an
// existing file alone. The stream is a temporary, so it is flushed and closed before the mode
// changes.
void WriteRaw(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A failed read becomes a text that no test writes, so it cannot pass for an empty file.
std::string ReadRaw(const std::string& path) {
  auto r = core::ReadFile(path);
  return r.ok() ? *r : "<unreadable>";
}

// Keys made here differ only in DependencyID, so the peer name alone decides both identity and
// KeyText order.
Key PeerKey(const std::string& peer) {
  return Key{"peer_manager_rpc_succeeded", "node", "a", peer, "", "a"};
}

Result Row(const Key& k, const std::string& status, const std::string& reason, Time at,
           const std::string& detail = "") {
  return Result{k, status, reason, detail, at};
}

class StoreTest : public ::testing::Test {
 protected:
  // The umask leaves a 0755 directory at 0755, and the zone makes local times print as UTC. Both
  // settings belong to the whole process, so a test that changes the zone has to put it back.
  void SetUp() override {
    ::umask(022);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    dir_ = core::testutil::TempDir("assumptions");
    // The db directory does not exist yet: a test that plants a file inside it calls MakeDirs
    // first, and a test that begins with Append sees the store create it.
    path_ = dir_ + "/db/assumptions.json";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_;
  std::string path_;
  // No test moves this clock. It dates the quarantine names and the pruning, while the observation
  // times come from the rows themselves.
  core::FakeClock clock_;
};

TEST_F(StoreTest, MissingFileReadsEmptyAndFirstAppendCreatesDirectoryAndFile) {
  Manager m(path_, clock_);
  auto c = m.Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->snapshot.empty());
  EXPECT_TRUE(c->history.empty());
  EXPECT_EQ(m.Degraded(), std::make_pair(false, std::string()));

  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the append succeeded.
  ASSERT_FALSE(m.Append({Row(PeerKey("b"), "true", "", kStart)}, hours(1), 200, hours(24 * 30)));
  EXPECT_EQ(ModeOf(dir_ + "/db"), 0755u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  // A single entry shows that the temp file of the write is gone by the time Append returns.
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/db"), std::vector<std::string>{"assumptions.json"});
}

// This handle points at the live path, so the test asks for the path alone and neither reads nor
// writes through it.
TEST_F(StoreTest, EmptyPathIsTheSystemPath) { EXPECT_EQ(Manager().Path(), "/var/db/varnel/assumptions.json"); }

TEST_F(StoreTest, PermissionWarnings) {
  struct Case {
    mode_t mode;
    bool degraded;
  };
  // What counts is a bit outside 0600, not a larger number: 0700 has 0100 too many and 0604 has
  // 0004, while 0400 has none and stays quiet. The 0400 case has to stay last, because WriteRaw
  // reopens the same file for each case and an ordinary user cannot write to a read-only one.
  const Case cases[] = {{0644, true}, {0700, true}, {0604, true}, {0600, false}, {0400, false}};
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  for (const Case& c : cases) {
    WriteRaw(path_, R"({"schema_version": 2})", c.mode);
    Manager m(path_, clock_);
    ASSERT_TRUE(m.Load().ok());
    auto [degraded, detail] = m.Degraded();
    EXPECT_EQ(degraded, c.degraded) << std::oct << c.mode;
    if (c.degraded) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(detail, "assumptions file " + path_ + " has permissions " + mode + ", wider than the expected 0600");
    }
  }
}

TEST_F(StoreTest, WideFileIsNarrowedByTheNextAppend) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  WriteRaw(path_, R"({"schema_version": 2})", 0644);
  Manager m(path_, clock_);
  ASSERT_FALSE(m.Append({Row(PeerKey("b"), "true", "", kStart)}, hours(1), 200, hours(720)));
  EXPECT_TRUE(m.Degraded().first);  // the read of this append still saw 0644
  EXPECT_EQ(ModeOf(path_), 0600u);
  // Append writes after its read, so its warning describes the old file. Only a further read sees
  // the narrowed mode and drops the warning.
  ASSERT_TRUE(m.Load().ok());
  EXPECT_EQ(m.Degraded(), std::make_pair(false, std::string()));
}

TEST_F(StoreTest, CorruptFilesAreQuarantinedAndNeverOverwritten) {
  struct Case {
    const char* content;
    const char* reason;
  };
  // The version is judged only once the text has parsed: a version given as a string is
  // unparseable, while 1, or a missing version, which reads as 0, is unrecognized. One bad time in
  // one row condemns the whole file.
  const Case cases[] = {
      {"this is not json", "unparseable content"},
      {"", "unparseable content"},
      {"[]", "unparseable content"},
      {R"({"schema_version": "2"})", "unparseable content"},
      {R"({"schema_version": 2, "snapshot": "x"})", "unparseable content"},
      {R"({"schema_version": 2, "snapshot": [{"last_observed_at": "yesterday"}]})", "unparseable content"},
      {R"({"schema_version": 1, "snapshot": []})", "unrecognized schema_version 1 (this build understands 2)"},
      {R"({"snapshot": []})", "unrecognized schema_version 0 (this build understands 2)"},
  };
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  for (const Case& c : cases) {
    // Removes the previous case's quarantined file. The clock stands still, so that name would
    // otherwise be taken and the next file would not land at the expected one.
    std::system(("rm -f " + dir_ + "/db/*").c_str());
    // Mode 0644 makes every case raise two warnings, which shows their order and the separator,
    // and lets the check below see the moved file narrowed to 0600.
    WriteRaw(path_, c.content, 0644);
    Manager m(path_, clock_);
    auto read = m.Load();
    ASSERT_TRUE(read.ok()) << c.content << ": " << read.error().message();
    EXPECT_TRUE(read->snapshot.empty());
    const std::string moved = path_ + ".corrupt-" + std::to_string(std::chrono::duration_cast<nanoseconds>(
                                                                        clock_.Now().time_since_epoch())
                                                                        .count());
    EXPECT_EQ(ReadRaw(moved), c.content);
    EXPECT_EQ(ModeOf(moved), 0600u);
    auto [degraded, detail] = m.Degraded();
    EXPECT_TRUE(degraded);
    EXPECT_EQ(detail, "assumptions file " + path_ +
                          " has permissions 0644, wider than the expected 0600; assumptions file was corrupt (" +
                          c.reason + ") - preserved as " + moved +
                          ", starting fresh rather than overwriting it")
        << c.content;

    // The next read finds no file and reports the quarantined one.
    ASSERT_TRUE(m.Load().ok());
    EXPECT_EQ(m.Degraded().second, "1 quarantined corrupt assumptions file(s) present (most recent: " + moved +
                                       ") - review and remove after investigating");
  }
}

TEST_F(StoreTest, TwoQuarantinesAtOneInstantKeepBothFiles) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  Manager m(path_, clock_);
  WriteRaw(path_, "first", 0600);
  ASSERT_TRUE(m.Load().ok());
  WriteRaw(path_, "second", 0600);
  ASSERT_TRUE(m.Load().ok());
  // The suffix is kStart in nanoseconds, 1767225600 followed by nine zeros. The second quarantine
  // finds this name taken and ends in 001 instead.
  const std::string base = "assumptions.json.corrupt-1767225600000000000";
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/db"),
            (std::vector<std::string>{base, "assumptions.json.corrupt-1767225600000000001"}));
  EXPECT_EQ(ReadRaw(dir_ + "/db/" + base), "first");
  // The read that quarantined the second file listed only the first; the next one sees both.
  ASSERT_TRUE(m.Load().ok());
  // The first 62 characters stop right after "most recent", so the count is checked and the file
  // named there is left open.
  EXPECT_EQ(m.Degraded().second.substr(0, 62), "2 quarantined corrupt assumptions file(s) present (most recent");
}

TEST_F(StoreTest, ReadFailureKeepsTheWarningAndWritesNothing) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  // The wide mode provides a warning to hold on to; with none, an unchanged Degraded after the
  // failed read would prove little.
  WriteRaw(path_, R"({"schema_version": 2})", 0644);
  Manager m(path_, clock_);
  ASSERT_TRUE(m.Load().ok());
  auto before = m.Degraded();
  ASSERT_TRUE(before.first);
  ::unlink(path_.c_str());
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);  // a directory where the file belongs
  auto read = m.Load();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "read " + path_ + ": is a directory");
  EXPECT_EQ(m.Degraded(), before);
  core::Error err = m.Append({Row(PeerKey("b"), "true", "", kStart)}, hours(1), 200, hours(720));
  EXPECT_EQ(err.message(), "read " + path_ + ": is a directory");
  // The failed read ended Append before any write, so there is neither a temp file nor a
  // quarantined one: a directory at the path is a read failure, not corruption.
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/db"), std::vector<std::string>{"assumptions.json"});
}

TEST_F(StoreTest, FileInPlaceOfTheDirectoryFailsTheReadAndCreatesNothing) {
  // With a regular file named db, opening db/assumptions.json gives ENOTDIR rather than ENOENT,
  // and that does not count as a missing store file.
  WriteRaw(dir_ + "/db", "a file where the directory belongs", 0600);
  Manager m(path_, clock_);
  core::Error err = m.Append({Row(PeerKey("b"), "true", "", kStart)}, hours(1), 200, hours(720));
  // The read sees ENOTDIR first and returns it unchanged; nothing is created.
  EXPECT_EQ(err.message(), "open " + path_ + ": not a directory");
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"db"});
}

TEST_F(StoreTest, HeartbeatsAndChanges) {
  Manager m(path_, clock_);
  const Key k = PeerKey("b");
  // Every 60 s for two hours the same answer: history at the first pass, then once an hour.
  for (int i = 0; i <= 120; ++i) {
    // Heartbeats go by the time of the result, not by clock_. The rows therefore lie ahead of the
    // pruning time, and the 720 hour bound leaves them alone.
    Time at = kStart + minutes(i);
    ASSERT_FALSE(m.Append({Row(k, "true", "", at, "answered in " + std::to_string(i) + "ms")}, hours(1), 200,
                          hours(720)));
  }
  auto c = m.Load();
  ASSERT_TRUE(c.ok());
  // Pass 0 brings a new key, pass 60 comes exactly one interval later and is due, and so is pass
  // 120. The other 118 passes change only the snapshot.
  ASSERT_EQ(c->history.size(), 3u);
  EXPECT_EQ(c->history[0].RecordedAt, kStart);
  EXPECT_EQ(c->history[1].RecordedAt, kStart + hours(1));
  EXPECT_EQ(c->history[2].RecordedAt, kStart + hours(2));
  ASSERT_EQ(c->snapshot.size(), 1u);
  EXPECT_EQ(c->snapshot[0].Detail, "answered in 120ms");  // detail replaced, no row for it
  EXPECT_EQ(c->snapshot[0].LastObservedAt, kStart + hours(2));

  // A status change is recorded at once, and so is a reason code change.
  Time t = kStart + hours(2) + minutes(1);
  ASSERT_FALSE(m.Append({Row(k, "false", "connection_refused", t)}, hours(1), 200, hours(720)));
  ASSERT_FALSE(m.Append({Row(k, "false", "deadline_exceeded", t + minutes(1))}, hours(1), 200, hours(720)));
  ASSERT_FALSE(m.Append({Row(k, "false", "deadline_exceeded", t + minutes(2))}, hours(1), 200, hours(720)));
  c = m.Load();
  ASSERT_TRUE(c.ok());
  // The three heartbeat rows plus one for the new status and one for the new reason make five. The
  // last append repeats both one minute later, well within the hour, and adds nothing.
  ASSERT_EQ(c->history.size(), 5u);
  EXPECT_EQ(c->history[3].ReasonCode, "connection_refused");
  EXPECT_EQ(c->history[4].ReasonCode, "deadline_exceeded");
}

TEST_F(StoreTest, SnapshotKeepsPlacesAndAddsNewKeysAtTheEnd) {
  Manager m(path_, clock_);
  ASSERT_FALSE(m.Append({Row(PeerKey("c"), "true", "", kStart), Row(PeerKey("b"), "true", "", kStart)}, hours(1),
                        200, hours(720)));
  // Although this pass lists d before c, c keeps the first place with its new status and d goes
  // behind b. Its equal time does not stop c from being replaced.
  ASSERT_FALSE(m.Append({Row(PeerKey("d"), "true", "", kStart), Row(PeerKey("c"), "false", "x", kStart)}, hours(1),
                        200, hours(720)));
  auto c = m.Load();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->snapshot.size(), 3u);
  EXPECT_EQ(c->snapshot[0].Key.DependencyID, "c");
  EXPECT_EQ(c->snapshot[0].ObservedStatus, "false");
  EXPECT_EQ(c->snapshot[1].Key.DependencyID, "b");
  EXPECT_EQ(c->snapshot[2].Key.DependencyID, "d");
}

TEST(PruneHistory, CountAgeAndOrder) {
  const Time now = kStart + hours(24 * 40);
  const Key a = PeerKey("a"), b = PeerKey("b");
  std::vector<HistoryEntry> rows;
  rows.push_back({b, "true", "", "", now - hours(24 * 30)});  // exactly 30 days: goes
  // Row i is 250 - i hours old, from 250 hours for row 0 down to 1 hour for row 249. All are
  // within 30 days, so only the count bound cuts this key.
  for (int i = 0; i < 250; ++i) rows.push_back({a, "true", "", std::to_string(i), now - hours(250 - i)});
  rows.push_back({b, "false", "", "", now - hours(1)});  // same time as a's row 249
  std::vector<HistoryEntry> out = pruneHistory(rows, 200, hours(24 * 30), now);
  // Key a keeps its last 200 rows, 50 to 249, and b keeps the one row that is not too old, which
  // makes 201.
  ASSERT_EQ(out.size(), 201u);
  EXPECT_EQ(out.front().Detail, "50");
  // Equal times keep the order of the groups: b occurred first, so its row leads.
  EXPECT_TRUE(out[199].Key == b);
  EXPECT_TRUE(out[200].Key == a);
  EXPECT_EQ(out[200].Detail, "249");

  // Zero bounds keep everything, sorted.
  std::vector<HistoryEntry> unsorted = {{a, "true", "", "", now}, {b, "true", "", "", now - hours(1)}};
  out = pruneHistory(unsorted, 0, nanoseconds(0), now);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].Key == b);
}

TEST_F(StoreTest, PurgeStale) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  Manager m(path_, clock_);
  const Time now = kStart + hours(1);
  // At now these rows are 181, 180 and 1 seconds old, on both sides of the 180 second bound used
  // below.
  ASSERT_FALSE(m.Append({Row(PeerKey("old"), "true", "", now - seconds(181)),
                         Row(PeerKey("edge"), "true", "", now - seconds(180)),
                         Row(PeerKey("new"), "true", "", now - seconds(1))},
                        hours(1), 200, hours(720)));
  const std::string written = ReadRaw(path_);

  auto n = m.PurgeStale(nanoseconds(0), now);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  // Nothing old enough: the file is not rewritten (a changed layout would be kept).
  WriteRaw(path_, written + " ", 0600);
  n = m.PurgeStale(hours(1), now);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  // The trailing space is still valid JSON, so the file loads, but encoding it again would lose
  // the space. Its survival proves that nothing was written.
  EXPECT_EQ(ReadRaw(path_), written + " ");

  n = m.PurgeStale(seconds(180), now);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto c = m.Load();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->snapshot.size(), 2u);
  EXPECT_EQ(c->snapshot[0].Key.DependencyID, "edge");
  EXPECT_EQ(c->history.size(), 3u);  // the history is never purged here
}

TEST(LatestPerKey, LatestWinsTiesKeepTheFirstSortedByKeyText) {
  const Key a = PeerKey("a"), b = PeerKey("b");
  Key shortKind{"peer", "", "", "", "", ""};
  Key longKind{"peer_x", "", "", "", "", ""};
  std::vector<Result> rows = {
      Row(b, "true", "first", kStart),      Row(a, "true", "", kStart),
      Row(b, "false", "second", kStart),    Row(a, "false", "later", kStart + seconds(1)),
      Row(a, "true", "earlier", kStart - seconds(1)), Row(longKind, "true", "", kStart),
      Row(shortKind, "true", "", kStart),
  };
  std::vector<Result> out = LatestPerKey(rows);
  // Seven rows over four keys. For b two rows tie and the first stays; for a the row one second
  // later wins, wherever it stands in the input.
  ASSERT_EQ(out.size(), 4u);
  // "peer\x1f..." sorts before "peer_x" because 0x1F is below '_'.
  EXPECT_TRUE(out[0].Key == shortKind);
  EXPECT_TRUE(out[1].Key == a);
  EXPECT_EQ(out[1].ReasonCode, "later");
  EXPECT_TRUE(out[2].Key == b);
  EXPECT_EQ(out[2].ReasonCode, "first");
  // "peer_manager..." sorts before "peer_x" because 'm' is below 'x', which leaves this key last.
  EXPECT_TRUE(out[3].Key == longKind);
}

// In POSIX notation CET-1 lies one hour east of UTC, so midnight UTC prints as 01:00 with the
// offset +01:00. The zone is put back at the end for the tests that follow.
TEST(Encode, LayoutTimesAndInvalidText) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  Contents c;
  // Half a second must print as .5, without trailing zeros. The byte C3 opens a two-byte character
  // that never comes, so it is replaced.
  c.snapshot.push_back(Row(Key{"nat_uplink", "node", "a", "em0", "", "a"}, "true", "", kStart + nanoseconds(500000000),
                           "bad \xC3"));
  c.history.push_back({Key{"k", "", "", "", "", ""}, "unknown", "observation_failed", "", Time{}});
  auto text = Encode(c);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The comparison is exact, down to the missing newline at the end. Empty key fields, reason
  // codes and details are left out, and the zero time ignores the local zone. The literal is split
  // because a raw string does not interpret byte escapes.
  EXPECT_EQ(*text, R"({
  "schema_version": 2,
  "snapshot": [
    {
      "key": {
        "kind": "nat_uplink",
        "subject_kind": "node",
        "subject_id": "a",
        "dependency_id": "em0",
        "observed_by_node_id": "a"
      },
      "observed_status": "true",
      "detail": "bad )" "\xEF\xBF\xBD" R"(",
      "last_observed_at": "2026-01-01T01:00:00.5+01:00"
    }
  ],
  "history": [
    {
      "key": {
        "kind": "k"
      },
      "observed_status": "unknown",
      "reason_code": "observation_failed",
      "recorded_at": "0001-01-01T00:00:00Z"
    }
  ]
})");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

TEST_F(StoreTest, ReaderTakesNullListsUnknownMembersAndOtherOffsets) {
  ASSERT_FALSE(core::MakeDirs(dir_ + "/db", 0755));
  WriteRaw(path_, R"({"schema_version": 2, "extra": {"x": 1}, "history": null, "snapshot": [
    {"key": {"kind": "k", "future": true}, "observed_status": "true", "last_observed_at": "2026-01-01T05:30:00.25+05:30"}]})",
           0600);
  Manager m(path_, clock_);
  auto c = m.Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->snapshot.size(), 1u);
  EXPECT_EQ(c->snapshot[0].Key.Kind, "k");
  // 05:30:00.25 at the offset +05:30 is 00:00:00.25 UTC, a quarter of a second after kStart.
  EXPECT_EQ(c->snapshot[0].LastObservedAt, kStart + std::chrono::milliseconds(250));
  EXPECT_TRUE(c->history.empty());
  EXPECT_FALSE(m.Degraded().first);
}

}  // namespace
}  // namespace varnel::assumptions
