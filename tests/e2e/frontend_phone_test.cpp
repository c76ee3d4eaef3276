// The frontend program's pages on a phone and on a desktop, in headless Chromium: the run
// command's lab (one Comb with tallyd, keeperd over TLS checking logins with PAM, the network
// `lan`, the VM `web` running on it, the front end with an API key of its own beside the
// operator's) and every page the run command prints, then every page the rail and the tab strips
// lead to, at 390 and at 1440 px: the document is never wider than the window, no short word of a
// table cell is laid out across lines, and every rail item can be reached, the active one in view.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "internal/apikey/apikey.h"
#include "tests/e2e/frontend_lab.h"
#include "tests/e2e/pam_fixture.h"

namespace varnel::e2e {
namespace {

constexpr char kPhoneBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";
constexpr char kPhonePassword[] = "phone-lab-password";
const std::string kOperatorKey = std::string(apikey::kPrefix) + "phonerun-phonerun-phonerun-phonerun-phonerun-p";
const std::string kFrontendKey = std::string(apikey::kPrefix) + "phonefe1-phonefe1-phonefe1-phonefe1-phonefe1-p";

// The pages the run command prints.
const std::vector<std::string> kPrinted = {"/",
                                           "/cluster-health.json",
                                           "/topology",
                                           "/vms/web",
                                           "/vms/web/console",
                                           "/vms/web/serial",
                                           "/create",
                                           "/machine",
                                           "/machine/join",
                                           "/invariants",
                                           "/assumptions",
                                           "/assumption-register",
                                           "/colony-update",
                                           "/simulate",
                                           "/maintenance",
                                           "/resilience-coverage",
                                           "/why-not",
                                           "/replication",
                                           "/recovery-handbook?node_id=comb1"};

class PhoneLab : public FrontendLabTest {
 protected:
  std::string ScreenshotDir() const {
    const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
    return (wanted ? std::string(wanted) : detail::Env("VARNEL_BINARY_DIR") + "/screenshots") + "/phone";
  }
  // The browser script run from this machine inside the Comb's network: what it printed.
  std::string Browse(const std::string& comb, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/nsenter",
                                     "--net=/proc/" + std::to_string(lab_->InitPid(comb)) + "/ns/net", "node",
                                     Script("frontend_phone_browser.js")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = detail::Capture(argv, "", std::chrono::minutes(10));
    EXPECT_EQ(r.exit, 0) << r.err << r.error;
    return r.out;
  }
};

TEST_F(PhoneLab, EveryPageFitsAPhoneAndADesktop) {
  const std::string missing = PamWrapperMissing();
  ASSERT_NO_FATAL_FAILURE(StartLab({"comb1"}));
  ASSERT_TRUE(lab_->WriteFile("comb1", kPhoneBootROM, "rom", "0644"));
  ASSERT_TRUE(lab_->Exec("comb1", {"sysrc", "dnsmasq_enable=YES"}).ok());
  ASSERT_TRUE(lab_->Exec("comb1", {"zfs", "create", "-p", "zroot/varnel"}).ok());
  ASSERT_NO_FATAL_FAILURE(StartTallydColony({"comb1"}));
  MakeCertificates();
  json settings = TLSSettings();
  settings.update({{"peer_tls", false},
                   {"bhyve_bootrom", kPhoneBootROM},
                   {"reconcile_interval", 1000000000},
                   {"disk_size_mb", 64},
                   {"uplink", "em0"}});
  std::vector<std::string> env;
  if (missing.empty()) {
    std::string err;
    env = InstallPamMatrix(*lab_, "comb1", "varnel", std::string("admin:") + kPhonePassword + ":varnel\n", &err);
    ASSERT_FALSE(env.empty()) << err;
    settings["pam_service"] = "varnel";
  } else {
    std::cout << "pages seen without a login: " << missing << "\n";
  }
  ConfigureKeeperd("comb1", settings);
  k1_ = StartKeeperd("comb1", env, {.own_tmp = true});
  ASSERT_NO_FATAL_FAILURE(AddKey("comb1", "key-run", kOperatorKey, "admin"));
  ASSERT_NO_FATAL_FAILURE(AddKey("comb1", "key-frontend", kFrontendKey, "admin"));
  AwaitCall("comb1", kOperatorKey, "Status", json::object(),
            [](const json& r) { return r["response"].value("raft_leader_id", "") == "comb1"; });
  json net = C("comb1", kOperatorKey, "CreateNetwork", {{"network", {{"id", "lan"}, {"subnet", "10.20.0.0/24"}}}});
  ASSERT_EQ(net["response"].value("error", "x"), "") << net.dump();
  json vm = C("comb1", kOperatorKey, "CreateVM",
              {{"vm",
                {{"id", "web"},
                 {"name", "web"},
                 {"vcpus", 1},
                 {"memory_mb", 256},
                 {"node_id", "comb1"},
                 {"network_id", "lan"},
                 {"desired_state", "VM_STATE_RUNNING"}}}});
  ASSERT_EQ(vm["response"].value("error", "x"), "") << vm.dump();
  AwaitCall("comb1", kOperatorKey, "GetVM", {{"id", "web"}},
            [](const json& r) { return r["response"]["vm"].value("phase", "") == "VM_PHASE_READY"; });

  std::string err;
  ASSERT_TRUE(
      lab_->InstallProgram("comb1", kLabFrontendBin, detail::Env("VARNEL_BINARY_DIR") + "/cmd/frontend/frontend", &err))
      << err;
  json fe_config = {{"manager_addr", RPCAddr("comb1")}, {"manager_tls", true},
                    {"manager_tls_ca", kColonyCA},      {"manager_tls_server_name", "comb1"},
                    {"manager_api_key", kFrontendKey},  {"peer_tls", false}};
  ASSERT_TRUE(lab_->WriteFile("comb1", kLabFrontendJSON, fe_config.dump(), "0600"));
  auto fe = lab_->Spawn("comb1", {kLabFrontendBin});
  ASSERT_TRUE(lab_->WaitPort("comb1", 8080, std::chrono::seconds(60), &err)) << err << fe->Log();

  std::vector<std::string> args = {"http://127.0.0.1:8080", ScreenshotDir()};
  if (missing.empty()) args.insert(args.end(), {"admin", kPhonePassword});
  args.push_back("--");
  args.insert(args.end(), kPrinted.begin(), kPrinted.end());
  const std::string out = Browse("comb1", args);
  std::cout << out;

  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
  // The pages first seen wider than a phone, among the rest.
  std::vector<std::string> paths = kPrinted;
  paths.insert(paths.end(), {"/vms", "/networks", "/images", "/apikeys"});
  for (const auto& path : paths) {
    for (const char* width : {"390", "1440"}) {
      const std::string where = std::string(width) + " " + path;
      EXPECT_NE(out.find("ok width " + where + " "), std::string::npos) << where;
      if (path == "/cluster-health.json") continue;
      EXPECT_NE(out.find("ok words " + where + "\n"), std::string::npos) << where;
      EXPECT_NE(out.find("ok rail " + where + "\n"), std::string::npos) << where;
      EXPECT_NE(out.find("ok rail-active " + where + "\n"), std::string::npos) << where;
    }
  }
}

}  // namespace
}  // namespace varnel::e2e
