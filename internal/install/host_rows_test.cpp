// Rows 4 to 11: the argv each probe and fix runs and each branch's result, first against the
// simulated tools themselves (so what they print is what the rows read), then on scripted answers
// for the failures a fresh simulated host does not show.
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/install/rows.h"
#include "sim/tools/host.h"
#include "sim/tools/sim_runner.h"
#include "sim/tools/tooltest.h"

namespace varnel::install {
namespace {

using core::ScriptedRunner;
const core::Context kCtx = core::Context::Background();

// Looks the row up in the real table, so the tests go through the Probe and Apply registered there
// and not straight to the row functions.
const Check& Row(const std::string& id) {
  for (const auto& c : Checks) {
    if (c.ID == id) return c;
  }
  // Static because a reference to it is returned. Its functions are empty, so calling one throws
  // std::bad_function_call after the failure below has been recorded.
  static Check none;
  ADD_FAILURE() << "no check " << id;
  return none;
}

class HostRows : public sim::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // An Error is false when nothing went wrong, so ASSERT_FALSE stops here, and the test body is
    // skipped, if the simulated host cannot be prepared.
    ASSERT_FALSE(sim::SaveHost(env_, sim::FreshHost("comb1")));
    ASSERT_FALSE(core::MakeDirs(env_.root + "/zroot", 0755));
  }
  Result Probe(const std::string& id, const Options& o = {}) { return Row(id).Probe(kCtx, runner_, o); }
  core::Error Apply(const std::string& id, const Options& o = {}) { return Row(id).Apply(kCtx, runner_, o); }
  // The argv of every tool call so far, as the simulated tools logged them.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    for (const auto& rec : Log()) lines.push_back(core::Join(rec["argv"].get<std::vector<std::string>>(), " "));
    return lines;
  }

  // Built from env_, which belongs to the base class and so is constructed before this member.
  sim::SimRunner runner_{env_};
};

TEST_F(HostRows, FreshHostProbesAndFixes) {
  // The expected answers of a host nothing has been installed on yet, in row order; only the pool,
  // the base programs and the dnsmasq setting pass.
  struct Want {
    const char* id;
    const char* status;
    std::string detail, hint;
  } before[] = {
      {"zfs-pool", "ok", "pool \"zroot\" present", ""},
      {"zfs-base-dataset", "missing", "cannot open 'zroot/varnel': dataset does not exist", "zfs create -p zroot/varnel"},
      {"vmm-loaded", "missing", "vmm.ko not loaded", "kldload vmm; sysrc kld_list+=vmm"},
      {"nmdm-loaded", "missing", "nmdm.ko not loaded", "kldload nmdm; sysrc kld_list+=nmdm"},
      {"bhyve-firmware-pkg", "missing", "bhyve-firmware not installed", "pkg install -y bhyve-firmware"},
      {"bhyve-binaries", "ok", "bhyve and bhyvectl present", ""},
      {"dnsmasq-pkg", "missing", "dnsmasq not installed", "pkg install -y dnsmasq"},
      {"dnsmasq-rc-enable", "ok", "dnsmasq_enable is not YES", ""},
  };
  for (const auto& w : before) {
    Result r = Probe(w.id);
    EXPECT_EQ(r.ID, w.id);
    EXPECT_EQ(r.Status, w.status) << w.id;
    EXPECT_EQ(r.Detail, w.detail) << w.id;
    EXPECT_EQ(r.FixHint, w.hint) << w.id;
  }
  // Probes change nothing.
  for (const auto& line : Calls()) {
    // An allow-list: a probe that starts running another command fails here until that command is
    // added. The sysrc line is compared in full, because the same tool also writes when given an
    // assignment.
    EXPECT_TRUE(core::StartsWith(line, "zpool list -H ") || core::StartsWith(line, "zfs list -H ") ||
                core::StartsWith(line, "kldstat -") || core::StartsWith(line, "pkg info ") ||
                core::StartsWith(line, "which ") || line == "sysrc -n dnsmasq_enable")
        << line;
  }

  // zfs-pool and bhyve-binaries are left out: they already pass, and their rows are probes without
  // an apply function.
  for (const char* id : {"zfs-base-dataset", "vmm-loaded", "nmdm-loaded", "bhyve-firmware-pkg", "dnsmasq-pkg",
                         "dnsmasq-rc-enable"}) {
    EXPECT_FALSE(Apply(id)) << id;
    // Probing right after each fix ties the two together: what the fix did must be what the probe
    // looks for.
    EXPECT_EQ(Probe(id).Status, "ok") << id;
  }
  // Words are appended in the order the fixes ran, so vmm stands before nmdm.
  EXPECT_EQ(Run({"sysrc", "-n", "kld_list"}).out, "vmm nmdm\n");
  EXPECT_EQ(Run({"sysrc", "-n", "dnsmasq_enable"}).out, "NO\n");
  EXPECT_EQ(Probe("zfs-base-dataset").Detail, "dataset \"zroot/varnel\" present");

  // Fixes look again first: a second round changes nothing but the rc.conf assignment.
  Write("sim/commands.log", "");
  for (const char* id : {"zfs-base-dataset", "vmm-loaded", "nmdm-loaded", "bhyve-firmware-pkg", "dnsmasq-pkg"}) {
    EXPECT_FALSE(Apply(id)) << id;
  }
  for (const auto& line : Calls()) {
    // The "+=" search catches an append to any rc.conf list, whichever variable it names.
    EXPECT_FALSE(core::StartsWith(line, "zfs create") || core::StartsWith(line, "kldload") ||
                 core::StartsWith(line, "pkg install") || line.find("+=") != std::string::npos)
        << line;
  }
}

TEST_F(HostRows, PoolAndDatasetFromOptions) {
  Options tank;
  tank.ZFSPool = "tank";
  Result r = Probe("zfs-pool", tank);
  EXPECT_EQ(r.Status, "missing");
  EXPECT_EQ(r.Detail, "cannot open 'tank': no such pool");
  EXPECT_EQ(r.FixHint, "zpool create tank <vdev...> - disk layout is host-specific, Varnel will not choose this for you");
  // The result is dropped; the call is made for its argv, which is checked as calls[1] below.
  Probe("zfs-base-dataset", tank);
  Options base;
  base.ZFSBase = "zroot/vm/base";
  EXPECT_FALSE(Apply("zfs-base-dataset", base));
  auto calls = Calls();
  EXPECT_EQ(calls[0], "zpool list -H tank");
  EXPECT_EQ(calls[1], "zfs list -H tank/varnel");
  // The fix lists the dataset before it creates it, so the create is the last call and not the
  // third.
  EXPECT_EQ(calls.back(), "zfs create -p zroot/vm/base");
}

TEST_F(HostRows, ModuleAlreadyLoadedIsOnlyPersisted) {
  ASSERT_EQ(Run({"kldload", "vmm"}).code, 0);
  // vmm2 is a lookalike: the fix must still append vmm next to it. The log is emptied afterwards,
  // so the kldload of the setup does not count among the fix's calls.
  Write("etc/rc.conf", "kld_list=\"vmm2\"\n");
  Write("sim/commands.log", "");
  EXPECT_FALSE(Apply("vmm-loaded"));
  // No kldload appears, and no kldstat -m either, since the first lookup already succeeded.
  EXPECT_EQ(Calls(), std::vector<std::string>({"kldstat -n vmm", "sysrc -n kld_list", "sysrc kld_list+=vmm"}));
  EXPECT_EQ(Run({"sysrc", "-n", "kld_list"}).out, "vmm2 vmm\n");
}

TEST(HostRowsScripted, FailuresCarryTheToolsWords) {
  {
    ScriptedRunner r;
    // Answers both lookups of kldLoaded with a failure, which sends the fix on to kldload. No
    // sysrc is scripted, because a failed load must return before kld_list is read.
    r.Expect({"kldstat", "*"}, {1, "", "kldstat: can't find file vmm\n"}, true);
    r.Expect({"kldload", "vmm"}, {1, "", "kldload: can't load vmm: No such file or directory\n"});
    EXPECT_EQ(Row("vmm-loaded").Apply(kCtx, r, {}).message(),
              "kldload vmm: kldload: can't load vmm: No such file or directory");
  }
  {
    ScriptedRunner r;
    r.Expect({"pkg", "info", "edk2-bhyve"}, {1, "", "pkg: No package(s) matching edk2-bhyve\n"});
    // Exit status 3 with nothing printed: there are no words to quote, so the message has to end
    // in the exit text.
    r.Expect({"pkg", "install", "-y", "edk2-bhyve"}, {3, "", ""});
    Options o;
    o.BhyveFirmwarePkg = "edk2-bhyve";
    EXPECT_EQ(Row("bhyve-firmware-pkg").Apply(kCtx, r, o).message(), "pkg install -y edk2-bhyve: exit status 3");
  }
  {
    ScriptedRunner r;
    r.Expect({"zfs", "list", "-H", "zroot/varnel"}, {1, "", "cannot open 'zroot/varnel': dataset does not exist\n"});
    // Both commands fail with different words; the error must carry those of the create, as the
    // failed list only means there is work to do.
    r.Expect({"zfs", "create", "-p", "zroot/varnel"}, {1, "", "cannot create 'zroot/varnel': out of space\n"});
    EXPECT_EQ(Row("zfs-base-dataset").Apply(kCtx, r, {}).message(),
              "zfs create -p zroot/varnel: cannot create 'zroot/varnel': out of space");
  }
  {
    // The first missing program ends the probe.
    ScriptedRunner r;
    r.Expect({"which", "bhyve"}, {1, "", ""});
    Result res = Row("bhyve-binaries").Probe(kCtx, r, {});
    EXPECT_EQ(res.Status, "missing");
    EXPECT_EQ(res.Detail, "bhyve not found on $PATH");
    EXPECT_EQ(res.FixHint, "bhyve ships in the FreeBSD base system - check this host's installation is not stripped down");
    EXPECT_EQ(r.CallLines(), std::vector<std::string>({"which bhyve"}));
  }
  {
    ScriptedRunner r;
    r.ExpectError({"zpool", "list", "-H", "zroot"}, core::Error::New("exec: \"zpool\": executable file not found in $PATH"));
    EXPECT_EQ(Row("zfs-pool").Probe(kCtx, r, {}).Detail, "exec: \"zpool\": executable file not found in $PATH");
  }
  // The detail reads "YES" for each spelling, because it is fixed text and not the value that was
  // read.
  for (const char* value : {"YES", "yes", "Yes"}) {
    ScriptedRunner r;
    r.Expect({"sysrc", "-n", "dnsmasq_enable"}, {0, std::string(value) + "\n", ""});
    Result res = Row("dnsmasq-rc-enable").Probe(kCtx, r, {});
    EXPECT_EQ(res.Status, "misconfigured") << value;
    EXPECT_EQ(res.Detail, "dnsmasq_enable=YES races Varnel's own dnsmasq restart at boot");
  }
}

}  // namespace
}  // namespace varnel::install
