// The frontend program on a Comb of a lab of real tallyds and keeperds (keeperd_fixture.h), and
// requests to it from inside that Comb, for the front end's lab suites.
#pragma once

#include <thread>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {

inline constexpr char kLabFrontendBin[] = "/usr/local/libexec/varnel/frontend";
inline constexpr char kLabFrontendJSON[] = "/usr/local/etc/varnel/frontend.json";

class FrontendLabTest : public KeeperdLabTest {
 protected:
  // The front end of comb, against its own keeperd, with plaintext peers as the keeperds have.
  std::unique_ptr<Daemon> StartFrontend(const std::string& comb) {
    std::string err;
    EXPECT_TRUE(lab_->InstallProgram(comb, kLabFrontendBin,
                                     detail::Env("VARNEL_BINARY_DIR") + "/cmd/frontend/frontend", &err))
        << err;
    EXPECT_TRUE(lab_->WriteFile(comb, kLabFrontendJSON,
                                R"({"manager_addr": ")" + RPCAddr(comb) + R"(", "peer_tls": false})", "0600"));
    auto fe = lab_->Spawn(comb, {kLabFrontendBin});
    EXPECT_TRUE(lab_->WaitPort(comb, 8080, std::chrono::seconds(60), &err)) << err << fe->Log();
    return fe;
  }
  // One request from inside the Comb: "<status>\n<body>"; a non-empty body is posted as a form.
  std::string Send(const std::string& comb, const std::string& method, const std::string& path,
                   const std::string& body = "") {
    auto r = lab_->Exec(comb, {Python(), "-c",
                               "import sys, urllib.error, urllib.request\n"
                               "data = sys.argv[3].encode() if sys.argv[3] else None\n"
                               "req = urllib.request.Request(sys.argv[1], data=data, method=sys.argv[2])\n"
                               "if data: req.add_header('Content-Type', 'application/x-www-form-urlencoded')\n"
                               "try:\n"
                               "  r = urllib.request.urlopen(req, timeout=90); print(r.status); "
                               "sys.stdout.write(r.read().decode())\n"
                               "except urllib.error.HTTPError as e: print(e.code); sys.stdout.write(e.read().decode())\n",
                               "http://127.0.0.1:8080" + path, method, body});
    return r.out + r.err;
  }
  std::string Get(const std::string& comb, const std::string& path) { return Send(comb, "GET", path); }
  // Polls the page until it holds every text (60 s at most); the last answer either way.
  std::string AwaitPage(const std::string& comb, const std::string& path, const std::vector<std::string>& texts) {
    std::string page;
    for (Patience p; p.More();) {
      page = Get(comb, path);
      bool all = true;
      for (const auto& t : texts) all = all && page.find(t) != std::string::npos;
      if (all) return page;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return page;
  }
};

}  // namespace varnel::e2e
