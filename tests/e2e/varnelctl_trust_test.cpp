// varnelctl colony-ca and migrate-tls-dir as root in a simulated Comb. /usr/local/etc/varnel is a
// bind mount of its own and /usr/local an overlay, so the old and the new TLS directories lie on
// different file systems and the move across them runs for real.
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/core/text.h"
#include "tests/e2e/varnelctl_fixture.h"

namespace varnel::e2e {
namespace {

// Runs varnelctl inside a Comb and judges it by exit codes, messages, file modes and the commands
// it caused, with openssl on the host as an independent check of the certificates. The CA case
// goes from init to an issued leaf, and each later step relies on the files of the one before. The
// migration case takes a bare report first, then an apply whose second restart fails, then a
// report that must find nothing left to do.
constexpr char kComb[] = "comb1";
constexpr char kCA[] = "/usr/local/etc/varnel/ca";
constexpr char kOld[] = "/usr/local/etc/varnel-tls";
constexpr char kNew[] = "/usr/local/etc/varnel/tls";

// What a shell command on the test host prints (openssl and sha256sum run here, on the Comb's files).
std::string HostOutput(const std::string& cmd, int* status) {
  std::string out;
  // stderr is joined to the output so that a failing openssl verify explains itself in the test's
  // message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  // On this path *status keeps the caller's value; the first caller sets it to -1, so a failed
  // popen does not read as success there.
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

class VarnelctlTrust : public VarnelctlSuite<VarnelctlTrust> {
 protected:
  // Turns a path inside the Comb into the one under which host tools such as openssl can open the
  // same file.
  static std::string Host(const std::string& path) { return ctl_->lab().HostPath(kComb, path); }
};

TEST_F(VarnelctlTrust, ColonyCAInitAndIssueRaft) {
  auto init = ctl_->Run(kComb, {"colony-ca", "init"});
  ASSERT_EQ(init.exit, 0) << init.err;
  EXPECT_EQ(ctl_->Mode(kComb, std::string(kCA) + "/ca.pem"), 0644);
  EXPECT_EQ(ctl_->Mode(kComb, std::string(kCA) + "/ca.key"), 0600);
  EXPECT_EQ(ctl_->Mode(kComb, kCA), 0755);
  int status = -1;
  // The fingerprint is taken over the DER bytes, not the PEM text, and cut drops the file name
  // column that sha256sum prints after the digest.
  const std::string digest = HostOutput("openssl x509 -in " + Host(std::string(kCA) + "/ca.pem") +
                                            " -outform der | sha256sum | cut -d' ' -f1",
                                        &status);
  ASSERT_EQ(status, 0) << digest;
  // The leading blanks and the newline pin the whole end of the line, so a digest with anything
  // after it would not match.
  EXPECT_NE(init.out.find("  CA fingerprint (SHA-256): " + std::string(core::TrimSpace(digest)) + "\n"),
            std::string::npos)
      << init.out << digest;
  auto again = ctl_->Run(kComb, {"colony-ca", "init"});
  EXPECT_EQ(again.exit, 1);
  // rfind with position 0 matches only at the start, so this is a prefix test; the text after the
  // bracket is left open.
  EXPECT_EQ(again.err.rfind("varnelctl colony-ca init: a Colony CA already exists here (", 0), 0u) << again.err;
  auto nobody = ctl_->Run(kComb, {"colony-ca", "init"}, kNobody);
  EXPECT_EQ(nobody.exit, 1);
  auto usage = ctl_->Run(kComb, {"colony-ca"});
  // Exit code 2 stands for a wrong command line, 1 for a command that was understood but refused.
  EXPECT_EQ(usage.exit, 2);
  // Pins the length of the usage text: a line added to it or taken from it has to change this 14.
  EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 14);

  // The bad address must be refused before a leaf is written, or the valid call below would itself
  // be refused for overwriting.
  EXPECT_EQ(ctl_->Run(kComb, {"colony-ca", "issue-raft", "--ip", "10.0.0.x"}).exit, 2);
  auto issued = ctl_->Run(kComb, {"colony-ca", "issue-raft", "--name", "comb1", "--ip", "127.0.0.2"});
  ASSERT_EQ(issued.exit, 0) << issued.err;
  EXPECT_EQ(ctl_->Mode(kComb, "/usr/local/etc/varnel/raft.key"), 0600);
  EXPECT_EQ(ctl_->Mode(kComb, "/usr/local/etc/varnel/raft.pem"), 0644);
  // A Raft peer both accepts and opens connections under mutual TLS, so the one leaf must pass for
  // either role.
  for (const char* purpose : {"sslserver", "sslclient"}) {
    const std::string out = HostOutput("openssl verify -CAfile " + Host(std::string(kCA) + "/ca.pem") + " -purpose " +
                                           purpose + " " + Host("/usr/local/etc/varnel/raft.pem"),
                                       &status);
    EXPECT_EQ(status, 0) << purpose << ": " << out;
  }
  // ISO 8601 end dates compare as texts: the leaf never outlives its CA.
  auto end_of = [&](const std::string& path) {
    return HostOutput("openssl x509 -noout -enddate -dateopt iso_8601 -in " + Host(path), &status);
  };
  const std::string leaf_end = end_of("/usr/local/etc/varnel/raft.pem"), ca_end = end_of(std::string(kCA) + "/ca.pem");
  // An openssl error text would compare as a string too, so the prefix is checked before the order
  // is.
  EXPECT_EQ(leaf_end.rfind("notAfter=", 0), 0u) << leaf_end;
  EXPECT_LE(leaf_end, ca_end);
  auto twice = ctl_->Run(kComb, {"colony-ca", "issue-raft", "--name", "comb1"});
  EXPECT_EQ(twice.exit, 1);
  EXPECT_NE(twice.err.find("Refusing to overwrite. No file was changed."), std::string::npos) << twice.err;
}

TEST_F(VarnelctlTrust, MigrateAcrossFileSystems) {
  Lab& lab = ctl_->lab();
  const std::string o(kOld), n(kNew);
  ASSERT_TRUE(lab.WriteFile(kComb, o + "/serving.pem", "CERT\n", "0644"));
  ASSERT_TRUE(lab.WriteFile(kComb, o + "/serving.key", "KEY\n", "0600"));
  // One JSON fragment serves all three configurations, so the migration has to rewrite the same
  // two paths in each of them.
  const std::string pair = R"("tls_cert": ")" + o + R"(/serving.pem", "tls_key": ")" + o + R"(/serving.key")";
  ASSERT_TRUE(lab.WriteFile(kComb, "/usr/local/etc/varnel/keeperd.json", "{" + pair + "}", "0600"));
  ASSERT_TRUE(lab.WriteFile(kComb, "/usr/local/etc/varnel/frontend.json", "{" + pair + "}", "0600"));
  ASSERT_TRUE(lab.WriteFile(kComb, "/usr/local/etc/varnel/ferryd.json", "{" + pair + "}", "0600"));
  for (const char* s : {"varnel_keeperd", "varnel_frontend", "varnel_ferryd"}) {
    lab.DefineService(kComb, {.name = s});
    // The services are enabled and started before the call records are counted, so these starts
    // stay out of the list of restarts.
    ASSERT_TRUE(lab.Shell(kComb, std::string("sysrc ") + s + "_enable=YES >/dev/null && service " + s + " start").ok());
  }
  // The two directories really are on different file systems.
  auto devices = lab.Exec(kComb, {VarnelctlLab::Python(), "-c",
                                  "import os, sys; print(os.stat(sys.argv[1]).st_dev != os.stat(sys.argv[2]).st_dev)",
                                  o, "/usr/local/etc/varnel"});
  EXPECT_EQ(devices.out, "True\n") << devices.err;
  const size_t services_before = lab.Commands(kComb, "service").size();

  // Without --apply the move is only announced: Mode gives -1 for a file that is not there, so the
  // key must still be absent from the new directory.
  auto report = ctl_->Run(kComb, {"migrate-tls-dir"});
  EXPECT_EQ(report.exit, 0) << report.err;
  EXPECT_NE(report.out.find("  move [serving.pem serving.key] from " + o + " to " + n + "\n"), std::string::npos)
      << report.out;
  EXPECT_EQ(ctl_->Mode(kComb, n + "/serving.key"), -1);

  // A failing front-end restart stops before ferryd, after the move.
  lab.AddFault(kComb, {{"argv", {"service", "varnel_frontend", "restart"}}, {"exit", 1}, {"stderr", "boom\n"}});
  // Under umask 077 a file created as 0644 comes out as 0600. The 0644 expected of serving.pem
  // below thus shows that the move sets the mode itself and does not leave it to the umask.
  auto applied = lab.Exec(kComb, {"sh", "-c", "umask 077; exec /usr/local/sbin/varnelctl migrate-tls-dir --apply"});
  lab.ClearFaults(kComb);
  EXPECT_EQ(applied.exit, 1) << applied.out << applied.err;
  EXPECT_NE(applied.err.find("varnelctl migrate-tls-dir: restarted [varnel_keeperd], then failed: "),
            std::string::npos)
      << applied.err;
  EXPECT_EQ(applied.out.find("renewal hook"), std::string::npos);
  std::vector<std::string> restarts;
  const auto calls = lab.Commands(kComb, "service");
  // Counting starts before the bare report, so a service call made by the report would show up
  // here as well.
  for (size_t i = services_before; i < calls.size(); ++i) restarts.push_back(core::Join(calls[i].argv, " "));
  EXPECT_EQ(restarts, (std::vector<std::string>{"service varnel_keeperd restart", "service varnel_frontend restart"}));
  EXPECT_EQ(ctl_->Mode(kComb, n + "/serving.key"), 0600);
  EXPECT_EQ(ctl_->Mode(kComb, n + "/serving.pem"), 0644);
  EXPECT_EQ(lab.ReadFile(kComb, n + "/serving.key"), "KEY\n");
  EXPECT_EQ(ctl_->Mode(kComb, o + "/serving.key"), -1);
  // ferryd was not restarted, yet its file already names the new path: the configurations are
  // rewritten before the restarts begin.
  EXPECT_NE(lab.ReadFile(kComb, "/usr/local/etc/varnel/ferryd.json").find(n + "/serving.key"), std::string::npos);

  // The failed restart does not undo the move, so a later run finds neither a path to change nor a
  // file to move.
  auto next = ctl_->Run(kComb, {"migrate-tls-dir"});
  EXPECT_EQ(next.out, "varnelctl migrate-tls-dir: nothing to do - every TLS path field already names " + n +
                          " (or none is set) - nothing to move\n");
}

}  // namespace
}  // namespace varnel::e2e
