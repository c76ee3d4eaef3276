/*
 * Runs ManagedResources on the real jail, bhyve, ZFS and image-store drivers, with a
 * ScriptedRunner in place of the host's tools and temporary directories in place of the VMM and
 * image directories. The scripted command lines thus pin down which host commands a reset issues.
 * One test covers failures while destroying, the other failures while listing and absent managers.
 */
#include "internal/resetutil/resetutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/isostore/isostore.h"

namespace varnel::resetutil {
namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> Texts(const std::vector<core::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

// A tool that ran and exited with 1, with the given text as its error output; the drivers turn
// this into the errors the tests compare.
core::ExitResult Fail(std::string err) {
  core::ExitResult r;
  r.exit_code = 1;
  r.err = std::move(err);
  return r;
}

core::ExitResult Out(std::string out) {
  core::ExitResult r;
  r.out = std::move(out);
  return r;
}

// Gives each test fresh directories and removes them afterwards, so files left by a failed test do
// not reach the next one.
class ManagedResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vmm_ = core::testutil::TempDir("reset-vmm");
    isos_ = core::testutil::TempDir("reset-isos");
  }
  void TearDown() override {
    std::filesystem::remove_all(vmm_);
    std::filesystem::remove_all(isos_);
  }
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string vmm_, isos_;
};

// Every tool line of the walk, on the drivers keeperd builds: a failure in each group is an
// entry and the walk goes on, a parent with children fails and its children still go.
TEST_F(ManagedResourcesTest, EveryFailureIsAnEntryAndTheWalkGoesOn) {
  // VMs are found as entries in this directory. Only the one with the prefix may be destroyed, so
  // the script below has no bhyvectl line for other-vm.
  Touch(vmm_ + "/varnel-web");
  Touch(vmm_ + "/other-vm");
  Touch(isos_ + "/a.iso");
  Touch(isos_ + "/a.iso.sha256");
  Touch(isos_ + "/b.img");
  core::ScriptedRunner runner;
  // host-jail lacks the prefix and gets no `jail -r`. Likewise the base dataset tank/v appears in
  // the listing but has no destroy line: only what lies below it is removed.
  runner.Expect({"jls", "-n", "name"}, Out("name=varnel-db\nname=host-jail\nname=varnel-cache\n"))
      .Expect({"jail", "-r", "varnel-db"}, Fail("jail: varnel-db: not found"))
      .Expect({"jail", "-r", "varnel-cache"})
      .Expect({"bhyvectl", "--vm=varnel-web", "--destroy"})
      .Expect({"zfs", "list", "-H", "-o", "name", "-r", "tank/v"}, Out("tank/v\ntank/v/vms\ntank/v/vms/web\n"))
      .Expect({"zfs", "destroy", "tank/v/vms"},
              Fail("cannot destroy 'tank/v/vms': filesystem has children\nuse '-r' to destroy the following datasets:"))
      .Expect({"zfs", "destroy", "tank/v/vms/web"});
  auto jails = JailDriver(runner, "varnel-");
  auto vms = BhyveDriver(runner, "varnel-", vmm_);
  auto datasets = ZFSDriver(runner, "tank/v");
  // The adapter holds a reference to the store, so the store is declared first and outlives it.
  isostore::Manager store(isos_);
  isoManagerAdapter isos(store);

  Report r = ManagedResources(core::Context::Background(), jails.get(), vms.get(), datasets.get(), &isos);

  // Reported names have the prefix removed: varnel-cache is reported as "cache". Datasets are
  // given relative to the base, so tank/v/vms/web becomes "vms/web".
  EXPECT_EQ(r.RemovedJails, (Lines{"cache"}));
  EXPECT_EQ(r.DestroyedVMs, (Lines{"web"}));
  EXPECT_EQ(r.DestroyedDatasets, (Lines{"vms/web"}));
  EXPECT_EQ(r.DeletedISOs, (Lines{"a.iso", "b.img"}));
  EXPECT_EQ(Texts(r.Errors),
            (Lines{"removing jail \"db\": jail -r varnel-db: jail: varnel-db: not found",
                   "destroying dataset \"vms\": zfs destroy tank/v/vms: cannot destroy 'tank/v/vms': filesystem has "
                   "children\nuse '-r' to destroy the following datasets:"}));
  // Every scripted command must have run, which shows that the failed jail and dataset did not cut
  // the walk short.
  EXPECT_TRUE(runner.Unused().empty()) << core::Join(runner.Unused(), "; ");
  // The digest file was never reported as an image of its own, yet it is gone too, removed
  // together with a.iso.
  EXPECT_EQ(core::testutil::ListDir(isos_), Lines{});
}

TEST_F(ManagedResourcesTest, ListingFailuresAreEntriesAndAbsentManagersAreSkipped) {
  core::ScriptedRunner runner;
  runner.Expect({"jls", "-n", "name"}, Fail("jls: no permission"))
      .Expect({"zfs", "list", "-H", "-o", "name", "-r", "tank/v"}, Fail("cannot open 'tank/v': dataset does not exist"));
  auto jails = JailDriver(runner, "varnel-");
  auto datasets = ZFSDriver(runner, "tank/v");
  Report r = ManagedResources(core::Context::Background(), jails.get(), nullptr, datasets.get(), nullptr);
  EXPECT_EQ(Texts(r.Errors), (Lines{"listing jails: jls -n name: jls: no permission",
                                    "listing datasets: zfs list -H -o name -r tank/v: cannot open 'tank/v': dataset "
                                    "does not exist"}));
  // Just the two listing commands ran: a failed listing leads to no destroy call, and the null VM
  // and image managers cause no calls.
  EXPECT_EQ(runner.CallLines().size(), 2u);
}

}  // namespace
}  // namespace varnel::resetutil
