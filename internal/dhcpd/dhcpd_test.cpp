#include "internal/dhcpd/dhcpd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::dhcpd {
namespace {

constexpr char kOpening[] =
    "# Managed by Varnel (internal/dhcpd) - do not edit by hand.\nport=0\nbind-interfaces\ndhcp-authoritative\n\n";

struct Golden {
  std::string name;
  std::vector<NetworkScope> scopes;
  std::string text;
};

std::vector<Golden> Goldens() {
  return {
      {"no scope", {}, kOpening},
      {"one scope",
       {{"vanet-1", "10.20.0.0/24", {}, "", ""}},
       std::string(kOpening) + "interface=vanet-1\ndhcp-range=10.20.0.2,10.20.0.254,255.255.255.0,12h\n\n"},
      {"DNS and gateway",
       {{"vanet-1", "10.20.0.0/24", {}, "1.1.1.1", "10.20.0.1"}, {"vanet-2", "192.168.7.4/30", {}, "", "192.168.7.5"}},
       std::string(kOpening) +
           "interface=vanet-1\ndhcp-range=10.20.0.2,10.20.0.254,255.255.255.0,12h\n"
           "dhcp-option=tag:vanet-1,6,1.1.1.1\ndhcp-option=tag:vanet-1,3,10.20.0.1\n\n"
           "interface=vanet-2\ndhcp-range=192.168.7.6,192.168.7.6,255.255.255.252,12h\n"
           "dhcp-option=tag:vanet-2,3,192.168.7.5\n\n"},
      {"leases",
       {{"vanet-1",
         "10.20.0.0/24",
         {{"02:aa:bb:cc:dd:01", "10.20.0.5", "web1"},
          {"02:aa:bb:cc:dd:02", "10.20.0.6", ""},
          {"02:AA:bb:cc:dd:03", "10.20.0.7", "db_1.internal"},
          {"02:aa:bb:cc:dd:04", "10.20.0.8", "*"},
          {"02:aa:bb:cc:dd:05", "10.20.0.9", "-x"},
          {"02:aa:bb:cc:dd:06", "10.20.0.10", "ignore"},
          {"02:aa:bb:cc:dd:07", "10.20.0.11", "12h"},
          {"02:aa:bb:cc:dd:08", "10.20.0.12", "10.20.0.13"},
          {"02:aa:bb:cc:dd:09", "10.20.0.14", std::string(64, 'h')},
          {"02:aa:bb:cc:dd:0a", "10.20.0.5", "web1-new"}},
         "",
         ""},
        {"vanet-2", "10.30.0.0/16", {{"02:aa:bb:cc:dd:0b", "10.20.0.6", "moved"}}, "", ""}},
       std::string(kOpening) +
           "interface=vanet-1\ndhcp-range=10.20.0.2,10.20.0.254,255.255.255.0,12h\n"
           "dhcp-host=02:AA:bb:cc:dd:03,10.20.0.7,db_1.internal\n"
           "dhcp-host=02:aa:bb:cc:dd:04,10.20.0.8\n"
           "dhcp-host=02:aa:bb:cc:dd:05,10.20.0.9\n"
           "dhcp-host=02:aa:bb:cc:dd:06,10.20.0.10\n"
           "dhcp-host=02:aa:bb:cc:dd:07,10.20.0.11\n"
           "dhcp-host=02:aa:bb:cc:dd:08,10.20.0.12\n"
           "dhcp-host=02:aa:bb:cc:dd:09,10.20.0.14\n"
           "dhcp-host=02:aa:bb:cc:dd:0a,10.20.0.5,web1-new\n\n"
           "interface=vanet-2\ndhcp-range=10.30.0.2,10.30.255.254,255.255.0.0,12h\n"
           "dhcp-host=02:aa:bb:cc:dd:0b,10.20.0.6,moved\n\n"},
  };
}

std::string Dnsmasq() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/usr/local/sbin/dnsmasq"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "dnsmasq";
}

TEST(RenderConfig, GoldenConfigurationsPassTheRealDnsmasqCheck) {
  std::string dir = core::testutil::TempDir("dnsmasq");
  core::PosixRunner runner;
  for (const auto& g : Goldens()) {
    auto text = RenderConfig(g.scopes);
    ASSERT_TRUE(text.ok()) << g.name << ": " << text.error().message();
    EXPECT_EQ(*text, g.text) << g.name;
    EXPECT_EQ(*RenderConfig(g.scopes), *text) << g.name;
    std::string file = dir + "/dnsmasq.conf";
    ASSERT_FALSE(core::WriteFileAtomic(file, *text, 0644));
    auto r = runner.Run(core::Context(), {Dnsmasq(), {"--test", "--conf-file=" + file}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << g.name << ": " << r->out << r->err;
  }
}

TEST(RenderConfig, RefusesWhatDnsmasqWouldMisreadOrReject) {
  auto scope = [](NetworkScope s) { return std::vector<NetworkScope>{std::move(s)}; };
  const std::vector<std::pair<std::vector<NetworkScope>, std::string>> cases = {
      {scope({"", "10.20.0.0/24", {}, "", ""}), "dhcpd: scope subnet \"10.20.0.0/24\": bridge must not be empty"},
      {scope({"vanet-1\r", "10.20.0.0/24", {}, "", ""}),
       "dhcpd: scope \"vanet-1\\r\": bridge/DNSServer/Gateway must not contain newlines"},
      {scope({"vanet-1", "10.20.0.0/24", {}, "1.1.1.1\nport=53", ""}),
       "dhcpd: scope \"vanet-1\": bridge/DNSServer/Gateway must not contain newlines"},
      {scope({"vanet-1", "10.20.0.0/24", {}, "1.1.1.1,8.8.8.8", ""}),
       "dhcpd: scope \"vanet-1\": DNSServer \"1.1.1.1,8.8.8.8\" is not an IPv4 address"},
      {scope({"vanet-1", "10.20.0.0/24", {}, "", "fd00::1"}),
       "dhcpd: scope \"vanet-1\": Gateway \"fd00::1\" is not an IPv4 address"},
      {scope({"vanet-1", "fd00::/64", {}, "", ""}), "dhcpd: subnet \"fd00::/64\" is not IPv4"},
      {scope({"vanet-1", "10.20.0.0/31", {}, "", ""}), "dhcpd: subnet \"10.20.0.0/31\" is too small to serve any DHCP range"},
      {scope({"vanet-1", "10.20.0.9/32", {}, "", ""}), "dhcpd: subnet \"10.20.0.9/32\" is too small to serve any DHCP range"},
      {scope({"vanet-1", "10.20.0.0", {}, "", ""}),
       "dhcpd: invalid subnet \"10.20.0.0\": invalid CIDR address: 10.20.0.0"},
      {scope({"vanet-1", "10.20.0.0/24", {{"", "10.20.0.5", ""}}, "", ""}),
       "dhcpd: scope \"vanet-1\": lease MAC and IP must both be set"},
      {scope({"vanet-1", "10.20.0.0/24", {{"02:aa:bb:cc:dd:01", "", ""}}, "", ""}),
       "dhcpd: scope \"vanet-1\": lease MAC and IP must both be set"},
      {scope({"vanet-1", "10.20.0.0/24", {{"02:aa:bb:cc:dd:01", "10.20.0.5", "a\nb"}}, "", ""}),
       "dhcpd: scope \"vanet-1\": lease MAC/IP/hostname must not contain newlines"},
      {scope({"vanet-1", "10.20.0.0/24", {{"02:aa:bb:cc:dd:01,set:x", "10.20.0.5", ""}}, "", ""}),
       "dhcpd: scope \"vanet-1\": lease MAC \"02:aa:bb:cc:dd:01,set:x\" is not six hexadecimal pairs joined by \":\""},
      {scope({"vanet-1", "10.20.0.0/24", {{"02:aa:bb:cc:dd:0g", "10.20.0.5", ""}}, "", ""}),
       "dhcpd: scope \"vanet-1\": lease MAC \"02:aa:bb:cc:dd:0g\" is not six hexadecimal pairs joined by \":\""},
      {scope({"vanet-1", "10.20.0.0/24", {{"02:aa:bb:cc:dd:01", "10.20.0.5,ignore", ""}}, "", ""}),
       "dhcpd: scope \"vanet-1\": lease IP \"10.20.0.5,ignore\" is not an IPv4 address"},
  };
  for (const auto& [scopes, want] : cases) {
    auto r = RenderConfig(scopes);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  // A NUL in a bridge name is not checked.
  EXPECT_TRUE(RenderConfig(scope({std::string("br\0x", 4), "10.20.0.0/24", {}, "", ""})).ok());
}

TEST(DhcpRange, LeavesTheGatewayAndBroadcastOut) {
  EXPECT_EQ(dhcpRange("10.20.0.0/24")->first, "10.20.0.2");
  EXPECT_EQ(dhcpRange("10.20.0.0/24")->last, "10.20.0.254");
  EXPECT_EQ(dhcpRange("10.20.0.77/24")->netmask, "255.255.255.0");
  auto r30 = dhcpRange("10.20.0.4/30");
  EXPECT_EQ(r30->first, "10.20.0.6");
  EXPECT_EQ(r30->last, "10.20.0.6");
  EXPECT_EQ(r30->netmask, "255.255.255.252");
  EXPECT_EQ(dhcpRange("0.0.0.0/0")->last, "255.255.255.254");
  EXPECT_EQ(dhcpRange("0.0.0.0/0")->netmask, "0.0.0.0");
}

TEST(FilterStaleLeases, DropsContradictedLeasesAndBlankLinesOnly) {
  const std::map<std::string, std::string> reserved = {{"10.20.0.5", "02:aa:bb:cc:dd:01"},
                                                       {"10.20.0.6", "02:aa:bb:cc:dd:02"}};
  EXPECT_EQ(filterStaleLeases("", reserved), "");
  EXPECT_EQ(filterStaleLeases("\n  \n\r\n", reserved), "");
  EXPECT_EQ(filterStaleLeases("1700000000 02:AA:BB:CC:DD:01 10.20.0.5 web1 *\n"
                              "1700000001 02:ff:ff:ff:ff:ff 10.20.0.6 thief *\n"
                              "\n"
                              "1700000002 02:ff:ff:ff:ff:fe 10.20.0.99 other *\r\n"
                              "short line\n"
                              "1700000003 02:ff:ff:ff:ff:fd 10.20.0.6\r\n"
                              "\x01\xfe odd bytes",
                              reserved),
            "1700000000 02:AA:BB:CC:DD:01 10.20.0.5 web1 *\n"
            "1700000002 02:ff:ff:ff:ff:fe 10.20.0.99 other *\r\n"
            "short line\n"
            "1700000003 02:ff:ff:ff:ff:fd 10.20.0.6\r\n"
            "\x01\xfe odd bytes\n");
}

class WriteAndReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("dhcpd");
    m_.ConfigPath = dir_ + "/dnsmasq.conf";
    m_.LeaseFilePath = dir_ + "/dnsmasq.leases";
  }
  struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  const std::vector<NetworkScope> scopes_ = {
      {"vanet-1", "10.20.0.0/24", {{"02:aa:bb:cc:dd:01", "10.20.0.5", "web1"}}, "", "10.20.0.1"}};
  std::string dir_;
  core::ScriptedRunner runner_;
  Manager m_{runner_};
  core::Context ctx_;
};

TEST_F(WriteAndReloadTest, WritesPrunesAndRestartsLast) {
  ASSERT_FALSE(core::WriteFileAtomic(m_.LeaseFilePath,
                                     "1 02:aa:bb:cc:dd:01 10.20.0.5 web1 *\n2 02:ff:ff:ff:ff:ff 10.20.0.5 old *\n", 0640));
  runner_.Expect({"service", "dnsmasq", "onerestart"}, {0, "Stopping dnsmasq.\nStarting dnsmasq.\n", ""});
  ASSERT_FALSE(m_.WriteAndReload(ctx_, scopes_));
  EXPECT_EQ(*core::ReadFile(m_.ConfigPath), *RenderConfig(scopes_));
  EXPECT_EQ(Stat(m_.ConfigPath).st_mode & 07777, 0644u);
  EXPECT_EQ(*core::ReadFile(m_.LeaseFilePath), "1 02:aa:bb:cc:dd:01 10.20.0.5 web1 *\n");
  EXPECT_EQ(Stat(m_.LeaseFilePath).st_mode & 07777, 0640u);  // pruned in place
  // "one": dnsmasq_enable stays NO on a host the installer prepared, and a plain restart is refused.
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"service dnsmasq onerestart"});
}

TEST_F(WriteAndReloadTest, AnUnchangedLeaseFileIsNotRewrittenAndAMissingOneNotCreated) {
  runner_.Expect({"service", "dnsmasq", "onerestart"}, {}, true);
  ASSERT_FALSE(m_.WriteAndReload(ctx_, scopes_));
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"dnsmasq.conf"});
  ASSERT_FALSE(core::WriteFileAtomic(m_.LeaseFilePath, "1 02:aa:bb:cc:dd:01 10.20.0.5 web1 *\n", 0644));
  auto before = Stat(m_.LeaseFilePath);
  ::usleep(20000);
  ASSERT_FALSE(m_.WriteAndReload(ctx_, scopes_));
  auto after = Stat(m_.LeaseFilePath);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(WriteAndReloadTest, ARefusedRenderWritesNothingAndRunsNothing) {
  ASSERT_FALSE(m_.WriteAndReload(ctx_, {{"", "10.20.0.0/24", {}, "", ""}}).ok());
  EXPECT_TRUE(core::testutil::ListDir(dir_).empty());
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(WriteAndReloadTest, ARestartThatIsRefusedIsAFailure) {
  // An rc.subr refusal exits 0 and is no success; a failing start is the service's own words.
  runner_.Expect({"service", "dnsmasq", "onerestart"},
                 {0,
                  "Cannot 'restart' dnsmasq. Set dnsmasq_enable to YES in /etc/rc.conf or use 'onerestart' instead of "
                  "'restart'.\n",
                  ""});
  EXPECT_EQ(m_.WriteAndReload(ctx_, scopes_).message(),
            "service dnsmasq onerestart: Cannot 'restart' dnsmasq. Set dnsmasq_enable to YES in /etc/rc.conf or use "
            "'onerestart' instead of 'restart'.");
  runner_.Expect({"service", "dnsmasq", "onerestart"}, {1, "", "dnsmasq: bad DHCP host name at line 7\n"});
  EXPECT_EQ(m_.WriteAndReload(ctx_, scopes_).message(),
            "service dnsmasq onerestart: dnsmasq: bad DHCP host name at line 7");
  EXPECT_EQ(*core::ReadFile(m_.ConfigPath), *RenderConfig(scopes_));  // the new configuration stays
}

TEST_F(WriteAndReloadTest, WriteErrorsAreReturned) {
  m_.ConfigPath = dir_ + "/missing/dnsmasq.conf";
  EXPECT_EQ(m_.WriteAndReload(ctx_, scopes_).message(),
            "open " + dir_ + "/missing/dnsmasq.conf: no such file or directory");
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(Manager(runner_).configPath(), "/usr/local/etc/dnsmasq.conf");
  EXPECT_EQ(Manager(runner_).leaseFilePath(), "/var/db/dnsmasq.leases");
}

}  // namespace
}  // namespace varnel::dhcpd
