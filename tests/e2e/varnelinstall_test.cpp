// varnelinstall as a process in a simulated Comb: what a bare run reports and leaves alone, what
// -apply changes on the host, and the command line's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

// A line of the date-time prefix the logger writes: "YYYY/MM/DD HH:MM:SS ".
bool HasLogPrefix(const std::string& line) {
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
         line[19] == ' ';
}

class VarnelinstallE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    std::string err;
    lab_ = Lab::Start({.combs = {"comb1"}, .netns = false}, &err).release();
    ASSERT_NE(lab_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
    ASSERT_NE(lab_, nullptr);
  }
  RunResult Install(std::vector<std::string> args) {
    args.insert(args.begin(), detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelinstall/varnelinstall");
    return lab_->Exec("comb1", args);
  }
  // The argv of every tool call after the first `from` records.
  std::vector<std::string> CallsSince(size_t from) {
    std::vector<std::string> lines;
    auto all = lab_->Commands("comb1");
    for (size_t k = from; k < all.size(); ++k) lines.push_back(core::Join(all[k].argv, " "));
    return lines;
  }

  static Lab* lab_;
};
Lab* VarnelinstallE2E::lab_ = nullptr;

// The table line of a check with its runs of blanks made single.
std::string Row(const std::string& table, const std::string& id) {
  for (const auto& line : core::Split(table, "\n")) {
    if (core::StartsWith(line, id + " ")) return core::Join(core::Fields(line), " ");
  }
  return "(no line for " + id + ")";
}

// One Comb carried from fresh to installed: the cases run in this order and build on each other.
TEST_F(VarnelinstallE2E, CommandLineRefusals) {
  size_t before = lab_->Commands("comb1").size();
  RunResult r = Install({"-apply-network", "YES-MODIFY-NETWORK"});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(HasLogPrefix(r.err)) << r.err;
  EXPECT_EQ(r.err.substr(20),
            "-apply-network value \"YES-MODIFY-NETWORK\" does not match the required confirmation phrase "
            "\"yes-modify-network\" - nothing was done\n");
  r = Install({"-h"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("-apply-network"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("flag: help requested"), std::string::npos) << r.err;
  EXPECT_EQ(Install({"-no-such-flag"}).exit, 2);
  EXPECT_EQ(CallsSince(before), std::vector<std::string>{});
}

TEST_F(VarnelinstallE2E, BareRunReportsAndChangesNothing) {
  size_t before = lab_->Commands("comb1").size();
  RunResult r = Install({});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_TRUE(core::StartsWith(r.out, "ID  ")) << r.out;
  EXPECT_EQ(Row(r.out, "vmm-loaded"), "vmm-loaded missing vmm.ko not loaded kldload vmm; sysrc kld_list+=vmm");
  EXPECT_TRUE(core::EndsWith(r.out, "\n\n6/11 checks ok\n")) << r.out;
  auto calls = CallsSince(before);
  EXPECT_FALSE(calls.empty());
  for (const auto& line : calls) {
    EXPECT_TRUE(core::StartsWith(line, "zpool list -H ") || core::StartsWith(line, "zfs list -H ") ||
                core::StartsWith(line, "kldstat -") || core::StartsWith(line, "pkg info ") ||
                core::StartsWith(line, "which ") || core::StartsWith(line, "sysrc -n "))
        << line;
  }

  r = Install({"-json", "-zfs-pool", "tank"});
  EXPECT_EQ(r.exit, 1);
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.out;
  ASSERT_EQ(j.size(), 11u);
  for (const auto& o : j) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    // nlohmann sorts keys, so the order is read from the text below.
    EXPECT_EQ(keys.size(), 4u);
  }
  EXPECT_NE(r.out.find("  {\n    \"ID\": \"zfs-pool\",\n    \"Status\": \"missing\",\n    \"Detail\": \"cannot open "
                       "'tank': no such pool\",\n    \"FixHint\": \"zpool create tank \\u003cvdev...\\u003e - disk "
                       "layout is host-specific, Varnel will not choose this for you\"\n  },\n"),
            std::string::npos)
      << r.out;
}

TEST_F(VarnelinstallE2E, PlaceholderNodeIDIsMisconfigured) {
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/keeperd.json", R"({"node_id": "<node-id>"})", "0600"));
  RunResult r = Install({"-json"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.out;
  EXPECT_EQ(j[0]["ID"], "keeperd-node-id");
  EXPECT_EQ(j[0]["Status"], "misconfigured");
  EXPECT_EQ(j[0]["Detail"],
            "node_id in /usr/local/etc/varnel/keeperd.json is the unsubstituted sample placeholder \"<node-id>\" - raft "
            "identity is committed on first start and cannot be corrected afterwards");
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/keeperd.json", R"({"node_id": "comb1"})", "0600"));
}

TEST_F(VarnelinstallE2E, ApplyMendsTheHost) {
  ASSERT_TRUE(lab_->WriteFile("comb1", "/etc/rc.conf", "hostname=\"comb1\"\ndnsmasq_enable=\"YES\"\n"));
  RunResult r = Install({"-apply"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(core::EndsWith(r.out, "\n11/11 checks ok\n")) << r.out;
  EXPECT_EQ(Row(r.out, "vmm-loaded"), "vmm-loaded ok vmm.ko loaded");
  EXPECT_EQ(Row(r.out, "nmdm-loaded"), "nmdm-loaded ok nmdm.ko loaded");
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "kld_list"}).out, "vmm nmdm\n");
  EXPECT_EQ(lab_->Exec("comb1", {"sysrc", "-n", "dnsmasq_enable"}).out, "NO\n");
  EXPECT_TRUE(lab_->Exec("comb1", {"zfs", "list", "-H", "zroot/varnel"}).ok());
  EXPECT_TRUE(lab_->Exec("comb1", {"pkg", "info", "-e", "bhyve-firmware"}).ok());
  EXPECT_TRUE(lab_->Exec("comb1", {"pkg", "info", "-e", "dnsmasq"}).ok());
  EXPECT_TRUE(core::StartsWith(lab_->Exec("comb1", {"kldstat", "-n", "vmm"}).out, "Id Refs"));
  std::string rc = lab_->ReadFile("comb1", "/etc/rc.conf");
  EXPECT_NE(rc.find("kld_list=\"vmm nmdm\""), std::string::npos) << rc;

  // Once mended, a second -apply only probes.
  size_t before = lab_->Commands("comb1").size();
  r = Install({"-apply"});
  EXPECT_EQ(r.exit, 0) << r.out;
  for (const auto& line : CallsSince(before)) {
    EXPECT_FALSE(core::StartsWith(line, "kldload") || core::StartsWith(line, "zfs create") ||
                 core::StartsWith(line, "pkg install") || line.find("+=") != std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace varnel::e2e
