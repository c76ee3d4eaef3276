// The at queue, UFS file systems and mounts, kernel modules, packages, the release and smart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/hostpkg/hostpkg.h"
#include "sim/tools/atjobs.h"
#include "sim/tools/host.h"
#include "sim/tools/owntmp.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tooltest.h"

namespace varnel::sim {
namespace {

// Runs the simulated tools one after another against a saved host model and compares exit code,
// output and error text. Each test starts from a FreshHost named comb1, saved once the base
// fixture has set up env_. Rows given to Check run in order on the same state, so a later row
// often relies on what an earlier one changed. Some tests bypass the tools and edit the model with
// LoadHost and SaveHost, or write files under sim/ that the tools read.
class MiscToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_FALSE(SaveHost(env_, FreshHost("comb1")));
  }
};

// Follows two jobs through the queue: the first stays until atrun runs it, the second is there to
// be removed by number. Both scripts arrive as the standard input of at.
TEST_F(MiscToolsTest, AtQueuesListsRemovesAndRunsJobsAsIfDue) {
  auto r = Run({"at", "now", "+", "5", "minutes"}, "echo reverted > " + dir_ + "/ran\n");
  ASSERT_EQ(r.code, 0) << r.err;
  HostState h = LoadHost(env_).value();
  ASSERT_EQ(h.at_jobs.size(), 1u);
  EXPECT_EQ(r.err, "job 1 at " + AtTime(h.at_jobs[0].when, false) + "\n");
  // The due time falls on a whole minute, so it is not exactly 300 seconds after the call.
  EXPECT_EQ(h.at_jobs[0].when % 60, 0);
  // This job becomes number 2, which the atrm rows below remove once and then fail to find.
  r = Run({"at", "now+1hour"}, "true\n");
  EXPECT_EQ(r.code, 0) << r.err;
  Check({
      {{"at", "whenever"}, 1, "", "at: garbled time\n"},
      {{"atrm", "2"}, 0, "", ""},
      {{"atrm", "2"}, 1, "", "atrm: 2: no such job number\n"},
  });
  r = Run({"atq"});
  // Trimming first drops the final newline, which would otherwise add an empty element to the
  // split. Two lines then mean the heading and job 1, job 2 being gone.
  auto lines = core::Split(std::string(core::TrimSpace(r.out)), "\n");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "Date\t\t\t\tOwner\t\tQueue\tJob#");
  EXPECT_EQ(core::Fields(lines[1]).back(), "1");
  // Not yet due: atrun leaves it; as if an hour later, it runs and leaves the queue.
  Check({{{"atrun"}, 0, "", ""}});
  // A file that does not exist reads as empty, so this shows that the job's redirection has not
  // run.
  EXPECT_EQ(Read("ran"), "");
  ::setenv("VARNEL_SIM_NOW", std::to_string(AtNow() + 3600).c_str(), 1);
  // The pretended clock is 3600 seconds ahead, well past the job's five minutes. The variable is
  // unset straight after the run so that later calls use the real time again.
  r = Run({"atrun"});
  ::unsetenv("VARNEL_SIM_NOW");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("ran"), "reverted\n");
  // An empty queue prints nothing at all, not even the heading.
  EXPECT_EQ(Run({"atq"}).out, "");
}

// Two files tell the story: one lies in the directory before the mount, the other is written while
// the file system is mounted. Each must be readable only in its own state, and the second must
// survive an unmount and a new mount.
TEST_F(MiscToolsTest, NewfsMakesAFileSystemThatMountShowsAndUmountHides) {
  ASSERT_FALSE(core::MakeDirs(env_.root + "/dev/hast", 0755));
  int fd = ::open((env_.root + "/dev/hast/r1").c_str(), O_WRONLY | O_CREAT, 0644);
  // Sets the size without writing data: 64 << 20 is 67108864 bytes, which at 512 bytes a sector
  // gives the 131072 sectors newfs reports below.
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  ::close(fd);
  // Also creates the mount point, since mount refuses a directory that does not exist.
  Write("root/varnel-jails/j1/underneath", "hidden while mounted\n");
  // r1 exists but carries no file system yet, and r9 does not exist, so the rows tell the two
  // failures apart. They must run before newfs, after which r1 would mount.
  Check({
      {{"dumpfs", "/dev/hast/r1"}, 1, "", "dumpfs: /dev/hast/r1: no usable known superblock found\n"},
      {{"dumpfs", "/dev/hast/r9"}, 1, "", "dumpfs: /dev/hast/r9: could not find special device\n"},
      {{"mount", "/dev/hast/r1", "/varnel-jails/j1"}, 1, "", "mount: /dev/hast/r1: Invalid argument\n"},
      {{"newfs", "/dev/hast/r9"}, 1, "", "newfs: /dev/hast/r9: No such file or directory\n"},
  });
  auto r = Run({"newfs", "/dev/hast/r1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(core::StartsWith(r.out, "/dev/hast/r1: 64.0MB (131072 sectors) block size 32768, fragment size 4096\n"))
      << r.out;
  r = Run({"dumpfs", "/dev/hast/r1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("magic"), std::string::npos);
  Check({
      {{"mount", "/dev/hast/r1", "/varnel-jails/j1"}, 0, "", ""},
      {{"mount", "/dev/hast/r1", "/varnel-jails/j1"}, 1, "", "mount: /dev/hast/r1: Device busy\n"},
  });
  // The file was moved aside with the rest of the directory, so its path no longer leads to it.
  EXPECT_EQ(Read("root/varnel-jails/j1/underneath"), "");
  // Goes through the mount point, so it belongs to the file system and has to leave with it at
  // umount.
  Write("root/varnel-jails/j1/etc/rc.conf", "on the file system\n");
  r = Run({"mount", "-p"});
  EXPECT_NE(r.out.find("/dev/hast/r1\t\t/varnel-jails/j1\t\tufs\trw\t2 2\n"), std::string::npos) << r.out;
  Check({
      {{"umount", "/varnel-jails/j1"}, 0, "", ""},
      {{"umount", "/varnel-jails/j1"}, 1, "", "umount: /varnel-jails/j1: not a file system root directory\n"},
  });
  EXPECT_EQ(Read("root/varnel-jails/j1/underneath"), "hidden while mounted\n");
  EXPECT_EQ(Read("root/varnel-jails/j1/etc/rc.conf"), "");
  // Mounts once more to show that the unmount kept the file system's contents, and to leave the
  // device busy for the newfs refusal that follows.
  ASSERT_EQ(Run({"mount", "/dev/hast/r1", "/varnel-jails/j1"}).code, 0);
  EXPECT_EQ(Read("root/varnel-jails/j1/etc/rc.conf"), "on the file system\n");
  EXPECT_EQ(Run({"newfs", "/dev/hast/r1"}).err, "newfs: /dev/hast/r1: Device busy\n");
}

// The rows are a sequence: vmm is missing until kldload adds it, and dnsmasq is installed before
// pkg info looks for it. Refused calls such as loading nosuchthing leave no entry behind.
TEST_F(MiscToolsTest, ModulesReleaseSmartAndPackages) {
  Check({
      {{"kldstat", "-q", "-n", "vmm"}, 1, "", ""},
      {{"kldstat", "-n", "vmm"}, 1, "", "kldstat: can't find file vmm: No such file or directory\n"},
      {{"kldstat", "-m", "vmm"}, 1, "", "kldstat: can't find module vmm: No such file or directory\n"},
      {{"kldload", "vmm"}, 0, "", ""},
      {{"kldload", "vmm"}, 1, "", "kldload: can't load vmm: module already loaded or in kernel\n"},
      {{"kldload", "nosuchthing"}, 1, "", "kldload: can't load nosuchthing: No such file or directory\n"},
      {{"kldstat", "-q", "-n", "vmm.ko"}, 0, "", ""},
      {{"uname", "-r"}, 0, "14.1-RELEASE\n", ""},
      {{"uname", "-v"}, 0, "FreeBSD 14.1-RELEASE releng/14.1-n267679-10e31f0946d8 GENERIC\n", ""},
      {{"sysctl", "-n", "kern.osrelease"}, 0, "14.1-RELEASE\n", ""},
      {{"smart", "-d", "/dev/ada0"}, 0,
       "SMART Status\t0\nTemperature\t34\nPower On Hours\t1234\nReallocated Sectors\t0\n", ""},
      {{"smart", "-i", "/dev/ada9"}, 1, "", "smart: /dev/ada9: No such file or directory\n"},
      {{"pkg", "version"}, 0, "pkg-1.21.3                         =\n", ""},
      {{"pkg", "query", "%n|%v|%o"}, 0, "pkg|1.21.3|ports-mgmt/pkg\n", ""},
      // pkg's -e takes an evaluation, so a format in its place is refused as pkg refuses it.
      {{"pkg", "query", "-e", "%n|%v|%o", "%n-%v"}, 1, "", "pkg: unexpected character: |\n"},
      {{"pkg", "query", "-e", "%n == pkg", "%n-%v"}, 0, "pkg-1.21.3\n", ""},
      {{"pkg", "outdated"}, 0, "", ""},
      {{"pkg", "install", "-y", "dnsmasq"}, 0,
       "Updating FreeBSD repository catalogue...\nFreeBSD repository is up to date.\nAll repositories are up to "
       "date.\nThe following 1 package(s) will be affected (of 0 checked):\n\nNew packages to be INSTALLED:\n"
       "\tdnsmasq: 2.90_1,1\n\nNumber of packages to be installed: 1\n[1/1] Installing dnsmasq-2.90_1,1...\n"
       "[1/1] Extracting dnsmasq-2.90_1,1: 100%\n",
       ""},
      {{"pkg", "info", "-e", "dnsmasq"}, 0, "", ""},
      {{"pkg", "info", "dnsmasq"}, 0,
       "dnsmasq-2.90_1,1\nName           : dnsmasq\nVersion        : 2.90_1,1\nOrigin         : dns/dnsmasq\n"
       "Comment        : Lightweight DNS forwarder, DHCP, and TFTP server\n\n",
       ""},
      {{"pkg", "info", "bhyve-firmware"}, 1, "", "pkg: No package(s) matching bhyve-firmware\n"},
      {{"which", "zfs", "qemu-img"}, 0, "/sbin/zfs\n/usr/local/bin/qemu-img\n", ""},
      {{"which", "hastd"}, 1, "", ""},
      {{"which", "-s", "zpool"}, 0, "", ""},
  });
  auto r = Run({"kldstat"});
  EXPECT_TRUE(core::StartsWith(r.out, "Id Refs Address                Size Name\n")) << r.out;
  // kldload appends to the module list, so vmm.ko is the last row of the table.
  EXPECT_TRUE(core::EndsWith(r.out, " vmm.ko\n")) << r.out;
  r = Run({"smart", "-i", "/dev/ada0"});
  EXPECT_TRUE(core::StartsWith(r.out, "Device\tSimulated SSD 512GB\nSerial\tSIM")) << r.out;
  // The status file overrides the 0 that the earlier row saw for the same disk.
  Write("sim/smart/ada0.status", "2\n");
  EXPECT_TRUE(core::StartsWith(Run({"smart", "-d", "/dev/ada0"}).out, "SMART Status\t2\n"));
  // One release: a host model with another shows it in both.
  HostState h = LoadHost(env_).value();
  h.release = "14.2-RELEASE";
  // uname and sysctl run as separate calls, so the changed release reaches them only through the
  // saved model.
  ASSERT_FALSE(SaveHost(env_, h));
  EXPECT_EQ(Run({"uname", "-r"}).out, "14.2-RELEASE\n");
  EXPECT_EQ(Run({"sysctl", "kern.osrelease"}).out, "kern.osrelease: 14.2-RELEASE\n");
}

TEST_F(MiscToolsTest, TheFirmwarePackageBringsItsDependencyAndTheFileBhyveBootsFrom) {
  auto r = Run({"pkg", "install", "-y", "bhyve-firmware"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The listing puts bhyve-firmware first, but the installation starts with edk2-bhyve, the
  // dependency, as package 1 of 2.
  EXPECT_NE(r.out.find("New packages to be INSTALLED:\n\tbhyve-firmware: 1.0_2\n\tedk2-bhyve: g202308_5\n\n"
                       "Number of packages to be installed: 2\n[1/2] Installing edk2-bhyve-g202308_5...\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(core::EndsWith(r.out, "[2/2] Extracting bhyve-firmware-1.0_2: 100%\n")) << r.out;
  EXPECT_FALSE(Read("root/usr/local/share/uefi-firmware/BHYVE_UEFI.fd").empty());
  // Both packages now appear beside pkg in name order, though the dependency went in first.
  // Installing again finds nothing to do and still exits 0, while an unknown name exits 1 after
  // the same catalogue lines.
  Check({
      {{"pkg", "query", "%n %v"}, 0, "bhyve-firmware 1.0_2\nedk2-bhyve g202308_5\npkg 1.21.3\n", ""},
      {{"pkg", "info", "-e", "bhyve-firmware"}, 0, "", ""},
      {{"pkg", "install", "-y", "bhyve-firmware"}, 0,
       "Updating FreeBSD repository catalogue...\nFreeBSD repository is up to date.\nAll repositories are up to "
       "date.\nChecking integrity... done (0 conflicting)\nThe most recent versions of packages are already installed\n",
       ""},
      {{"pkg", "install", "-y", "nosuchthing"}, 1,
       "Updating FreeBSD repository catalogue...\nFreeBSD repository is up to date.\nAll repositories are up to date.\n",
       "pkg: No packages available to install matching 'nosuchthing' have been found in the repositories\n"},
  });
}

// Passes the output of the simulated pkg to the reader in hostpkg, so that the two agree on the
// format. One package name is a prefix of the other, and both contain hyphens.
TEST_F(MiscToolsTest, PackageUpdatesReadAsTheInventoryReadsThem) {
  HostState h = LoadHost(env_).value();
  h.packages.push_back({"py311-grpcio", "1.62.1", "devel/py-grpcio", "1.64.0"});
  // The empty last field means no newer version is on offer, so this package must stay out of the
  // outdated list.
  h.packages.push_back({"py311-grpcio-tools", "1.62.1", "devel/py-grpcio-tools", ""});
  ASSERT_FALSE(SaveHost(env_, h));
  auto r = Run({"pkg", "outdated"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "py311-grpcio-1.62.1 < py311-grpcio-1.64.0\n");
  std::vector<hostpkg::InstalledPackage> installed = {{"py311-grpcio", "1.62.1", ""},
                                                      {"py311-grpcio-tools", "1.62.1", ""}};
  hostpkg::OutdatedReading read = hostpkg::ReadOutdated(r.out, installed);
  // A line the reader could not take apart would land here instead of being lost silently.
  EXPECT_TRUE(read.unreadable.empty());
  ASSERT_EQ(read.candidates.size(), 1u);
  // The version has to be split off at the right hyphen: "py311-grpcio-1.64.0" yields
  // "py311-grpcio" and "1.64.0".
  EXPECT_EQ(read.candidates[0], (std::pair<std::string, std::string>{"py311-grpcio", "1.64.0"}));
}

// A fixture file is named after its tool, and its keys are the arguments joined by spaces. A call
// without a matching key gets the usual answer from the model, as uname -v does here.
TEST_F(MiscToolsTest, FixturesAnswerTheCallsTheyNameAndNothingElse) {
  Write("sim/fixtures/uname.json", R"({"-r": {"stdout": "14.2-RELEASE-p1\n"}})");
  // Omitted fields have defaults: no "exit" means 0, and no "stdout" means no output. The text
  // "never" would show up only if the fixture were consulted before pkg checked its arguments.
  Write("sim/fixtures/pkg.json", R"({"query %n|%v|%o": {"stdout": "dnsmasq|2.90_1,1|dns/dnsmasq\n"},
                                    "query -e %n|%v|%o %n-%v": {"stdout": "never\n"},
                                    "version": {"stdout": "FreeBSD base is up to date\n"},
                                    "outdated": {"stderr": "no catalogue\n", "exit": 3}})");
  Check({
      {{"uname", "-r"}, 0, "14.2-RELEASE-p1\n", ""},
      {{"uname", "-v"}, 0, "FreeBSD 14.1-RELEASE releng/14.1-n267679-10e31f0946d8 GENERIC\n", ""},
      {{"pkg", "query", "%n|%v|%o"}, 0, "dnsmasq|2.90_1,1|dns/dnsmasq\n", ""},
      // A fixture cannot make pkg accept an argv it refuses.
      {{"pkg", "query", "-e", "%n|%v|%o", "%n-%v"}, 1, "", "pkg: unexpected character: |\n"},
      {{"pkg", "version"}, 0, "FreeBSD base is up to date\n", ""},
      {{"pkg", "outdated"}, 3, "", "no catalogue\n"},
  });
  // Fixture output goes through the same reader as simulated output, and its three fields come
  // apart at the bars.
  auto q = hostpkg::ReadQuery(Run({"pkg", "query", "%n|%v|%o"}).out);
  ASSERT_EQ(q.packages.size(), 1u);
  EXPECT_EQ(q.packages[0].Origin, "dns/dnsmasq");
  // "exit" must be a number. A string makes the tool stop with 70 and name the fixture file,
  // rather than fall back to the model's answer.
  Write("sim/fixtures/uname.json", R"({"-r": {"exit": "one"}})");
  auto bad = Run({"uname", "-r"});
  EXPECT_EQ(bad.code, 70);
  EXPECT_NE(bad.err.find("fixtures/uname.json"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace varnel::sim

namespace varnel::sim {
namespace {

// Sets alice, then root, then alice again, to show that only the first input line counts and that
// a new password replaces the old one.
TEST_F(MiscToolsTest, PwSetsAnAccountsPasswordFromItsFirstInputLine) {
  // Lists the accounts pw may change; bob is absent, which gives the 67 below.
  Write("etc/passwd", "root:*:0:0:Charlie &:/root:/bin/sh\nalice:*:1001:1001:Alice:/home/alice:/bin/sh\n");
  auto r = Run({"pw", "usermod", "alice", "-h", "0"}, "new-secret\nignored\n");
  EXPECT_EQ(r.code, 0) << r.err;
  r = Run({"pw", "usermod", "root", "-h", "0"}, "rootpw\n");
  EXPECT_EQ(r.code, 0) << r.err;
  r = Run({"pw", "usermod", "alice", "-h", "0"}, "newer-secret\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // Holds one line per account with the hash of the password without its newline. Alice's first
  // password has left no trace.
  EXPECT_EQ(Read("sim/pw/passwords"), "root " + Sha256Hex("rootpw") + "\nalice " + Sha256Hex("newer-secret") + "\n");
  // An unknown user gives 67. A missing -h or a subcommand other than usermod gives 64 and the
  // usage line.
  Check({
      {{"pw", "usermod", "bob", "-h", "0"}, 67, "", "pw: no such user `bob'\n"},
      {{"pw", "usermod", "alice"}, 64, "", "usage: pw usermod [name|id] -h fd\n"},
      {{"pw", "useradd", "bob", "-h", "0"}, 64, "", "usage: pw usermod [name|id] -h fd\n"},
  });
}

// A build under /tmp keeps its top-level directory in a Comb's own /tmp; nothing else does.
TEST(OwnTmp, KeepsTheTopLevelDirectoryOfATreeUnderTmp) {
  // A result needs a named directory between /tmp and the program. A program directly in /tmp has
  // none, /tmpx merely shares the prefix, and the double slash leaves the name empty.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/ci/main/build/sim/varnel-simtool", "/tmp/ci"},
      {"/tmp/build/varnel-simtool", "/tmp/build"},
      {"/tmp/varnel-simtool", ""},
      {"/tmpx/build/varnel-simtool", ""},
      {"/work/main/build/sim/varnel-simtool", ""},
      {"/tmp//x", ""},
  };
  for (const auto& [path, kept] : cases) EXPECT_EQ(TreeKeptInOwnTmp(path), kept) << path;
}

}  // namespace
}  // namespace varnel::sim
