// What the tallyd process tests share: a lab of simulated Combs with the built tallyd installed,
// a plaintext configuration with the token "tok", starting tallyd and waiting for its socket.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internalpb/python_peer.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {

inline constexpr char kTallyd[] = "/usr/local/libexec/varnel/tallyd";
inline constexpr char kConfig[] = "/usr/local/etc/varnel/tallyd.json";
inline constexpr char kSocket[] = "/var/run/varnel/tallyd.sock";
inline constexpr char kDataDir[] = "/var/db/varnel/tallyd";

class TallydLabTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
    ASSERT_FALSE(internalpb::testing::GeneratePythonModules(gen_.path()));
  }

  void StartLab(std::vector<std::string> combs, bool netns = true) {
    std::string err;
    lab_ = Lab::Start({.combs = std::move(combs), .netns = netns}, &err);
    ASSERT_TRUE(lab_) << err;
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/tallyd/tallyd";
    for (const auto& c : lab_->Combs()) ASSERT_TRUE(lab_->InstallProgram(c, kTallyd, built, &err)) << err;
  }
  std::string Bind(const std::string& comb) const { return lab_->Address(comb) + ":17600"; }
  // A plaintext Comb with the token "tok" and whatever `extra` adds.
  void Configure(const std::string& comb, json extra = json::object()) {
    json cfg = {{"node_id", comb}, {"raft_bind", Bind(comb)}, {"internal_token", "tok"}, {"raft_tls_enabled", false}};
    cfg.update(extra);
    ASSERT_TRUE(lab_->WriteFile(comb, kConfig, cfg.dump(), "0600"));
  }
  std::unique_ptr<Daemon> Start(const std::string& comb) {
    auto d = lab_->Spawn(comb, {kTallyd});
    std::string err;
    EXPECT_TRUE(lab_->WaitSocket(comb, kSocket, std::chrono::seconds(60), &err)) << err << d->Log();
    return d;
  }
  std::string HostSocket(const std::string& comb) const { return lab_->HostPath(comb, kSocket); }
  mode_t Mode(const std::string& comb, const std::string& path) const {
    struct stat st{};
    if (::lstat(lab_->HostPath(comb, path).c_str(), &st) != 0) return 0;
    return st.st_mode;
  }
  static bool Leading(const json& s) { return s.value("is_leader", false); }
  std::string Python() const {
    std::string p = detail::Env("VARNEL_PYTHON");
    return p.empty() ? "/usr/bin/python3" : p;
  }
  // One RaftInternal call to the Comb's tallyd through the independent Python client, reaching
  // its socket from the host: {"code", "details", "response"}, an empty object when the client
  // itself failed. One interpreter answers every call of the test.
  json RaftCall(const std::string& comb, const std::string& auth, const std::string& method,
                const json& request = json::object()) {
    if (!raft_client_) {
      raft_client_ = std::make_unique<LineClient>(
          std::vector<std::string>{Python(), detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/tallyd_client.py", "serve",
                                   gen_.path()},
          gen_.path() + "/tallyd_client.log");
    }
    auto r = raft_client_->Run({HostSocket(comb), auth, method, request.dump()});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return r.ok() ? json::parse(r.out, nullptr, false) : json::object();
  }

  internalpb::testing::TempDir gen_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<LineClient> raft_client_;
};

}  // namespace varnel::e2e
