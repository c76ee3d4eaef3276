/*
 * Checks the parsers and short texts of the package inventory on literal input, then whole
 * collections against scripted command answers. Each collection test builds a Host, sets the
 * catalogue's age or absence, scripts the command answers and reads the Inventory that Collect
 * returns. The scripted runner, the fake clock and the stat function stand in for the real host,
 * so no command is run and no file is read. Expected texts are compared word for word, so a change
 * of wording in the collector shows up here.
 */
#include "internal/hostpkg/hostpkg.h"

#include <gtest/gtest.h>

namespace varnel::hostpkg {
namespace {

using namespace std::chrono;

// The two largest units at most are shown and the rest is cut off, not rounded: 59.9 seconds stay
// "59s", and 90 seconds become "1m" with the odd 30 dropped.
TEST(AgeText, Forms) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {milliseconds(59900), "59s"}, {seconds(90), "1m"},      {hours(3) + minutes(5), "3h5m"},
      {hours(24), "1d0h"},          {hours(24 * 14), "14d0h"}, {-seconds(5), "-5s"},
      {nanoseconds(0), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgeText(c.d), c.want) << c.d.count();
}

TEST(ReadQuery, ReadableAndUnreadableLines) {
  // The first two rows are readable in spite of a carriage return and padding around the fields,
  // and they come back sorted although zsh is given first. The others fail in turn for too few
  // fields, too many, an empty name, an empty version, a space in the name and a control character
  // in the version.
  auto r = ReadQuery("zsh|5.9|shells/zsh\r\n\n  bash | 5.2 | \na|b\nc|d|e|f\n|1.0|x\nn||x\nevil name|1|x\nn|1\x1b[2J|x\n");
  ASSERT_EQ(r.packages.size(), 2u);
  EXPECT_EQ(r.packages[0].Name, "bash");
  EXPECT_EQ(r.packages[0].Origin, "");  // an empty origin is accepted
  EXPECT_EQ(r.packages[1].Name, "zsh");
  EXPECT_EQ(r.unreadable, (std::vector<std::string>{"a|b", "c|d|e|f", "|1.0|x", "n||x", "evil name|1|x", "n|1\x1b[2J|x"}));
}

TEST(ReadOutdated, ListingLines) {
  // Both py39 and py39-foo are prefixes of "py39-foo-1.0"; matching the shorter one first would
  // read the version as "foo-1.0".
  const std::vector<InstalledPackage> installed = {
      {"foo", "1.0"}, {"py39", "3.9"}, {"py39-foo", "1.0"}, {"bar", "2.0"}};
  // A left side without a version, as in "foo < foo-1.2", opens a pending entry that only a
  // following "> foo-..." line completes, and then 1.3 from that line counts, not 1.2. An entry
  // still pending at the end is reported, but one cleared by a line for another name leaves just
  // that line as unreadable.
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"plain", "foo-1.0 < foo-1.2\n", {{"foo", "1.2"}}, {}},
      {"longest name first", "py39-foo-1.0 < py39-foo-1.2\n", {{"py39-foo", "1.2"}}, {}},
      {"pending then candidate", "foo < foo-1.2\n> foo-1.3\n", {{"foo", "1.3"}}, {}},
      {"pending never completed", "foo < foo-1.2\n", {}, {"<line for foo had no candidate line>"}},
      {"both markers", "foo-1.0 < > foo-1.2\n", {}, {"foo-1.0 < > foo-1.2"}},
      {"no marker", "foo-1.0 foo-1.2\n", {}, {"foo-1.0 foo-1.2"}},
      {"marker first", "< foo-1.2\n", {}, {"< foo-1.2"}},
      {"candidate of another name", "foo-1.0 < bar-2.1\n", {}, {"foo-1.0 < bar-2.1"}},
      {"unknown package", "baz-1.0 < baz-1.2\n", {}, {"baz-1.0 < baz-1.2"}},
      {"lone >", "> foo-1.3\n", {}, {"> foo-1.3"}},
      {"> of another name clears", "foo < foo-1.2\n> bar-2.1\n", {}, {"> bar-2.1"}},
  };
  for (const auto& c : cases) {
    auto r = ReadOutdated(c.out, installed);
    EXPECT_EQ(r.candidates, c.want) << c.name;
    EXPECT_EQ(r.unreadable, c.unreadable) << c.name;
  }
}

// A Comb's answers as the commands give them, and a catalogue of a given age.
struct Host {
  core::ScriptedRunner runner;
  core::FakeClock clock;
  nanoseconds catalogue_age = hours(1);
  bool catalogue_missing = false;

  // The collector gets pointers to this Host's runner and clock and a function that captures this,
  // so the Host must outlive it and stay where it is.
  Collector Make() {
    Options o;
    o.runner = &runner;
    o.clock = &clock;
    // The age and the missing flag are read when stat is called, so a test may change them up to
    // the call of Collect. The time is counted back from the fake clock, so advancing the clock
    // does not age the catalogue.
    o.stat = [this](const std::string& path) -> core::Result<Time> {
      if (catalogue_missing) return core::PathError("stat", path, ENOENT);
      // The cast is needed where the system clock ticks more coarsely than a nanosecond, since the
      // standard library does not narrow durations implicitly.
      return clock.Now() - duration_cast<system_clock::duration>(catalogue_age);
    };
    return Collector(o);
  }
  // Scripts a run in which each command succeeds; the default version text makes the base current,
  // so a test need only give the package listings.
  void Script(const std::string& query, const std::string& outdated, const std::string& version = "FreeBSD is up to date.\n") {
    runner.Expect({"uname", "-r"}, {0, "14.1-RELEASE\n"});
    runner.Expect({"uname", "-v"}, {0, "FreeBSD 14.1-RELEASE GENERIC\n"});
    runner.Expect({"pkg", "version"}, {0, version});
    runner.Expect({"pkg", "query", "%n|%v|%o"}, {0, query});
    runner.Expect({"pkg", "outdated"}, {0, outdated});
  }
};

TEST(Collect, UpToDateWithAFreshCatalogue) {
  Host h;
  h.Script("zsh|5.9|shells/zsh\nFreeBSD|14.1|base\n", "");
  auto inv = h.Make().Collect(core::Context::Background());
  EXPECT_EQ(h.runner.CallLines(), (std::vector<std::string>{"uname -r", "uname -v", "pkg version",
                                                             "pkg query %n|%v|%o", "pkg outdated"}));
  EXPECT_EQ(inv.Headline(), "up_to_date");
  EXPECT_TRUE(inv.Base.PkgBasePackage);
  // Two rows were scripted, but the FreeBSD one is turned into the base flag and left out of the
  // ports.
  ASSERT_EQ(inv.Ports.size(), 1u);
  EXPECT_EQ(inv.Ports[0].Status, "current");
  EXPECT_EQ(inv.Base.OSRelease, "14.1-RELEASE");
  EXPECT_EQ(inv.Cat.State, "fresh");
}

TEST(Collect, CatalogueAgeAtTheLimitIsFreshOneSecondMoreIsStale) {
  // The limit itself still passes, one second beyond it does not, and a negative age, meaning a
  // modification time in the future, gives no verdict.
  const std::pair<nanoseconds, const char*> cases[] = {
      {hours(24 * 14), "fresh"}, {hours(24 * 14) + seconds(1), "stale"}, {-seconds(3), "unknown"}};
  for (auto [age, want] : cases) {
    Host h;
    h.catalogue_age = age;
    h.Script("zsh|5.9|shells/zsh\n", "");
    auto inv = h.Make().Collect(core::Context::Background());
    EXPECT_EQ(inv.Cat.State, want);
    if (std::string(want) == "stale") {
      // The real age is 14 days and one second; truncation makes it read the same as the limit.
      EXPECT_EQ(inv.Cat.Detail, "last refreshed 14d0h ago, limit is 14d0h");
      EXPECT_EQ(inv.Ports[0].Detail,
                "this host's package catalogue was last refreshed 14d0h ago (limit 14d0h), and refreshing it means "
                "`pkg update`, which this page never runs");
      EXPECT_EQ(inv.Headline(), "unknown");
    }
  }
}

TEST(Collect, MissingCatalogueLeavesOnlyOutdatedPackagesKnown) {
  Host h;
  h.catalogue_missing = true;
  // Being listed is evidence enough to call foo outdated, but zsh's absence from the listing
  // proves nothing without a catalogue age. The base likewise stays unknown although the scripted
  // version text says it is up to date.
  h.Script("foo|1.0|x/foo\nzsh|5.9|shells/zsh\n", "foo-1.0 < foo-1.2\n");
  auto inv = h.Make().Collect(core::Context::Background());
  EXPECT_EQ(inv.Headline(), "unknown");
  EXPECT_EQ(inv.Ports[0].Status, "outdated");
  EXPECT_EQ(inv.Ports[0].Detail, "pkg reports foo-1.0 installed, 1.2 available");
  EXPECT_EQ(inv.Ports[1].Status, "unknown");
  EXPECT_EQ(inv.Base.Status, "unknown");
  EXPECT_EQ(inv.OutdatedCount(), 1);
  EXPECT_EQ(inv.Cat.Detail,
            "could not read /var/db/pkg/local.sqlite (stat /var/db/pkg/local.sqlite: no such file or directory) - if "
            "pkg uses a non-default SQLITE_PATH, this host's catalogue age is unobservable and no update verdict is "
            "made");
  ASSERT_FALSE(inv.Unknowns.empty());
  EXPECT_EQ(inv.Unknowns.back().Subject, "package catalogue");
}

TEST(Collect, FailuresBecomeUnknownsWithTheirTexts) {
  Host h;
  // No answer is scripted for pkg version, because it is asked only after uname -r has succeeded.
  h.runner.Expect({"uname", "-r"}, {1, "", "uname: broken\n"});
  h.runner.Expect({"uname", "-v"}, {1, "", ""});
  h.runner.Expect({"pkg", "query", "%n|%v|%o"}, {1, "", "pkg: cannot open database\n"});
  h.runner.Expect({"pkg", "outdated"}, {1, "", ""});
  auto inv = h.Make().Collect(core::Context::Background());
  EXPECT_FALSE(inv.Base.Observed);
  EXPECT_EQ(inv.Base.Detail, "could not read the running kernel release (`uname -r`): uname: broken");
  // The two entries belong to the pkg commands; the failed release read is told in Base.Detail
  // instead.
  ASSERT_EQ(inv.Unknowns.size(), 2u);
  // A query that fails to run is reported through the same path as an unreadable line, hence the
  // count of 1 and the nested quoting.
  EXPECT_EQ(inv.Unknowns[0].Reason,
            "`pkg query` produced 1 line(s) this build cannot read: \"`pkg query` could not be run: pkg: cannot open "
            "database\"");
  EXPECT_EQ(inv.Unknowns[1].Reason, "`pkg outdated` could not be read: exit status 1");
  EXPECT_EQ(inv.Headline(), "unknown");
}

// Matching ignores case, and an available update outweighs an "up to date" line beside it. One
// unrecognised line spoils an otherwise good answer, and blank output is no answer.
TEST(Collect, PkgVersionLines) {
  struct Case {
    const char* out;
    const char* status;
  } cases[] = {
      {"Up To Date\nupdates AVAILABLE\n", "outdated"},
      {"up to date\n", "current"},
      {"up to date\nsomething else\n", "unknown"},
      {"\n\n", "unknown"},
  };
  for (const auto& c : cases) {
    Host h;
    h.Script("", "", c.out);
    auto inv = h.Make().Collect(core::Context::Background());
    EXPECT_EQ(inv.Base.Status, c.status) << c.out;
  }
}

TEST(Fingerprint, IgnoresTimesAndDetails) {
  Host a, b;
  a.Script("zsh|5.9|shells/zsh\n", "");
  b.Script("zsh|5.9|shells/zsh\n", "");
  // One hour and two hours are both within the limit, so the catalogue state, which does enter the
  // fingerprint, is the same on both sides.
  b.catalogue_age = hours(2);
  b.clock.Advance(hours(5));
  auto x = a.Make().Collect(core::Context::Background());
  auto y = b.Make().Collect(core::Context::Background());
  EXPECT_EQ(x.Fingerprint(), y.Fingerprint());
  EXPECT_EQ(x.Fingerprint().size(), 16u);
  // The fingerprint is worked out from the fields as they stand at the call, so editing the
  // inventory changes it.
  y.Ports[0].Version = "5.9.1";
  EXPECT_NE(x.Fingerprint(), y.Fingerprint());
}

TEST(DescribePrivilege, Texts) {
  EXPECT_EQ(DescribePrivilege(0), (std::pair<bool, std::string>{true, "effective uid is 0"}));
  EXPECT_EQ(DescribePrivilege(1001), (std::pair<bool, std::string>{false, "effective uid is 1001, not 0"}));
}

}  // namespace
}  // namespace varnel::hostpkg
