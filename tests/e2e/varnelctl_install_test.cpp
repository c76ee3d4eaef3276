// varnelctl install and restart-guardrail-provision as an operator runs them in a fresh Comb, and
// the real tallyd and keeperd starting on what install wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internalpb/python_peer.h"
#include "internal/core/text.h"
#include "internal/managerrpc/peer_testing.h"
#include "tests/e2e/varnelctl_fixture.h"

namespace varnel::e2e {
namespace {

using json = nlohmann::json;

// Runs varnelctl's install and restart-guardrail-provision commands on one Comb and compares their
// reports, exit statuses and files with what an operator should see. The Comb starts bare, a
// report leaves it so, and an apply as root then writes the configuration, certificate and tokens
// that tallyd and keeperd are started on. The later cases remove or alter single files of that
// installation to reach provisioning, joining and refusal. They share the suite's one lab, so
// running a later case alone or shuffling them breaks their starting conditions.
constexpr char kComb[] = "comb1";
constexpr char kEtc[] = "/usr/local/etc/varnel";
// The files an apply is expected to leave behind. They are checked for absence after a report and
// for unchanged digests after a second apply, so a file missing from this list escapes both
// checks.
const std::vector<std::string> kFiles = {
    "/usr/local/etc/varnel/common.json",         "/usr/local/etc/varnel/keeperd.json",
    "/usr/local/etc/varnel/tallyd.json",         "/usr/local/etc/varnel/frontend.json",
    "/usr/local/etc/varnel/ferryd.json",         "/usr/local/etc/varnel/join-authorizations.json",
    "/usr/local/etc/varnel/restart-guardrail-token", "/usr/local/etc/varnel/tls/cert.pem",
    "/usr/local/etc/varnel/tls/key.pem",
};

// The plan's action lines ("  fill    ...", "  NEEDS   ..."), without their reasons.
std::vector<std::string> ActionLines(const std::string& report) {
  std::vector<std::string> out;
  for (const std::string& line : core::Split(report, "\n")) {
    // An action line has exactly two leading spaces, so "  keep    /usr/..." passes while a more
    // deeply indented line fails on its third character. The length test comes first and also
    // keeps line[2] in range.
    if (line.size() > 10 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') out.push_back(line);
  }
  return out;
}

class VarnelctlInstall : public VarnelctlSuite<VarnelctlInstall> {};

// The cases run in order on one Comb: each starts from what the one before left.
TEST_F(VarnelctlInstall, DispatcherStatuses) {
  // Without a subcommand the usage text goes to stderr with status 2. Asking for help prints the
  // identical text on stdout with status 0, even for an unprivileged user.
  auto none = ctl_->Run(kComb, {});
  EXPECT_EQ(none.exit, 2);
  EXPECT_TRUE(core::StartsWith(none.err, "varnelctl - "));
  auto help = ctl_->Run(kComb, {"help"}, kNobody);
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(help.out, none.err);
  // Subcommand names are case-sensitive, so "Install" is unknown.
  auto typo = ctl_->Run(kComb, {"Install"});
  EXPECT_EQ(typo.exit, 2);
  EXPECT_TRUE(core::StartsWith(typo.err, "varnelctl: unknown subcommand \"Install\"\n\n")) << typo.err;
}

TEST_F(VarnelctlInstall, ReportOnAFreshCombChangesNothingForRootOrNobody) {
  // Both users must get the same plan. Since neither run may write anything, the Comb is still
  // fresh for the second pass and for the next case.
  for (uid_t uid : {kNobody, uid_t(0)}) {
    SCOPED_TRACE(uid);
    auto r = ctl_->Run(kComb, {"install"}, uid);
    // Values that still need a human do not make a report fail.
    ASSERT_EQ(r.exit, 0) << r.err << r.out;
    EXPECT_TRUE(core::StartsWith(r.out, "varnelctl install: plan for /usr/local/etc/varnel\n\n")) << r.out;
    EXPECT_NE(r.out.find("\n  NEEDS   /usr/local/etc/varnel/keeperd.json: zfs_base\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  NEEDS   /usr/local/etc/varnel/tallyd.json: raft_tls_cert, raft_tls_key, raft_tls_ca\n"),
              std::string::npos);
    // The two NEEDS lines checked above name four of these six values: zfs_base and the three
    // raft_tls settings.
    EXPECT_NE(r.out.find("\nconfigured, with 6 values still needing a human."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nnothing was changed: this was a report."), std::string::npos);
    for (const std::string& f : kFiles) EXPECT_FALSE(ctl_->Exists(kComb, f)) << f;
    EXPECT_FALSE(ctl_->Exists(kComb, "/usr/local/etc/varnel/tls"));
  }
  // An unprivileged apply is turned away before a plan is printed, hence the empty stdout, and the
  // missing tls directory shows that it wrote nothing.
  auto apply = ctl_->Run(kComb, {"install", "--apply"}, kNobody);
  EXPECT_EQ(apply.exit, 1);
  EXPECT_EQ(apply.out, "");
  EXPECT_TRUE(core::StartsWith(apply.err, "varnelctl install: --apply writes /usr/local/etc/varnel")) << apply.err;
  EXPECT_FALSE(ctl_->Exists(kComb, "/usr/local/etc/varnel/tls"));
}

TEST_F(VarnelctlInstall, ApplyWritesTheFilesThatTallydAndKeeperdStartOn) {
  auto r = ctl_->Run(kComb, {"install", "--apply"});
  ASSERT_EQ(r.exit, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("\nStart the services with: service varnel_tallyd start"), std::string::npos);
  // The directory's 0700 shuts other users out even from the certificate, whose own mode is 0644.
  // The unprivileged report at the end of this case depends on that.
  EXPECT_EQ(ctl_->Mode(kComb, "/usr/local/etc/varnel/tls"), 0700);
  EXPECT_EQ(ctl_->Mode(kComb, "/usr/local/etc/varnel/tls/cert.pem"), 0644);
  EXPECT_EQ(ctl_->Mode(kComb, "/usr/local/etc/varnel/tls/key.pem"), 0600);
  EXPECT_EQ(ctl_->Mode(kComb, "/usr/local/etc/varnel/keeperd.json"), 0600);
  Lab& lab = ctl_->lab();
  EXPECT_EQ(lab.ReadFile(kComb, "/usr/local/etc/varnel/join-authorizations.json"), "{\n  \"authorizations\": []\n}\n");
  const std::string token = lab.ReadFile(kComb, "/usr/local/etc/varnel/restart-guardrail-token");
  // 43 characters of token plus the newline make 44.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '\n');
  // The newline is cut off before searching, because the bare token could appear in the output
  // followed by something else.
  EXPECT_EQ(r.out.find(token.substr(0, 43)), std::string::npos);
  json tallyd = json::parse(lab.ReadFile(kComb, "/usr/local/etc/varnel/tallyd.json"));
  json keeperd = json::parse(lab.ReadFile(kComb, "/usr/local/etc/varnel/keeperd.json"));
  ASSERT_TRUE(tallyd.contains("internal_token"));
  // The two daemons share one secret under different key names, so both files must receive the
  // same value. In JSON it has no newline, hence 43 characters and not 44.
  EXPECT_EQ(tallyd["internal_token"], keeperd["tallyd_token"]);
  EXPECT_EQ(tallyd["internal_token"].get<std::string>().size(), 43u);
  EXPECT_EQ(r.out.find(tallyd["internal_token"].get<std::string>()), std::string::npos);

  // A second run plans nothing and rewrites nothing.
  std::vector<std::string> before;
  // Digests are taken in the order of kFiles, so the same index finds each file's earlier value
  // after the second run.
  for (const std::string& f : kFiles) before.push_back(ctl_->Sha256(kComb, f));
  auto again = ctl_->Run(kComb, {"install", "--apply"});
  ASSERT_EQ(again.exit, 0) << again.err << again.out;
  for (const std::string& line : ActionLines(again.out)) {
    // NEEDS lines may remain, since a repeated run cannot supply what a human must. Any other
    // action, such as fill, would mean that the first apply left work undone.
    EXPECT_TRUE(core::StartsWith(line, "  keep    ") || core::StartsWith(line, "  NEEDS   ")) << line;
  }
  for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(ctl_->Sha256(kComb, kFiles[i]), before[i]) << kFiles[i];

  // The daemons start on these files; keeperd answers over TLS verified against its own certificate.
  std::string err;
  const std::string bin = detail::Env("VARNEL_BINARY_DIR");
  ASSERT_TRUE(lab.InstallProgram(kComb, "/usr/local/libexec/varnel/tallyd", bin + "/cmd/tallyd/tallyd", &err)) << err;
  ASSERT_TRUE(lab.InstallProgram(kComb, "/usr/local/libexec/varnel/keeperd", bin + "/cmd/keeperd/keeperd", &err))
      << err;
  // The plan leaves the raft TLS settings to a human, so tallyd is started with raft TLS turned
  // off.
  auto t = lab.Spawn(kComb, {"/usr/local/libexec/varnel/tallyd", "-raft-tls-enabled=false"});
  // tallyd's socket must exist before keeperd is spawned, because keeperd asks tallyd for its
  // status at startup and gives up without an answer.
  ASSERT_TRUE(lab.WaitSocket(kComb, "/var/run/varnel/tallyd.sock", std::chrono::seconds(60), &err)) << err << t->Log();
  auto k = lab.Spawn(kComb, {"/usr/local/libexec/varnel/keeperd"});
  ASSERT_TRUE(lab.WaitPort(kComb, 17700, std::chrono::seconds(60), &err)) << err << k->Log();

  // Holds the generated Python modules that the client is pointed at, so it must outlive the
  // client.
  internalpb::testing::TempDir gen;
  ASSERT_FALSE(managerrpc::testing::GenerateManagerPython(gen.path()));
  // One client inside the Comb answers every try.
  auto client = lab.Serve(kComb, {VarnelctlLab::Python(), detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/manager_client.py",
                                  "serve", gen.path()});
  json status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Calls at least once and then every 200 ms for up to 60 seconds. An answer with a code other
  // than OK is retried, whereas a client that cannot make the call at all ends the test at once.
  do {
    auto call = client->Run({"call", "127.0.0.1:17700", "-", "Status", "{}", "/usr/local/etc/varnel/tls/cert.pem"});
    ASSERT_TRUE(call.ok()) << call.error << call.err;
    status = json::parse(call.out);
    if (status.value("code", "") == "OK") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  // Reaching the deadline also ends the loop, so the last status is checked again here.
  EXPECT_EQ(status.value("code", ""), "OK") << status.dump() << k->Log();
  EXPECT_NE(status.dump().find("comb1"), std::string::npos) << status.dump();
  // Shuts down in the reverse of the starting order: the client, then keeperd, then tallyd. The
  // following cases need only the files.
  client.reset();
  k->Stop();
  t->Stop();

  // Unprivileged, the report still runs; the serving pair behind the 0700 directory cannot even
  // be checked, which is the planner's one failure.
  auto nobody = ctl_->Run(kComb, {"install"}, kNobody);
  EXPECT_EQ(nobody.exit, 1) << nobody.out;
  EXPECT_NE(nobody.err.find("varnelctl install: hostinstall: checking /usr/local/etc/varnel/tls/cert.pem: "),
            std::string::npos)
      << nobody.err;
}

TEST_F(VarnelctlInstall, ProvisionCreatesTheTokenOnceAndNeverShowsIt) {
  const std::string path = "/usr/local/etc/varnel/restart-guardrail-token";
  // The token written by the earlier apply is still in place, so even root is refused.
  auto refused = ctl_->Run(kComb, {"restart-guardrail-provision"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(core::StartsWith(refused.err, "varnelctl restart-guardrail-provision: " + path +
                                                " already exists (mode 0600) - refusing to touch it.\n"))
      << refused.err;
  auto user = ctl_->Run(kComb, {"restart-guardrail-provision"}, kNobody);
  EXPECT_EQ(user.exit, 1);
  // The token exists here as well, yet the message is about root, so the user is checked before
  // the file.
  EXPECT_TRUE(core::StartsWith(user.err, "varnelctl restart-guardrail-provision: must run as root.\n"));

  // With the token gone, the same command has to create it.
  ASSERT_TRUE(ctl_->lab().Exec(kComb, {"rm", path}).ok());
  auto made = ctl_->Run(kComb, {"restart-guardrail-provision"});
  ASSERT_EQ(made.exit, 0) << made.err;
  const std::string token = ctl_->lab().ReadFile(kComb, path);
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(ctl_->Mode(kComb, path), 0600);
  // As with install, the new token must not be echoed; the output is searched for it without its
  // newline.
  EXPECT_EQ(made.out.find(token.substr(0, 43)), std::string::npos);
  EXPECT_EQ(made.err, "");
  // The second run fails on the token just made and leaves its content unchanged, so provisioning
  // cannot replace a token in use.
  EXPECT_EQ(ctl_->Run(kComb, {"restart-guardrail-provision"}).exit, 1);
  EXPECT_EQ(ctl_->lab().ReadFile(kComb, path), token);
}

TEST_F(VarnelctlInstall, TokenFromAFileOnAJoiningComb) {
  // The command line names no other configuration directory, so the joining case runs on the
  // installed Comb once its token is taken away.
  Lab& lab = ctl_->lab();
  const std::string path = "/usr/local/etc/varnel/restart-guardrail-token";
  ASSERT_TRUE(lab.Exec(kComb, {"rm", path}).ok());
  // The blanks and the newline around the value are deliberate: the installed file must hold just
  // the value and one newline.
  ASSERT_TRUE(lab.WriteFile(kComb, "/var/db/varnel/token-copy", "  copied-from-comb0\n", "0600"));
  // Naming two sources for the token is a command-line error, so it exits 2.
  auto both = ctl_->Run(kComb, {"install", "--restart-guardrail-token=x", "--restart-guardrail-token-file=/var/db/varnel/token-copy"});
  EXPECT_EQ(both.exit, 2);
  // A source that is not a regular file exits 1 even in a report, so the token file is read
  // without --apply too.
  auto empty = ctl_->Run(kComb, {"install", "--restart-guardrail-token-file=/dev/null"});
  EXPECT_EQ(empty.exit, 1);
  EXPECT_EQ(empty.err, "varnelctl install: reading /dev/null: not a regular file\n");

  // Here the flags and their values are separate arguments, while the runs above join them with
  // "="; both forms are accepted.
  auto r = ctl_->Run(kComb, {"install", "--apply", "--colony-member", "10.9.9.9:17700",
                             "--restart-guardrail-token-file", "/var/db/varnel/token-copy"});
  EXPECT_NE(r.out.find("  a Colony member exists at 10.9.9.9:17700, so this Comb is configured to join"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lab.ReadFile(kComb, path), "copied-from-comb0\n");
  // A token supplied by the operator is kept out of both output streams just like a generated one.
  EXPECT_EQ(r.out.find("copied-from-comb0"), std::string::npos);
  EXPECT_EQ(r.err.find("copied-from-comb0"), std::string::npos);
  EXPECT_EQ(r.exit, 0) << r.err << r.out;
  // The first apply gave no peer, so this setting is filled in the existing keeperd.json and not
  // merely kept.
  EXPECT_NE(r.out.find("  fill    /usr/local/etc/varnel/keeperd.json: known_peer_addresses = 10.9.9.9:17700\n"),
            std::string::npos);
}

TEST_F(VarnelctlInstall, RefusalsExitZeroInAReportAndOneWhenApplied) {
  const std::string store = "/usr/local/etc/varnel/join-authorizations.json";
  // Loosens the store's mode to provoke a refusal.
  ASSERT_TRUE(ctl_->lab().Exec(kComb, {"chmod", "0644", store}).ok());
  auto report = ctl_->Run(kComb, {"install"});
  // The same refusal is only information in a report, but makes an apply exit 1.
  EXPECT_EQ(report.exit, 0) << report.err;
  EXPECT_NE(report.out.find("\n  REFUSE  " + store + ": mode\n"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\n1 file was refused, so this Comb is not fully configured."), std::string::npos);
  auto applied = ctl_->Run(kComb, {"install", "--apply"});
  EXPECT_EQ(applied.exit, 1);
  // The whole of stderr is compared, so the wording is part of the contract: one file was refused
  // and the rest was still carried out.
  EXPECT_EQ(applied.err, "\nvarnelctl install: hostinstall: " + store +
                             " was left alone as described above\nThe rest of the install was carried out. Fix what is "
                             "named above and run it again; the second run changes only what is still missing.\n");
  // The refused file keeps the mode it had; install does not tighten it by itself.
  EXPECT_EQ(ctl_->Mode(kComb, store), 0644);
  // Puts the mode back, so that the failure expected below can come only from the bad address.
  ASSERT_TRUE(ctl_->lab().Exec(kComb, {"chmod", "0600", store}).ok());

  // An address without a port is planned as given; the front end's own save refuses it, and the
  // files after it are not written.
  for (const char* f : {"/usr/local/etc/varnel/frontend.json", "/usr/local/etc/varnel/ferryd.json"}) {
    // Both files are removed so that the next apply has to write them again, which makes their
    // absence afterwards meaningful.
    ASSERT_TRUE(ctl_->lab().Exec(kComb, {"rm", f}).ok());
  }
  auto bad = ctl_->Run(kComb, {"install", "--apply", "--frontend-http-addr", "0.0.0.0"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_NE(bad.out.find("  fill    /usr/local/etc/varnel/frontend.json: http_addr = 0.0.0.0\n"), std::string::npos);
  EXPECT_TRUE(core::StartsWith(bad.err, "\nvarnelctl install: addrpolicy: ")) << bad.err;
  // Unlike a refusal, a failed save ends the run, so the closing sentence about the rest being
  // carried out must be missing.
  EXPECT_EQ(bad.err.find("The rest of the install was carried out."), std::string::npos);
  EXPECT_FALSE(ctl_->Exists(kComb, "/usr/local/etc/varnel/frontend.json"));
  // ferryd.json had nothing wrong with it; its absence shows that the run stopped at
  // frontend.json.
  EXPECT_FALSE(ctl_->Exists(kComb, "/usr/local/etc/varnel/ferryd.json"));
}

}  // namespace
}  // namespace varnel::e2e
