// Two labs on one host whose keeperds check passwords under pam_wrapper at the same time: each
// keeps logging in while the other lab's Comb stops and starts again, its keeperd and a burst of
// other pam_wrapper processes setting up their PAM stacks, and not one login fails.
#include <atomic>
#include <thread>

#include "tests/e2e/keeperd_fixture.h"
#include "tests/e2e/pam_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "alice-password";

// One lab of one Comb, comb1, whose keeperd (TLS, pam_matrix service "varnel-test" with alice)
// runs under pam_wrapper with the Comb's own /tmp.
class PamComb {
 public:
  PamComb(std::string gen, std::string python, std::string script)
      : gen_(std::move(gen)), python_(std::move(python)), script_(std::move(script)) {}

  bool Start(std::string* err) {
    lab_ = Lab::Start({.combs = {"comb1"}, .netns = true}, err);
    if (!lab_) return false;
    const std::string bin = detail::Env("VARNEL_BINARY_DIR");
    const std::string addr = lab_->Address("comb1");
    if (!lab_->InstallProgram("comb1", kTallyd, bin + "/cmd/tallyd/tallyd", err) ||
        !lab_->InstallProgram("comb1", kKeeperd, bin + "/cmd/keeperd/keeperd", err)) {
      return false;
    }
    nlohmann::json tallyd = {{"node_id", "comb1"}, {"raft_bind", addr + ":17600"}, {"internal_token", "tok"},
                             {"raft_tls_enabled", false}};
    if (!lab_->WriteFile("comb1", kConfig, tallyd.dump(), "0600", err)) return false;
    tallyd_ = lab_->Spawn("comb1", {kTallyd});
    if (!lab_->WaitSocket("comb1", kSocket, 60s, err)) return false;
    WritePair(*lab_, "comb1", "comb1", kTLS);
    auto pam = InstallPamMatrix(*lab_, "comb1", "varnel-test", std::string("alice:") + kPassword + ":varnel-test\n", err);
    if (pam.empty()) return false;
    nlohmann::json keeperd = {{"node_id", "comb1"},          {"rpc_addr", addr + ":17700"},
                              {"tallyd_token", "tok"},        {"tls_cert", std::string(kTLS) + "/serving.pem"},
                              {"tls_key", std::string(kTLS) + "/serving.key"}, {"pam_service", "varnel-test"}};
    if (!lab_->WriteFile("comb1", kKeeperdConfig, keeperd.dump(), "0600", err)) return false;
    keeperd_ = lab_->Spawn("comb1", {kKeeperd}, pam, {.own_tmp = true});
    if (!lab_->WaitPort("comb1", 17700, 60s, err)) return false;
    client_ = lab_->Serve("comb1", {python_, script_, "serve", gen_});
    return true;
  }

  // One password login through ManagerService over TLS; the answer when it did not succeed.
  bool Login(std::string* failure) {
    nlohmann::json req = {{"username", "alice"}, {"password", kPassword}};
    auto r = client_->Run({"call", lab_->Address("comb1") + ":17700", "-", "AuthenticatePassword", req.dump(),
                           std::string(kTLS) + "/serving.pem"});
    auto answer = nlohmann::json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    if (r.ok() && answer.is_object() && answer.value("code", "") == "OK" && answer["response"].value("ok", false)) {
      return true;
    }
    *failure = r.ok() ? r.out : r.error + r.err;
    return false;
  }

  // A burst of short-lived pam_wrapper processes in the Comb, each setting up a PAM stack of its
  // own in /tmp and looking over the ones already there, as every child of keeperd does.
  bool Burst(std::string* err) {
    auto pam = InstallPamMatrix(*lab_, "comb1", "varnel-test", std::string("alice:") + kPassword + ":varnel-test\n", err);
    if (pam.empty()) return false;
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), pam.begin(), pam.end());
    argv.insert(argv.end(), {"sh", "-c", "i=0; while [ $i -lt 100 ]; do /bin/true; i=$((i+1)); done"});
    auto r = lab_->ExecOwnTmp("comb1", argv);
    if (!r.ok() && err) *err = r.error + r.err;
    return r.ok();
  }

  std::string KeeperdLog() const { return keeperd_ ? keeperd_->Log() : ""; }

  void Stop() {
    client_.reset();
    keeperd_.reset();
    tallyd_.reset();
    lab_.reset();
  }

 private:
  static constexpr char kTLS[] = "/usr/local/etc/varnel/tls";
  std::string gen_, python_, script_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Daemon> tallyd_, keeperd_;
  std::unique_ptr<LineClient> client_;
};

class TwoLabsPam : public KeeperdLabTest {
 protected:
  // 50 logins into `steady` (at least: until the other lab has stopped and started twice), while
  // `churning` stops and starts again over and over. The labs stay on the test's thread, whose
  // end would end them; the logins run beside it.
  void LoginWhileTheOtherRestarts(PamComb& steady, PamComb& churning) {
    std::atomic<bool> done{false}, churn_failed{false};
    std::atomic<int> cycles{0};
    int logins = 0;
    std::vector<std::string> failures;
    std::thread login([&] {
      for (Patience p(300s); p.More() && (logins < 50 || cycles < 2) && !churn_failed;) {
        std::string failure;
        ++logins;
        if (!steady.Login(&failure)) failures.push_back(failure);
      }
      done = true;
    });
    std::string churn_error;
    while (!done) {
      churning.Stop();
      if (!churning.Start(&churn_error) || !churning.Burst(&churn_error)) {
        churn_failed = true;
        break;
      }
      ++cycles;
    }
    login.join();
    if (churn_failed) {  // the lab is left running for the next round, or for the failure's look
      std::string err;
      churning.Stop();
      EXPECT_TRUE(churning.Start(&err)) << err;
    }
    EXPECT_EQ(churn_error, "");
    EXPECT_GE(logins, 50);
    EXPECT_GE(cycles.load(), 2);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << logins << " logins failed, the first: "
                                  << failures.front() << "\nkeeperd:\n" << steady.KeeperdLog();
  }
};

TEST_F(TwoLabsPam, EachLogsInWhileTheOthersCombStopsAndStarts) {
  if (auto missing = PamWrapperMissing(); !missing.empty()) GTEST_SKIP() << missing;
  PamComb a(gen_.path(), Python(), Script("manager_client.py"));
  PamComb b(gen_.path(), Python(), Script("manager_client.py"));
  std::string err;
  ASSERT_TRUE(a.Start(&err)) << err;
  ASSERT_TRUE(b.Start(&err)) << err;
  LoginWhileTheOtherRestarts(a, b);
  LoginWhileTheOtherRestarts(b, a);
}

}  // namespace
}  // namespace varnel::e2e
