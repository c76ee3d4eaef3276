// The simulated tools run here against a scratch simulator directory and /etc, outside any Comb.
#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "sim/tools/tool.h"
#include "sim/tools/tooltest.h"

namespace varnel::sim {
namespace {

// rc.subr prints the wait for a stopped daemon only when the daemon outlived the first look after
// SIGTERM, which depends on scheduling; the line, when there, must name the daemon's pid.
std::string WithoutWait(std::string out, const std::string& pid) {
  // Only the line with exactly this pid is cut out. A wait that names another pid stays in the
  // text, so the caller's comparison fails on it.
  const std::string line = "Waiting for PIDS: " + pid + ".\n";
  if (auto at = out.find(line); at != std::string::npos) out.erase(at, line.size());
  return out;
}

using ToolsTest = ToolTest;

TEST_F(ToolsTest, UnsimulatedToolAnswersAsMissingCommandAndIsLogged) {
  // No simulated tool has this name, so the answer is the shell's own for a missing command, code
  // 127. The call must still reach the log.
  auto r = Run({"hastd", "-F"});
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.err, "hastd: command not found\n");
  EXPECT_EQ(r.out, "");
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], (std::vector<std::string>{"hastd", "-F"}));
  EXPECT_EQ(log[0]["exit"], 127);
  // A plain call leaves these keys out of its log entry altogether, so their presence alone tells
  // a faulted call or one that read its input.
  EXPECT_FALSE(log[0].contains("fault"));
  EXPECT_FALSE(log[0].contains("stdin_sha256"));
}

TEST_F(ToolsTest, StdinDigestIsLoggedForToolsThatReadIt) {
  std::ostringstream out, err;
  // The invocation is built by hand with "abc" as its standard input. Neither output nor exit code
  // is checked here, just the log entry.
  Invocation inv{"zfs", {"receive", "pool/x"}, "abc", out, err, env_};
  Dispatch(inv);
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // This is the SHA-256 of the three bytes "abc", with no newline added.
  EXPECT_EQ(log[0]["stdin_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ToolsTest, FaultRuleAnswersInTheToolsPlace) {
  // Each line is one JSON rule. The first has no "match" and compares argument by argument, with
  // hw.* standing for hw.ncpu. The second names a single word and needs "prefix" to cover longer
  // calls.
  Write("sim/faults", "{\"argv\": [\"sysctl\", \"-n\", \"hw.*\"], \"stdout\": \"64\\n\", \"stderr\": \"warn\\n\", \"exit\": 0}\n"
                      "{\"argv\": [\"service\"], \"match\": \"prefix\", \"stderr\": \"service: broken\\n\", \"exit\": 3}\n");
  auto r = Run({"sysctl", "-n", "hw.ncpu"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "64\n");
  EXPECT_EQ(r.err, "warn\n");
  // The rule's argv is just "service", yet it answers for "service pf onestatus", as a prefix rule
  // ignores the arguments after its own.
  r = Run({"service", "pf", "onestatus"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "service: broken\n");
  r = Run({"sysctl", "-n", "kern.ostype"});  // no rule: the tool itself
  EXPECT_EQ(r.out, "FreeBSD\n");
  // Log entries come in call order: 0 is the faulted sysctl, 1 the faulted service, 2 the sysctl
  // that no rule matched and the tool answered itself.
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["fault"], true);
  EXPECT_EQ(log[1]["exit"], 3);
  EXPECT_FALSE(log[2].contains("fault"));
}

TEST_F(ToolsTest, BrokenFaultRulesStopTheCall) {
  // The rule gives argv as a text where a list is needed. The call below is for hostname, which
  // the rule doesn't mention, so the file must be checked as a whole before any rule is matched.
  Write("sim/faults", "{\"argv\": \"service\"}\n");
  auto r = Run({"hostname"});
  EXPECT_EQ(r.code, 70);
  EXPECT_EQ(r.err, "hostname: simulator: faults line 1: \"argv\" must be a non-empty list of texts\n");
}

TEST_F(ToolsTest, OutsideACombEveryToolRefuses) {
  // Nothing creates this directory, and its absence is what the tool reports. It has to be set
  // before Run, which passes env_ on with each call.
  env_.state_dir = dir_ + "/nowhere";
  auto r = Run({"sysctl", "-n", "hw.ncpu"});
  EXPECT_EQ(r.code, 70);
  EXPECT_EQ(r.err, "sysctl: not inside a simulated Comb (no simulator directory " + dir_ + "/nowhere)\n");
}

TEST_F(ToolsTest, SysrcReadsSetsAppendsAndDeletes) {
  // pf_enable has a value in the defaults alone, while kld_list is in both files, so the steps
  // show that rc.conf wins and that the defaults fill in for what it lacks.
  Write("etc/defaults/rc.conf", "pf_enable=\"NO\"\nkld_list=\"\"\n");
  Write("etc/rc.conf", "hostname=\"comb1\"\nkld_list=\"vmm2\"\n");
  struct Step {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  };
  // The steps share one rc.conf and depend on their order. kld_list goes from "vmm2" to "vmm2
  // vmm", stays so when vmm is appended again, and ends as "vmm" once vmm2 is taken out. With -i
  // an unknown variable still gives code 1 but no message, and -c answers by its code alone.
  for (const auto& s : std::vector<Step>{
           {{"sysrc", "-n", "hostname"}, 0, "comb1\n", ""},
           {{"sysrc", "hostname"}, 0, "hostname: comb1\n", ""},
           {{"sysrc", "-n", "pf_enable"}, 0, "NO\n", ""},
           {{"sysrc", "-n", "dnsmasq_enable"}, 1, "", "sysrc: unknown variable 'dnsmasq_enable'\n"},
           {{"sysrc", "-i", "-n", "dnsmasq_enable"}, 1, "", ""},
           {{"sysrc", "pf_enable=YES"}, 0, "pf_enable: NO -> YES\n", ""},
           {{"sysrc", "gateway_enable=YES"}, 0, "gateway_enable:  -> YES\n", ""},
           {{"sysrc", "kld_list+=vmm"}, 0, "kld_list: vmm2 -> vmm2 vmm\n", ""},
           {{"sysrc", "kld_list+=vmm"}, 0, "kld_list: vmm2 vmm -> vmm2 vmm\n", ""},
           {{"sysrc", "kld_list-=vmm2"}, 0, "kld_list: vmm2 vmm -> vmm\n", ""},
           {{"sysrc", "-x", "gateway_enable"}, 0, "", ""},
           {{"sysrc", "-n", "gateway_enable"}, 1, "", "sysrc: unknown variable 'gateway_enable'\n"},
           {{"sysrc", "-c", "pf_enable=YES"}, 0, "", ""},
           {{"sysrc", "-c", "pf_enable=NO"}, 1, "", ""},
       }) {
    auto r = Run(s.argv);
    EXPECT_EQ(r.code, s.code) << core::Join(s.argv, " ");
    EXPECT_EQ(r.out, s.out) << core::Join(s.argv, " ");
    EXPECT_EQ(r.err, s.err) << core::Join(s.argv, " ");
  }
  // hostname keeps its place, pf_enable is new here and comes last, and gateway_enable has left no
  // line behind after -x. The defaults file is read but must never be written.
  EXPECT_EQ(Read("etc/rc.conf"), "hostname=\"comb1\"\nkld_list=\"vmm\"\npf_enable=\"YES\"\n");
  EXPECT_EQ(Read("etc/defaults/rc.conf"), "pf_enable=\"NO\"\nkld_list=\"\"\n");
}

TEST_F(ToolsTest, SysctlReadsWritesAndRefuses) {
  struct Step {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  };
  // Order matters here too: forwarding reads 0, is set, then reads 1. With -i the unknown oid is
  // skipped and the call still succeeds with the value of hw.ncpu. A name that is a branch, such
  // as vm.stats.vm, lists the oids below it.
  for (const auto& s : std::vector<Step>{
           {{"sysctl", "-n", "hw.ncpu"}, 0, "4\n", ""},
           {{"sysctl", "hw.physmem"}, 0, "hw.physmem: 8589934592\n", ""},
           {{"sysctl", "-n", "vm.loadavg"}, 0, "{ 0.10 0.15 0.20 }\n", ""},
           {{"sysctl", "-n", "net.inet.ip.forwarding"}, 0, "0\n", ""},
           {{"sysctl", "net.inet.ip.forwarding=1"}, 0, "net.inet.ip.forwarding: 0 -> 1\n", ""},
           {{"sysctl", "-n", "net.inet.ip.forwarding"}, 0, "1\n", ""},
           {{"sysctl", "hw.ncpu=8"}, 1, "", "sysctl: oid 'hw.ncpu' is read only\n"},
           {{"sysctl", "-n", "no.such.oid"}, 1, "", "sysctl: unknown oid 'no.such.oid'\n"},
           {{"sysctl", "-i", "-n", "no.such.oid", "hw.ncpu"}, 0, "4\n", ""},
           {{"sysctl", "vm.stats.vm"}, 0,
            "vm.stats.vm.v_free_count: 1048576\nvm.stats.vm.v_page_count: 2097152\nvm.stats.vm.v_page_size: 4096\n", ""},
       }) {
    auto r = Run(s.argv);
    EXPECT_EQ(r.code, s.code) << core::Join(s.argv, " ");
    EXPECT_EQ(r.out, s.out) << core::Join(s.argv, " ");
    EXPECT_EQ(r.err, s.err) << core::Join(s.argv, " ");
  }
  // Just the oid that was set is stored. The refused hw.ncpu=8 must leave no trace, and values
  // that were merely read are not copied in.
  EXPECT_EQ(Read("sim/sysctl"), "net.inet.ip.forwarding=1\n");
  // A test sets other host facts by writing the file.
  Write("sim/sysctl", "hw.ncpu=16\nkern.disks=ada0 ada1\n");
  // The file overrides even hw.ncpu, which the tool itself refuses to set. Values asked for
  // together come one to a line, in the order of the arguments.
  EXPECT_EQ(Run({"sysctl", "-n", "hw.ncpu", "kern.disks"}).out, "16\nada0 ada1\n");
}

TEST_F(ToolsTest, HostnamePrintsTheHostName) {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name ends in
  // a NUL even if it was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string name = buf;
  EXPECT_EQ(Run({"hostname"}).out, name + "\n");
  // For a name without a dot, find gives npos and substr returns the whole name, so the
  // expectation holds on either kind of host.
  EXPECT_EQ(Run({"hostname", "-s"}).out, name.substr(0, name.find('.')) + "\n");
  auto bad = Run({"hostname", "-x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "usage: hostname [-f] [-s | -d] [name-of-host]\n");
}

TEST_F(ToolsTest, ServiceUnknownServiceAndDirective) {
  // No definition for this service has been written under sim/rc.d, which is what makes it
  // unknown.
  auto r = Run({"service", "varnel_tallyd", "onestatus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "varnel_tallyd does not exist in /etc/rc.d or the local startup directories (/usr/local/etc/rc.d), or is "
            "not executable\n");
  // One "dir=" line is enough for the service to exist. The directory it gives shows up in the
  // script path of the messages below.
  Write("sim/rc.d/pf", "dir=/etc/rc.d\n");
  r = Run({"service", "pf", "bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "/etc/rc.d/pf: unknown directive 'bogus'.\n"
            "Usage: /etc/rc.d/pf [fast|force|one|quiet](start|stop|restart|rcvar|enable|disable|delete|enabled|"
            "describe|extracommands|status|poll)\n");
}

TEST_F(ToolsTest, ServiceWithoutCommandKeepsAState) {
  // With no "command=" line there is no process to start, so the tool just remembers whether the
  // service was started. That is why the table expects "pid=0" and a status line without a pid.
  Write("sim/rc.d/ntpd", "dir=/etc/rc.d\n");
  struct Step {
    std::vector<std::string> argv;
    int code;
    std::string out, err;
  };
  // The steps build on each other. Until "enable" has run, plain "status" explains itself and
  // "quietstart" does nothing silently, both with code 0, while the "one" forms act regardless.
  // After it, plain "stop" works, and a second stop fails since nothing runs any more.
  for (const auto& s : std::vector<Step>{
           {{"service", "ntpd", "onestatus"}, 1, "ntpd is not running.\n", ""},
           {{"service", "ntpd", "status"}, 0,
            "Cannot 'status' ntpd. Set ntpd_enable to YES in /etc/rc.conf or use 'onestatus' instead of 'status'.\n", ""},
           {{"service", "ntpd", "quietstart"}, 0, "", ""},
           {{"service", "ntpd", "onestart"}, 0, "Starting ntpd.\n", ""},
           {{"service", "ntpd", "onestart"}, 1, "", "ntpd already running?  (pid=0).\n"},
           {{"service", "ntpd", "onestatus"}, 0, "ntpd is running.\n", ""},
           {{"service", "ntpd", "enabled"}, 1, "", ""},
           {{"service", "ntpd", "enable"}, 0, "ntpd enabled in /etc/rc.conf\n", ""},
           {{"service", "ntpd", "enabled"}, 0, "", ""},
           {{"service", "ntpd", "stop"}, 0, "Stopping ntpd.\n", ""},
           {{"service", "ntpd", "stop"}, 1, "", "ntpd not running? (check /var/run/ntpd.pid).\n"},
       }) {
    auto r = Run(s.argv);
    EXPECT_EQ(r.code, s.code) << core::Join(s.argv, " ");
    EXPECT_EQ(r.out, s.out) << core::Join(s.argv, " ");
    EXPECT_EQ(r.err, s.err) << core::Join(s.argv, " ");
  }
  // Enabling is the one step that writes rc.conf. Starting and stopping leave it alone.
  EXPECT_EQ(Read("etc/rc.conf"), "ntpd_enable=\"YES\"\n");
}

TEST_F(ToolsTest, ServiceStartsStatusesAndStopsADaemon) {
  // sleep 300 outlasts the test, so the daemon ends when it is stopped and not by itself.
  Write("sim/rc.d/varnel_tallyd", "command=sleep 300\noutput=" + dir_ + "/tallyd.log\nenv=GREETING=hello\n");
  auto r = Run({"service", "varnel_tallyd", "onestart"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Starting varnel_tallyd.\n");
  auto pidfile = core::Fields(Read("sim/service/varnel_tallyd.pid"));
  // The pid is the first of two fields. The size is asserted first, as indexing an empty list
  // would be undefined.
  ASSERT_EQ(pidfile.size(), 2u);
  const std::string pid = pidfile[0];
  // The shell execs the command in its place, keeping the recorded pid.
  const std::string want("sleep\0" "300\0", 10);
  std::string cmdline;
  // Until the exec has happened, /proc still shows the shell's arguments. Up to 500 looks 10 ms
  // apart give it about five seconds.
  for (int i = 0; i < 500 && cmdline != want; ++i) {
    if (i > 0) ::usleep(10000);
    cmdline = core::ReadFile("/proc/" + pid + "/cmdline").value();
  }
  EXPECT_EQ(cmdline, want);
  auto environ = core::ReadFile("/proc/" + pid + "/environ");
  ASSERT_TRUE(environ.ok());
  // The closing NUL is part of the search, 14 characters and one more here, so a longer value that
  // merely starts the same doesn't match. HOME=/ would otherwise be found in HOME=/root.
  EXPECT_NE(environ->find(std::string("GREETING=hello\0", 15)), std::string::npos);
  EXPECT_NE(environ->find(std::string("HOME=/\0", 7)), std::string::npos);

  r = Run({"service", "varnel_tallyd", "onestatus"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "varnel_tallyd is running as pid " + pid + ".\n");
  // The second start must find the first daemon and name its pid without starting another.
  r = Run({"service", "varnel_tallyd", "onestart"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "varnel_tallyd already running?  (pid=" + pid + ").\n");

  r = Run({"service", "varnel_tallyd", "onerestart"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The wait, if printed, is for the daemon being stopped, so the old pid is passed here. The new
  // one is read from the pid file afterwards.
  EXPECT_EQ(WithoutWait(r.out, pid), "Stopping varnel_tallyd.\nStarting varnel_tallyd.\n");
  std::string pid2 = core::Fields(Read("sim/service/varnel_tallyd.pid"))[0];
  EXPECT_NE(pid2, pid);

  r = Run({"service", "varnel_tallyd", "onestop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(WithoutWait(r.out, pid2), "Stopping varnel_tallyd.\n");
  r = Run({"service", "varnel_tallyd", "onestatus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "varnel_tallyd is not running.\n");
}

TEST_F(ToolsTest, ServiceStartReportsAMissingProgram) {
  // The warning below names the program without its -x argument. With no "dir=" line the script
  // path falls under /usr/local/etc/rc.d.
  Write("sim/rc.d/varnel_keeperd", "command=/usr/local/libexec/varnel/keeperd -x\n");
  auto r = Run({"service", "varnel_keeperd", "onestart"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "/usr/local/etc/rc.d/varnel_keeperd: WARNING: run_rc_command: cannot run /usr/local/libexec/varnel/keeperd\n");
}

TEST_F(ToolsTest, SockstatListsOurListenerInFreeBSDColumns) {
  // The port is left at 0, so the kernel picks a free one at bind, and getsockname then tells
  // which.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string local = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto r = Run({"sockstat", "-4", "-l"});
  ::close(s);
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = core::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 2u);
  // Splitting at blanks breaks the headings LOCAL ADDRESS and FOREIGN ADDRESS in two, so the
  // header has 9 fields where a socket's line has 7.
  EXPECT_EQ(core::Fields(lines[0]),
            (std::vector<std::string>{"USER", "COMMAND", "PID", "FD", "PROTO", "LOCAL", "ADDRESS", "FOREIGN", "ADDRESS"}));
  bool found = false;
  for (const auto& line : lines) {
    auto f = core::Fields(line);
    // Other listeners of the machine may be listed as well, so the line is picked by this
    // process's pid and the port bound above.
    if (f.size() == 7 && f[2] == std::to_string(::getpid()) && f[5] == local) {
      EXPECT_EQ(f[4], "tcp4");
      // The socket is closed by now, but its number is still the one that sockstat saw.
      EXPECT_EQ(f[3], std::to_string(s));
      EXPECT_EQ(f[6], "*:*");
      EXPECT_EQ(line.find("tcp4"), 30u);  // FreeBSD's column for PROTO
      found = true;
    }
  }
  EXPECT_TRUE(found) << r.out;
  // -q drops the header, which would otherwise be printed even with no socket to list.
  EXPECT_EQ(Run({"sockstat", "-4", "-l", "-q", "-p", "1"}).out, "");
  EXPECT_EQ(Run({"sockstat", "-Z"}).code, 1);
}

}  // namespace
}  // namespace varnel::sim
