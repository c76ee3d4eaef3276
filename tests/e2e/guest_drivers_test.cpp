// The guest drivers (bhyve, jail with in-jail networking, HAST, bridge members) inside simulated
// Combs: each test case runs in a Comb of its own, where the drivers meet the Comb's /dev/vmm,
// /var/run, /etc and simulated tools as on a FreeBSD host, and their parsers read what the
// simulated tools print.
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "internal/bhyve/bhyve.h"
#include "internal/core/atomic_file.h"
#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hast/hast.h"
#include "internal/jail/jail.h"
#include "internal/netif/netif.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// GTEST_SKIP returns from the function it is written in, so this has to be a macro expanded in the
// test body. Inside a helper function it would leave only the helper and the test would carry on
// without root.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root"

// A shell line of the Comb; its trimmed standard output.
std::string Sh(const std::string& line) {
  // A failed run does not stop the test here. Its message comes back in angle brackets, so an
  // EXPECT_EQ on the expected output fails with the reason printed in the mismatch.
  core::PosixRunner r;
  auto res = r.Run(core::Context(), core::Command{"sh", {"-c", line}});
  return res ? std::string(core::TrimSpace(res->out)) : "<" + res.error().message() + ">";
}

// The command log's argv of one tool, as lines.
std::vector<std::string> Logged(const std::string& tool) {
  std::vector<std::string> out;
  // No log file yet means that no tool has run, which reads as an empty list and not as an error.
  auto text = core::ReadFile(std::string(sim::kCombStateDir) + "/commands.log");
  if (!text) return out;
  for (const auto& line : core::Split(*text, "\n")) {
    // Parsing without exceptions turns the empty piece after the last newline, or a half-written
    // line, into a discarded value that the is_object test below skips. Entries marked "start" are
    // passed over too.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("start", false)) continue;
    auto argv = j.value("argv", std::vector<std::string>{});
    // The match is on the whole of argv[0], so asking for "bhyve" does not bring in "bhyvectl".
    // Arguments are joined with single spaces, so an argument that itself holds a space cannot be
    // told from two.
    if (!argv.empty() && argv[0] == tool) out.push_back(core::Join(argv, " "));
  }
  return out;
}

// Waits up to a minute for cond.
bool Eventually(const std::function<bool()>& cond) {
  for (Patience p; p.More();) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the time is up, so a state reached during the final 50 ms sleep still
  // counts. The condition may run many times and must bear repeating.
  return cond();
}

std::string ReadBanner(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Twelve bytes is exactly the length of "RFB 003.008\n". MSG_WAITALL keeps reading until all
    // twelve are in, even if they arrive in pieces. A refused connection or an early close gives
    // an empty or shorter string.
    char buf[12];
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_WAITALL);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return got;
}

// The names are put on one line, and Sh trims the space left by the last newline, so the split has
// no empty name at the end.
std::vector<std::string> Commands() { return core::Split(Sh("ps -e -o comm= | sort | tr '\\n' ' '"), " "); }

bool Running(const std::string& comm) {
  auto c = Commands();
  return std::find(c.begin(), c.end(), comm) != c.end();
}

class GuestDrivers : public ::testing::Test {
 protected:
  // The managers that borrow this runner are locals of the test bodies, and the fixture object
  // outlives those.
  core::PosixRunner runner_;
  core::Context ctx_;
};

TEST_F(GuestDrivers, CreateVMWithBridgeVNCAndSerialRunsAGuestAndDestroyVMLeavesNothing) {
  SKIP_UNLESS_ROOT();
  VARNEL_RUN_IN_COMB();
  // The bridge must exist before CreateVM, since the config names it. Checking the printed name
  // pins the "bridge0" used from here on.
  ASSERT_EQ(Sh("ifconfig bridge create"), "bridge0");
  // The boot ROM and disk by relative names, as the operator's example gives them.
  std::string dir = core::testutil::TempDir("bhyve-e2e");
  // Child processes inherit the working directory, so "ROM" and "D" can stay relative all the way
  // into bhyve's arguments, as the logged command below shows.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  std::ofstream("ROM") << "rom";
  std::ofstream("D") << std::string(4096, '\0');

  bhyve::Manager m(runner_, "varnel-");
  bhyve::Config cfg{.CPUs = 2, .MemoryMB = 2048, .BootROM = "ROM", .DiskPath = "D", .Bridge = "bridge0",
                    .EnableVNC = true, .EnableSerialLog = true};
  auto err = m.CreateVM(ctx_, "v1", cfg);
  ASSERT_FALSE(err) << err.message();
  // The whole command is pinned, so a change of slot, option order or path shows up here. The
  // config can be read off it: 2 CPUs give -c 2, 2048 MB gives -m 2048M, and the first free tap,
  // VNC port and nmdm unit are tap0, 5900 and 0. The guest gets the B end of the nmdm pair, which
  // leaves the A end for reading the console.
  EXPECT_THAT(Logged("daemon"),
              ::testing::Contains(
                  "daemon -f -p /var/run/varnel/bhyve/varnel-v1.pid -o /var/run/varnel/bhyve/varnel-v1.serial.log "
                  "bhyve -c 2 -m 2048M -H -s 0,hostbridge -s 4,ahci-hd,D -s 5,virtio-net,tap0 "
                  "-s 29,fbuf,tcp=127.0.0.1:5900,w=1024,h=768 -s 30,xhci,tablet -s 31,lpc -l bootrom,ROM "
                  "-l com1,/dev/nmdm0B varnel-v1"));
  EXPECT_EQ(*core::ReadFile("/var/run/varnel/bhyve/varnel-v1.vnc"), "5900");
  EXPECT_EQ(m.VNCPort("v1")->port, 5900);
  EXPECT_EQ(m.TapName("v1")->tap, "tap0");
  // daemon returns once bhyve's pid is recorded; bhyve makes its device a moment later.
  ASSERT_TRUE(Eventually([] { return std::filesystem::exists("/dev/vmm/varnel-v1"); }))
      << *core::ReadFile(m.SerialLogPath("v1")->path);
  EXPECT_TRUE(*m.VMExists(ctx_, "v1"));
  EXPECT_THAT(*m.ListVMs(ctx_), ElementsAre("v1"));
  EXPECT_EQ(ReadBanner(5900), "RFB 003.008\n");
  auto members = netif::BridgeMembers(runner_, ctx_, "bridge0");
  ASSERT_TRUE(members.ok()) << members.error().message();
  EXPECT_TRUE(members->isBridge);
  EXPECT_THAT(members->members, ElementsAre("tap0"));

  // The guest's console lands in the log after this start's evidence header.
  const std::string log = m.SerialLogPath("v1")->path;
  ASSERT_TRUE(Eventually([&] {
    auto text = core::ReadFile(log);
    return text && text->find("Booting varnel-v1") != std::string::npos;
  })) << *core::ReadFile(log);
  auto text = *core::ReadFile(log);
  auto header = text.find("=== Varnel VM provisioning evidence ===\nvm: varnel-v1\ncpus: 2\n");
  ASSERT_NE(header, std::string::npos);
  // The search for the launch line starts at this header. If that line were missing, find would
  // give npos, the largest size_t, and the comparison would fail as well.
  EXPECT_GT(text.find("Booting varnel-v1"), text.find("launch: daemon stderr follows in this log\n===\n", header));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the log and its directory are open
  // to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("/var/run/varnel/bhyve", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(m.DestroyVM(ctx_, "v1"));
  EXPECT_FALSE(std::filesystem::exists("/dev/vmm/varnel-v1"));
  EXPECT_THAT(Sh("ifconfig -l"), ::testing::Not(HasSubstr("tap0")));
  // Three processes have to go: bhyve, the daemon above it and the cat that copies the console.
  // They end on their own time, so this polls.
  EXPECT_TRUE(Eventually([] { return !Running("bhyve") && !Running("cat") && !Running("daemon"); }))
      << core::Join(Commands(), " ");
  // The unit and reader records go with the VM, while the serial log stays so that its evidence
  // can still be read after the VM is destroyed.
  EXPECT_FALSE(std::filesystem::exists("/var/run/varnel/bhyve/varnel-v1.nmdm"));
  EXPECT_FALSE(std::filesystem::exists("/var/run/varnel/bhyve/varnel-v1.serialpid"));
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(*m.VMExists(ctx_, "v1"));
  EXPECT_THAT(*m.ListVMs(ctx_), IsEmpty());
  // The freed unit and port go to the next VM once the old reader is gone.
  ASSERT_FALSE(m.CreateVM(ctx_, "v2", cfg));
  // Unit 0 is free again only because the .nmdm file of v1 was removed.
  EXPECT_EQ(*core::ReadFile("/var/run/varnel/bhyve/varnel-v2.nmdm"), "0");
  EXPECT_EQ(m.VNCPort("v2")->port, 5900);
  ASSERT_FALSE(m.DestroyVM(ctx_, "v2"));
}

TEST_F(GuestDrivers, AKilledBhyveIsStaleAndCleared) {
  SKIP_UNLESS_ROOT();
  VARNEL_RUN_IN_COMB();
  std::string dir = core::testutil::TempDir("bhyve-e2e");
  std::ofstream(dir + "/ROM") << "rom";
  bhyve::Manager m(runner_, "varnel-");
  ASSERT_FALSE(m.CreateVM(ctx_, "v1", {.CPUs = 1, .MemoryMB = 256, .BootROM = dir + "/ROM", .EnableVNC = true}));
  ASSERT_TRUE(Eventually([] { return std::filesystem::exists("/dev/vmm/varnel-v1"); }));
  // Seeing the VM alive first makes the later false answer a real change.
  ASSERT_TRUE(*m.VMExists(ctx_, "v1"));
  std::string pid(core::TrimSpace(*core::ReadFile("/var/run/varnel/bhyve/varnel-v1.pid")));
  // SIGKILL gives bhyve no chance to clean up after itself. The device entry has to be checked
  // before the next VMExists call, because that call clears it.
  ASSERT_EQ(Sh("kill -9 " + pid + " && echo ok"), "ok");
  ASSERT_TRUE(Eventually([] { return !Running("bhyve"); }));
  EXPECT_TRUE(std::filesystem::exists("/dev/vmm/varnel-v1"));  // stale: the entry outlives the process
  // A killed process counts until its parent has reaped it, which a busy machine can delay.
  EXPECT_TRUE(Eventually([&] { return !*m.VMExists(ctx_, "v1"); }));
  EXPECT_FALSE(std::filesystem::exists("/dev/vmm/varnel-v1"));
  EXPECT_FALSE(m.VNCPort("v1")->found);
  // This test never calls DestroyVM, so the single bhyvectl call came from VMExists finding the
  // process dead. Repeated polling does not add a second one.
  EXPECT_THAT(Logged("bhyvectl"), ElementsAre("bhyvectl --vm=varnel-v1 --destroy"));
}

TEST_F(GuestDrivers, AllNmdmUnitsTakenRefusesTheVMAndLeavesNoTap) {
  SKIP_UNLESS_ROOT();
  VARNEL_RUN_IN_COMB();
  ASSERT_EQ(Sh("ifconfig bridge create"), "bridge0");
  ASSERT_FALSE(core::MakeDirs("/var/run/varnel/bhyve", 0700));
  // Files old0.nmdm to old99.nmdm claim units 0 to 99, one each. The record files alone take the
  // units; no VM stands behind them.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(core::WriteFileAtomic("/var/run/varnel/bhyve/old" + std::to_string(i) + ".nmdm", std::to_string(i), 0644));
  }
  std::string dir = core::testutil::TempDir("bhyve-e2e");
  std::ofstream(dir + "/ROM") << "rom";
  bhyve::Manager m(runner_, "varnel-");
  auto err = m.CreateVM(ctx_, "v1", {.CPUs = 1, .MemoryMB = 256, .BootROM = dir + "/ROM", .Bridge = "bridge0",
                                     .EnableVNC = true, .EnableSerialLog = true});
  EXPECT_EQ(err.message(), "bhyve: no free nmdm unit in [0, 100)");
  // The list holds just the starting interfaces and the bridge, so the refused VM leaves no tap
  // behind. The empty daemon log below shows that the refusal came before any launch.
  EXPECT_EQ(Sh("ifconfig -l"), "em0 lo0 bridge0");
  EXPECT_TRUE(netif::BridgeMembers(runner_, ctx_, "bridge0")->isBridge);
  EXPECT_THAT(netif::BridgeMembers(runner_, ctx_, "bridge0")->members, IsEmpty());
  EXPECT_FALSE(m.TapName("v1")->found);
  EXPECT_THAT(Logged("daemon"), IsEmpty());
}

TEST_F(GuestDrivers, AVNETJailsWrongAddressAndRouteAreReplaced) {
  SKIP_UNLESS_ROOT();
  VARNEL_RUN_IN_COMB();
  // ifconfig prints the "a" end only. The jail is given the other end, epair0b.
  ASSERT_EQ(Sh("ifconfig epair create"), "epair0a");
  ASSERT_FALSE(core::MakeDirs("/varnel-jails/j1", 0755));
  jail::Manager m{"varnel-"};
  jail::Config cfg{.Path = "/varnel-jails/j1", .Hostname = "j1", .VNET = true, .VNETInterface = "epair0b",
                   .IPAddress = "10.0.0.9", .IPPrefixLen = 16, .Gateway = "10.0.0.254"};
  auto err = m.CreateJail(ctx_, "j1", cfg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(*m.JailExists(ctx_, "j1"));
  EXPECT_FALSE(*m.JailExists(ctx_, "j2"));
  EXPECT_THAT(*m.ListJails(ctx_), ElementsAre("j1"));
  auto info = m.JailInfo(ctx_, "j1");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Name, "j1");
  EXPECT_EQ(info->Path, "/varnel-jails/j1");
  EXPECT_EQ(info->Hostname, "j1");
  EXPECT_GT(info->JID, 0);

  // CreateJail, JailExists and RemoveJail take the bare id "j1", but the network calls take the
  // full jail name with the manager's prefix, "varnel-j1".
  auto before = m.ObserveNet(ctx_, "varnel-j1", "epair0b");
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_THAT(before->Addresses, ElementsAre(jail::Address{"10.0.0.9", 16}));
  EXPECT_EQ(before->DefaultRoute, "10.0.0.254");

  err = m.EnsureAddressing(ctx_, "varnel-j1", "epair0b", {"10.0.0.5", 24}, "10.0.0.1");
  ASSERT_FALSE(err) << err.message();
  auto after = m.ObserveNet(ctx_, "varnel-j1", "epair0b");
  ASSERT_TRUE(after.ok());
  EXPECT_THAT(after->Addresses, ElementsAre(jail::Address{"10.0.0.5", 24}));
  EXPECT_EQ(after->DefaultRoute, "10.0.0.1");
  auto route = Logged("route");
  // The first add is from CreateJail. The old default must be deleted before the new one is added,
  // because route refuses a second default.
  EXPECT_THAT(route, ElementsAre("route add default 10.0.0.254", "route delete default", "route add default 10.0.0.1"));

  // Already in line: nothing more changes.
  size_t calls = Logged("ifconfig").size();
  ASSERT_FALSE(m.EnsureAddressing(ctx_, "varnel-j1", "epair0b", {"10.0.0.5", 24}, "10.0.0.1"));
  EXPECT_EQ(Logged("ifconfig").size(), calls + 1);  // the observation only
  EXPECT_EQ(Logged("route").size(), 3u);

  ASSERT_FALSE(m.RemoveJail(ctx_, "j1"));
  EXPECT_FALSE(*m.JailExists(ctx_, "j1"));
  // Callers can tell a jail that is gone from a tool that failed, because the error matches
  // ErrJailNotFound.
  auto gone = m.EnsureAddressing(ctx_, "varnel-j1", "epair0b", {"10.0.0.5", 24}, "");
  EXPECT_TRUE(core::Is(gone, jail::ErrJailNotFound())) << gone.message();
}

TEST_F(GuestDrivers, EnsureDHCPTwiceStartsOneClient) {
  SKIP_UNLESS_ROOT();
  VARNEL_RUN_IN_COMB();
  ASSERT_EQ(Sh("ifconfig bridge create && ifconfig bridge0 inet 10.1.0.1/24 && ifconfig epair create && "
               "ifconfig bridge0 addm epair0a && echo ok"),
            "bridge0\nepair0a\nok");
  ASSERT_FALSE(core::MakeDirs("/varnel-jails/d1", 0755));
  jail::Manager m{"varnel-"};
  auto err = m.CreateJail(ctx_, "d1", {.Path = "/varnel-jails/d1", .VNET = true, .VNETInterface = "epair0b", .DHCP = true});
  ASSERT_FALSE(err) << err.message();
  // CreateJail has already started a client, but the lease arrives later. Waiting for both the
  // address and the client makes the next EnsureDHCP a true second call on a settled interface.
  ASSERT_TRUE(Eventually([&] {
    auto st = m.ObserveDHCP(ctx_, "varnel-d1", "epair0b");
    return st.ok() && st->Addressed() && st->ClientRunning("epair0b");
  }));
  err = m.EnsureDHCP(ctx_, "varnel-d1", "epair0b");
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(Logged("dhclient"), ElementsAre("dhclient epair0b"));
  ASSERT_FALSE(m.RemoveJail(ctx_, "d1"));
}

TEST_F(GuestDrivers, HastConfigRestartCreateAndPrimaryGiveAPrimaryDevice) {
  SKIP_UNLESS_ROOT();
  VARNEL_RUN_IN_COMB();
  // The zeroed buffer and the size less one keep the name terminated even if it is cut short. HAST
  // picks its own section of the config by host name, so the real one is needed.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string dir = core::testutil::TempDir("hast-e2e");
  std::ofstream(dir + "/disk") << std::string(65536, '\0');
  hast::Manager m(runner_, "/etc/hast.conf");
  ASSERT_FALSE(m.WriteConfig({{"r1", {{host, dir + "/disk", "10.0.0.2"}, {"other", "/dev/x", "10.0.0.1"}}}}));
  struct stat st {};
  ASSERT_EQ(::stat("/etc/hast.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto err = m.RestartService(ctx_);
  ASSERT_FALSE(err) << err.message();
  err = m.CreateResource(ctx_, "r1");
  ASSERT_FALSE(err) << err.message();
  // The role comes last: the config must be written and the service restarted with it, and the
  // resource created, before it can become primary. The device under /dev/hast exists only on a
  // primary.
  err = m.SetRole(ctx_, "r1", "primary");
  ASSERT_FALSE(err) << err.message();
  auto status = m.Status(ctx_, "r1");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->Role, "primary");
  EXPECT_EQ(status->LocalPath, dir + "/disk");
  EXPECT_EQ(status->RemoteAddr, "10.0.0.2");
  EXPECT_TRUE(std::filesystem::exists("/dev/hast/r1"));
  // r9 is not in the config, and the error names the command and resource that failed.
  EXPECT_THAT(m.Status(ctx_, "r9").error().message(), HasSubstr("hastctl list r9: "));
}

}  // namespace
}  // namespace varnel::e2e
