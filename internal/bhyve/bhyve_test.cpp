/*
 * Runs the bhyve driver against a scripted command runner and a temporary directory tree, so no
 * VM, tap device or signal is ever real. A test first lays down the record files of an earlier
 * start, then scripts the tool calls it expects with their exit code and output, calls the
 * Manager, and checks the returned error, the calls made and the files left behind. The run
 * directory is the state that links one Manager call to the next, which is why several tests act
 * through two managers or two runners on the same directory. Validation and argument building are
 * also checked directly, without a runner.
 */
#include "internal/bhyve/bhyve.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::bhyve {
namespace {

using core::ExitResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shared fixture: a fresh directory tree per test, one boot ROM and one disk image that pass
// validation, and a runner with nothing scripted. Tests that go through several scripts build
// their own local runner instead, so that calls and leftovers of one case cannot be counted in the
// next.
class BhyveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("bhyve");
    // Only the path is set here, for the run directory as for the vmm directory below. Tests rely
    // on both being absent at first: a refused Config must leave no run directory, and a missing
    // vmm directory must list no VMs.
    run_ = dir_ + "/run/varnel/bhyve";
    vmm_ = dir_ + "/vmm";
    rom_ = Touch("ROM");
    disk_ = Touch("D");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete when the path is returned.
  std::string Touch(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "x";
    return path;
  }
  // Plants a record as an earlier start would have left it, replacing one of the same name. The
  // directory is made on demand with default permissions, not the 0700 that CreateVM enforces.
  void Put(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(run_);
    std::ofstream(run_ + "/" + file) << text;
  }
  // A file that cannot be read yields a marker text, so a comparison with a missing record fails
  // with a readable message and is not confused with an empty file.
  std::string Read(const std::string& file) {
    auto r = core::ReadFile(run_ + "/" + file);
    return r ? *r : "<absent>";
  }
  bool Exists(const std::string& file) { return std::filesystem::exists(run_ + "/" + file); }
  std::string F(const std::string& file) const { return run_ + "/" + file; }
  // Each call builds a new Manager over the same runner and directories. Two calls in one test
  // therefore share nothing but files and the script, which also shows that no step depends on
  // memory held by an earlier Manager.
  Manager M() { return Manager(runner_, "varnel-", run_, vmm_); }
  // Takes the longest path through CreateVM: tap, bridge, VNC port, nmdm unit, serial reader and
  // then bhyve. A test using it must script the tool calls up to the point where it expects a
  // failure.
  Config Full() {
    return Config{.CPUs = 2, .MemoryMB = 2048, .BootROM = rom_, .DiskPath = disk_, .Bridge = "bridge0",
                  .EnableVNC = true, .EnableSerialLog = true};
  }
  // The shell text is one single argument, since the runner passes argv without a shell of its
  // own. The reader opens side A of the nmdm pair while bhyve is given side B of the same unit, so
  // both launches must agree on the number.
  std::vector<std::string> ReaderLaunch(int unit) {
    return {"daemon", "-f", "-p", F("varnel-v1.serialpid"), "-o", F("varnel-v1.serial.log"), "/bin/sh", "-c",
            "{ stty raw && exec cat; } < /dev/nmdm" + std::to_string(unit) + "A"};
  }

  std::string dir_, run_, vmm_, rom_, disk_;
  core::ScriptedRunner runner_;
  core::Context ctx_;
};

TEST_F(BhyveTest, CreateVMLaunchesTheFixedSlotsAndRecordsTapPortUnitAndEvidence) {
  // The tool's output ends in a line feed, which must be trimmed: the name goes on into the addm
  // call, the bhyve slot and the .tap file, all checked below without it.
  runner_.Expect({"ifconfig", "tap", "create"}, {0, "tap0\n", ""});
  runner_.Expect({"ifconfig", "bridge0", "addm", "tap0"});
  runner_.Expect(ReaderLaunch(0));
  runner_.Expect({"daemon", "*"});
  // An Error tests true when it holds a failure, so ASSERT_FALSE on the plain value means success.
  // EXPECT_FALSE on .ok(), used further down, means the opposite.
  ASSERT_FALSE(M().CreateVM(ctx_, "v1", Full()));
  auto calls = runner_.CallLines();
  ASSERT_EQ(calls.size(), 4u);
  // Index 3 is the bhyve launch, after tap creation, bridge membership and the serial reader. With
  // no other records present the lowest values are taken, port 5900 and unit 0, and the same
  // numbers must appear here and in the record files.
  EXPECT_EQ(calls[3], "daemon -f -p " + F("varnel-v1.pid") + " -o " + F("varnel-v1.serial.log") +
                          " bhyve -c 2 -m 2048M -H -s 0,hostbridge -s 4,ahci-hd," + disk_ +
                          " -s 5,virtio-net,tap0 -s 29,fbuf,tcp=127.0.0.1:5900,w=1024,h=768 -s 30,xhci,tablet"
                          " -s 31,lpc -l bootrom," + rom_ + " -l com1,/dev/nmdm0B varnel-v1");
  EXPECT_EQ(Read("varnel-v1.tap"), "tap0");
  EXPECT_EQ(Read("varnel-v1.vnc"), "5900");
  EXPECT_EQ(Read("varnel-v1.nmdm"), "0");
  // The scripted daemon writes nothing, so the log holds the evidence header alone. Unset
  // installer paths keep their lines with an empty value instead of being dropped.
  EXPECT_EQ(Read("varnel-v1.serial.log"),
            "=== Varnel VM provisioning evidence ===\nvm: varnel-v1\ncpus: 2\nmemory_mb: 2048\nboot_rom: " + rom_ +
                "\nboot_disk: " + disk_ +
                "\ninstaller_iso: \ninstaller_disk: \nbridge: bridge0\ntap: tap0\nserial_nmdm: 0\n"
                "launch: daemon stderr follows in this log\n===\n");
  struct stat st {};
  ASSERT_EQ(::stat(F("varnel-v1.serial.log").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so a stray special bit would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(run_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(F("varnel-v1.vnc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The .tap record is what lets a later start find a device that no running VM owns. It has to be
// read and acted on before the new name overwrites it, or tap3 would stay behind with nothing
// pointing to it.
TEST_F(BhyveTest, ATapRecordedByAStartThatNeverLaunchedIsDestroyedBeforeTheNextStartMakesItsOwn) {
  Put("varnel-v1.tap", "tap3\n");
  runner_.Expect({"ifconfig", "tap3", "destroy"});
  runner_.Expect({"ifconfig", "tap", "create"}, {0, "tap4\n", ""});
  runner_.Expect({"ifconfig", "bridge0", "addm", "tap4"});
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(M().CreateVM(ctx_, "v1", Config{.CPUs = 1, .MemoryMB = 512, .BootROM = rom_, .DiskPath = disk_,
                                               .Bridge = "bridge0"}));
  EXPECT_EQ(runner_.CallLines().front(), "ifconfig tap3 destroy");
  EXPECT_EQ(Read("varnel-v1.tap"), "tap4");
  // Without a bridge now, the old tap goes all the same and no record is left.
  Put("varnel-v1.tap", "tap4\n");
  // No create or addm call is scripted for this second start: a Config without a bridge gets no
  // device, yet the cleanup of the old one must not depend on the new Config having a bridge.
  runner_.Expect({"ifconfig", "tap4", "destroy"});
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(M().CreateVM(ctx_, "v1", Config{.CPUs = 1, .MemoryMB = 512, .BootROM = rom_}));
  EXPECT_FALSE(Exists("varnel-v1.tap"));
}

TEST_F(BhyveTest, CreateVMTightensAWideRunDirAndSerialLogLeftByAnEarlierStart) {
  Put("varnel-v1.serial.log", "old boot\n");
  // The modes are set by chmod because those of newly created files depend on the umask of the
  // test process.
  ASSERT_EQ(::chmod(F("varnel-v1.serial.log").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(run_.c_str(), 0755), 0);
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(M().CreateVM(ctx_, "v1", Config{.CPUs = 1, .MemoryMB = 512, .BootROM = rom_}));
  struct stat st {};
  ASSERT_EQ(::stat(F("varnel-v1.serial.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(run_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The old text is unchanged to the byte: the log is tightened, not truncated, and with
  // EnableSerialLog off no evidence header is appended to it.
  EXPECT_EQ(Read("varnel-v1.serial.log"), "old boot\n");
}

TEST(DaemonArgsTest, SlotsFollowTheConfig) {
  struct Case {
    const char* what;
    Config cfg;
    std::string tap;
    std::string want;  // between "0,hostbridge " and the name
  };
  const Case cases[] = {
      {"no bridge: no network device", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .DiskPath = "D"}, "",
       "-s 4,ahci-hd,D -s 31,lpc -l bootrom,R"},
      {"bridge without MAC", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .Bridge = "b"}, "tap3",
       "-s 5,virtio-net,tap3 -s 31,lpc -l bootrom,R"},
      {"MAC", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .Bridge = "b", .MACAddress = "58:9c:fc:00:00:01"}, "tap3",
       "-s 5,virtio-net,tap3,mac=58:9c:fc:00:00:01 -s 31,lpc -l bootrom,R"},
      {"ISO", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .DiskPath = "D", .ISOPath = "I"}, "",
       "-s 4,ahci-hd,D -s 6,ahci-cd,I -s 31,lpc -l bootrom,R"},
      {"installer disk", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .DiskPath = "D", .InstallDiskPath = "J"}, "",
       "-s 4,ahci-hd,D -s 7,ahci-hd,J -s 31,lpc -l bootrom,R"},
      {"VNC only", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .EnableVNC = true}, "",
       "-s 29,fbuf,tcp=127.0.0.1:5907,w=1024,h=768 -s 30,xhci,tablet -s 31,lpc -l bootrom,R"},
      {"serial only", {.CPUs = 1, .MemoryMB = 1, .BootROM = "R", .EnableSerialLog = true}, "",
       "-s 31,lpc -l bootrom,R -l com1,/dev/nmdm42B"},
  };
  for (const auto& c : cases) {
    // Port 5907 and unit 42 are passed in every case, so the rows without VNC or serial log also
    // prove that those values stay out of the command line when their flag is off.
    auto args = DaemonArgs("P", "L", "varnel-x", c.cfg, c.tap, 5907, 42);
    EXPECT_EQ(core::Join(args, " "), "-f -p P -o L bhyve -c 1 -m 1M -H -s 0,hostbridge " + c.want + " varnel-x")
        << c.what;
  }
  // 1 << 40 is 1099511627776, far beyond 32 bits, so a narrowing of MemoryMB on its way to the
  // text would show. The matcher compares whole arguments, so the M suffix must be attached to the
  // number.
  Config big{.CPUs = 16, .MemoryMB = 1ULL << 40, .BootROM = "R"};
  EXPECT_THAT(DaemonArgs("P", "L", "v", big, "", 0, 0), ::testing::Contains("1099511627776M"));
}

TEST_F(BhyveTest, NamesOutsideTheAlphabetAreRefusedBeforeAnyTool) {
  // The slash would lead out of the run directory and the comma would split a bhyve option. The
  // bytes c3 a9 are one accented letter in UTF-8, refused because only ASCII letters count.
  for (std::string bad : {"", "a.b", "a b", "v\xc3\xa9", "a/b", "a,b"}) {
    auto e = M().CreateVM(ctx_, bad, Full());
    EXPECT_EQ(e.message(), bad.empty() ? "bhyve: name must not be empty"
                                       : "bhyve: invalid name " + core::Quote(bad) +
                                             ": only alphanumerics, '-', and '_' are allowed");
    EXPECT_FALSE(M().DestroyVM(ctx_, bad).ok());
    EXPECT_FALSE(M().VMExists(ctx_, bad).ok());
  }
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  // Counterpart to the refusals: a name with a letter, digit, underscore, dash and capital passes
  // and reaches the tool with its prefix.
  runner_.Expect({"bhyvectl", "--vm=varnel-vm_1-A", "--destroy"});
  EXPECT_FALSE(M().DestroyVM(ctx_, "vm_1-A"));
}

// The rows follow the order of the checks. The ISO and disk conflict uses relative names "i" and
// "d", and the comma rows mostly name paths that need not exist, so their messages show that those
// checks come before any file is looked at.
TEST_F(BhyveTest, ValidateConfigStopsAtTheFirstFault) {
  std::filesystem::create_directories(dir_ + "/romdir");
  struct Case {
    Config cfg;
    std::string want;
  };
  const std::string rom = rom_, disk = disk_, q = core::Quote(dir_ + "/romdir");
  const Case cases[] = {
      {{.CPUs = 1, .MemoryMB = 1}, "boot ROM must be set"},
      {{.CPUs = 0, .MemoryMB = 1, .BootROM = rom}, "vCPU count must be positive"},
      {{.CPUs = -3, .MemoryMB = 1, .BootROM = rom}, "vCPU count must be positive"},
      {{.CPUs = 1, .MemoryMB = 0, .BootROM = rom}, "memory must be set"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .ISOPath = "i", .InstallDiskPath = "d"},
       "installer media cannot be both ISO and disk"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = "/x,bootindex=1"}, "boot ROM \"/x,bootindex=1\" must not contain a comma"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .DiskPath = "/img/a,ro"}, "boot disk \"/img/a,ro\" must not contain a comma"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .ISOPath = "a,b.iso"}, "installer ISO \"a,b.iso\" must not contain a comma"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .InstallDiskPath = ",x"}, "installer disk \",x\" must not contain a comma"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .MACAddress = "a,b"}, "MAC address \"a,b\" must not contain a comma"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = dir_ + "/romdir"}, "boot ROM " + q + " is not a usable file"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .DiskPath = dir_ + "/romdir"},
       "boot disk " + q + " is not a usable file or device"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .ISOPath = "/dev/null"}, "installer ISO \"/dev/null\" is not a usable file"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = dir_ + "/nope"},
       "boot ROM " + core::Quote(dir_ + "/nope") + ": stat " + dir_ + "/nope: no such file or directory"},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .DiskPath = "/dev/null"}, ""},
      {{.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .DiskPath = disk, .InstallDiskPath = "/dev/zero"}, ""},
  };
  // A passing Config has an empty message, which is what the last two rows expect: a character
  // device such as /dev/null is accepted as a disk, though the same path is refused as an
  // installer ISO.
  for (const auto& c : cases) EXPECT_EQ(ValidateConfig(c.cfg).message(), c.want);
  // A refused Config creates nothing, not even the run directory.
  auto e = M().CreateVM(ctx_, "v1", {.CPUs = 1, .MemoryMB = 1, .BootROM = rom, .ISOPath = "i", .InstallDiskPath = "d"});
  EXPECT_EQ(e.message(), "bhyve preflight: installer media cannot be both ISO and disk");
  EXPECT_FALSE(std::filesystem::exists(run_));
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
}

// The scan counts records by suffix, whatever the stem, so files without this manager's prefix
// reserve numbers too. Ports 5900 and 5902 are taken despite their white space and
// "fifty-nine-oh-one" is ignored, which leaves 5901, the gap and not the number after the highest.
// For units, 0 is taken and "1x" does not parse, so 1 is free.
TEST_F(BhyveTest, TheLowestFreePortIsTakenAndUnparsableRecordsReserveNothing) {
  Put("a.vnc", "5900\n");
  Put("b.vnc", " 5902 ");
  Put("c.vnc", "fifty-nine-oh-one");
  Put("d.nmdm", "0");
  Put("e.nmdm", "1x");
  runner_.Expect(ReaderLaunch(1));
  runner_.Expect({"daemon", "*"});
  Config cfg{.CPUs = 1, .MemoryMB = 1, .BootROM = rom_, .EnableVNC = true, .EnableSerialLog = true};
  ASSERT_FALSE(M().CreateVM(ctx_, "v1", cfg));
  EXPECT_EQ(Read("varnel-v1.vnc"), "5901");
  EXPECT_EQ(Read("varnel-v1.nmdm"), "1");
}

// CreateVM does not exempt the VM's own .vnc file from the scan: 5900 counts as taken, 5901 is
// chosen, and the record is then overwritten with it.
TEST_F(BhyveTest, AVMWhoseDeviceVanishedGetsANewPortItsOldRecordStillCounts) {
  Put("varnel-v1.vnc", "5900");
  runner_.Expect({"daemon", "*"});
  ASSERT_FALSE(M().CreateVM(ctx_, "v1", {.CPUs = 1, .MemoryMB = 1, .BootROM = rom_, .EnableVNC = true}));
  EXPECT_EQ(Read("varnel-v1.vnc"), "5901");
}

// Units are allocated after the tap exists and has joined the bridge, so running out of them must
// undo the tap. No daemon call is scripted, because neither the reader nor bhyve may be started.
TEST_F(BhyveTest, AllUnitsTakenRefusesTheVMAndDestroysItsTap) {
  for (int i = 0; i < 100; ++i) Put("vm" + std::to_string(i) + ".nmdm", std::to_string(i));
  runner_.Expect({"ifconfig", "tap", "create"}, {0, "tap7\n", ""});
  runner_.Expect({"ifconfig", "bridge0", "addm", "tap7"});
  runner_.Expect({"ifconfig", "tap7", "destroy"});
  EXPECT_EQ(M().CreateVM(ctx_, "v1", Full()).message(), "bhyve: no free nmdm unit in [0, 100)");
  EXPECT_THAT(runner_.Unused(), IsEmpty());
  EXPECT_FALSE(Exists("varnel-v1.tap"));
}

TEST_F(BhyveTest, AllPortsTakenRefusesTheVM) {
  // Covers the whole half-open range, 5900 up to 5999. Without a bridge or serial log no tool call
  // is needed before the refusal.
  for (int i = 0; i < 100; ++i) Put("vm" + std::to_string(i) + ".vnc", std::to_string(5900 + i));
  EXPECT_EQ(M().CreateVM(ctx_, "v1", {.CPUs = 1, .MemoryMB = 1, .BootROM = rom_, .EnableVNC = true}).message(),
            "bhyve: no free VNC port in [5900, 6000)");
}

// Each case fails one step later than the one before, so its script lists the calls that succeed,
// the one that fails and then the undo. A failed tap creation has nothing to destroy; from the
// bridge step on, tap0 must be destroyed.
TEST_F(BhyveTest, EveryFailureOfCreateVMUndoesItsTapAndReader) {
  struct Case {
    const char* what;
    std::function<void(core::ScriptedRunner&)> script;
    std::string want;
  };
  const std::string addm = "ifconfig bridge0 addm tap0";
  Case cases[] = {
      {"tap creation",
       [](core::ScriptedRunner& r) { r.Expect({"ifconfig", "tap", "create"}, {1, "", "ifconfig: SIOCIFCREATE2: busy\n"}); },
       "bhyve: creating tap device: ifconfig tap create: ifconfig: SIOCIFCREATE2: busy"},
      {"bridge membership",
       [](core::ScriptedRunner& r) {
         r.Expect({"ifconfig", "tap", "create"}, {0, "tap0", ""});
         r.Expect({"ifconfig", "bridge0", "addm", "tap0"}, {1, "", "ifconfig: BRDGADD tap0: File exists\n"});
         r.Expect({"ifconfig", "tap0", "destroy"});
       },
       "bhyve: adding tap0 to bridge bridge0: " + addm + ": ifconfig: BRDGADD tap0: File exists"},
      {"reader start",
       [this](core::ScriptedRunner& r) {
         r.Expect({"ifconfig", "tap", "create"}, {0, "tap0", ""});
         r.Expect({"ifconfig", "bridge0", "addm", "tap0"});
         r.Expect(ReaderLaunch(0), {1, "", "daemon: no\n"});
         r.Expect({"ifconfig", "tap0", "destroy"});
       },
       "bhyve: starting serial console logger: starting reader: daemon -f -p " + F("varnel-v1.serialpid") + " -o " +
           F("varnel-v1.serial.log") + " /bin/sh -c { stty raw && exec cat; } < /dev/nmdm0A: daemon: no"},
      {"bhyve launch",
       [this](core::ScriptedRunner& r) {
         r.Expect({"ifconfig", "tap", "create"}, {0, "tap0", ""});
         r.Expect({"ifconfig", "bridge0", "addm", "tap0"});
         r.Expect(ReaderLaunch(0));
         // Naming the .pid file tells this launch apart from the reader's, which is also a daemon
         // call; the star stands for the remaining arguments.
         r.Expect({"daemon", "-f", "-p", F("varnel-v1.pid"), "*"}, {1, "", "bhyve: vm_create: File exists\n"});
         r.Expect({"ifconfig", "tap0", "destroy"});
       },
       "bhyve: vm_create: File exists"},
  };
  for (auto& c : cases) {
    core::ScriptedRunner r;
    c.script(r);
    auto e = Manager(r, "varnel-", run_, vmm_).CreateVM(ctx_, "v1", Full());
    // Only the end is compared, since a failed bhyve launch returns the runner's error unchanged,
    // with the whole long command line in front of the tool's own text.
    EXPECT_THAT(e.message(), ::testing::EndsWith(c.want)) << c.what;
    EXPECT_THAT(r.Unused(), IsEmpty()) << c.what;
    EXPECT_FALSE(Exists("varnel-v1.tap")) << c.what;
    EXPECT_FALSE(Exists("varnel-v1.nmdm")) << c.what;
    EXPECT_FALSE(Exists("varnel-v1.vnc")) << c.what;
  }
}

// The recorded pid starts as the shell and becomes cat through exec, so either name identifies the
// reader, with or without a directory in front. The script gives the order: ps to identify the
// process, kill, ps while it still runs, and ps failing once it is gone. Only then are the pid and
// unit records removed, because a unit released earlier could be given to a VM while the old
// reader still drains it.
TEST_F(BhyveTest, TheReaderIsSignalledAsTheShellOrCatItBecameAndItsUnitFreedOnlyOnceItIsGone) {
  for (std::string comm : {"sh", "/bin/cat", "daemon"}) {
    Put("varnel-v1.serialpid", "4242\n");
    Put("varnel-v1.nmdm", "3");
    core::ScriptedRunner r;
    r.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"});
    r.Expect({"ps", "-o", "comm=", "-p", "4242"}, {0, comm + "\n", ""});
    r.Expect({"kill", "4242"});
    r.Expect({"ps", "-o", "comm=", "-p", "4242"}, {0, comm + "\n", ""});
    r.Expect({"ps", "-o", "comm=", "-p", "4242"}, {1, "", ""});
    ASSERT_FALSE(Manager(r, "varnel-", run_, vmm_).DestroyVM(ctx_, "v1"));
    EXPECT_THAT(r.Unused(), IsEmpty()) << comm;
    EXPECT_FALSE(Exists("varnel-v1.nmdm")) << comm;
    EXPECT_FALSE(Exists("varnel-v1.serialpid")) << comm;
  }
}

TEST_F(BhyveTest, AReaderThatDoesNotEndKeepsItsUnitReservedForTheNextVM) {
  Put("varnel-v1.serialpid", "4242");
  Put("varnel-v1.nmdm", "0");
  runner_.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"});
  runner_.Expect({"kill", "4242"});
  // This answer repeats without end, so the reader never appears to exit and the wait cannot
  // finish that way; the short timeout below keeps the test brief.
  runner_.Expect({"ps", "-o", "comm=", "-p", "4242"}, {0, "cat\n", ""}, /*repeat=*/true);
  auto [ctx, cancel] = core::WithTimeout(ctx_, std::chrono::milliseconds(300));
  // A reader that will not stop does not make DestroyVM fail; the unit record that stays behind is
  // the only trace.
  ASSERT_FALSE(M().DestroyVM(ctx, "v1"));
  EXPECT_EQ(Read("varnel-v1.nmdm"), "0");
  // The next VM's reader gets unit 1, not the one the old reader still reads.
  core::ScriptedRunner next;
  // Here ps would report 4242 as gone, and v2 must still get unit 1: a unit is reserved by the
  // .nmdm file of v1, and starting v2 does not clean up after another VM.
  next.Expect({"ps", "-o", "comm=", "-p", "4242"}, {1, "", ""}, true);
  next.Expect({"daemon", "-f", "-p", F("varnel-v2.serialpid"), "-o", F("varnel-v2.serial.log"), "/bin/sh", "-c",
               "{ stty raw && exec cat; } < /dev/nmdm1A"});
  next.Expect({"daemon", "*"});
  ASSERT_FALSE(Manager(next, "varnel-", run_, vmm_)
                   .CreateVM(ctx_, "v2", {.CPUs = 1, .MemoryMB = 1, .BootROM = rom_, .EnableSerialLog = true}));
  EXPECT_THAT(next.Unused(), IsEmpty());
}

// The pid is read from a file and may be stale or meaningless, so it is checked before any signal.
// To kill(1), 0 means the caller's process group and a negative number a whole group, while 1 is
// init; these and unparsable text end without even a ps. A larger pid is signalled only if ps
// names it daemon, with or without a path, since the number may have passed to another process.
TEST_F(BhyveTest, TheSupervisorSignalSparesLowPidsAndOtherCommands) {
  struct Case {
    std::string pid;
    std::string comm;  // empty: ps must not run
    bool kill;
  };
  const Case cases[] = {{"0", "", false},        {"1", "", false},         {"-5", "", false}, {"x", "", false},
                        {"77", "bhyve", false}, {"77", "/usr/sbin/daemon", true}, {"77", "daemon", true}};
  for (const auto& c : cases) {
    Put("varnel-v1.pid", c.pid);
    core::ScriptedRunner r;
    r.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"});
    if (!c.comm.empty()) r.Expect({"ps", "-o", "comm=", "-p", c.pid}, {0, c.comm + "\n", ""});
    if (c.kill) r.Expect({"kill", c.pid});
    ASSERT_FALSE(Manager(r, "varnel-", run_, vmm_).DestroyVM(ctx_, "v1"));
    EXPECT_THAT(r.Unused(), IsEmpty()) << c.pid << " " << c.comm;
    // Unused() shows that the scripted calls were made, and the count shows that no others were.
    // Pid "0" gives 1 call, "77" as bhyve 2, and "77" as daemon 3.
    EXPECT_EQ(r.CallLines().size(), 1u + (c.comm.empty() ? 0 : 1) + (c.kill ? 1 : 0)) << c.pid << " " << c.comm;
    // The record is removed in every case, also when nothing was signalled.
    EXPECT_FALSE(Exists("varnel-v1.pid"));
  }
}

TEST_F(BhyveTest, DestroyVMOfAVMBhyvectlCannotOpenClearsItsRecordsAndAnotherFailureStops) {
  Put("varnel-v1.tap", "tap4");
  Put("varnel-v1.vnc", "5900");
  Put("varnel-v1.serial.log", "history");
  runner_.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"},
                 {1, "", "vm_open: varnel-v1 could not be opened: No such file or directory\n"});
  // The tap may be gone already, for instance after a reboot; the failed destroy is ignored and
  // the record removed all the same, or it would be retried for good.
  runner_.Expect({"ifconfig", "tap4", "destroy"}, {1, "", "ifconfig: interface tap4 does not exist\n"});
  ASSERT_FALSE(M().DestroyVM(ctx_, "v1"));
  EXPECT_THAT(runner_.Unused(), IsEmpty());
  EXPECT_FALSE(Exists("varnel-v1.tap"));
  EXPECT_FALSE(Exists("varnel-v1.vnc"));
  EXPECT_EQ(Read("varnel-v1.serial.log"), "history");

  // Any other bhyvectl failure means the VM may still be running, so its records must stay:
  // dropping .vnc would free a port that is still in use.
  Put("varnel-v1.vnc", "5900");
  core::ScriptedRunner r;
  r.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"}, {1, "", "bhyvectl: Permission denied\n"});
  EXPECT_EQ(Manager(r, "varnel-", run_, vmm_).DestroyVM(ctx_, "v1").message(),
            "bhyvectl --vm=varnel-v1 --destroy: bhyvectl: Permission denied");
  EXPECT_TRUE(Exists("varnel-v1.vnc"));
}

// A pid that certainly names no process: a child that has been reaped.
int DeadPid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child copied from the test process.
  if (pid == 0) ::_exit(0);
  // Until waitpid collects it, the child is a zombie whose pid still counts as an existing
  // process.
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(BhyveTest, VMExistsAnswersFromTheDeviceAndTheProcessAndClearsAStaleVM) {
  EXPECT_FALSE(*M().VMExists(ctx_, "v1"));
  EXPECT_THAT(runner_.CallLines(), IsEmpty());

  std::filesystem::create_directories(vmm_);
  std::ofstream(vmm_ + "/varnel-v1") << "";
  // The test's own pid serves as a process that is surely alive. The call list stays empty, so a
  // healthy VM is recognised without running a tool.
  Put("varnel-v1.pid", std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(*M().VMExists(ctx_, "v1"));
  EXPECT_THAT(runner_.CallLines(), IsEmpty());

  // Three forms of stale: a dead pid, an unparsable record and no record, the last one left by the
  // teardown of the round before. The scripted bhyvectl does not remove the vmm entry, so each
  // round finds it standing again. Only the parsable pid leads to a ps call.
  for (std::string pid : std::vector<std::string>{std::to_string(DeadPid()), "garbage", ""}) {
    core::ScriptedRunner r;
    if (!pid.empty()) Put("varnel-v1.pid", pid);
    r.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"});
    if (pid != "garbage" && !pid.empty()) r.Expect({"ps", "-o", "comm=", "-p", pid}, {1, "", ""});
    EXPECT_FALSE(*Manager(r, "varnel-", run_, vmm_).VMExists(ctx_, "v1")) << pid;
    EXPECT_THAT(r.Unused(), IsEmpty()) << pid;
    EXPECT_FALSE(Exists("varnel-v1.pid"));
  }

  core::ScriptedRunner r;
  // The entry still stands and no pid is recorded, so this is again a stale VM. When its teardown
  // fails the caller gets the error and not false, which would claim that the name is free.
  r.Expect({"bhyvectl", "--vm=varnel-v1", "--destroy"}, {1, "", "bhyvectl: busy\n"});
  EXPECT_EQ(Manager(r, "varnel-", run_, vmm_).VMExists(ctx_, "v1").error().message(),
            "bhyve: tearing down stale VM \"v1\": bhyvectl --vm=varnel-v1 --destroy: bhyvectl: busy");
}

// An entry equal to the bare prefix is listed as an empty name, which the other operations refuse.
// With an empty prefix nothing is filtered or cut, so entries of other owners appear as well.
TEST_F(BhyveTest, ListVMsNamesThePrefixedEntriesAndAMissingVMMDirListsNothing) {
  EXPECT_THAT(*M().ListVMs(ctx_), IsEmpty());
  std::filesystem::create_directories(vmm_);
  for (auto n : {"varnel-b", "other", "varnel-a", "varnel-"}) std::ofstream(vmm_ + "/" + n) << "";
  EXPECT_THAT(*M().ListVMs(ctx_), ElementsAre("", "a", "b"));
  EXPECT_THAT(*Manager(runner_, "", run_, vmm_).ListVMs(ctx_), ElementsAre("other", "varnel-", "varnel-a", "varnel-b"));
}

TEST_F(BhyveTest, RecordLookupsTellAbsentFromUnparsable) {
  EXPECT_FALSE(M().TapName("v1")->found);
  EXPECT_FALSE(M().VNCPort("v1")->found);
  EXPECT_FALSE(M().SerialLogPath("v1")->found);
  Put("varnel-v1.tap", "tap9\n");
  Put("varnel-v1.vnc", " 5903\n");
  // An empty log still counts as found: the lookup goes by the file's presence, not its content.
  Put("varnel-v1.serial.log", "");
  EXPECT_EQ(M().TapName("v1")->tap, "tap9");
  EXPECT_EQ(M().VNCPort("v1")->port, 5903);
  EXPECT_EQ(M().SerialLogPath("v1")->path, F("varnel-v1.serial.log"));
  // A broken port record is an error for the lookup, while port allocation ignores such a file.
  // The message carries the qualified name, unlike the refusal below, which quotes the caller's
  // name.
  Put("varnel-v1.vnc", "59x3");
  EXPECT_EQ(M().VNCPort("v1").error().message(),
            "bhyve: parsing recorded VNC port for varnel-v1: \"59x3\" is not a decimal number");
  EXPECT_EQ(M().TapName("a.b").error().message(),
            "bhyve: invalid name \"a.b\": only alphanumerics, '-', and '_' are allowed");
}

}  // namespace
}  // namespace varnel::bhyve
