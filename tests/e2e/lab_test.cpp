// Labs of simulated Combs, end to end: what a Comb's processes see, and what the lab network does.
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

// The helper program from the build tree, found through VARNEL_BINARY_DIR. The network tests run
// it as "listen", which answers a client with "hello from" and the host name, or as "connect",
// which prints that answer.
std::string Probe() { return detail::Env("VARNEL_BINARY_DIR") + "/tests/e2e/e2e-tcp"; }

// Looks in the test process's own /proc, so the pid must be numbered as the host sees it. The
// check for pid > 0 makes an unset or failed pid count as no process.
bool ProcessExists(int pid) { return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Host processes whose command line holds the marker.
int CountProcessesWith(const std::string& marker) {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      // Processes are the entries of /proc named by a number; others, such as /proc/meminfo, are
      // passed over.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmd = detail::ReadAll(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmd.find(marker) != std::string::npos && cmd.find("cmdline") == std::string::npos) ++n;
    }
    ::closedir(d);
  }
  return n;
}

class LabTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so without root no lab is ever started. The
  // Launcher tests do not use this fixture and repeat the check themselves.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  }
  // Returns null when the lab does not start, with the reason already reported. ASSERT_TRUE would
  // not compile here because it returns void, so every caller has to assert on the result before
  // using it.
  std::unique_ptr<Lab> StartLab(std::vector<std::string> combs, bool netns = true) {
    std::string err;
    auto lab = Lab::Start({.combs = std::move(combs), .netns = netns}, &err);
    EXPECT_TRUE(lab) << err;
    return lab;
  }
};

TEST_F(LabTest, EachCombSeesItsOwnHostNameFilesAndTools) {
  auto lab = StartLab({"comb1", "comb2", "comb3"});
  ASSERT_TRUE(lab);
  for (const auto& c : lab->Combs()) {
    // The same path gets different contents in each Comb, so reading it back below shows whether
    // the files are really separate.
    ASSERT_TRUE(lab->WriteFile(c, "/usr/local/etc/varnel/common.json", "{\"node_id\": \"" + c + "\"}\n"));
  }
  // Defined on comb1 alone, so that comb2 and comb3 take the "does not exist" branch below.
  lab->DefineService("comb1", {.name = "varnel_tallyd", .command = "sleep 600"});

  for (const auto& c : lab->Combs()) {
    SCOPED_TRACE(c);
    auto r = lab->Exec(c, {"hostname"});
    EXPECT_EQ(r.exit, 0) << r.err << r.error;
    EXPECT_EQ(r.out, c + "\n");

    r = lab->Exec(c, {"cat", "/usr/local/etc/varnel/common.json"});
    EXPECT_EQ(r.out, "{\"node_id\": \"" + c + "\"}\n");

    r = lab->Exec(c, {"service", "varnel_tallyd", "onestatus"});
    // Both cases exit with 1. What tells them apart is the stream: a known but stopped service
    // reports on stdout, an unknown one on stderr.
    if (c == "comb1") {
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.out, "varnel_tallyd is not running.\n");
    } else {
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(r.err,
                "varnel_tallyd does not exist in /etc/rc.d or the local startup directories (/usr/local/etc/rc.d), "
                "or is not executable\n");
    }

    // ifconfig exists on this Linux host; in a Comb every way to it ends at the simulated one,
    // which prints FreeBSD's blocks, and a tool that is not simulated at the missing-command stub.
    for (const std::string tool : {"ifconfig", "/sbin/ifconfig", "/usr/sbin/ifconfig"}) {
      r = lab->Exec(c, {tool, "-a"});
      EXPECT_EQ(r.exit, 0) << tool;
      // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
      // of the output is left open.
      EXPECT_TRUE(r.out.rfind("em0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n", 0) == 0)
          << tool << ": " << r.out;
      EXPECT_EQ(r.err, "") << tool;
    }
    for (const std::string tool : {"hastd", "/sbin/hastd"}) {
      r = lab->Exec(c, {tool, "-F"});
      EXPECT_EQ(r.exit, 127) << tool;
      EXPECT_EQ(r.out, "") << tool;
      EXPECT_EQ(r.err, "hastd: command not found\n") << tool;
    }
    r = lab->Exec(c, {"ip", "link"});  // neither simulated nor allowed: not on the Comb's PATH
    EXPECT_EQ(r.exit, 127);
    EXPECT_EQ(r.err, "ip: not found\n");
  }

  ASSERT_TRUE(lab->WriteFile("comb2", "/etc/pf.conf", "pass all\n"));  // rc.d/pf loads it
  lab->Exec("comb2", {"service", "pf", "onestart"});
  for (const auto& c : lab->Combs()) {
    SCOPED_TRACE(c);
    auto service = lab->Commands(c, "service");
    // The loop above made one service call in each Comb, and comb2 alone got a second, the
    // onestart of pf. The size is asserted because service[0] is read next, and the onestatus
    // calls further down come too late to be counted here.
    ASSERT_EQ(service.size(), c == "comb2" ? 2u : 1u);
    EXPECT_EQ(service[0].argv, (std::vector<std::string>{"service", "varnel_tallyd", "onestatus"}));
    EXPECT_EQ(service[0].exit, 1);
    auto ifconfig = lab->Commands(c, "ifconfig");
    ASSERT_EQ(ifconfig.size(), 3u);  // the real ifconfig never ran: each call reached the simulated one
    for (const auto& rec : ifconfig) EXPECT_EQ(rec.exit, 0);
    auto missing = lab->Commands(c, "hastd");
    // One record for "hastd" and one for "/sbin/hastd": a call that ends at the stub is logged
    // under the tool's bare name too.
    ASSERT_EQ(missing.size(), 2u);
    for (const auto& rec : missing) EXPECT_EQ(rec.exit, 127);
  }
  EXPECT_EQ(lab->Exec("comb2", {"service", "pf", "onestatus"}).out, "pf is running.\n");
  EXPECT_EQ(lab->Exec("comb3", {"service", "pf", "onestatus"}).out, "pf is not running.\n");
}

TEST_F(LabTest, CombHostFilesAreItsOwnAndTheHostsStayUntouched) {
  auto lab = StartLab({"comb1", "comb2"});
  ASSERT_TRUE(lab);
  // The steps are joined with &&, so exit 0 means all three worked. The output is sysrc's line
  // followed by rc.conf, which already held the hostname before sysrc added its variable.
  auto r = lab->Shell("comb1", "sysrc varnel_tallyd_enable=YES && echo 'resource x {}' > /etc/hast.conf && cat /etc/rc.conf");
  EXPECT_EQ(r.exit, 0) << r.err;
  // The two spaces before the arrow enclose the old value, which is empty because the variable was
  // not set before.
  EXPECT_EQ(r.out, "varnel_tallyd_enable:  -> YES\nhostname=\"comb1\"\nvarnel_tallyd_enable=\"YES\"\n");
  EXPECT_EQ(lab->ReadFile("comb1", "/etc/hast.conf"), "resource x {}\n");
  EXPECT_EQ(lab->Exec("comb2", {"sysrc", "-n", "varnel_tallyd_enable"}).err,
            "sysrc: unknown variable 'varnel_tallyd_enable'\n");
  EXPECT_EQ(lab->Exec("comb2", {"cat", "/etc/hast.conf"}).exit, 1);
  // The test process itself runs outside the Combs, so a plain access() asks the host. The host
  // must not have these paths for reasons of its own, or the test fails.
  EXPECT_NE(::access("/etc/hast.conf", F_OK), 0);
  EXPECT_NE(::access("/usr/local/etc/varnel", F_OK), 0);

  // Names of the lab resolve in every Comb.
  std::string hosts = lab->ReadFile("comb2", "/etc/hosts");
  // Read from comb2 but checked for both names: a Comb's hosts file lists the others as well as
  // itself.
  EXPECT_NE(hosts.find(lab->Address("comb1") + "\tcomb1\n"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(lab->Address("comb2") + "\tcomb2\n"), std::string::npos) << hosts;

  // Programs of the build tree go where the system expects them.
  std::string err;
  ASSERT_TRUE(lab->InstallProgram("comb1", "/usr/local/libexec/varnel/probe", Probe(), &err)) << err;
  ASSERT_TRUE(lab->InstallProgram("comb1", "/usr/local/sbin/probe", Probe(), &err)) << err;
  for (const char* path : {"/usr/local/libexec/varnel/probe", "/usr/local/sbin/probe"}) {
    // Run without arguments the helper prints its usage, which is enough to show that the
    // installed file is found and can be executed.
    EXPECT_EQ(lab->Exec("comb1", {path}).err, "e2e-tcp: usage: e2e-tcp listen HOST:PORT | e2e-tcp connect HOST:PORT TIMEOUT_MS\n");
  }
  EXPECT_NE(::access("/usr/local/sbin/probe", F_OK), 0);

  // A Comb's processes are the only ones it sees.
  r = lab->Exec("comb2", {"ps", "-e", "-o", "pid="});
  EXPECT_EQ(r.exit, 0) << r.err;
  // "pid=" suppresses the header line, so each newline stands for one process.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;  // its init and ps, nothing of the host's
}

TEST_F(LabTest, FaultRulesAnswerForTheTool) {
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  // The rule is used up after one match: the first call gets the made-up 32, the second falls
  // through to the simulated tool's own 4. Both calls are recorded, and only the first is marked
  // as a fault.
  lab->AddFault("comb1", {{"argv", {"sysctl", "-n", "hw.ncpu"}}, {"stdout", "32\n"}, {"exit", 0}, {"times", 1}});
  EXPECT_EQ(lab->Exec("comb1", {"sysctl", "-n", "hw.ncpu"}).out, "32\n");
  EXPECT_EQ(lab->Exec("comb1", {"sysctl", "-n", "hw.ncpu"}).out, "4\n");
  auto calls = lab->Commands("comb1", "sysctl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].fault);
  EXPECT_FALSE(calls[1].fault);
}

TEST_F(LabTest, ACutCombReachesNobodyUntilItIsLetBack) {
  auto lab = StartLab({"comb1", "comb2", "comb3"});
  ASSERT_TRUE(lab);
  std::vector<std::unique_ptr<Daemon>> listeners;
  for (const auto& c : lab->Combs()) {
    // The handles stay in the vector for the whole test, so the listeners' logs can still be read.
    // WaitPort must succeed before anyone connects, since a listener may not have bound its port
    // when Spawn returns.
    listeners.push_back(lab->Spawn(c, {Probe(), "listen", c + ":9000"}));
    std::string err;
    ASSERT_TRUE(lab->WaitPort(c, 9000, 30s, &err)) << err << listeners.back()->Log();
  }
  auto reach = [&](const std::string& from, const std::string& to) {
    // The helper gives up after 1000 ms, so a cut link shows up as an error instead of a hang.
    return lab->Exec(from, {Probe(), "connect", to + ":9000", "1000"});
  };
  auto r = reach("comb1", "comb2");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "hello from comb2\n");
  // The sockstat of a Comb shows its own listener only.
  auto sockstat = lab->Exec("comb2", {"sockstat", "-4", "-l"}).out;
  EXPECT_NE(sockstat.find(lab->Address("comb2") + ":9000"), std::string::npos) << sockstat;
  EXPECT_EQ(sockstat.find(lab->Address("comb1") + ":9000"), std::string::npos) << sockstat;

  std::string err;
  ASSERT_TRUE(lab->Cut("comb2", &err)) << err;
  r = reach("comb1", "comb2");
  EXPECT_EQ(r.exit, 1);
  // The two directions fail differently. comb1 still has a route, so its attempt goes unanswered
  // until the timeout; comb2 has no route left, so its connect is refused locally as unreachable.
  EXPECT_EQ(r.err, "e2e-tcp: connecting to comb2:9000: timed out\n");
  r = reach("comb2", "comb3");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "e2e-tcp: connecting to comb3:9000: Network is unreachable\n");
  EXPECT_EQ(reach("comb1", "comb3").out, "hello from comb3\n");  // the others still talk
  EXPECT_EQ(reach("comb2", "comb2").out, "hello from comb2\n");  // and comb2 to itself

  ASSERT_TRUE(lab->Mend("comb2", &err)) << err;
  // The link comes back at once; the first connection may still wait out a lost neighbour entry.
  for (Patience p; p.More();) {
    // r outlives the loop, so the check after it judges the last attempt and reports its error if
    // patience ran out.
    r = reach("comb1", "comb2");
    if (r.exit == 0) break;
  }
  EXPECT_EQ(r.out, "hello from comb2\n") << r.err;
  EXPECT_EQ(reach("comb2", "comb3").out, "hello from comb3\n");
}

TEST_F(LabTest, CombsSharingTheHostNetworkEachBindTheirOwnAddress) {
  auto lab = StartLab({"comb1", "comb2"}, /*netns=*/false);
  ASSERT_TRUE(lab);
  // Both listeners use port 17700 in one network namespace. That works only because each name
  // resolves to a different address and each listener binds just its own.
  auto a = lab->Spawn("comb1", {Probe(), "listen", "comb1:17700"});
  auto b = lab->Spawn("comb2", {Probe(), "listen", "comb2:17700"});
  std::string err;
  ASSERT_TRUE(lab->WaitPort("comb1", 17700, 30s, &err)) << err << a->Log();
  ASSERT_TRUE(lab->WaitPort("comb2", 17700, 30s, &err)) << err << b->Log();
  EXPECT_EQ(lab->Exec("comb1", {Probe(), "connect", "comb2:17700", "1000"}).out, "hello from comb2\n");
  EXPECT_EQ(lab->Exec("comb2", {Probe(), "connect", "comb1:17700", "1000"}).out, "hello from comb1\n");
  // The host's socket table holds both listeners; each Comb's sockstat shows its own.
  auto sockstat = lab->Exec("comb1", {"sockstat", "-4", "-l", "-p", "17700"}).out;
  EXPECT_NE(sockstat.find(lab->Address("comb1") + ":17700"), std::string::npos) << sockstat;
  EXPECT_EQ(sockstat.find(lab->Address("comb2") + ":17700"), std::string::npos) << sockstat;
  // Cutting needs a Comb with its own network namespace; here the call must fail and say so.
  EXPECT_FALSE(lab->Cut("comb1", &err));
  EXPECT_NE(err.find("has no network of its own"), std::string::npos) << err;
}

// A process that asks for it gets the Comb's own /tmp, which no other Comb and not the host sees and
// which every such process of its Comb shares; every other process of a Comb has the host's.
TEST_F(LabTest, ACombsOwnTmpIsItsAlone) {
  auto lab = StartLab({"comb1", "comb2"});
  ASSERT_TRUE(lab);
  // The pid keeps test runs at the same time from meeting in the host's /tmp, where this name is
  // used further down.
  const std::string name = "own-tmp-" + std::to_string(::getpid());
  const std::string path = "/tmp/" + name;
  // The shell writes the file and then becomes the sleep through exec, so the service stays up as
  // a single process.
  lab->DefineService("comb1", {.name = "scratch", .command = "sh -c 'echo comb1 >" + path + " && exec sleep 600'",
                               .own_tmp = true});
  auto r = lab->Exec("comb1", {"service", "scratch", "onestart"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::string seen;
  // onestart may return before the shell has written the file, so the read is repeated until it
  // yields something.
  for (Patience p; p.More() && seen.empty();) seen = lab->ExecOwnTmp("comb1", {"sh", "-c", "cat " + path + " 2>/dev/null"}).out;
  EXPECT_EQ(seen, "comb1\n");
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the host sees " << path;
  EXPECT_NE(lab->Exec("comb1", {"test", "-e", path}).exit, 0) << "a process of the Comb with the host's /tmp sees it";
  EXPECT_NE(lab->ExecOwnTmp("comb2", {"test", "-e", path}).exit, 0) << "another Comb sees it";
  auto ls = lab->ExecOwnTmp("comb2", {"ls", "-ld", "/tmp"});
  // The first ten characters are the type and mode: a directory open to everyone with the sticky
  // bit, as /tmp must be for programs of any user.
  EXPECT_EQ(ls.out.substr(0, 10), "drwxrwxrwt") << ls.out << ls.err;

  // The host's /tmp stays what every other process of a Comb has.
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before cat reads it.
    std::ofstream(path) << "host\n";
  }
  EXPECT_EQ(lab->Exec("comb2", {"cat", path}).out, "host\n");
  // One path now has two contents at once: "host" in the shared /tmp and "comb1" in the Comb's
  // own.
  EXPECT_EQ(lab->ExecOwnTmp("comb1", {"cat", path}).out, "comb1\n");
  ::unlink(path.c_str());
  EXPECT_EQ(lab->Exec("comb1", {"service", "scratch", "onestop"}).exit, 0);
}

TEST_F(LabTest, EverythingOfTheLabEndsWithIt) {
  const std::string marker = "sleep 4242.";
  std::vector<int> inits;
  std::string dir;
  {
    auto lab = StartLab({"comb1", "comb2"});
    ASSERT_TRUE(lab);
    // Copied out, like the init pids, because the lab is gone by the time they are checked.
    dir = lab->Dir();
    lab->DefineService("comb1", {.name = "varnel_keeperd", .command = marker + "1"});
    auto r = lab->Exec("comb1", {"service", "varnel_keeperd", "onestart"});
    ASSERT_EQ(r.exit, 0) << r.err;
    auto daemon = lab->Spawn("comb2", {"sleep", "4242.2"});
    // Waits until the service has really started; otherwise its absence after Stop would prove
    // nothing. For the same reason the inits are first shown to be alive.
    ASSERT_TRUE(lab->WaitFile("comb1", "/var/varnel-sim/service/varnel_keeperd.pid", 10s));
    for (const auto& c : lab->Combs()) inits.push_back(lab->InitPid(c));
    for (int pid : inits) EXPECT_TRUE(ProcessExists(pid));
    // Stopped explicitly while the daemon handle is still in scope, so that the handle can be
    // asked whether its process ended.
    lab->Stop();
    EXPECT_FALSE(daemon->Running());
  }
  for (int pid : inits) EXPECT_FALSE(ProcessExists(pid)) << pid;
  EXPECT_EQ(CountProcessesWith(marker), 0);
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << dir;
}

TEST(Launcher, RunEndsWithItsCommandAndTakesTheRestAlong) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  std::string tmpl = detail::LabBase() + "/varnel-run-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on tmpl is the name of the real directory.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The last part of the state path becomes the host name, hence "comb9" in the output below.
  std::string state = tmpl + "/comb9";
  // The shell leaves a sleep of over an hour in the background and exits with 7. run must pass
  // that 7 on without waiting for the sleep, well inside the 60 s limit.
  auto r = detail::Capture({detail::SimBinary(), "run", "-state", state, "-grace", "2s", "--", "sh", "-c",
                            "sleep 4243.5 & hostname; exit 7"},
                           "", 60s);
  EXPECT_EQ(r.exit, 7) << r.err;
  EXPECT_EQ(r.out, "comb9\n");
  EXPECT_EQ(CountProcessesWith("sleep 4243.5"), 0);
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup cannot fail the test.
  std::filesystem::remove_all(tmpl, ec);
}

TEST(Launcher, SaysPlainlyThatItNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the launcher as another user, which takes root";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 2);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. 99 here and 98 after a failed exec differ from the launcher's own 1, so a broken
    // setup is not taken for the expected refusal.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    std::string sim = detail::SimBinary();
    ::execl(sim.c_str(), sim.c_str(), "run", "-state", "/tmp/varnel-never", "--", "true", nullptr);
    ::_exit(98);
  }
  ::close(out[1]);
  // The parent has closed its write end, so read returns 0 once the child has exited. Draining the
  // pipe before waitpid also means the child can never block on a full pipe while the parent waits
  // for it.
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err,
            "varnel-sim: must run as root: a simulated Comb is made of Linux namespaces and mounts (run the tests "
            "as root)\n");
}

}  // namespace
}  // namespace varnel::e2e
