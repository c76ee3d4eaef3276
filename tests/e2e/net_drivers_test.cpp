// The network drivers (vlan, pf, netroute, dhcpd) as keeperd runs them: inside a simulated Comb,
// through the real runner, against the Comb's simulated ifconfig, pfctl, route and service and the
// real dnsmasq. Each test starts a Comb, runs its own body again inside it (this binary, with the
// case's filter), and then reads the Comb's command log from outside.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/dhcpd/dhcpd.h"
#include "internal/netroute/netroute.h"
#include "internal/pf/pf.h"
#include "internal/vlan/vlan.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

// Set only in the environment of the copy that RunInside starts, which makes one test body serve
// two processes. The outer one starts the Comb, launches the copy and reads the command log; the
// inner one calls the drivers. SetUp and each test branch on it, and a test must return after its
// outer half, or the drivers would run against the host itself.
constexpr char kInside[] = "VARNEL_NET_DRIVERS_INSIDE";

bool Inside() { return !detail::Env(kInside).empty(); }

// Runs the current test case again inside the lab's Comb; its failures come back as ours.
void RunInside(Lab& lab, const std::string& comb) {
  // Suite and case name together, as in NetDriversInComb.ABridgeSVIIsRefusedWithoutAnyAddm, limit
  // the copy to this one case.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The link is resolved here because /proc/self/exe names whichever process opens it, which in
  // the Comb would no longer be this binary.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto r = lab.Exec(comb, {self, "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()}, "",
                    {std::string(kInside) + "=1"}, 120s);
  // A fatal assertion only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop before they read the log of a failed run.
  ASSERT_EQ(r.exit, 0) << r.error << "\n" << r.out << r.err;
  // Exit status 0 is not enough: gtest also exits with 0 when the filter matched nothing or the
  // case was skipped, and then reports 0 passed tests.
  ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Bridge members as ifconfig(8) shows them; keeperd reads them through netif.

std::string Sh(const std::string& script) {
  core::PosixRunner runner;
  auto out = core::RunOutput(runner, core::Context(), {"sh", {"-c", script}});
  // A failure comes back as text, so a comparison shows it in its mismatch; a caller that drops
  // the result also drops the failure.
  return out ? *out : "error: " + out.error().message();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  // The mask removes the file type and keeps the permission, set-id and sticky bits. A path that
  // can't be read gives 0, which matches none of the expected modes.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class NetDriversInComb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Inside()) return;
    // The skip leaves SetUp and keeps gtest from running the body, which would otherwise
    // dereference a null lab_.
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
    std::string err;
    lab_ = Lab::Start({.combs = {"comb1"}, .netns = true}, &err);
    ASSERT_TRUE(lab_) << err;
  }
  // Argv of every call of the tool, joined by blanks.
  std::vector<std::string> Calls(const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& r : lab_->Commands("comb1", tool)) out.push_back(core::Join(r.argv, " "));
    return out;
  }
  // Null in the inner copy, where SetUp returns early, so Calls belongs in the outer half only.
  std::unique_ptr<Lab> lab_;
  core::PosixRunner runner_;
  core::Context ctx_;
};

TEST_F(NetDriversInComb, ATaggedNetworkWithNATIsBuiltAgainAsItIsAndRemoved) {
  if (!Inside()) {
    ASSERT_NO_FATAL_FAILURE(RunInside(*lab_, "comb1"));
    auto ifconfig = Calls("ifconfig");
    // Index of the first occurrence, so what the second pass and the later checks log again does
    // not disturb the order.
    auto at = [&](const std::string& line) { return std::find(ifconfig.begin(), ifconfig.end(), line) - ifconfig.begin(); };
    EXPECT_LT(at("ifconfig em0"), at("ifconfig vlan5 create"));  // the uplink probe first
    EXPECT_LT(at("ifconfig vlan5 create"), at("ifconfig vlan5 vlan 5 vlandev em0"));
    EXPECT_LT(at("ifconfig vlan5 vlan 5 vlandev em0"), at("ifconfig vlan5 up"));
    // Both passes ask for the member and the address; one logged call each shows that the second
    // pass found them in place.
    EXPECT_EQ(std::count(ifconfig.begin(), ifconfig.end(), "ifconfig vanet-t1 addm vlan5"), 1);
    EXPECT_EQ(std::count(ifconfig.begin(), ifconfig.end(), "ifconfig vanet-t1 inet 10.20.0.1/24"), 1);
    EXPECT_EQ(Calls("pfctl").front(), "pfctl -a varnel/net-n1 -f -");
    return;
  }
  vlan::NetifBridgeObserver observer(runner_);
  vlan::Manager v(runner_, observer, "em0");
  pf::Manager pf(runner_);
  // The first pass has to report everything as created or added, the second as already there, with
  // the same calls and arguments.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first pass" : "second pass");
    auto vl = v.EnsureVLAN(ctx_, 5);
    ASSERT_TRUE(vl.ok()) << vl.error().message();
    EXPECT_EQ(vl->name, "vlan5");
    EXPECT_EQ(vl->created, pass == 0);
    auto br = v.EnsureBridge(ctx_, "vanet-t1");
    ASSERT_TRUE(br.ok()) << br.error().message();
    EXPECT_EQ(*br, pass == 0);
    auto member = v.EnsureMember(ctx_, "vanet-t1", "vlan5");
    ASSERT_FALSE(member.error) << member.error.message();
    EXPECT_EQ(vlan::String(member.membership.State), pass == 0 ? "added" : "present");
    ASSERT_FALSE(v.EnsureBridgeAddress(ctx_, "vanet-t1", "10.20.0.0/24"));
    ASSERT_FALSE(pf.ApplyNAT(ctx_, "varnel/net-n1", "10.20.0.0/24", "em0"));
  }
  auto status = v.InterfaceStatus(ctx_, "vanet-t1");
  EXPECT_TRUE(status->exists && status->up);
  EXPECT_NE(Sh("ifconfig vanet-t1").find("inet 10.20.0.1 netmask 0xffffff00"), std::string::npos);
  EXPECT_NE(Sh("ifconfig vanet-t1").find("member: vlan5"), std::string::npos);
  auto [drift, found] = pf.LastDrift("varnel/net-n1");
  EXPECT_TRUE(found);
  EXPECT_EQ(drift.State, pf::kDriftMatch) << drift.Detail;
  // The slash in the anchor name becomes a directory level, so the mode of that directory is
  // checked as well as the file's.
  const std::string record = "/var/db/varnel/pf/varnel/net-n1.rules";
  EXPECT_EQ(Mode(record), 0600u);
  EXPECT_EQ(Mode("/var/db/varnel/pf/varnel"), 0700u);
  EXPECT_TRUE(core::StartsWith(*core::ReadFile(record), "varnel-pf-known-good v1\nanchor varnel/net-n1\nrecorded "));

  auto ends = v.EnsureEpair(ctx_, "vanet-t1");
  ASSERT_TRUE(ends.ok()) << ends.error().message();
  EXPECT_EQ(ends->host, "epair0a");
  EXPECT_EQ(ends->jail, "epair0b");
  EXPECT_NE(Sh("ifconfig vanet-t1").find("member: epair0a"), std::string::npos);

  EXPECT_EQ(*netroute::DefaultRouteInterface(runner_, ctx_), std::optional<std::string>("em0"));
  Sh("route -n delete default");
  auto none = netroute::DefaultRouteInterface(runner_, ctx_);
  // Having no default route is a successful result holding an empty optional, distinct from a
  // failed lookup.
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(v.DestroyEpair(ctx_, ends->host));
  ASSERT_FALSE(pf.Flush(ctx_, "varnel/net-n1"));
  EXPECT_EQ(::access(record.c_str(), F_OK), -1);
  // The anchor and its record are already gone, and flushing again must still succeed.
  ASSERT_FALSE(pf.Flush(ctx_, "varnel/net-n1"));
  ASSERT_FALSE(v.DestroyBridge(ctx_, "vanet-t1"));
  ASSERT_FALSE(v.DestroyVLAN(ctx_, 5));
  ASSERT_FALSE(v.DestroyBridge(ctx_, "vanet-t1"));  // gone is gone
  ASSERT_FALSE(v.DestroyVLAN(ctx_, 5));
  // Only the interfaces the Comb started with may remain, so this also proves that the epair,
  // bridge and VLAN were removed.
  EXPECT_EQ(Sh("ifconfig -l"), "em0 lo0\n");
}

TEST_F(NetDriversInComb, ABridgeSVIIsRefusedWithoutAnyAddm) {
  if (!Inside()) {
    ASSERT_NO_FATAL_FAILURE(RunInside(*lab_, "comb1"));
    auto ifconfig = Calls("ifconfig");
    EXPECT_EQ(std::count_if(ifconfig.begin(), ifconfig.end(),
                            [](const std::string& l) { return l.find(" addm ") != std::string::npos; }),
              1)  // the test's own setup
        << core::Join(ifconfig, "\n");
    EXPECT_EQ(std::count(ifconfig.begin(), ifconfig.end(), "ifconfig vlan5 create"), 0);
    return;
  }
  // Here br0 is a bridge over em0 and vlan2 has br0 as its parent. The closing "ok" shows that
  // every step of the chain succeeded.
  ASSERT_EQ(Sh("ifconfig bridge create name br0 && ifconfig br0 addm em0 up && ifconfig vlan2 create vlan 2 vlandev "
               "br0 && ifconfig bridge create name vanet-t2 && echo ok"),
            "br0\nvanet-t2\nok\n");
  vlan::NetifBridgeObserver observer(runner_);
  vlan::Manager v(runner_, observer, "br0");
  auto vl = v.EnsureVLAN(ctx_, 5);
  ASSERT_FALSE(vl.ok());
  EXPECT_TRUE(core::Is(vl.error(), vlan::ErrBridgeSVI()));
  EXPECT_TRUE(core::EndsWith(vl.error().message(), vlan::bridgeSVIAdvice));
  // Joining vlan2 to a different bridge is refused because its parent br0 is itself a bridge.
  // Asking for it in br0, below, is no error but reports bridge_svi, and the outer half's count
  // shows that neither request ran addm.
  auto m = v.EnsureMember(ctx_, "vanet-t2", "vlan2");
  EXPECT_TRUE(core::Is(m.error, vlan::ErrBridgeSVI())) << m.error.message();
  EXPECT_EQ(m.membership.SVIParent, "br0");
  auto own = v.EnsureMember(ctx_, "br0", "vlan2");
  EXPECT_FALSE(own.error) << own.error.message();
  EXPECT_EQ(vlan::String(own.membership.State), "bridge_svi");
  // An uplink that would be an option never reaches ifconfig.
  v.Uplink = "-a";
  EXPECT_EQ(v.EnsureVLAN(ctx_, 5).error().message(), "vlan: invalid interface name \"-a\"");
}

TEST_F(NetDriversInComb, WriteAndReloadWritesPrunesAndRestartsDnsmasq) {
  if (!Inside()) {
    ASSERT_NO_FATAL_FAILURE(RunInside(*lab_, "comb1"));
    // The restart is the driver's last step each time; the status call is the test's own.
    EXPECT_EQ(Calls("service"), (std::vector<std::string>{"service dnsmasq onerestart", "service dnsmasq onerestart",
                                                          "service dnsmasq onestatus"}));
    return;
  }
  const std::string leases = "/var/db/dnsmasq.leases";
  ASSERT_FALSE(core::WriteFileAtomic(leases,
                                     "1700000000 02:AA:BB:CC:DD:01 10.20.0.5 web1 *\n\n"
                                     "1700000001 02:ff:ff:ff:ff:ff 10.20.0.6 gone *\n",
                                     0644));
  dhcpd::Manager d(runner_);
  const std::vector<dhcpd::NetworkScope> scopes = {
      {"vanet-t3", "10.20.0.0/24",
       {{"02:aa:bb:cc:dd:01", "10.20.0.5", "web1"}, {"02:aa:bb:cc:dd:02", "10.20.0.6", ""}}, "10.20.0.1", "10.20.0.1"}};
  // rc.conf leaves dnsmasq off at boot, as varnelinstall asks; the driver starts it all the same,
  // and restarts it once it runs.
  ASSERT_EQ(Sh("sysrc -n dnsmasq_enable || echo unset"), "unset\n");
  // The second pass meets a running dnsmasq and an already pruned lease file, and must restart it
  // again: hence two onerestart calls in the log.
  for (int pass = 0; pass < 2; ++pass) {
    auto err = d.WriteAndReload(ctx_, scopes);
    ASSERT_FALSE(err) << "pass " << pass << ": " << err.message();
  }
  // The expected text comes from RenderConfig, so this checks that the file holds what was
  // rendered, not that the rendering is right.
  EXPECT_EQ(*core::ReadFile("/usr/local/etc/dnsmasq.conf"), *dhcpd::RenderConfig(scopes));
  EXPECT_EQ(Mode("/usr/local/etc/dnsmasq.conf"), 0644u);
  EXPECT_EQ(*core::ReadFile(leases), "1700000000 02:AA:BB:CC:DD:01 10.20.0.5 web1 *\n");
  EXPECT_EQ(Mode(leases), 0644u);
  EXPECT_NE(Sh("service dnsmasq onestatus").find("running"), std::string::npos);
}

}  // namespace
}  // namespace varnel::e2e
