/*
 * Runs the command runners in-process and compares their exit status and both output streams with
 * expected text. Most cases go through Dispatch, which enters at Main so that the subcommand word
 * is looked up too. Others hand a runner straight to Call, or give restartGuardrailProvision a
 * temporary path and streams of their own. The caller's uid is supplied through IO, so one test
 * process can take both the root path and the refusal. Tests that touch files work in a directory
 * from TempDir, and their steps depend on order: later calls rely on what earlier ones left there.
 */
#include "cmd/varnelctl/varnelctl.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::varnelctl {
namespace {

// The status starts at -1, which is none of the runners' exit statuses (0, 1, 2), so a result that
// was not filled in cannot pass for a real one.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The uid defaults to 0, so a case that names none gets past the root check. It is only the id the
// runner is told: file operations still happen with the privileges of the account running the
// tests.
Outcome Call(int (*fn)(const Args&, IO&), const Args& args, uid_t uid = 0) {
  std::ostringstream out, err;
  // check_only is left out of the braces and keeps its default of false, so everything started
  // through Call is a real run.
  IO io{out, err, [uid] { return uid; }};
  Outcome r;
  r.status = fn(args, io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Main has the same signature as a runner, so Call can take it. The first element of args is the
// subcommand word or a program-level flag, not the program's name.
Outcome Dispatch(const Args& args, uid_t uid = 0) { return Call(&Main, args, uid); }

TEST(Dispatch, StatusesAndStreamsOfTheDispatcher) {
  const std::string& overview = OverviewText();
  // Asking for help gives status 0 with the overview on out, while an empty or unknown command
  // gives 2 with the overview on err. The "--" ends the program-level flags, so the -h behind it
  // arrives as a word; without it, the flag parser answers, as the next test shows. "Install"
  // fixes that words are case-sensitive, and the tab case that an unknown word is quoted with
  // escapes.
  struct Case {
    Args args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", overview},
      {{"help"}, 0, overview, ""},
      {{"--", "-h"}, 0, overview, ""},
      {{"--", "--help"}, 0, overview, ""},
      {{"Install"}, 2, "", "varnelctl: unknown subcommand \"Install\"\n\n" + overview},
      {{"colony\tca"}, 2, "", "varnelctl: unknown subcommand \"colony\\tca\"\n\n" + overview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    Outcome r = Dispatch(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Dispatch, ProgramLevelFlags) {
  Outcome help = Dispatch({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("-version"), std::string::npos);
  EXPECT_EQ(help.err.find("Usage:\n"), std::string::npos) << "the flag list, not the overview";

  // The words after -version would be a real installation, yet the expected result is the build
  // line and status 0.
  Outcome version = Dispatch({"-version", "install", "--apply"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(core::StartsWith(version.out, "varnelctl build=")) << version.out;

  Outcome bad = Dispatch({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);

  // After the word, -version belongs to the runner, which has no such flag.
  EXPECT_EQ(Dispatch({"install", "-version"}).status, 2);
}

// Each of these would refuse a non-root caller, read this Comb's files or dial a peer; checked
// only, every one stops at its accepted command line, silently.
TEST(Dispatch, CheckOnlyStopsEveryRunnerAtItsAcceptedCommandLine) {
  // The file arguments name /nonexistent, the targets are on loopback and the uid below is 1000. A
  // runner that carried on past its parser would thus be likely to fail or print something, which
  // the status and the two empty streams would reveal.
  const std::vector<Args> accepted = {
      {"install", "--apply", "--colony-member", "comb1.example:17700", "--restart-guardrail-token-file", "/nonexistent"},
      {"join-authorize", "--node-id", "comb3", "--fingerprint", "SHA256:AA", "--expires-in", "2h"},
      {"join-introduce", "--target", "127.0.0.1:9", "--ca-file", "/nonexistent"},
      {"join-introduce", "--request-id", "jreq-1", "--first-code", "012345", "--target", "127.0.0.1:9",
       "--install-credentials"},
      {"force-restart"},
      {"pin-trusted-peers", "--target", "127.0.0.1:9", "--node", "comb3", "--cert", "/nonexistent"},
      {"peer-credential-backfill", "--token-file", "/nonexistent"},
      {"restart-guardrail-provision"},
      {"migrate-tls-dir", "--apply", "--config-dir", "/nonexistent"},
      {"colony-ca", "init", "--dir", "/nonexistent"},
      {"colony-ca", "issue-raft", "--name", "comb3", "--ip", "192.0.2.3"},
      {"cert-setup", "status", "--dir", "/nonexistent"},
      {"cert-setup", "setup", "--non-interactive", "--token-file", "/nonexistent"},
  };
  // This is the control for the loop below: the same words and uid without check_only end in 1, so
  // the 0 expected there comes from check_only and not from a command line that would succeed
  // anyway. It is an ASSERT because the loop proves little if this does not hold.
  ASSERT_EQ(Dispatch(accepted.front(), 1000).status, 1) << "a real run of the first line refuses a non-root caller";
  for (const Args& args : accepted) {
    SCOPED_TRACE(core::Join(args, " "));
    std::ostringstream out, err;
    // IO is built by hand here because Call offers no way to set check_only.
    IO io{out, err, [] { return uid_t{1000}; }, /*check_only=*/true};
    EXPECT_EQ(Main(args, io), 0) << err.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
  // Among these are a misspelt flag, a leftover word, a missing fingerprint, a duration that does
  // not parse and an unknown subcommand. Checking only must not soften them: they still end in 2
  // with a message.
  const std::vector<Args> refused = {
      {"install", "--colony-membr", "comb1:17700"},
      {"install", "extra"},
      {"join-authorize", "--node-id", "comb3"},
      {"join-authorize", "--node-id", "comb3", "--fingerprint", "SHA256:AA", "--expires-in", "soon"},
      {"join-introduce", "--ca-file", "/x"},
      {"join-introduce", "--request-id", "jreq-1", "--target", "127.0.0.1:9"},
      {"join-introduce", "--target", "127.0.0.1:9", "--field", "pin"},
      {"pin-trusted-peers", "--target", "127.0.0.1:9"},
      {"force-restart", "now"},
      {"colony-ca", "issue-raft", "--ip", "not-an-ip"},
      {"colony-ca", "issue"},
      {"join"},
  };
  for (const Args& args : refused) {
    SCOPED_TRACE(core::Join(args, " "));
    std::ostringstream out, err;
    // A null euid means the process's own effective uid. The expected status does not depend on
    // it, since the command line is refused before the root check.
    IO io{out, err, nullptr, /*check_only=*/true};
    EXPECT_EQ(Main(args, io), 2);
    EXPECT_NE(err.str(), "");
  }
}

TEST(Dispatch, OverviewHoldsEveryEntryInOrderWithinItsColumns) {
  const std::string& text = OverviewText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The range leaves room for rewording, while a text included twice would have at least 9002
  // bytes and fail.
  EXPECT_GT(text.size(), 4500u);
  EXPECT_LT(text.size(), 6500u);
  EXPECT_TRUE(core::StartsWith(text, "varnelctl - "));
  // The search starts at the usage heading and then moves forward from each match, so an entry
  // that is present but out of order is not found.
  size_t at = text.find("\nUsage:\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* entry : {"install", "join-authorize", "join-introduce", "force-restart", "pin-trusted-peers",
                            "peer-credential-backfill", "restart-guardrail-provision", "migrate-tls-dir",
                            "colony-ca init", "colony-ca issue-raft", "cert-setup"}) {
    // Descriptions start 16 characters after "varnelctl ". An entry of up to 15 characters
    // therefore shares its line with the description, and a longer one stands alone with the
    // description below. migrate-tls-dir has exactly 15 and is followed by one blank;
    // pin-trusted-peers has 17 and must be followed by a line feed.
    size_t next = text.find(std::string("\n  varnelctl ") + entry + (std::string(entry).size() > 15 ? "\n" : " "), at);
    ASSERT_NE(next, std::string::npos) << entry;
    at = next;
  }
  EXPECT_NE(text.find("\n  varnelctl -version        report this binary's build identity\n"), std::string::npos);
  EXPECT_NE(text.find("\n  varnelctl help            this message\n"), std::string::npos);
  EXPECT_NE(text.find("\ninstall is root-only with --apply and needs no privileges without it.\n"), std::string::npos);
  // The limit counts bytes, so a multi-byte character uses up more than one of the 100.
  for (const std::string& line : core::Split(text, "\n")) EXPECT_LE(line.size(), 100u) << line;
}

TEST(Install, CommandLineMisuseAndTheRootCheck) {
  Outcome extra = Call(&runInstall, {"extra"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "varnelctl install: unexpected argument \"extra\"\n");

  // After the word, -h belongs to the runner and ends in 2 with the usage text on err, unlike the
  // program-level -h, which ends in 0.
  Outcome help = Call(&runInstall, {"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_TRUE(core::StartsWith(help.err, "usage: /usr/local/sbin/varnelctl install [--apply] [--colony-member host:port]\n"));
  EXPECT_NE(help.err.find("\n                            [--tls-dir dir] [--restart-guardrail-token token]\n"),
            std::string::npos);

  // The two token flags exclude each other. The 2 shows that the command line itself was refused:
  // an attempt to read the missing file would have ended in 1, as in the token file test below.
  Outcome both = Call(&runInstall, {"--restart-guardrail-token=x", "--restart-guardrail-token-file", "/nonexistent"});
  EXPECT_EQ(both.status, 2);

  // The token file does not exist, yet the whole expected text is about root. The root check
  // therefore has to come before the file is read.
  Outcome user = Call(&runInstall, {"--apply", "--restart-guardrail-token-file=/nonexistent"}, 1000);
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.out, "");
  EXPECT_EQ(user.err,
            "varnelctl install: --apply writes /usr/local/etc/varnel (including its tls/ subdirectory) as root, so it "
            "needs an effective uid of 0.\nRe-run without --apply to see the plan first; it needs no privileges at "
            "all.\n");
}

TEST(Install, TokenFileMustBeAReadableRegularFileWithAToken) {
  const std::string dir = core::testutil::TempDir("varnelctl-token");
  // The file holds a blank and a line feed, so it is not zero bytes long; it counts as empty
  // because nothing but white space is in it.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/empty", " \n", 0600));
  struct {
    std::string path, err;
  } cases[] = {
      {dir + "/missing",
       "varnelctl install: reading " + dir + "/missing: open " + dir + "/missing: no such file or directory\n"},
      {dir, "varnelctl install: reading " + dir + ": not a regular file\n"},
      {dir + "/empty", "varnelctl install: " + dir + "/empty is empty\n"},
  };
  for (const auto& c : cases) {
    // There is no --apply here, and the token file is still read: a plan with an unusable token
    // file fails with 1 and prints no plan.
    Outcome r = Call(&runInstall, {"--restart-guardrail-token-file", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  (void)std::system(("rm -rf " + dir).c_str());
}

TEST(Provision, CreatesTheTokenOnceAndNeverPrintsIt) {
  const std::string dir = core::testutil::TempDir("varnelctl-provision");
  const std::string path = dir + "/restart-guardrail-token";
  std::ostringstream out, err;
  ASSERT_EQ(restartGuardrailProvision(path, out, err), 0) << err.str();
  auto token = core::ReadFile(path);
  ASSERT_TRUE(token.ok());
  // The file is 43 characters of token and a closing line feed. The line feed is cut off for the
  // search below, because a message could leak the token without it.
  EXPECT_EQ(token->size(), 44u);
  EXPECT_EQ(token->back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission, setuid, setgid and
  // sticky bits, so the comparison demands exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string secret = token->substr(0, 43);
  EXPECT_EQ(out.str().find(secret), std::string::npos);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(out.str().find("generated a new restart-guardrail token at " + path + " (mode 0600)"), std::string::npos);

  // The mode is changed so that the refusal has to report what it found, 0644, and not the 0600 of
  // a new file. The bytes are compared afterwards, because replacing a token that is already in
  // use would lock out whoever holds the old one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::ostringstream out2, err2;
  EXPECT_EQ(restartGuardrailProvision(path, out2, err2), 1);
  EXPECT_TRUE(core::StartsWith(err2.str(), "varnelctl restart-guardrail-provision: " + path +
                                               " already exists (mode 0644) - refusing to touch it.\n"));
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(*core::ReadFile(path), *token);

  // A dangling link at the path is something there too: link(2) does not follow it.
  const std::string dangling = dir + "/dangling";
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
  std::ostringstream out3, err3;
  EXPECT_EQ(restartGuardrailProvision(dangling, out3, err3), 1);
  // The mode reported is that of the link itself; its target does not exist and has none.
  EXPECT_NE(err3.str().find(" already exists (mode 0777)"), std::string::npos) << err3.str();

  std::ostringstream out4, err4;
  // With the parent directory missing, the run already fails at the temp file, which is created
  // before anything appears at the final path.
  EXPECT_EQ(restartGuardrailProvision(dir + "/missing/token", out4, err4), 1);
  EXPECT_TRUE(core::StartsWith(err4.str(), "varnelctl restart-guardrail-provision: hostinstall: creating temp file in "))
      << err4.str();
  // The exact listing shows that neither the successful run nor the three failed ones left a temp
  // file behind, and that the missing directory was not created.
  EXPECT_EQ(core::testutil::ListDir(dir), (std::vector<std::string>{"dangling", "restart-guardrail-token"}));
  (void)std::system(("rm -rf " + dir).c_str());
}

// The runner works on the fixed system path, so only runs that stop early are made here. The
// writing itself is covered above through restartGuardrailProvision with a temporary path.
TEST(Provision, CommandLineAndRoot) {
  Outcome arg = Call(&runRestartGuardrailProvision, {"now"});
  EXPECT_EQ(arg.status, 2);
  EXPECT_EQ(arg.err, "varnelctl restart-guardrail-provision: takes no arguments, got \"now\"\n");
  Outcome user = Call(&runRestartGuardrailProvision, {}, 65534);
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.err,
            "varnelctl restart-guardrail-provision: must run as root.\n\nIt writes "
            "/usr/local/etc/varnel/restart-guardrail-token, root-owned at mode 0600. Run it\nfrom a root shell, or "
            "with sudo.\n");
  EXPECT_EQ(Call(&runRestartGuardrailProvision, {"-h"}).status, 2);
}

}  // namespace
}  // namespace varnel::varnelctl

namespace varnel::varnelctl {
namespace {

TEST(JoinAuthorizeAndForceRestart, CommandLineRefusals) {
  const std::string dir = core::testutil::TempDir("ctl-refusals");
  const std::string store = dir + "/join-authorizations.json";
  // tallyd down: a socket nobody serves.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/tallyd.json", R"({"socket": ")" + dir + R"(/none.sock"})", 0600));
  // These flags point the runner at the test's own configuration and store, which keeps the cases
  // away from the host's files.
  const Args tallyd{"--tallyd-config", dir + "/tallyd.json", "--authorizations", store};
  struct Case {
    std::string name;
    Args args;
    uid_t uid;
    int status;
    std::string err_begins;
  } cases[] = {
      {"extra word", {"join-authorize", "--node-id", "a", "--fingerprint", "b", "more"}, 0, 2,
       "varnelctl join-authorize: unexpected argument \"more\"\n"},
      {"empty node id", {"join-authorize", "--node-id=", "--fingerprint", "b"}, 0, 2,
       "varnelctl join-authorize: --node-id and --fingerprint are both required."},
      {"bad duration", {"join-authorize", "--expires-in", "soon"}, 0, 2, ""},
      {"help", {"join-authorize", "-h"}, 0, 2,
       "usage: /usr/local/sbin/varnelctl join-authorize --node-id ID --fingerprint FP [--request-id ID]\n"},
      {"not root", {"join-authorize", "--node-id", " ", "--fingerprint", "b"}, 1000, 1,
       "varnelctl join-authorize: must run as root."},
      {"force-restart argument", {"force-restart", "now"}, 0, 2,
       "varnelctl force-restart: takes no arguments, got \"now\"\n"},
      {"force-restart not root", {"force-restart"}, 1000, 1, "varnelctl force-restart: must run as root."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    // The flags go right behind the subcommand word, ahead of the case's own arguments, so that a
    // leftover word such as "more" stays last. force-restart takes no arguments and gets none of
    // them.
    if (args[0] == "join-authorize") args.insert(args.begin() + 1, tallyd.begin(), tallyd.end());
    Outcome r = Dispatch(args, c.uid);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The empty prefix of the bad duration case matches any text, so that case checks the
    // status and the empty out alone.
    EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Only the configuration written above may be there: a refused command line must not create the
  // authorization store.
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"tallyd.json"});

  // tallyd down: nothing is written, and the text says what to check.
  Args down{"join-authorize", "--node-id", "comb3", "--fingerprint", "SHA256:AA"};
  down.insert(down.begin() + 1, tallyd.begin(), tallyd.end());
  Outcome r = Dispatch(down);
  EXPECT_EQ(r.status, 1);
  // The reason that follows this prefix comes from the failed connection and is not compared; the
  // advice after it is checked separately.
  EXPECT_EQ(r.err.rfind("varnelctl join-authorize: could not read this Comb's pending join requests: asking this "
                        "Comb's tallyd for its status: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Check that varnel_tallyd\nis running and that tallyd.json names the right socket.\n"),
            std::string::npos);
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"tallyd.json"});
}

}  // namespace
}  // namespace varnel::varnelctl

namespace varnel::varnelctl {
namespace {

// The steps share one directory: first nothing to move, then a report and refusals that must leave
// the old layout as it is, and last the move, which still needs to find it.
TEST(MigrateTLSDir, ReportNoOpAndRefusals) {
  const std::string root = core::testutil::TempDir("ctl-migrate");
  const std::string dir = root + "/varnel", old = root + "/varnel-tls";
  ASSERT_FALSE(core::MakeDirs(dir, 0700));
  const std::string nothing = "varnelctl migrate-tls-dir: nothing to do - every TLS path field already names " + dir +
                              "/tls (or none is set) - nothing to move\n";
  // Uid 1000 is enough here, since a run without --apply only reports.
  EXPECT_EQ(Dispatch({"migrate-tls-dir", "--config-dir", dir}, 1000).out, nothing);
  Outcome none = Dispatch({"migrate-tls-dir", "--apply", "--config-dir", dir});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "varnelctl migrate-tls-dir: nothing to do - every TLS path field already names " + dir +
                          "/tls (or none is set) - nothing to move\n");

  ASSERT_FALSE(core::MakeDirs(old, 0755));
  ASSERT_FALSE(core::WriteFileAtomic(old + "/serving.pem", "C", 0644));
  ASSERT_FALSE(core::WriteFileAtomic(old + "/serving.key", "K", 0600));
  // This is the old layout: certificate and key lie in a directory beside the configuration
  // directory, and keeperd.json names them by full path. The plan must therefore both move the
  // files and rewrite that configuration.
  ASSERT_FALSE(core::WriteFileAtomic(
      dir + "/keeperd.json", R"({"tls_cert": ")" + old + R"(/serving.pem", "tls_key": ")" + old + R"(/serving.key"})",
      0600));
  Outcome report = Dispatch({"migrate-tls-dir", "--config-dir", dir}, 1000);
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out, "varnelctl migrate-tls-dir: plan\n\n  move [serving.pem serving.key] from " + old + " to " +
                            dir + "/tls\n  rewrite " + dir +
                            "/keeperd.json\n\nnothing was changed: this was a report. Re-run with --apply to carry it "
                            "out.\n");
  EXPECT_EQ(Dispatch({"migrate-tls-dir", "now"}).status, 2);
  Outcome unprivileged = Dispatch({"migrate-tls-dir", "--apply", "--config-dir", dir}, 1000);
  EXPECT_EQ(unprivileged.status, 1);
  EXPECT_EQ(unprivileged.err.rfind("varnelctl migrate-tls-dir: --apply moves files under /usr/local/etc/varnel", 0),
            0u);

  // --skip-restart keeps the test from restarting daemons on the machine it runs on.
  Outcome applied = Dispatch({"migrate-tls-dir", "--apply", "--skip-restart", "--config-dir", dir});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("\nmoved [serving.pem serving.key] to " + dir + "/tls and rewrote [" + dir +
                             "/keeperd.json].\n\n--skip-restart given: keeperd/frontend/ferryd were NOT restarted."),
            std::string::npos)
      << applied.out;
  EXPECT_NE(applied.out.find("renewal hook"), std::string::npos);
  // The key's content is read back at its new place, so a move that created the name but lost the
  // bytes would fail.
  EXPECT_EQ(*core::ReadFile(dir + "/tls/serving.key"), "K");
}

}  // namespace
}  // namespace varnel::varnelctl

namespace varnel::varnelctl {
namespace {

// Fetches the usage text from the program so that the cases can compare whole streams with it. The
// line count and first line checked in the next test tie it to something fixed; otherwise an empty
// usage would match itself.
std::string ColonyCAUsage() {
  Outcome help = Dispatch({"colony-ca", "help"});
  EXPECT_EQ(help.status, 0);
  return help.out;
}

TEST(ColonyCA, StepsHelpAndUsageErrors) {
  const std::string usage = ColonyCAUsage();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 14);
  EXPECT_EQ(usage.rfind("usage: varnelctl colony-ca init [--dir DIR]\n", 0), 0u);
  struct Case {
    Args args;
    uid_t uid;
    int status;
    std::string out, err;
  } cases[] = {
      {{"colony-ca"}, 0, 2, "", usage},
      {{"colony-ca", "--help"}, 1000, 0, usage, ""},
      {{"colony-ca", "-help"}, 0, 2, "", "varnelctl colony-ca: unknown subcommand \"-help\"\n\n" + usage},
      {{"colony-ca", "rotate"}, 0, 2, "", "varnelctl colony-ca: unknown subcommand \"rotate\"\n\n" + usage},
      {{"colony-ca", "init", "-h"}, 0, 2, "", usage},
      {{"colony-ca", "init", "extra"}, 0, 2, "", "varnelctl colony-ca init: unexpected argument \"extra\"\n"},
      {{"colony-ca", "init", "--dir", "/nonexistent/ca"}, 1000, 1, "",
       "varnelctl colony-ca init: must run as root.\n\nIt writes the Colony CA key, root-only, to /nonexistent/ca. Run "
       "it from a root shell, or with sudo.\n"},
      {{"colony-ca", "issue-raft"}, 1000, 2, "",
       "varnelctl colony-ca issue-raft: give at least one --name or --ip for this Comb.\n"},
      {{"colony-ca", "issue-raft", "--ip", "10.0.0.x"}, 0, 2, "",
       "varnelctl colony-ca issue-raft: \"10.0.0.x\" is not an IP address.\n"},
      {{"colony-ca", "issue-raft", "--ip", "fe80::1%em0"}, 0, 2, "",
       "varnelctl colony-ca issue-raft: \"fe80::1%em0\" is not an IP address.\n"},
      {{"colony-ca", "issue-raft", "--bogus"}, 0, 2, "", "flag provided but not defined: -bogus\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    Outcome r = Dispatch(c.args, c.uid);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Goes from a new CA to an issued certificate, then checks at each step that existing files are
// refused. The order matters: issuing needs the CA made first, and the last refusal needs the
// issued key.
TEST(ColonyCA, InitThenIssueRaftRefusingWhatExists) {
  const std::string root = core::testutil::TempDir("ctl-colonyca");
  const std::string ca = root + "/ca", out = root + "/out";
  Outcome init = Dispatch({"colony-ca", "init", "--dir", ca});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_NE(init.out.find("  CA fingerprint (SHA-256): "), std::string::npos) << init.out;
  struct stat st;
  ASSERT_EQ(::stat((ca + "/ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(ca.c_str(), &st), 0);
  // The directory may be entered by everyone, since the key in it is protected by its own mode of
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  Outcome second = Dispatch({"colony-ca", "init", "--dir", ca});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("varnelctl colony-ca init: a Colony CA already exists here (" + ca + "/ca.pem, " + ca +
                                 "/ca.key).\n",
                             0),
            0u)
      << second.err;

  Outcome missing = Dispatch({"colony-ca", "issue-raft", "--ca-dir", root + "/none", "--name", "comb1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("\nRun varnelctl colony-ca init on the Colony's first Comb first, or pass --ca-dir.\n"),
            std::string::npos);

  // The blanks around the address are deliberate: they must be tolerated, although a malformed
  // address is refused.
  Outcome issued = Dispatch({"colony-ca", "issue-raft", "--ca-dir", ca, "--out-dir", out, "--name", "comb1", "--ip",
                             " 127.0.0.2 "});
  ASSERT_EQ(issued.status, 0) << issued.err;
  // The printed settings name the certificate and key in the output directory, but the CA
  // certificate where it already lies, in the CA directory.
  EXPECT_NE(issued.out.find("  \"raft_tls_cert\": \"" + out + "/raft.pem\"\n  \"raft_tls_key\":  \"" + out +
                            "/raft.key\"\n  \"raft_tls_ca\":   \"" + ca + "/ca.pem\"\n"),
            std::string::npos)
      << issued.out;
  ASSERT_EQ(::stat((out + "/raft.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((out + "/raft.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string key = *core::ReadFile(out + "/raft.key");

  // With the certificate gone, only the key is left of the pair. Issuing must still refuse and
  // name just that file, and the key bytes are compared because overwriting them could not be
  // undone.
  ASSERT_EQ(::unlink((out + "/raft.pem").c_str()), 0);
  Outcome again = Dispatch({"colony-ca", "issue-raft", "--ca-dir", ca, "--out-dir", out, "--name", "comb1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "varnelctl colony-ca issue-raft: already exists (" + out +
                           "/raft.key). Refusing to overwrite. No file was changed.\n");
  EXPECT_EQ(*core::ReadFile(out + "/raft.key"), key);
}

}  // namespace
}  // namespace varnel::varnelctl
