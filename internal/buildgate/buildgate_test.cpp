/*
 * Runs the gate against real files: a Comb builds a temporary program and log directory, shell
 * scripts stand in for the daemons, and a PosixRunner executes them. Most tests write a script and
 * a log for keeperd, call Confirm through Comb::Keeperd and check that one verdict. The files must
 * be written before that call, since it reads them at once. BuildID is tested directly on strings.
 */
#include "internal/buildgate/buildgate.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/testutil.h"

namespace varnel::buildgate {
namespace {

using namespace std::chrono_literals;

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes and before a script is run. The explicit chmod makes the mode independent of the umask.
// A failed ASSERT_EQ leaves this helper but not the calling test.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// dir is declared before paths because members are initialised in that order and paths is built
// from it. Each Comb has its own directory, removed by the destructor, so rows of a table cannot
// see one another's files.
struct Comb {
  std::string dir = core::testutil::TempDir("buildgate");
  Paths paths{dir + "/libexec", dir + "/log"};
  core::PosixRunner runner;
  Comb() {
    ::mkdir(paths.LibexecDir.c_str(), 0755);
    ::mkdir(paths.LogDir.c_str(), 0755);
  }
  ~Comb() { std::filesystem::remove_all(dir); }
  // The "#!" line and mode 0755 let the runner start the script like an installed program.
  void Program(const std::string& name, const std::string& body) {
    Write(paths.LibexecDir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  void Log(const std::string& name, const std::string& text) { Write(paths.LogDir + "/" + name + ".log", text); }
  // Confirm examines all four daemons, though the tests install keeperd alone; the others come
  // back as not installed. Index 1 is keeperd's place in Services.
  Service Keeperd(const core::Context& ctx = core::Context::Background()) {
    Report r = Confirm(ctx, runner, "comb1", paths);
    EXPECT_EQ(r.services.size(), 4u);
    return r.services.at(1);
  }
};

// Stops right after "build=", so a test appends the id and the rest of the line.
constexpr char kStartLine[] = "2026/12/17 04:00:00 keeperd: build=";

TEST(Confirm, TheTableOfRows) {
  struct Case {
    std::string name;
    std::string program;  // empty: not installed
    std::string log;      // "-": no log file
    std::string status;
    std::string reason;
    std::string on_disk;
    std::string running;
  };
  // The leading space ends the id before it, and "listening on" is what makes the line count as a
  // start-up line.
  const std::string listening = " listening on 127.0.0.1:17700\n";
  // In the row without a stamped start-up line, each log line misses one condition: the first has
  // no id, the second belongs to tallyd, and the third says "listen on" rather than "listening
  // on". The last row shows that an id on stderr outweighs a failing exit.
  std::vector<Case> cases = {
      {"same id", "echo 'keeperd build=v1-abc commit=x'", kStartLine + std::string("v1-abc") + listening, kTookEffect, "",
       "v1-abc", "v1-abc"},
      {"dirty ids", "echo build=v1-dirty", kStartLine + std::string("v1-dirty") + listening, kDirtyIDMatch,
       "both build ids are -dirty, so they describe source and not bytes", "v1-dirty", "v1-dirty"},
      {"another id", "echo build=v2", kStartLine + std::string("v1") + listening, kRunningStale, "", "v2", "v1"},
      {"no log", "echo build=v2", "-", kNotRunning, "the daemon's log file does not exist", "v2", ""},
      {"no stamped start-up line", "echo build=v2",
       "2026/12/17 keeperd: listening on x\n2026/12/17 tallyd: build=v2 listening on y\n"
       "keeperd: build=v2 cannot listen on\n",
       kUnobserved, "the running build predates build stamping, so it states no build id", "v2", ""},
      {"unstamped program", "echo 'keeperd build=unknown (not stamped; built without the stamp)'", "-", kUnobserved,
       "the binary printed no build id; it was built without -ldflags", "unknown", ""},
      {"no -version flag", "echo 'flag provided but not defined: -version' >&2; exit 2", "-", kUnobserved,
       "the binary has no -version flag; it predates build stamping", "", ""},
      {"no id printed", "echo keeperd", "-", kUnobserved, "the binary printed no build id; it was built without -ldflags",
       "", ""},
      {"not installed", "", "-", kUnobserved, "the daemon is not installed in the libexec directory", "", ""},
      {"fails without saying", "exit 3", "-", kUnobserved, "the daemon's binary could not be read for a build id", "",
       ""},
      {"id then a failing exit", "echo build=v3 >&2; exit 1", kStartLine + std::string("v3") + listening, kTookEffect,
       "", "v3", "v3"},
  };
  for (const auto& c : cases) {
    Comb comb;
    // With no script written, running the program fails with a file error, which is the
    // not-installed case.
    if (!c.program.empty()) comb.Program("keeperd", c.program);
    if (c.log != "-") comb.Log("keeperd", c.log);
    Service s = comb.Keeperd();
    EXPECT_EQ(s.Status, c.status) << c.name << ": " << s.Detail;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    EXPECT_EQ(s.OnDisk, c.on_disk) << c.name;
    EXPECT_EQ(s.Running, c.running) << c.name;
    EXPECT_EQ(s.Confirms(), c.status == kTookEffect) << c.name;
    // Only a comparison of two read ids, or a log without an id, had all of its evidence.
    const bool compared = c.status == kTookEffect || c.status == kDirtyIDMatch || c.status == kRunningStale ||
                          c.reason == "the running build predates build stamping, so it states no build id";
    EXPECT_EQ(static_cast<bool>(s.EvidenceErr), !compared) << c.name;
  }
}

TEST(Confirm, DetailsNameThePathsAndBothIDs) {
  Comb comb;
  comb.Program("keeperd", "echo build=v2");
  comb.Log("keeperd", std::string(kStartLine) + "v1 listening on :1\n");
  EXPECT_EQ(comb.Keeperd().Detail,
            "keeperd is running an older build than the binary on disk; (running v1, on disk v2) - the process predates "
            "this file, so it was installed but not restarted");
  Comb missing;
  Service s = missing.Keeperd();
  EXPECT_EQ(s.Detail, "keeperd is not installed at " + missing.paths.LibexecDir + "/keeperd");
  EXPECT_TRUE(core::IsNotExist(s.EvidenceErr)) << s.EvidenceErr.message();
  // rfind with position 0 can match at the start alone, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(s.EvidenceErr.message().rfind("running " + missing.paths.LibexecDir + "/keeperd -version: ", 0), 0u);
  Comb nolog;
  nolog.Program("keeperd", "echo build=v2");
  EXPECT_EQ(nolog.Keeperd().Detail, "keeperd has no log at " + nolog.paths.LogDir +
                                        "/keeperd.log, so it is not running; (running none recorded, on disk v2)");
}

TEST(Confirm, TheNewestStampedStartUpLineCounts) {
  Comb comb;
  comb.Program("keeperd", "echo build=v1");
  // v1 replaces v0, the unstamped start leaves v1 in place, and the last line is skipped because
  // it says "serving on". The result v1 equals the id on disk; v9 would have given a stale
  // verdict.
  comb.Log("keeperd", std::string(kStartLine) + "v0 listening on a\n" + kStartLine + "v1 listening on b\n" +
                          "2026/12/17 keeperd: listening on c (unstamped)\n" + "2026/12/17 keeperd: serving on build=v9\n");
  EXPECT_EQ(comb.Keeperd().Status, kTookEffect);
}

TEST(Confirm, ALogLineOverOneMiBIsAnUnreadableLog) {
  Comb comb;
  comb.Program("keeperd", "echo build=v1");
  // The long line is one byte over the limit. The good v1 line before it does not rescue the read,
  // hence the empty Running below.
  comb.Log("keeperd", std::string(kStartLine) + "v1 listening on a\n" + std::string((1 << 20) + 1, 'x') + "\n");
  Service s = comb.Keeperd();
  EXPECT_EQ(s.Status, kUnobserved);
  EXPECT_EQ(s.Reason, "the daemon's log file could not be read");
  EXPECT_EQ(s.Running, "");
  // A line of exactly 1 MiB still counts.
  comb.Log("keeperd", std::string(kStartLine) + "v1 listening on a\n" + std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(comb.Keeperd().Status, kTookEffect);
}

TEST(Confirm, AProgramThatOutsleepsTheLimitIsAnUnreadableBinary) {
  Comb comb;
  // exec replaces the shell, so the sleep is the started process itself and no child is left
  // holding the pipes.
  comb.Program("keeperd", "exec sleep 30");
  // The caller's 300 ms deadline is shorter than kVersionRunLimit and so cuts the run off, which
  // keeps the test quick.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  Service s = comb.Keeperd(ctx);
  cancel();
  EXPECT_EQ(s.Status, kUnobserved);
  EXPECT_EQ(s.Reason, "the daemon's binary could not be read for a build id");
}

// No program or log exists here, and the report still has an entry for each name.
TEST(Confirm, TheReportHasTheFourDaemonsInOrder) {
  Comb comb;
  Report r = Confirm(core::Context::Background(), comb.runner, "comb7", comb.paths);
  EXPECT_EQ(r.NodeID, "comb7");
  // An assertion rather than an expectation, because the loop below indexes the vector.
  ASSERT_EQ(r.services.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.services[i].Name, Services[i]);
}

TEST(BuildID, FirstNonEmptyRunAfterTheMarker) {
  EXPECT_EQ(BuildID("keeperd build=v1-2-gabc commit=x"), "v1-2-gabc");
  // An empty value is passed over in favour of a later one.
  EXPECT_EQ(BuildID("build= build=v2"), "v2");
  EXPECT_EQ(BuildID("no id"), "");
}

}  // namespace
}  // namespace varnel::buildgate
