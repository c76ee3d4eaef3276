// The simulated host model end to end: what the simulated FreeBSD tools of a Comb do to its
// interfaces, pool, VMs and jails, seen through the next tool, the Comb's files and other Combs.
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

// Collects the names directly under the calling process's own root; what lies deeper is not looked
// at. The result is a set, so two snapshots compare equal whatever order readdir returns the
// entries in.
std::set<std::string> RootEntries() {
  std::set<std::string> names;
  if (DIR* d = ::opendir("/")) {
    while (auto* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// Base of the tests that drive a lab from outside. A test owns its Lab through a unique_ptr, so
// interfaces, datasets and jails made in one test are not there for the next, and numbering such
// as epair0, tap0 or job 1 can be spelled out in the expectations.
class SimHostTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running at all, so no body has to repeat the root
  // check.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. On failure the error
  // text is recorded and a null pointer comes back, so a caller must do ASSERT_TRUE(lab) before it
  // uses the lab.
  std::unique_ptr<Lab> StartLab(std::vector<std::string> combs) {
    std::string err;
    auto lab = Lab::Start({.combs = std::move(combs), .netns = true}, &err);
    EXPECT_TRUE(lab) << err;
    return lab;
  }
};

TEST_F(SimHostTest, InterfacesAreTheCombsOwn) {
  auto lab = StartLab({"comb1", "comb2"});
  ASSERT_TRUE(lab);
  auto r = lab->Exec("comb1", {"ifconfig", "vlan5"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "ifconfig: interface vlan5 does not exist\n");
  // Creation prints the name of the a end alone, although it makes both ends; the next call shows
  // that epair0b exists as well.
  r = lab->Exec("comb1", {"ifconfig", "epair", "create"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "epair0a\n");
  r = lab->Exec("comb1", {"ifconfig", "epair0b"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // rfind with position 0 is a prefix test, which leaves the rest of the output free. The flags
  // add up as 0x8000 MULTICAST + 0x0800 SIMPLEX + 0x0002 BROADCAST = 0x8802; UP (0x0001) is
  // missing because nothing has brought the interface up.
  EXPECT_TRUE(r.out.rfind("epair0b: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n", 0) == 0) << r.out;
  // The other Comb has its own kernel.
  EXPECT_EQ(lab->Exec("comb2", {"ifconfig", "-l"}).out, "em0 lo0\n");
  // Numbering starts at 0 here too, though comb1 already has an epair0: unit numbers are not
  // shared between Combs.
  EXPECT_EQ(lab->Exec("comb2", {"ifconfig", "epair", "create"}).out, "epair0a\n");
}

TEST_F(SimHostTest, NothingACombWritesAtTheRootLandsInTheHostsRoot) {
  // Taken before the lab starts, so an entry left by the start itself would also show up in the
  // later comparisons.
  const auto before = RootEntries();
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  auto r = lab->Shell("comb1", "mkdir -p /varnel-jails/j1 /zroot/x /made-by-a-comb && echo hi > /made-by-a-comb/f && "
                               "cat /made-by-a-comb/f && ls -d /varnel-jails/j1");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n/varnel-jails/j1\n");
  EXPECT_EQ(RootEntries(), before);
  // The pool's and the jails' directories are the Comb's, reachable from the harness.
  EXPECT_EQ(::access(lab->HostPath("comb1", "/varnel-jails/j1").c_str(), F_OK), 0);
  // Stopped by hand rather than by the destructor, so that the root can be compared once more
  // after the teardown.
  lab->Stop();
  EXPECT_EQ(RootEntries(), before);
}

TEST_F(SimHostTest, APipedSendReceiveCopiesTheDatasetAndASecondReceiveIsRefused) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  // The "1<>" redirection opens disk.img for writing without truncating it. The file therefore
  // stays 64 MiB long with "boot" in its first four bytes, where a plain ">" would cut it down to
  // those four. The copy is thus tested on a file with data followed by a long hole.
  auto r = lab->Shell("comb1",
                      "zfs create zroot/a && mkdir /zroot/a/etc && echo 'hostname=\"vm\"' > /zroot/a/etc/rc.conf && "
                      "truncate -s 64M /zroot/a/disk.img && printf boot 1<> /zroot/a/disk.img && zfs snapshot zroot/a@s && zfs send zroot/a@s | zfs receive zroot/b");
  // The shell reports the status of the last command in a pipe, here the receive. A send that went
  // wrong would have to show in the content comparison below.
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const char* f : {"/zroot/a/etc/rc.conf", "/zroot/a/disk.img"}) {
    // Index 7 is the dataset letter in "/zroot/a/...", so "/zroot/a/disk.img" becomes
    // "/zroot/b/disk.img".
    std::string b = std::string(f).replace(7, 1, "b");
    EXPECT_EQ(detail::ReadAll(lab->HostPath("comb1", b)), detail::ReadAll(lab->HostPath("comb1", f))) << f;
  }
  r = lab->Shell("comb1", "zfs send zroot/a@s | zfs receive zroot/b");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: destination 'zroot/b' exists\nmust specify -F to overwrite it\n");
  // Both ends of the pipe are in the call log, the receive with the digest of what it took.
  auto receives = lab->Commands("comb1", "zfs");
  ASSERT_FALSE(receives.empty());
  EXPECT_EQ(receives.back().argv, (std::vector<std::string>{"zfs", "receive", "zroot/b"}));
  // A SHA-256 digest is 256 bits, or 64 hex digits. This is the refused receive, so a digest is
  // recorded even for a call that failed.
  EXPECT_EQ(receives.back().stdin_sha256.size(), 64u);
}

TEST_F(SimHostTest, ASendOnOneCombReceivesOnAnotherIdenticalAndStillSparse) {
  auto lab = StartLab({"comb1", "comb2"});
  ASSERT_TRUE(lab);
  auto r = lab->Shell("comb1", "zfs create -p zroot/varnel/vm1 && truncate -s 1G /zroot/varnel/vm1/disk.img && "
                               "echo data > /zroot/varnel/vm1/notes && zfs snapshot zroot/varnel/vm1@xfer");
  ASSERT_EQ(r.exit, 0) << r.err;
  // The stream is captured as a byte string in sent.out and passed below as the standard input of
  // the receive on comb2; the test itself is the transport between the two Combs.
  auto sent = lab->Exec("comb1", {"zfs", "send", "zroot/varnel/vm1@xfer"});
  ASSERT_EQ(sent.exit, 0) << sent.err;
  // Under 1 MiB for a 1 GiB image: the hole must not travel as a gigabyte of zeros.
  EXPECT_LT(sent.out.size(), 1u << 20);
  // The receive creates vm1 but not its parent, so zroot/varnel has to exist on comb2 first.
  ASSERT_EQ(lab->Exec("comb2", {"zfs", "create", "zroot/varnel"}).exit, 0);
  r = lab->Exec("comb2", {"zfs", "receive", "zroot/varnel/vm1"}, sent.out);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string a = lab->HostPath("comb1", "/zroot/varnel/vm1/disk.img");
  const std::string b = lab->HostPath("comb2", "/zroot/varnel/vm1/disk.img");
  struct stat sa {}, sb {};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 1LL << 30);
  // st_blocks counts units of 512 bytes, so this is the space really allocated. It must stay below
  // 1 MiB while st_size above is the full 1 GiB, which is what makes the received file sparse.
  EXPECT_LT(sb.st_blocks * 512, 1 << 20);
  EXPECT_EQ(lab->ReadFile("comb2", "/zroot/varnel/vm1/notes"), "data\n");
  EXPECT_EQ(lab->Exec("comb2", {"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1"}).out,
            "zroot/varnel/vm1@xfer\n");
  // Cut on the way, the receive leaves nothing on the other Comb.
  r = lab->Exec("comb2", {"zfs", "receive", "zroot/varnel/vm2"}, sent.out.substr(0, sent.out.size() - 10));
  EXPECT_EQ(r.exit, 1);
  // The missing dataset is the point here: the stream lacked its last 10 bytes, and a partly
  // filled vm2 must not remain after the failed receive.
  EXPECT_EQ(lab->Exec("comb2", {"zfs", "list", "-H", "-o", "name", "zroot/varnel/vm2"}).err,
            "cannot open 'zroot/varnel/vm2': dataset does not exist\n");
}

TEST_F(SimHostTest, ABhyveStartedThroughDaemonServesRfbLogsItsConsoleAndIsDestroyed) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  const std::string run = "/var/run/varnel/bhyve/", vm = "varnel-vm1";
  ASSERT_TRUE(lab->WriteFile("comb1", "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd", "UEFI"));
  // The first tap in a fresh Comb is tap0, the name the virtio-net argument below relies on.
  auto r = lab->Shell("comb1", "mkdir -p " + run + " && zfs create -p zroot/varnel/vm1 && truncate -s 1G "
                               "/zroot/varnel/vm1/disk.img && ifconfig tap create");
  ASSERT_EQ(r.exit, 0) << r.err;
  // The bhyve driver's own two launches: the serial reader first, then the VM.
  r = lab->Exec("comb1", {"daemon", "-f", "-p", run + vm + ".serialpid", "-o", run + vm + ".serial.log", "/bin/sh", "-c",
                          "{ stty raw && exec cat; } < /dev/nmdm0A"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Both daemons are given the same log file. The guest's serial port is the B end of the nmdm
  // pair and the reader holds the A end, so console text reaches serial.log through the reader.
  // With -f the daemon detaches, so exit 0 tells that the launch worked, not that bhyve is already
  // serving; hence the waits that follow.
  r = lab->Exec("comb1", {"daemon", "-f", "-p", run + vm + ".pid", "-o", run + vm + ".serial.log", "bhyve", "-c", "2",
                          "-m", "1024M", "-H", "-s", "0,hostbridge", "-s", "4,ahci-hd,/zroot/varnel/vm1/disk.img", "-s",
                          "5,virtio-net,tap0,mac=58:9c:fc:0a:0b:0c", "-s", "29,fbuf,tcp=127.0.0.1:5900,w=1024,h=768",
                          "-s", "30,xhci,tablet", "-s", "31,lpc", "-l",
                          "bootrom,/usr/local/share/uefi-firmware/BHYVE_UEFI.fd", "-l", "com1,/dev/nmdm0B", vm});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string err;
  ASSERT_TRUE(lab->WaitPort("comb1", 5900, 30s, &err, "127.0.0.1")) << err;
  r = lab->Exec("comb1", {detail::Env("VARNEL_BINARY_DIR") + "/tests/e2e/e2e-tcp", "connect", "127.0.0.1:5900", "2000"});
  EXPECT_EQ(r.out, "RFB 003.008\n") << r.err;
  ASSERT_TRUE(lab->WaitFile("comb1", "/dev/vmm/" + vm, 10s, &err)) << err;
  std::string log;
  // Waits for the login prompt, then checks the banner line that comes before it, so the banner
  // cannot be read half written. If patience runs out, the check after the loop fails and prints
  // the log as it stood.
  for (Patience p; p.More() && log.find("login: ") == std::string::npos;) {
    log = lab->ReadFile("comb1", run + vm + ".serial.log");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(log.find("FreeBSD/amd64 (varnel-vm1) (ttyu0)"), std::string::npos) << log;
  // The file given with -p holds the pid of the supervised child, not of the daemon itself, which
  // is why ps must name it bhyve.
  int pid = std::atoi(lab->ReadFile("comb1", run + vm + ".pid").c_str());
  EXPECT_EQ(lab->Exec("comb1", {"ps", "-o", "comm=", "-p", std::to_string(pid)}).out, "bhyve\n");
  auto starts = lab->Commands("comb1", "bhyve");
  ASSERT_EQ(starts.size(), 1u);  // running: only its start is logged so far
  EXPECT_TRUE(starts[0].start);

  r = lab->Exec("comb1", {"bhyvectl", "--vm=" + vm, "--destroy"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(::access(lab->HostPath("comb1", "/dev/vmm/" + vm).c_str(), F_OK), 0);
  // The VM's supervisor ends with its bhyve; only the serial reader's is left of the two daemons.
  std::vector<std::string> comms;
  // The processes may take a moment to go after bhyvectl returns, so the list is polled. The last
  // one read is kept for the two checks below and printed if they fail.
  for (Patience p; p.More();) {
    comms = core::Split(lab->Exec("comb1", {"ps", "-e", "-o", "comm="}).out, "\n");
    if (std::count(comms.begin(), comms.end(), "bhyve") == 0 && std::count(comms.begin(), comms.end(), "daemon") == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(std::count(comms.begin(), comms.end(), "bhyve"), 0) << core::Join(comms, " ");
  EXPECT_EQ(std::count(comms.begin(), comms.end(), "daemon"), 1) << core::Join(comms, " ");
  EXPECT_EQ(lab->Exec("comb1", {"bhyvectl", "--vm=" + vm, "--destroy"}).err,
            "vm_open: varnel-vm1 could not be opened: No such file or directory\n");
}

TEST_F(SimHostTest, AnEpairEndGoesIntoAVnetJailAndComesBackWhenTheJailIsRemoved) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  // epair0a joins the bridge on the host side, so the b end handed to the jail later has a path to
  // 10.20.0.1. Without that membership the jail's dhclient would have no network to get its lease
  // from.
  auto r = lab->Shell("comb1", "mkdir -p /varnel-jails/j1 && ifconfig bridge create name vnbr1 && ifconfig vnbr1 "
                               "inet 10.20.0.1/24 up && ifconfig epair create && ifconfig vnbr1 addm epair0a && "
                               "ifconfig epair0a up");
  ASSERT_EQ(r.exit, 0) << r.err;
  // Of the chained commands, just the two creates print anything.
  EXPECT_EQ(r.out, "vnbr1\nepair0a\n");
  // The jail driver's own calls.
  r = lab->Exec("comb1", {"jail", "-c", "name=varnel-j1", "path=/varnel-jails/j1", "host.hostname=j1", "vnet",
                          "vnet.interface=epair0b", "persist"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "varnel-j1: created\n");
  // epair0b is gone from the host's list because it now belongs to the jail's own network stack;
  // its partner stays behind on the bridge.
  EXPECT_EQ(lab->Exec("comb1", {"ifconfig", "-l"}).out, "em0 lo0 vnbr1 epair0a\n");
  EXPECT_EQ(lab->Exec("comb1", {"jls", "-j", "varnel-j1", "-n", "name"}).out, "name=varnel-j1\n");
  r = lab->Exec("comb1", {"jls", "-j", "varnel-j9", "-n", "name"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "jls: jail \"varnel-j9\" not found\n");
  EXPECT_EQ(lab->Exec("comb1", {"jexec", "varnel-j9", "ifconfig", "epair0b"}).err, "jexec: jail \"varnel-j9\" not found\n");
  r = lab->Exec("comb1", {"jexec", "varnel-j1", "ifconfig", "epair0b"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out.rfind("epair0b: flags=8802<BROADCAST,SIMPLEX,MULTICAST>", 0) == 0) << r.out;

  r = lab->Exec("comb1", {"jexec", "varnel-j1", "dhclient", "epair0b"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("bound to 10.20.0.100"), std::string::npos) << r.err;
  r = lab->Exec("comb1", {"jexec", "varnel-j1", "ifconfig", "epair0b"});
  EXPECT_NE(r.out.find("\tinet 10.20.0.100 netmask 0xffffff00 broadcast 10.20.0.255\n"), std::string::npos) << r.out;
  r = lab->Exec("comb1", {"jexec", "varnel-j1", "netstat", "-rn", "-f", "inet"});
  EXPECT_NE(r.out.find("default            10.20.0.1"), std::string::npos) << r.out;
  // The jail's ps shows its own processes only: the client keeps running under FreeBSD's title.
  r = lab->Exec("comb1", {"jexec", "varnel-j1", "ps", "ax", "-ww", "-o", "pid=,args="});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Trimmed first so that the final newline cannot add an empty entry to the count.
  auto lines = core::Split(std::string(core::TrimSpace(r.out)), "\n");
  ASSERT_EQ(lines.size(), 2u) << r.out;  // the client and ps itself
  EXPECT_TRUE(core::EndsWith(lines[0], " dhclient: epair0b [priv] (dhclient)")) << r.out;
  // The first client still runs in the jail, so a second one on the same interface is refused.
  r = lab->Exec("comb1", {"jexec", "varnel-j1", "dhclient", "epair0b"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(core::StartsWith(r.err, "dhclient already running, pid: ")) << r.err;

  r = lab->Exec("comb1", {"jail", "-r", "varnel-j1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "varnel-j1: removed\n");
  EXPECT_EQ(lab->Exec("comb1", {"ifconfig", "-l"}).out, "em0 lo0 vnbr1 epair0a epair0b\n");
  EXPECT_EQ(lab->Exec("comb1", {"jail", "-r", "varnel-j1"}).err, "jail: \"varnel-j1\" not found\n");
  auto comms = core::Split(lab->Exec("comb1", {"ps", "-e", "-o", "comm="}).out, "\n");
  // Removing the jail must also end the processes in it, including the dhclient left running
  // above.
  EXPECT_EQ(std::count(comms.begin(), comms.end(), "dhclient"), 0) << core::Join(comms, " ");
  auto clients = lab->Commands("comb1", "dhclient");
  // The client that got the lease and the one that was refused.
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].jail, "varnel-j1");
}

TEST_F(SimHostTest, AHastResourceHasItsDeviceWhilePrimary) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  // The resource names two nodes, but this lab starts comb1 alone: the role changes are tested
  // without a running peer.
  ASSERT_TRUE(lab->WriteFile("comb1", "/etc/hast.conf",
                             "resource vm-r1 {\n  on comb1 {\n    local /zroot/varnel/hast-vm-r1/backing.img\n"
                             "    remote 127.0.0.3:8457\n  }\n  on comb2 {\n    local "
                             "/zroot/varnel/hast-vm-r1/backing.img\n    remote 127.0.0.2:8457\n  }\n}\n"));
  // The order matters: the backing file must exist before hastctl create can prepare it. That step
  // works on the provider directly, so it succeeds while hastd is not yet running, unlike the role
  // change that follows.
  auto r = lab->Shell("comb1", "zfs create -p zroot/varnel/hast-vm-r1 && truncate -s 64M "
                               "/zroot/varnel/hast-vm-r1/backing.img && hastctl create vm-r1");
  ASSERT_EQ(r.exit, 0) << r.err;
  r = lab->Exec("comb1", {"hastctl", "role", "primary", "vm-r1"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "[ERROR] [hastctl] Unable to connect to hastd via /var/run/hastctl: No such file or directory.\n");
  ASSERT_EQ(lab->Exec("comb1", {"service", "hastd", "onerestart"}).exit, 0);
  ASSERT_EQ(lab->Exec("comb1", {"hastctl", "role", "primary", "vm-r1"}).exit, 0);
  // The leading line break and indent pin the match to a line of its own.
  EXPECT_NE(lab->Exec("comb1", {"hastctl", "list", "vm-r1"}).out.find("\n  role: primary\n"), std::string::npos);
  // The device is the provider's bytes: a file system made on it is seen through the provider.
  r = lab->Shell("comb1", "newfs /dev/hast/vm-r1 >/dev/null && dumpfs /dev/hast/vm-r1 | cat");
  EXPECT_EQ(r.exit, 0) << r.err;
  // The exit status above is that of cat, so this search is what shows that dumpfs found a file
  // system.
  EXPECT_NE(r.out.find("magic"), std::string::npos);
  EXPECT_EQ(lab->Exec("comb1", {"dumpfs", "/zroot/varnel/hast-vm-r1/backing.img"}).exit, 0);
  r = lab->Shell("comb1", "mkdir -p /varnel-jails/j1 && mount /dev/hast/vm-r1 /varnel-jails/j1 && echo x > "
                          "/varnel-jails/j1/f && mount -p");
  EXPECT_NE(r.out.find("/dev/hast/vm-r1\t\t/varnel-jails/j1\t\tufs"), std::string::npos) << r.out << r.err;
  // Unmounted before the resource turns secondary, since the device disappears with the primary
  // role.
  ASSERT_EQ(lab->Exec("comb1", {"umount", "/varnel-jails/j1"}).exit, 0);
  // The file was written to the mounted device and not to the directory beneath it, so it goes out
  // of sight with the mount.
  EXPECT_EQ(lab->Exec("comb1", {"cat", "/varnel-jails/j1/f"}).exit, 1);
  ASSERT_EQ(lab->Exec("comb1", {"hastctl", "role", "secondary", "vm-r1"}).exit, 0);
  EXPECT_EQ(lab->Exec("comb1", {"dumpfs", "/dev/hast/vm-r1"}).err,
            "dumpfs: /dev/hast/vm-r1: could not find special device\n");
}

TEST_F(SimHostTest, ARevertJobQueuedWithAtRunsAsIfDue) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  // tap0 must be a member beforehand, otherwise the job's deletem would change nothing that could
  // be observed.
  ASSERT_EQ(lab->Shell("comb1", "ifconfig bridge create name vnbr0 && ifconfig tap create && ifconfig vnbr0 addm tap0").exit, 0);
  // The dead-man switch's own call.
  auto r = lab->Exec("comb1", {"at", "now", "+", "5", "minutes"}, "ifconfig vnbr0 deletem tap0 || true\n");
  ASSERT_EQ(r.exit, 0) << r.err;
  // The confirmation comes on stderr and goes on with a time, so just its fixed start is compared.
  EXPECT_TRUE(core::StartsWith(r.err, "job 1 at ")) << r.err;
  auto q = lab->Exec("comb1", {"atq"}).out;
  // The job number is the last field of the last line, which passes over any lines above it.
  EXPECT_EQ(core::Fields(core::Split(std::string(core::TrimSpace(q)), "\n").back()).back(), "1") << q;
  EXPECT_NE(lab->Exec("comb1", {"ifconfig", "vnbr0"}).out.find("member: tap0"), std::string::npos);
  // Runs the queued job now instead of waiting out its five minutes; the check before it shows
  // that queueing alone left the bridge untouched.
  r = lab->RunAtJobs("comb1");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lab->Exec("comb1", {"ifconfig", "vnbr0"}).out.find("member: tap0"), std::string::npos);
  EXPECT_EQ(lab->Exec("comb1", {"atq"}).out, "");
  EXPECT_EQ(lab->Exec("comb1", {"atrm", "1"}).err, "atrm: 1: no such job number\n");
}

TEST_F(SimHostTest, FaultRulesReachReadersLongLivedAndRealTools) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  // The "*" stands for the dataset argument, so this rule fits "zfs receive zroot/b". The two
  // rules below use a prefix match, which lets the tool name alone cover a command with further
  // arguments.
  lab->AddFault("comb1", {{"argv", {"zfs", "receive", "*"}}, {"stderr", "cannot receive: I/O error\n"}, {"exit", 1}});
  lab->AddFault("comb1", {{"argv", {"bhyve"}}, {"match", "prefix"}, {"stdout", "vm_run error -1, errno 6\n"}, {"exit", 4}});
  lab->AddFault("comb1", {{"argv", {"tar"}}, {"match", "prefix"}, {"stderr", "tar: Error opening archive\n"}, {"exit", 1}});
  // 100000 bytes is more than a default Linux pipe holds (65536), so the write can finish only if
  // the faulted command really reads its input.
  auto r = lab->Exec("comb1", {"zfs", "receive", "zroot/b"}, std::string(100000, 'x'));
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "cannot receive: I/O error\n");
  // The fault hits bhyve and not daemon, so the launch still exits 0. The injected stdout arrives
  // in the file named by -o, as real output of bhyve would.
  r = lab->Exec("comb1", {"daemon", "-f", "-p", "/var/run/vm.pid", "-o", "/var/log/vm.log", "bhyve", "-c", "1", "vm"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string log;
  for (Patience p; p.More() && log.empty();) {
    log = lab->ReadFile("comb1", "/var/log/vm.log");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(log, "vm_run error -1, errno 6\n");
  r = lab->Exec("comb1", {"tar", "-xpf", "/nowhere.txz", "-C", "/tmp"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "tar: Error opening archive\n");
  lab->ClearFaults("comb1");
  // With the rules cleared, the same tool name must do real work again: one call writes the
  // archive and another lists it.
  r = lab->Shell("comb1", "mkdir -p /var/tmp/a && echo hi > /var/tmp/a/f && tar -cf /var/tmp/a.tar -C /var/tmp a && "
                          "tar -tf /var/tmp/a.tar");
  EXPECT_EQ(r.out, "a/\na/f\n") << r.err;
  auto receives = lab->Commands("comb1", "zfs");
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_TRUE(receives[0].fault);
  EXPECT_EQ(receives[0].stdin_sha256.size(), 64u);  // the faulted reader still took its input
  auto tars = lab->Commands("comb1", "tar");
  // The faulted extraction, then the create and the list that ran after the rules were cleared.
  ASSERT_EQ(tars.size(), 3u);
  EXPECT_TRUE(tars[0].fault);
  EXPECT_FALSE(tars[1].fault);
}

// A plain TEST without the fixture, so it needs its own root check, placed before the macro that
// enters the Comb.
TEST(SimHostInComb, ATestCaseRunsInsideACombOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  VARNEL_RUN_IN_COMB();
  // From here on this is a process of the Comb: its files, devices and tools.
  struct stat st {};
  EXPECT_EQ(::stat("/dev/vmm", &st), 0);
  EXPECT_STREQ(std::getenv("VARNEL_SIM_STATE"), "/var/varnel-sim");
  // system returns 0 only when the shell ran and the whole chain exited 0. The bare tool names
  // must therefore resolve to the Comb's simulated tools, with no Exec in between.
  EXPECT_EQ(::system("ifconfig epair create >/dev/null && ifconfig epair0b >/dev/null"), 0);
  EXPECT_EQ(::system("zfs create zroot/incomb"), 0);
  // The new dataset is visible at its plain path; no HostPath translation is needed from inside.
  EXPECT_EQ(::stat("/zroot/incomb", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace varnel::e2e
