// The program's loop, apply policy, reports and exit codes, over tables of fake checks and over the
// real table on the simulated tools.
#include <gtest/gtest.h>
#include <sstream>

#include "cmd/varnelinstall/run.h"
#include "internal/core/text.h"
#include "internal/install/install_testing.h"
#include "sim/tools/host.h"
#include "sim/tools/sim_runner.h"
#include "sim/tools/tooltest.h"

namespace varnel::varnelinstall {
namespace {

using install::Check;
using install::Result;

// A check whose probes answer from a list (the last one repeats) and whose fix may fail; every
// call is written to a shared trace.
struct Fake {
  std::string id;
  std::string risk;
  // The answers in call order. At least one entry is needed, because the probe's index is capped
  // at size() - 1.
  std::vector<std::string> statuses;
  // Empty lets the fix succeed; other text becomes the error it returns.
  std::string applyError;
  bool applicable = true;
};

// Each closure keeps its own copy of the Fake but holds the trace by plain pointer, so the trace
// must outlive the returned table.
std::vector<Check> Table(const std::vector<Fake>& fakes, std::vector<std::string>* trace) {
  std::vector<Check> table;
  for (const auto& f : fakes) {
    // The count is shared on the heap so that copies of the probe advance the same one. It belongs
    // to the table, so a table used for a second run goes on where the first run stopped.
    auto probes = std::make_shared<size_t>(0);
    Check c{f.id, "", f.risk, nullptr, nullptr, nullptr};
    if (!f.applicable) c.Applicable = [](const install::Options&) { return false; };
    c.Probe = [f, probes, trace](const core::Context&, core::Runner&, const install::Options&) {
      trace->push_back("probe " + f.id);
      // With statuses {"missing", "ok"} the calls read index 0, then 1, then 1 again: missing, ok,
      // ok.
      std::string s = f.statuses[std::min(*probes, f.statuses.size() - 1)];
      ++*probes;
      // The hint is left empty for "ok" alone, so an "informational" result still carries one, as
      // the JSON test expects.
      return Result{f.id, s, f.id + " found " + s, s == "ok" ? "" : "fix " + f.id};
    };
    // A manual-only check keeps its null Apply, as a row with no fix to run.
    if (f.risk != "manual-only") {
      c.Apply = [f, trace](const core::Context&, core::Runner&, const install::Options&) {
        trace->push_back("apply " + f.id);
        return f.applyError.empty() ? core::Error() : core::Error::New(f.applyError);
      };
    }
    table.push_back(std::move(c));
  }
  return table;
}

struct Outcome {
  int code;
  core::Error err;
  std::string out;
};
// The fake checks never touch their runner, so it gets no script. The table is taken by reference
// and its address handed on, which keeps the probe counts in the caller's hands.
Outcome RunTable(std::vector<std::string> args, const std::vector<Check>& table) {
  std::ostringstream out;
  core::ScriptedRunner runner;
  auto [code, err] = runWith(args, out, &runner, &table);
  return {code, err, out.str()};
}

TEST(ApplyPolicy, EachRiskHasItsOwnSwitch) {
  // "ok" is the second answer, so it shows only when a fix is followed by a new probe. The
  // manual-only row stays "missing" throughout, which is why the code is 1 in all the cases, even
  // where both fixes run.
  const std::vector<Fake> fakes = {{"s", "safe", {"missing", "ok"}},
                                   {"n", "network", {"missing", "ok"}},
                                   {"m", "manual-only", {"missing"}}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> trace;
    int code;
  } cases[] = {
      {{}, {"probe s", "probe n", "probe m"}, 1},
      {{"-apply"}, {"probe s", "apply s", "probe s", "probe n", "probe m"}, 1},
      {{"-apply-network", "yes-modify-network"}, {"probe s", "probe n", "apply n", "probe n", "probe m"}, 1},
      {{"--apply", "--apply-network=yes-modify-network"},
       {"probe s", "apply s", "probe s", "probe n", "apply n", "probe n", "probe m"}, 1},
      // An empty phrase is the flag not given.
      {{"-apply-network="}, {"probe s", "probe n", "probe m"}, 1},
  };
  // The table is built anew for each case so that the probe counts start at zero; a reused one
  // would already answer "ok".
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    Outcome r = RunTable(c.args, Table(fakes, &trace));
    EXPECT_EQ(trace, c.trace) << core::Join(c.args, " ");
    EXPECT_EQ(r.code, c.code);
    EXPECT_FALSE(r.err);
  }
}

TEST(ApplyPolicy, ProbeFixProbeAgain) {
  std::vector<std::string> trace;
  // One row for each way through the loop: two statuses that need no fix, a fix that fails and
  // gets no second probe, a fix after which the probe still complains, and a check that does not
  // apply and so appears neither in the trace nor in the report.
  auto table = Table({{"passing", "safe", {"ok"}},
                      {"info", "safe", {"informational"}},
                      {"fails", "safe", {"missing"}, "kldload vmm: kldload: can't load vmm"},
                      {"still", "safe", {"missing", "misconfigured"}},
                      {"skipped", "safe", {"missing"}, "", false}},
                     &trace);
  Outcome r = RunTable({"-apply", "-json"}, table);
  EXPECT_EQ(trace, std::vector<std::string>({"probe passing", "probe info", "probe fails", "apply fails",
                                             "probe still", "apply still", "probe still"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n    \"ID\": \"passing\",\n    \"Status\": \"ok\",\n    \"Detail\": \"passing found ok\",\n"
            "    \"FixHint\": \"\"\n  },\n"
            "  {\n    \"ID\": \"info\",\n    \"Status\": \"informational\",\n    \"Detail\": \"info found informational\",\n"
            "    \"FixHint\": \"fix info\"\n  },\n"
            // A failed fix keeps the first probe's status and hint.
            "  {\n    \"ID\": \"fails\",\n    \"Status\": \"missing\",\n"
            "    \"Detail\": \"apply failed: kldload vmm: kldload: can't load vmm\",\n    \"FixHint\": \"fix fails\"\n  },\n"
            // A fix that took but did not mend: the second probe's result in full.
            "  {\n    \"ID\": \"still\",\n    \"Status\": \"misconfigured\",\n    \"Detail\": \"still found misconfigured\",\n"
            "    \"FixHint\": \"fix still\"\n  }\n"
            "]\n");

  trace.clear();
  // "informational" counts as success for the exit code, even on a check that has no fix.
  r = RunTable({}, Table({{"a", "safe", {"ok"}}, {"b", "manual-only", {"informational"}}}, &trace));
  EXPECT_EQ(r.code, 0);
}

TEST(CommandLine, PhraseVersionAndHelp) {
  std::vector<std::string> trace;
  auto table = Table({{"s", "safe", {"missing"}}}, &trace);
  // Near misses of the phrase: other case, a trailing blank, a mere prefix. The comparison is
  // exact, and -apply beside it does not save the run: the trace stays empty, so not even the safe
  // check is probed.
  for (const char* phrase : {"YES-MODIFY-NETWORK", "yes-modify-network ", "yes"}) {
    Outcome r = RunTable({"-apply", "-apply-network", phrase}, table);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.message(), "-apply-network value " + core::Quote(phrase) +
                                   " does not match the required confirmation phrase \"yes-modify-network\" - "
                                   "nothing was done");
  }
  EXPECT_TRUE(trace.empty());

  // -version is answered before the phrase is judged, so a wrong phrase does no harm here.
  Outcome v = RunTable({"-apply-network", "nope", "-version"}, table);
  EXPECT_EQ(v.code, 0);
  EXPECT_FALSE(v.err);
  EXPECT_TRUE(core::StartsWith(v.out, "varnelinstall build=")) << v.out;

  // The last case is a flag left without its value. Nothing goes to the report stream in these
  // cases, since the parser's text belongs on standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-no-such-flag"}, {"-zfs-pool"}}) {
    Outcome r = RunTable(args, table);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_TRUE(r.err) << args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(RunTable({"-h"}, table).err.message(), "flag: help requested");
  EXPECT_EQ(RunTable({"-bogus"}, table).err.message(), "flag provided but not defined: -bogus");
  EXPECT_TRUE(trace.empty());
  // Arguments after the flags are ignored.
  EXPECT_EQ(RunTable({"-json", "extra", "-apply"}, table).code, 1);
  // Parsing stops at "extra", so the -apply behind it is no switch: the trace shows one probe and
  // no fix.
  EXPECT_EQ(trace, std::vector<std::string>({"probe s"}));
}

// A column is as wide as its widest cell plus two blanks: 12 + 2 for "bhyve-bridge", 13 + 2 for
// "misconfigured", 32 + 2 for the longest detail. Continued hint lines are therefore indented by
// 14 + 15 + 34 = 63 blanks. Width counts characters, not bytes, or the row "ünï" would shift. The
// final count takes "informational" as ok, hence 2 of 4.
TEST(Report, TableAlignsColumnsAndContinuesHints) {
  std::ostringstream out;
  printTable(out, {{"zfs-pool", "missing", "cannot open 'tank': no such pool", "zpool create tank <vdev...>"},
                   {"bhyve-bridge", "misconfigured", "bridge0 lacks em0", "line one\nline two\nline three"},
                   {"pf", "ok", "fine", ""},
                   {"ünï", "informational", "x", ""}});
  EXPECT_EQ(out.str(),
            "ID            STATUS         DETAIL                            FIX HINT\n"
            "zfs-pool      missing        cannot open 'tank': no such pool  zpool create tank <vdev...>\n"
            "bhyve-bridge  misconfigured  bridge0 lacks em0                 line one\n"
            "                                                               line two\n"
            "                                                               line three\n"
            "pf            ok             fine                              \n"
            "ünï           informational  x                                 \n"
            "\n"
            "2/4 checks ok\n");
}

// The byte \xff is not valid UTF-8 and comes out as the replacement character, while é passes
// through unescaped. U+2028 is escaped although JSON itself would allow it raw.
TEST(Report, JSONEscapesMarkupCharacters) {
  EXPECT_EQ(jsonReport({{"zfs-pool", "missing", "a \"b\" \\ \t\n\x01 & \xff \u2028 é",
                         "zpool create tank <vdev...> - disk layout is host-specific"}}),
            "[\n  {\n    \"ID\": \"zfs-pool\",\n    \"Status\": \"missing\",\n"
            "    \"Detail\": \"a \\\"b\\\" \\\\ \\t\\n\\u0001 \\u0026 \\ufffd \\u2028 é\",\n"
            "    \"FixHint\": \"zpool create tank \\u003cvdev...\\u003e - disk layout is host-specific\"\n  }\n]\n");
}

// The package's own table on the simulated tools: a bare run reports, changes nothing, and
// -apply mends what it may.
class TableOnSim : public sim::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_FALSE(sim::SaveHost(env_, sim::FreshHost("comb1")));
    ASSERT_FALSE(core::MakeDirs(env_.root + "/zroot", 0755));
    Write("sim/rc.d/pf", "dir=/etc/rc.d\n");
    install::testing::SetFileRoot(dir_);
  }
  // The file root is set through a free function, not held by the fixture, so it has to be reset
  // here or it would stay in force for later tests.
  void TearDown() override {
    install::testing::SetFileRoot("");
    ToolTest::TearDown();
  }
  // No table is passed, which selects the package's own. Every call makes a new runner over the
  // same env_, so what one run changes on the simulated host is there for the next.
  Outcome RunSim(std::vector<std::string> args) {
    std::ostringstream out;
    sim::SimRunner runner(env_);
    auto [code, err] = runWith(args, out, &runner);
    return {code, err, out.str()};
  }
};

TEST_F(TableOnSim, BareThenApply) {
  Outcome bare = RunSim({});
  EXPECT_EQ(bare.code, 1);
  EXPECT_TRUE(core::EndsWith(bare.out, "\n6/15 checks ok\n")) << bare.out;
  // The log has to be read before the -apply run, while it holds nothing of the fixes. The words
  // searched for are those of changing commands, and '=' stands for an assignment.
  for (const auto& rec : Log()) {
    std::string line = core::Join(rec["argv"].get<std::vector<std::string>>(), " ");
    EXPECT_TRUE(line.find("create") == std::string::npos && line.find("kldload") == std::string::npos &&
                line.find("install") == std::string::npos && line.find('=') == std::string::npos)
        << line;
  }
  // The token is varnelctl's to write: -apply leaves it missing, and the run fails on it alone.
  Outcome applied = RunSim({"-apply", "-json", "-enable-nat"});
  EXPECT_EQ(applied.code, 1) << applied.out;
  auto j = nlohmann::json::parse(applied.out);
  // -enable-nat brings in one more check: 15 apply without it, 16 with it.
  ASSERT_EQ(j.size(), 16u);
  for (const auto& r : j) EXPECT_EQ(r["Status"], r["ID"] == "restart-guardrail-token" ? "missing" : "ok") << r.dump();
  Write("usr/local/etc/varnel/restart-guardrail-token", "t\n");
  // No -apply this time: 16 of 16 shows that the earlier fixes lasted and that the token was the
  // one thing left.
  Outcome again = RunSim({"-enable-nat"});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(core::EndsWith(again.out, "\n16/16 checks ok\n")) << again.out;
}

}  // namespace
}  // namespace varnel::varnelinstall
