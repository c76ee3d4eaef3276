/*
 * Scripted tool output goes into Gather, and the tests compare the returned Snapshot field by
 * field together with the text and order of its Errors, so no real tool has to run. The constants
 * describe one healthy host, which is replayed in full. Several tests instead script answers for
 * just the part they study and let ScriptNothingInstalled fail the remaining tools. Those specific
 * answers are added before the catch-all entries, and the expectations hold only if they win over
 * them.
 */
#include "internal/hoststats/hoststats.h"

#include <gtest/gtest.h>

#include "internal/core/text.h"

namespace varnel::hoststats {
namespace {

using core::ExitResult;
using core::ScriptedRunner;

// Captured from a FreeBSD 14 host with one pool, two disks and two interfaces.
constexpr const char* kLoadAvg = "{ 0.52 0.41 0.30 }\n";
// Fields are separated by single tabs and there is no heading row, which is the form zpool prints
// under -H; -p makes the sizes plain byte counts. One pool is degraded so that a health word other
// than ONLINE is seen to come through unchanged.
constexpr const char* kZpool =
    "zroot\t498216206336\t123145302310\t375070904026\t24\tONLINE\n"
    "tank\t3985729650688\t1594291860275\t2391437790413\t40\tDEGRADED\n";
// Each line is a label, a tab and a value. The value itself contains blanks, so a split on blanks
// would cut the model name short.
constexpr const char* kSmartIdentity =
    "Device\tSamsung SSD 870 EVO 500GB\nSerial\tS6PXNM0T123456\nFirmware\tSVT02B6Q\n";
// The status line sits between two others, so it must be found by its label and not by its
// position.
constexpr const char* kSmartData = "Temperature\t31\nSMART Status\t0\nPower On Hours\t8812\n";
// em0 has one link row and two address rows, and the address rows carry byte counts too. Adding
// them up would give 1499012345 + 99999999 + 12000 = 1599024344 received bytes instead of the
// 1499012345 the test expects from the link row alone.
constexpr const char* kNetstat =
    "Name    Mtu Network       Address              Ipkts Ierrs Idrop     Ibytes    Opkts Oerrs     Obytes  Coll\n"
    "em0   1500 <Link#1>      58:9c:fc:00:11:22  1203344     0     0 1499012345   880211     0  123456789     0\n"
    "em0      - 192.168.1.0/2 192.168.1.10       1100000     -     -   99999999   800000     -   11111111     -\n"
    "em0      - fe80::%em0/64 fe80::5a9c:fcff:fe     120     -     -      12000      130     -      13000     -\n"
    "lo0  16384 <Link#2>      lo0                   4411     0     0     331002     4411     0     331002     0\n";
// Holds both UP and LOWER_UP between the angle brackets; UP is the one that makes the interface
// count as up.
constexpr const char* kIfconfigEm0 =
    "em0: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
    "\toptions=481009b<RXCSUM,TXCSUM,VLAN_MTU>\n";
// UP is absent here but LOWER_UP is present, so a plain substring search for "UP" would wrongly
// report this interface as up.
constexpr const char* kIfconfigLo0 = "lo0: flags=1008048<LOOPBACK,RUNNING,MULTICAST,LOWER_UP> metric 0 mtu 16384\n";
// The current entries line has a total but no rate, while the match line has both; the two numbers
// must be read from either shape.
constexpr const char* kPFInfo =
    "Status: Enabled for 3 days 04:12:55           Debug: Urgent\n"
    "\n"
    "State Table                          Total             Rate\n"
    "  current entries                       17               \n"
    "  searches                          8812344           31.2/s\n"
    "Counters\n"
    "  match                               4412            0.0/s\n";
// A blocking rule followed by a stateful pass rule, which the healthy-host test expects to be
// classified as "filtering".
constexpr const char* kPFRules = "block drop in all\npass out all flags S/SA keep state\n";

// A successful run: exit status 0, the given standard output and nothing on standard error.
ExitResult Out(std::string out) { return ExitResult{0, std::move(out), ""}; }

// The whole healthy host, each command expected exactly once in Gather's order.
void ScriptHealthyHost(ScriptedRunner& r) {
  // The disk and interface commands further down depend on earlier answers: ada0 and ada1 come
  // from kern.disks, em0 and lo0 from netstat. Changing a name in one place means changing it in
  // the other.
  r.Expect({"sysctl", "-n", "hw.ncpu"}, Out("8\n"))
      .Expect({"sysctl", "-n", "vm.loadavg"}, Out(kLoadAvg))
      .Expect({"sysctl", "-n", "hw.physmem"}, Out("17179869184\n"))
      .Expect({"sysctl", "-n", "vm.stats.vm.v_free_count"}, Out("1048576\n"))
      .Expect({"sysctl", "-n", "vm.stats.vm.v_page_size"}, Out("4096\n"))
      .Expect({"zpool", "list", "-Hp", "-o", "name,size,alloc,free,capacity,health"}, Out(kZpool))
      .Expect({"sysctl", "-n", "kern.disks"}, Out("ada0 ada1\n"))
      .Expect({"smart", "-i", "/dev/ada0"}, Out(kSmartIdentity))
      .Expect({"smart", "-d", "/dev/ada0"}, Out(kSmartData))
      .Expect({"smart", "-i", "/dev/ada1"}, Out("Device\tWDC WD40EFRX\nSerial\tWD-1\n"))
      .Expect({"smart", "-d", "/dev/ada1"}, Out("SMART Status\t8\n"))
      .Expect({"netstat", "-ibn"}, Out(kNetstat))
      .Expect({"ifconfig", "em0"}, Out(kIfconfigEm0))
      .Expect({"ifconfig", "lo0"}, Out(kIfconfigLo0))
      .Expect({"pfctl", "-s", "info"}, Out(kPFInfo))
      .Expect({"pfctl", "-sr"}, Out(kPFRules));
}

// Checks the calls as well as the values: an empty Unused list shows that no scripted answer was
// left over, and CallLines pins the order and the arguments.
TEST(Gather, HealthyHostInOrderWithExactArguments) {
  ScriptedRunner r;
  ScriptHealthyHost(r);
  Snapshot s = Gather(core::Context::Background(), r);
  EXPECT_TRUE(r.Unused().empty());
  // Both smart runs for one disk come before the next disk's, so the order is per disk and not per
  // option.
  EXPECT_EQ(r.CallLines(), (std::vector<std::string>{
                               "sysctl -n hw.ncpu", "sysctl -n vm.loadavg", "sysctl -n hw.physmem",
                               "sysctl -n vm.stats.vm.v_free_count", "sysctl -n vm.stats.vm.v_page_size",
                               "zpool list -Hp -o name,size,alloc,free,capacity,health", "sysctl -n kern.disks",
                               "smart -i /dev/ada0", "smart -d /dev/ada0", "smart -i /dev/ada1",
                               "smart -d /dev/ada1", "netstat -ibn", "ifconfig em0", "ifconfig lo0",
                               "pfctl -s info", "pfctl -sr"}));
  // On failure the collected errors are printed, which names the part that went wrong.
  EXPECT_TRUE(s.Errors.empty()) << core::Join(s.Errors, "; ");
  EXPECT_EQ(s.CPU.Cores, 8);
  EXPECT_DOUBLE_EQ(s.CPU.LoadAvg1, 0.52);
  EXPECT_DOUBLE_EQ(s.CPU.LoadAvg15, 0.30);
  EXPECT_EQ(s.Mem.TotalBytes, 17179869184u);
  // Free memory is pages times page size: 1048576 * 4096 = 4294967296 bytes.
  EXPECT_EQ(s.Mem.FreeBytes, 4294967296u);
  ASSERT_EQ(s.Pools.size(), 2u);
  EXPECT_EQ(s.Pools[1].Name, "tank");
  EXPECT_EQ(s.Pools[1].SizeBytes, 3985729650688u);
  EXPECT_EQ(s.Pools[1].CapacityPct, 40u);
  EXPECT_EQ(s.Pools[1].Health, "DEGRADED");
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_EQ(s.Disks[0].Model, "Samsung SSD 870 EVO 500GB");
  EXPECT_EQ(s.Disks[0].Serial, "S6PXNM0T123456");
  EXPECT_TRUE(s.Disks[0].Healthy);
  EXPECT_EQ(s.Disks[0].Error, "");
  // Status 8 was read without trouble, so the disk is unhealthy while its Error stays empty; the
  // two fields answer different questions.
  EXPECT_FALSE(s.Disks[1].Healthy);
  EXPECT_EQ(s.Disks[1].Error, "");
  ASSERT_EQ(s.Net.size(), 2u);  // em0's two address rows add nothing
  EXPECT_EQ(s.Net[0].Name, "em0");
  EXPECT_EQ(s.Net[0].RxBytes, 1499012345u);
  EXPECT_EQ(s.Net[0].TxBytes, 123456789u);
  EXPECT_TRUE(s.Net[0].Up);
  EXPECT_EQ(s.Net[1].Name, "lo0");
  // Guards against taking LOWER_UP for UP.
  EXPECT_FALSE(s.Net[1].Up);
  EXPECT_TRUE(s.PF.Enabled);
  EXPECT_EQ(s.PF.CurrentStates, 17u);
  EXPECT_EQ(s.PF.Matches, 4412u);
  EXPECT_EQ(s.PF.Baseline.State.value, "filtering");
}

// Every tool missing from the search path.
void ScriptNothingInstalled(ScriptedRunner& r) {
  // The "*" stands for whatever arguments follow the tool name, and repeat keeps the entry usable,
  // which sysctl needs because the cpu, memory and disks parts each start it. A start_error means
  // the tool never ran, as opposed to running and exiting non-zero.
  for (const char* tool : {"sysctl", "zpool", "smart", "netstat", "ifconfig", "pfctl"}) {
    r.Add({.argv = {tool, "*"},
           .start_error = core::Error::New(std::string("exec: \"") + tool + "\": executable file not found in $PATH"),
           .repeat = true});
  }
}

// Each part reports just the first command it could not run, so sysctl appears three times with
// different arguments. smart and ifconfig are missing too but leave no entry, because without a
// disk list or an interface list there is nothing to run them on.
TEST(Gather, EveryToolMissingGivesZeroValuesAndSixErrorsInOrder) {
  ScriptedRunner r;
  ScriptNothingInstalled(r);
  Snapshot s = Gather(core::Context::Background(), r);
  EXPECT_EQ(s.Errors, (std::vector<std::string>{
                          "cpu: sysctl -n hw.ncpu: exec: \"sysctl\": executable file not found in $PATH",
                          "memory: sysctl -n hw.physmem: exec: \"sysctl\": executable file not found in $PATH",
                          "zfs: zpool list -Hp -o name,size,alloc,free,capacity,health: exec: \"zpool\": "
                          "executable file not found in $PATH",
                          "disks: sysctl -n kern.disks: exec: \"sysctl\": executable file not found in $PATH",
                          "network: netstat -ibn: exec: \"netstat\": executable file not found in $PATH",
                          "pf: pfctl -s info: exec: \"pfctl\": executable file not found in $PATH"}));
  EXPECT_EQ(s.CPU.Cores, 0);
  EXPECT_EQ(s.Mem.TotalBytes, 0u);
  EXPECT_TRUE(s.Pools.empty());
  EXPECT_TRUE(s.Disks.empty());
  EXPECT_TRUE(s.Net.empty());
  EXPECT_FALSE(s.PF.Enabled);
  EXPECT_EQ(s.PF.Baseline.State.value, "unknown");  // classified even without pf
}

// The scripted standard error texts must not show up in Errors. No answer is given for vm.loadavg,
// v_free_count or v_page_size, since the cpu and memory parts are expected to end at their first
// failure.
TEST(Gather, AFailingToolNamesItsExitStatusNotItsStandardError) {
  ScriptedRunner r;
  r.Expect({"sysctl", "-n", "hw.ncpu"}, ExitResult{1, "", "sysctl: unknown oid 'hw.ncpu'\n"});
  // The tool succeeds but its output is no number, so the entry comes from the parser and quotes
  // the text it rejected.
  r.Expect({"sysctl", "-n", "hw.physmem"}, ExitResult{0, "not-a-number\n", ""});
  r.Expect({"zpool", "*"}, ExitResult{0, "", ""});  // no pools is no error
  // A blank list means a host without disks, which is an empty result and not a failure.
  r.Expect({"sysctl", "-n", "kern.disks"}, ExitResult{0, "\n", ""});
  r.Expect({"netstat", "-ibn"}, ExitResult{0, "", ""});
  r.Expect({"pfctl", "-s", "info"}, ExitResult{1, "", "pfctl: /dev/pf: No such file or directory\n"});
  // The ruleset read fails as well, yet the pf part adds a single entry, the one for the info
  // report.
  r.Expect({"pfctl", "-sr"}, ExitResult{1, "", ""});
  Snapshot s = Gather(core::Context::Background(), r);
  EXPECT_EQ(s.Errors, (std::vector<std::string>{
                          "cpu: sysctl -n hw.ncpu: exit status 1",
                          "memory: parsing hw.physmem: parsing \"not-a-number\": invalid syntax",
                          "pf: pfctl -s info: exit status 1"}));
  EXPECT_TRUE(s.Pools.empty());
  EXPECT_TRUE(s.Disks.empty());
}

// One vm.loadavg output with what it should lead to. An empty error means the cpu part succeeds;
// otherwise it is the complete first entry of Errors.
struct CPUCase {
  const char* loadavg;
  int64_t cores;
  double load1;
  std::string error;
};

TEST(Gather, LoadAverageForms) {
  // The braces are optional, but there must be exactly three numbers. The quoted text of the
  // four-number case shows that the braces are stripped before the check while the blanks inside
  // them stay. The failing cases expect 0 cores although hw.ncpu was readable: the cpu part is
  // filled in completely or not at all.
  const CPUCase cases[] = {
      {"{ 0.10 0.15 0.20 }\n", 4, 0.10, ""},
      {"0.10 0.15 0.20", 4, 0.10, ""},
      {"{ 0.10 0.15 0.20 0.25 }", 0, 0, "cpu: unexpected vm.loadavg format: \" 0.10 0.15 0.20 0.25 \""},
      {"", 0, 0, "cpu: unexpected vm.loadavg format: \"\""},
      {"{ 0.10 high 0.20 }", 0, 0,
       "cpu: parsing load average \"high\": parsing \"high\": invalid syntax"},
  };
  for (const CPUCase& c : cases) {
    ScriptedRunner r;
    // The blank and the newline around the 4 check that the count is trimmed before it is parsed.
    r.Expect({"sysctl", "-n", "hw.ncpu"}, Out(" 4\n"));
    r.Expect({"sysctl", "-n", "vm.loadavg"}, Out(c.loadavg));
    // Added after the specific answers, so it covers just the commands the case does not script.
    ScriptNothingInstalled(r);
    Snapshot s = Gather(core::Context::Background(), r);
    EXPECT_EQ(s.CPU.Cores, c.cores) << c.loadavg;
    EXPECT_DOUBLE_EQ(s.CPU.LoadAvg1, c.load1) << c.loadavg;
    // The five other parts fail because their tools are missing; a bad load average adds the sixth
    // entry, which comes first because cpu is read first.
    ASSERT_EQ(s.Errors.size(), c.error.empty() ? 5u : 6u) << c.loadavg;
    if (!c.error.empty()) {
      EXPECT_EQ(s.Errors[0], c.error);
    }
  }
}

// A line counts as a pool only with exactly six fields. Here "five" and "seven" and the blank
// lines are dropped, while "odd" is kept with size and capacity 0 and its readable alloc of 2. The
// capacity may carry a percent sign: "40%" reads as 40.
TEST(Gather, PoolLinesOfOtherShapesAreSkippedAndBadNumbersReadZero) {
  ScriptedRunner pools;
  pools.Expect({"zpool", "*"}, Out("\n"
                                   "five\t1\t2\t3\t4\n"
                                   "seven\t1\t2\t3\t4%\tONLINE\textra\n"
                                   "odd\tbig\t2\t3\tfull%\tFAULTED\n"
                                   "ok\t100\t40\t60\t40%\tONLINE\n\n"));
  ScriptNothingInstalled(pools);
  Snapshot s = Gather(core::Context::Background(), pools);
  ASSERT_EQ(s.Pools.size(), 2u);
  EXPECT_EQ(s.Pools[0].Name, "odd");
  EXPECT_EQ(s.Pools[0].SizeBytes, 0u);
  EXPECT_EQ(s.Pools[0].AllocBytes, 2u);
  EXPECT_EQ(s.Pools[0].CapacityPct, 0u);
  EXPECT_EQ(s.Pools[1].CapacityPct, 40u);
  EXPECT_EQ(s.Pools[1].Health, "ONLINE");
  // rfind with position 0 can match only at the very start, so this says that no entry begins with
  // "zfs: ".
  for (const std::string& e : s.Errors) EXPECT_NE(e.rfind("zfs: ", 0), 0u) << e;
}

// The results of the two smart runs for one disk and the fields expected from them; name just
// labels the case in failure messages.
struct DiskCase {
  const char* name;
  ExitResult identity;
  ExitResult data;
  std::string model;
  bool healthy;
  std::string error;
};

TEST(Gather, DiskHealthFromSMART) {
  // Device appears twice and the cases expect "New Model", so the last such line wins, unlike the
  // status, where the first one decides.
  const ExitResult ident = Out("Device\tOld\nSerial\tS1\nDevice\tNew Model\n");
  // In the "first status line decides" case the line without a tab and the line with a leading
  // blank do not count as status lines, so 3 is the value that decides and the later 0 cannot make
  // the disk healthy. When the identity run fails the disk is not healthy even though the data run
  // would report 0; when the data run fails the model already read is kept.
  const DiskCase cases[] = {
      {"status 0", ident, Out("SMART Status\t0\n"), "New Model", true, ""},
      {"status 8", ident, Out("SMART Status\t 8 \n"), "New Model", false, ""},
      {"unreadable status", ident, Out("SMART Status\tFAILED!\n"), "New Model", false,
       "unreadable SMART Status value \"FAILED!\""},
      {"empty status", ident, Out("SMART Status\t\n"), "New Model", false, "unreadable SMART Status value \"\""},
      {"first status line decides", ident, Out("SMART Status\n SMART Status\t0\nSMART Status\t3\nSMART Status\t0\n"),
       "New Model", false, ""},
      {"no status line", ident, Out("Temperature\t30\n"), "New Model", false,
       "no SMART Status line in smart(8) output"},
      {"identity fails", ExitResult{1, "", "no such device"}, Out("SMART Status\t0\n"), "", false,
       "smart -i /dev/da0: exit status 1"},
      {"data fails", ident, ExitResult{2, "", ""}, "New Model", false, "smart -d /dev/da0: exit status 2"},
  };
  for (const DiskCase& c : cases) {
    ScriptedRunner r;
    r.Expect({"sysctl", "-n", "kern.disks"}, Out("da0\n"));
    r.Expect({"smart", "-i", "/dev/da0"}, c.identity);
    r.Expect({"smart", "-d", "/dev/da0"}, c.data);
    ScriptNothingInstalled(r);
    Snapshot s = Gather(core::Context::Background(), r);
    ASSERT_EQ(s.Disks.size(), 1u) << c.name;
    EXPECT_EQ(s.Disks[0].Name, "da0");
    EXPECT_EQ(s.Disks[0].Model, c.model) << c.name;
    EXPECT_EQ(s.Disks[0].Healthy, c.healthy) << c.name;
    EXPECT_EQ(s.Disks[0].Error, c.error) << c.name;
    // Trouble with one disk stays in that disk's Error and must not mark the whole disks part as
    // failed.
    for (const std::string& e : s.Errors) EXPECT_NE(e.rfind("disks: ", 0), 0u) << c.name << ": " << e;
  }
}

TEST(Gather, InterfaceFlags) {
  struct Case {
    const char* first;
    bool up;
  };
  // UP must be a whole word of the comma-separated list between the angle brackets, so UPLINK does
  // not count.
  const Case cases[] = {
      {"em0: flags=8843<UP,BROADCAST,RUNNING> metric 0 mtu 1500", true},
      {"em0: flags=8802<BROADCAST,SIMPLEX> metric 0 mtu 1500", false},
      {"em0: flags=1<UPLINK> metric 0", false},
      {"em0: flags=> 8843<UP,BROADCAST>", false},  // the first '>' comes before the first '<'
      {"em0: no flags at all", false},
  };
  for (const Case& c : cases) {
    ScriptedRunner r;
    r.Expect({"netstat", "-ibn"}, Out(kNetstat));
    // The second line also contains <UP>, so the cases expected to be down pass only if the flags
    // are taken from the first line alone.
    r.Expect({"ifconfig", "em0"}, Out(std::string(c.first) + "\n\tether 58:9c:fc:00:11:22 <UP>\n"));
    r.Expect({"ifconfig", "lo0"}, ExitResult{1, "", "ifconfig: interface lo0 does not exist"});
    ScriptNothingInstalled(r);
    Snapshot s = Gather(core::Context::Background(), r);
    ASSERT_EQ(s.Net.size(), 2u);
    EXPECT_EQ(s.Net[0].Up, c.up) << c.first;
    EXPECT_FALSE(s.Net[1].Up);  // ifconfig failed: down, and no error
    for (const std::string& e : s.Errors) EXPECT_NE(e.rfind("network: ", 0), 0u) << e;
  }
}

TEST(Gather, PFDisabledStillReadsItsCountersAndARulesetFailureIsNoError) {
  std::string info = kPFInfo;
  // Swaps the seven letters of "Enabled" in the status line and leaves the counters untouched, so
  // a difference in the result can come only from that word.
  info.replace(info.find("Enabled"), 7, "Disabled");
  ScriptedRunner r;
  r.Expect({"pfctl", "-s", "info"}, Out(info));
  r.Expect({"pfctl", "-sr"}, ExitResult{1, "", "pfctl: Permission denied"});
  ScriptNothingInstalled(r);
  Snapshot s = Gather(core::Context::Background(), r);
  EXPECT_FALSE(s.PF.Enabled);
  EXPECT_EQ(s.PF.CurrentStates, 17u);
  EXPECT_EQ(s.PF.Matches, 4412u);
  // One entry for each part whose tools are missing; pf is the sixth part and adds none, although
  // pfctl -sr failed.
  EXPECT_EQ(s.Errors.size(), 5u);
  for (const std::string& e : s.Errors) EXPECT_NE(e.rfind("pf: ", 0), 0u) << e;
}

// The context is already cancelled before Gather starts, and the runner holds good answers for the
// whole host, so the six failures can come only from the cancellation.
TEST(Gather, ACancelledCallFailsEveryPart) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  ScriptedRunner r;
  ScriptHealthyHost(r);
  Snapshot s = Gather(ctx, r);
  ASSERT_EQ(s.Errors.size(), 6u);
  // Only the part and the command are pinned; the reason after them is left open.
  EXPECT_EQ(s.Errors[0].rfind("cpu: sysctl -n hw.ncpu: ", 0), 0u) << s.Errors[0];
}

}  // namespace
}  // namespace varnel::hoststats
