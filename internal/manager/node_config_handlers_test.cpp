/*
 * Checks bind address validation directly as plain functions, and the configuration handlers
 * through a real Server built over fakes and a temporary directory. A refusal arrives as text in
 * the response's error field while the call itself succeeds, so the handler tests look at both.
 * What was saved is then read back from the files or their managers, not taken from the response.
 * Time stands still until a test advances the fake clock, which makes the delayed service restart
 * observable step by step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/manager/bind_address.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/service_controller.h"

namespace varnel::manager {
namespace node_config_handlers_test {

namespace api = rpc::v1;
using namespace std::chrono_literals;

// This host: em0 up with 10.90.0.12, em1 down with 10.91.0.7.
core::Result<std::vector<netif::Interface>> Interfaces() {
  return std::vector<netif::Interface>{{"em0", true, {"10.90.0.12/24"}}, {"em1", false, {"10.91.0.7/24"}}};
}

TEST(ValidateLocalBindAddress, Table) {
  struct Case {
    std::string address;
    bool with_lister;
    std::string want;
  } cases[] = {
      {"0.0.0.0:17700", false, ""},
      {"127.0.0.1:17700", false, ""},
      {"[::1]:17700", false, ""},
      {"10.90.0.12:17700", true, ""},
      {"10.91.0.7:17700", true, ""},  // a down interface still counts
      {"[::ffff:10.90.0.12]:17700", true, ""},
      {"10.90.0.99:17700", true, "rpc_addr host \"10.90.0.99\" is not assigned to this Comb"},
      {"10.90.0.12:17700", false, "cannot validate rpc_addr against this Comb's interface inventory"},
      {"127.0.0.1:0", false, "rpc_addr has invalid port \"0\""},
      {"127.0.0.1:65536", false, "rpc_addr has invalid port \"65536\""},
      {"127.0.0.1:http", false, "rpc_addr has invalid port \"http\""},
      {"127.0.0.1", false,
       "rpc_addr must be an address and port, such as 10.90.0.12:17700, 127.0.0.1:17700, or <node>.<domain>:17700"},
      {"comb1.example.org:17700", false, ""},
      {"comb1:17700", false, ""},
      {"comb_1:17700", false,
       "rpc_addr host \"comb_1\" is neither an IP address nor a DNS hostname, such as 10.90.0.12, 127.0.0.1, or "
       "<node>.<domain>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateLocalBindAddress(c.address, c.with_lister ? InterfaceLister(Interfaces) : InterfaceLister())
                  .message(),
              c.want)
        << c.address;
  }
}

// The refusals cover one rule each: a label over the DNS limit of 63 characters (64 here), a
// hyphen at either end of a label, a trailing dot, a last label made only of digits, and the empty
// name.
TEST(ValidBindHostname, Labels) {
  EXPECT_TRUE(validBindHostname("comb1"));
  EXPECT_TRUE(validBindHostname("a-b.example.org"));
  EXPECT_FALSE(validBindHostname(std::string(64, 'a') + ".org"));
  EXPECT_FALSE(validBindHostname("-a.org"));
  EXPECT_FALSE(validBindHostname("a-.org"));
  EXPECT_FALSE(validBindHostname("example.org."));
  EXPECT_FALSE(validBindHostname("example.123"));
  EXPECT_FALSE(validBindHostname(""));
}

// A Server over config files in a temporary directory, with its service restarts recorded.
struct Fixture {
  std::string dir = core::testutil::TempDir("nodecfg");
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  // Built from `dir`, so it must stay declared below it. The server works on this same object
  // through a pointer, which lets tests load what a handler saved.
  nodeconfig::Manager store{dir + "/keeperd.json"};
  // Records the restarts it is asked for.
  struct Services final : nodeServiceController {
    core::Result<std::vector<NodeServiceState>> List(const core::Context&) override {
      return std::vector<NodeServiceState>{};
    }
    core::Error Restart(const core::Context&, const std::string& service) override {
      // The delayed restart runs on a thread other than the test's, which polls this list
      // meanwhile.
      std::lock_guard lock(mu);
      restarted.push_back(service);
      return core::Error();
    }
    std::mutex mu;
    std::vector<std::string> restarted;
  } services;
  // Holds raw pointers to the members above, so they must outlive it.
  std::unique_ptr<Server> server;

  Fixture() {
    store.SetClock(clock);
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeConfig = &store;
    deps.interfaces = Interfaces;
    // The node config manager is shared by pointer, but the three sibling managers below are
    // handed over as temporaries. Tests therefore inspect those through the file or a second
    // manager on the same path.
    server = NewServer(std::move(deps));
    server->SetServiceController(&services);
    server->SetFrontendConfig(frontendconfig::Manager{dir + "/frontend.json"});
    server->SetFerrydConfig(ferrydconfig::Manager{dir + "/ferryd.json"});
    server->SetTallydConfig(tallydconfig::Manager{dir + "/tallyd.json"});
  }
  ~Fixture() {
    // The server goes first, while the fakes it points to still exist and before its files
    // disappear.
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::string File(const std::string& name) {
    auto r = core::ReadFile(dir + "/" + name);
    // A file that can't be read gives "", so comparing with "" is how tests assert that nothing
    // was written.
    return r.ok() ? *r : "";
  }
  // Returns the refusal text, or "" when the update was accepted; a failed call is reported here,
  // so callers need only compare the text.
  std::string Update(const api::UpdateNodeConfigRequest& req) {
    api::UpdateNodeConfigResponse resp;
    EXPECT_TRUE(server->UpdateNodeConfig({}, req, &resp).ok());
    return resp.error();
  }
  std::vector<std::string> Restarted() {
    std::lock_guard lock(services.mu);
    return services.restarted;
  }
};

// With nothing stored, the interval is empty and the jail flag absent instead of showing a
// default, while rpc_addr still reports an address.
TEST(NodeConfig, StoredValuesNotDefaults) {
  Fixture f;
  api::GetNodeConfigResponse empty;
  ASSERT_TRUE(f.server->GetNodeConfig({}, {}, &empty).ok());
  EXPECT_EQ(empty.error(), "");
  EXPECT_EQ(empty.rpc_addr(), "127.0.0.1:17700");
  EXPECT_EQ(empty.reconcile_interval(), "");
  EXPECT_FALSE(empty.has_jail_enabled());
  ASSERT_EQ(empty.available_interfaces_size(), 2);
  EXPECT_EQ(empty.available_interfaces(1).name(), "em1");
  EXPECT_FALSE(empty.available_interfaces(1).up());

  api::UpdateNodeConfigRequest req;
  req.set_uplink("em0");
  req.set_reconcile_interval("90s");
  req.set_peer_api_key("vnl_secret");
  // An explicit false must survive as a stored value, distinct from the absent flag seen in the
  // first read.
  req.set_jail_enabled(false);
  req.set_change_rationale("first setup");
  ASSERT_EQ(f.Update(req), "");
  api::GetNodeConfigResponse got;
  ASSERT_TRUE(f.server->GetNodeConfig({}, {}, &got).ok());
  EXPECT_EQ(got.uplink(), "em0");
  // The duration is parsed and printed again: 90s is one minute and thirty seconds.
  EXPECT_EQ(got.reconcile_interval(), "1m30s");
  EXPECT_TRUE(got.peer_api_key_set());
  ASSERT_TRUE(got.has_jail_enabled());
  EXPECT_FALSE(got.jail_enabled());
  EXPECT_EQ(got.DebugString().find("vnl_secret"), std::string::npos);  // secrets never leave
  ASSERT_FALSE(got.config_changes().empty());
  // The request named no origin, so this one was filled in by the handler.
  EXPECT_EQ(got.config_changes(0).origin(), "operator");
}

TEST(NodeConfig, SecretsAndKeysTheRequestCannotCarry) {
  Fixture f;
  // Written behind the server's back to seed values the update must carry over from disk. The
  // interval is in nanoseconds: 60000000000 is 60 s.
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/keeperd.json",
                                     R"({"allow_uplink_bridging":"x","hast_tunnel_addresses":"a=b:1","peer_api_key":"k1",)"
                                     R"("pulsekite_interval":60000000000})",
                                     0600));
  api::UpdateNodeConfigRequest keep;  // omits the key: kept
  keep.set_pulsekite_interval("   ");  // blanks: the stored interval stays
  ASSERT_EQ(f.Update(keep), "");
  auto cfg = f.store.Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->PeerAPIKey, "k1");
  EXPECT_EQ(cfg->AllowUplinkBridging, "x");
  EXPECT_EQ(cfg->HASTTunnelAddresses, "a=b:1");
  EXPECT_EQ(cfg->PulsekiteInterval, 60s);

  api::UpdateNodeConfigRequest clear;
  clear.set_peer_api_key("k2");
  clear.set_clear_peer_api_key(true);  // clearing wins over a new key
  // Surrounding blanks are trimmed, but the trailing slash stays.
  clear.set_pulsekite_endpoint("  https://p.example/  ");
  ASSERT_EQ(f.Update(clear), "");
  cfg = f.store.Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->PeerAPIKey, "");
  EXPECT_EQ(cfg->PulsekiteEndpoint, "https://p.example/");
}

// The file must remain absent after every refusal. An all-blank interval counts as omitted, yet "
// 30s" is refused, because a non-blank value is parsed untrimmed. The rationale of 2049 characters
// is one over the limit.
TEST(NodeConfig, RefusalsInStepOrderWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(api::UpdateNodeConfigRequest&)> set;
    std::string want;
  } cases[] = {
      {"bad duration", [](auto& r) { r.set_assumption_check_interval("soon"); },
       R"(invalid assumption_check_interval "soon": time: invalid duration "soon")"},
      {"untrimmed pulse", [](auto& r) { r.set_pulsekite_interval(" 30s"); },
       R"(invalid pulsekite_interval " 30s": time: invalid duration " 30s")"},
      {"pam before origin",
       [](auto& r) {
         // Two things are wrong in this request: the certificate has no key, and the origin is
         // bogus. Getting the pam_service message shows that check comes first.
         r.set_pam_service("varnel");
         r.set_tls_cert("/c.pem");
         r.set_change_origin("bogus");
       },
       "pam_service requires tls_cert/tls_key to also be set - a login password must not travel to this RPC over a "
       "plaintext channel"},
      {"origin", [](auto& r) { r.set_change_origin("bogus"); }, R"(nodeconfig: invalid change origin "bogus")"},
      {"rationale", [](auto& r) { r.set_change_rationale(std::string(2049, 'r')); },
       "change rationale and evidence must be at most 2048 characters"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no file from an earlier one can hide or fake a write.
    Fixture f;
    api::UpdateNodeConfigRequest req;
    c.set(req);
    EXPECT_EQ(f.Update(req), c.want) << c.name;
    EXPECT_EQ(f.File("keeperd.json"), "") << c.name;
  }
}

TEST(NodeConfig, AnnotateRecordsTheStoredValueAndSavesNothing) {
  Fixture f;
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/keeperd.json", R"({"uplink":"em0"})", 0600));
  api::UpdateNodeConfigRequest req;
  req.set_uplink("em9");  // dropped: an attestation saves nothing
  req.set_annotate_field("uplink");
  req.set_change_rationale("checked by hand");
  ASSERT_EQ(f.Update(req), "");
  // Compared byte for byte, so even rewriting the same values in another layout would fail. The
  // history entry must therefore live outside this file.
  EXPECT_EQ(f.File("keeperd.json"), R"({"uplink":"em0"})");
  auto history = f.store.History();
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_TRUE((*history)[0].Attested);
  EXPECT_EQ((*history)[0].Previous, (*history)[0].Current);
}

TEST(UpdateKeeperdBindAddress, TrimsChecksAndSaves) {
  Fixture f;
  api::UpdateKeeperdBindAddressRequest req;
  req.set_rpc_addr(" 0.0.0.0:17700 ");
  api::UpdateKeeperdBindAddressResponse resp;
  ASSERT_TRUE(f.server->UpdateKeeperdBindAddress({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_TRUE(resp.restart_required());
  auto cfg = f.store.Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->RPCAddr, "0.0.0.0:17700");

  req.set_rpc_addr("127.0.0.1:0");
  // A new response, so the true restart_required from the first call can't linger into this check.
  api::UpdateKeeperdBindAddressResponse bad;
  ASSERT_TRUE(f.server->UpdateKeeperdBindAddress({}, req, &bad).ok());
  EXPECT_EQ(bad.error(), "rpc_addr has invalid port \"0\"");
  EXPECT_FALSE(bad.restart_required());
}

TEST(SiblingConfigs, FrontendKeepsWhatTheRequestCannotCarryAndRestartsLater) {
  Fixture f;
  // Neither key is set by the request below, so both must come through the save from the stored
  // file.
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/frontend.json", R"({"api_proxy_enabled":true,"manager_api_key":"k"})",
                                     0600));
  api::UpdateFrontendConfigRequest req;
  req.set_manager_addr("127.0.0.1:17700");
  api::UpdateFrontendConfigResponse resp;
  ASSERT_TRUE(f.server->UpdateFrontendConfig({}, req, &resp).ok());
  ASSERT_EQ(resp.error(), "");
  EXPECT_TRUE(resp.scheduled());
  auto saved = frontendconfig::Manager{f.dir + "/frontend.json"}.Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->APIProxyEnabled);
  EXPECT_EQ(saved->ManagerAPIKey, "k");
  // The restart waits 250 ms on the clock, then runs on its own.
  EXPECT_TRUE(f.Restarted().empty());
  // Must precede Advance: a sleeper that registers after the clock has moved would count its 250
  // ms from the later time and never wake.
  ASSERT_TRUE(f.clock.WaitForSleepers(1, core::Context::Background()));
  f.clock.Advance(250ms);
  // Advancing only releases the waiting thread; the restart follows in real time. Polls up to 500
  // times 2 ms, about a second, and stops at the first restart.
  for (int i = 0; i < 500 && f.Restarted().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(f.Restarted(), std::vector<std::string>{"varnel_frontend"});

  api::GetFrontendConfigResponse got;
  ASSERT_TRUE(f.server->GetFrontendConfig({}, {}, &got).ok());
  EXPECT_TRUE(got.manager_api_key_set());
  EXPECT_FALSE(got.has_peer_tls());
}

TEST(SiblingConfigs, RefusedFerrydWritesNothingAndRestartsNothing) {
  Fixture f;
  api::UpdateFerrydConfigRequest req;  // no manager_addr: refused by ferryd's own rules
  api::UpdateFerrydConfigResponse resp;
  ASSERT_TRUE(f.server->UpdateFerrydConfig({}, req, &resp).ok());
  // Matches only the start of the message, leaving the rest of its wording free.
  EXPECT_EQ(resp.error().rfind("ferrydconfig: manager_addr must be set", 0), 0u) << resp.error();
  EXPECT_FALSE(resp.scheduled());
  EXPECT_EQ(f.File("ferryd.json"), "");
  // An accepted update would leave one sleeper waiting to restart the service, as in the frontend
  // test.
  EXPECT_EQ(f.clock.Sleepers(), 0u);
}

// A missing file is not an error here: the read succeeds and reports a default raft_bind.
TEST(SiblingConfigs, TallydDefaultsWithoutItsFile) {
  Fixture f;
  api::GetTallydConfigResponse got;
  ASSERT_TRUE(f.server->GetTallydConfig({}, {}, &got).ok());
  EXPECT_EQ(got.error(), "");
  EXPECT_EQ(got.raft_bind(), "127.0.0.1:17600");
  EXPECT_FALSE(got.internal_token_set());
}

}  // namespace node_config_handlers_test
}  // namespace varnel::manager
