// The recovery handbook of the frontend program on a three-Comb Colony of real tallyds and
// keeperds in simulated Combs: comb1 leads and owns VM "db" replicated to comb2, comb2 owns jail
// "j1" with no replica. comb2's edition shows the replica it backs and the jail it would lose, and
// two loads give one fingerprint; the leader's own loss reads quorum unknown. In headless Chromium
// the page prints without the application chrome, to a PDF of several numbered pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kHandbookBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";

// What a shell command printed, standard error included.
std::string handbookShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string fingerprintOn(const std::string& page) {
  const std::string mark = "<code class=\"handbook-fingerprint\">";
  size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return page.substr(at, page.find('<', at) - at);
}

class HandbookLab : public FrontendLabTest {
 protected:
  void StartColony() {
    StartThreeCombColony(
        [this] {
          for (const char* c : {"comb1", "comb2", "comb3"})
            ASSERT_TRUE(lab_->WriteFile(c, kHandbookBootROM, "rom", "0644"));
        },
        [](const std::string&) {
          return json{{"peer_tls", false}, {"hast_enabled", true}, {"bhyve_bootrom", kHandbookBootROM},
                      {"reconcile_interval", 1000000000}, {"disk_size_mb", 64}};
        });
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      AwaitCall(c, "", "Status", json::object(), [](const json& r) {
        return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 3 &&
               r["response"].value("raft_leader_id", "") == "comb1";
      });
    }
    json vm = Call("comb1", "", "CreateVM",
                   {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb1"}, {"replica_node_id", "comb2"}}}});
    ASSERT_EQ(vm["response"].value("error", "x"), "") << vm.dump();
    json jail = Call("comb1", "", "CreateJail", {{"jail", {{"id", "j1"}, {"name", "j1"}, {"node_id", "comb2"}}}});
    ASSERT_EQ(jail["response"].value("error", "x"), "") << jail.dump();
  }
  // The page in Chromium from inside the Comb's network namespace; the script's output.
  std::string Browse(const std::string& comb, const std::string& path, const std::string& name) {
    const std::string cmd = "cd " + detail::Env("VARNEL_SOURCE_DIR") + " && nsenter --net=/proc/" +
                            std::to_string(lab_->InitPid(comb)) + "/ns/net node tests/e2e/handbook_browser.js " +
                            "'http://127.0.0.1:8080" + path + "' " + ShotDir() + " " + name + " 2>&1";
    return handbookShell(cmd);
  }
  static std::string ShotDir() {
    const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
    return wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots";
  }
};

TEST_F(HandbookLab, EditionForAReplicaHolderAndTheLeader) {
  ASSERT_NO_FATAL_FAILURE(StartColony());
  auto fe = StartFrontend("comb1");
  const std::string path = "/recovery-handbook?node_id=comb2";

  std::string page = AwaitPage("comb1", path,
                               {"Edition identity", "vm &quot;db&quot; is replica-backed here, owned elsewhere",
                                "No redundancy for jail &quot;j1&quot;",
                                "<td>comb1</td><td>owner of replica-backed vm &quot;db&quot;</td>"});
  ASSERT_EQ(page.rfind("200\n", 0), 0u) << page;
  EXPECT_NE(page.find("<h4>1. Quorum will survive</h4>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>comb2</td><td>Voter</td>"), std::string::npos) << page;
  EXPECT_EQ(page.find("handbook-error"), std::string::npos) << page;
  const std::string fingerprint = fingerprintOn(page);
  ASSERT_EQ(fingerprint.size(), 16u) << page;
  EXPECT_EQ(fingerprintOn(Get("comb1", path)), fingerprint);
  std::cout << "handbook fingerprint for comb2: " << fingerprint << "\n";

  // The leader's loss: reachability seen from the leader proves nothing between the others.
  std::string leader = AwaitPage("comb1", "/recovery-handbook?node_id=comb1",
                                 {"Edition identity", "<h4>1. Quorum status is UNKNOWN</h4>"});
  EXPECT_NE(leader.find("This node currently holds raft leadership."), std::string::npos) << leader;
  EXPECT_NE(leader.find("IRREVERSIBLE: Recover vm &quot;db&quot; via MigrateVM"), std::string::npos) << leader;
  EXPECT_NE(leader.find("Quorum is UNKNOWN (see Step 1)"), std::string::npos) << leader;
  EXPECT_NE(leader.find("<td>comb2</td><td>replica target for vm &quot;db&quot;</td>"), std::string::npos) << leader;

  // A Comb that keeperd does not know: its refusal is the banner, the static procedure stays.
  std::string stranger = Get("comb1", "/recovery-handbook?node_id=%3Cnope%3E");
  EXPECT_NE(stranger.find("Handbook could not be generated: "), std::string::npos) << stranger;
  EXPECT_NE(stranger.find("&lt;nope&gt;"), std::string::npos) << stranger;
  EXPECT_NE(stranger.find("Total control-plane loss (every raft voter gone)"), std::string::npos) << stranger;

  // In the browser, on screen and printed.
  const std::string out = Browse("comb1", "/recovery-handbook?node_id=comb1", "recovery-handbook");
  EXPECT_NE(out.find("ok 1280"), std::string::npos) << out;
  EXPECT_NE(out.find("no-horizontal-scroll 1280"), std::string::npos) << out;
  EXPECT_NE(out.find("no-horizontal-scroll 600"), std::string::npos) << out;
  size_t at = out.find("print ");
  ASSERT_NE(at, std::string::npos) << out;
  json layout = json::parse(out.substr(at + 6, out.find('\n', at) - at - 6), nullptr, false);
  ASSERT_TRUE(layout.is_object()) << out;
  for (const char* hidden : {"rail", "topbar", "footer", "forms", "choose"})
    EXPECT_FALSE(layout.value(hidden, true)) << hidden << " " << layout.dump();
  for (const char* shown : {"steps", "totalLoss"}) EXPECT_TRUE(layout.value(shown, false)) << shown;
  EXPECT_EQ(layout.value("stepBreak", ""), "avoid");
  EXPECT_EQ(layout.value("irreversibleBorder", ""), "solid");
  EXPECT_EQ(layout.value("stopBorder", ""), "dashed");
  EXPECT_EQ(layout.value("stopText", ""), "STOP:");
  EXPECT_EQ(layout.value("pageName", ""), "handbook");
  const std::string rule = layout.value("pageRule", "");
  EXPECT_NE(rule.find("margin: 1.5cm"), std::string::npos) << rule;
  EXPECT_NE(rule.find("counter(page)"), std::string::npos) << rule;
  EXPECT_NE(rule.find("counter(pages)"), std::string::npos) << rule;

  // The PDF: several pages, each with its number and the count in the footer.
  const std::string pdf = ShotDir() + "/recovery-handbook.pdf";
  std::string text = handbookShell(Python() + " " + detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/pdf_text.py " + pdf);
  // The extractor's line breaks may fall inside words; the texts below are matched without them.
  std::erase(text, '\n');
  std::cout << "handbook PDF: " << text.substr(0, text.find("---")) << "\n";
  ASSERT_EQ(text.rfind("pages ", 0), 0u) << text;
  const int pages = std::atoi(text.c_str() + 6);
  EXPECT_GE(pages, 2) << text;
  for (int i = 1; i <= pages; ++i) {
    const std::string footer = "Page " + std::to_string(i) + " of " + std::to_string(pages);
    EXPECT_NE(text.find(footer), std::string::npos) << footer << "\n" << text.substr(0, 2000);
  }
  EXPECT_NE(text.find("Offline Recovery Handbook"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("STOP:"), std::string::npos);
  EXPECT_EQ(text.find("Generate handbook"), std::string::npos);  // the form is not printed
}

}  // namespace
}  // namespace varnel::e2e
