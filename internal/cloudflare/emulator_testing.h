// Test-only: the Cloudflare API emulator (testdata/cf_emulator.py) as a child process of the test,
// with its control routes for the request log, fault rules and records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/cloudflare/client.h"
#include "internal/core/testutil.h"
#include "internal/httpc/httpc.h"

namespace varnel::cloudflare::testing {

class Emulator {
 public:
  explicit Emulator(std::string token = "cf-test-token", const std::string& challtestsrv = "")
      : token_(std::move(token)), dir_(core::testutil::TempDir("cfemu")) {
    std::vector<std::string> argv = {core::testutil::Python(),
                                     core::testutil::SourcePath("internal/cloudflare/testdata/cf_emulator.py"), "--dir",
                                     dir_, "--token", token_};
    if (!challtestsrv.empty()) {
      argv.push_back("--challtestsrv");
      argv.push_back(challtestsrv);
    }
    peer_ = std::make_unique<core::testutil::PortPeer>(argv);
    port_ = peer_->port();
  }

  bool ok() const { return port_ > 0; }
  const std::string& token() const { return token_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  Settings settings() const {
    Settings s;
    s.base = base();
    s.ca_file = ca_file();
    return s;
  }

  nlohmann::json Control(const std::string& method, const std::string& route, const std::string& body = "") const {
    httpc::Request req;
    req.method = method;
    req.url = base() + "/__control/" + route;
    req.body = body;
    req.ca_file = ca_file();
    auto resp = httpc::Do(core::Context::Background(), req);
    if (!resp.ok()) return nullptr;
    return nlohmann::json::parse(resp->body, nullptr, false);
  }
  nlohmann::json Log() const { return Control("GET", "log"); }
  void ResetLog() const { (void)Control("POST", "reset-log"); }
  void Faults(const nlohmann::json& rules) const { (void)Control("POST", "faults", rules.dump()); }
  nlohmann::json Records() const { return Control("GET", "records"); }
  void Seed(const nlohmann::json& record) const { (void)Control("POST", "records", record.dump()); }
  // The zones in list order; SetZones replaces them, SeedZones puts back the 60 seeded ones.
  nlohmann::json Zones() const { return Control("GET", "zones"); }
  void SetZones(const nlohmann::json& zones) const { (void)Control("POST", "zones", zones.dump()); }
  void SeedZones() const { (void)Control("POST", "seed-zones"); }

 private:
  std::string token_;
  std::string dir_;
  std::unique_ptr<core::testutil::PortPeer> peer_;
  int port_ = 0;
};

// A fixture with one emulator for the whole suite, its faults, zones and log reset before each test,
// and a client on it.
class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = new Emulator(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emu_->ok());
    emu_->Faults(nlohmann::json::array());
    emu_->SeedZones();
    emu_->ResetLog();
    client_ = std::make_unique<Client>(emu_->settings());
  }

  static inline Emulator* emu_ = nullptr;
  core::Context ctx_;
  std::unique_ptr<Client> client_;
};

}  // namespace varnel::cloudflare::testing
