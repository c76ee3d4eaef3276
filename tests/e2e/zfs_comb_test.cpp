// The zfs dataset driver inside a simulated Comb, through the real runner: every call is the
// Comb's zfs as the driver runs it on a host.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/core/runner.h"
#include "internal/zfs/replication.h"
#include "internal/zfs/zfs.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ZfsInComb, DatasetsSnapshotsClonesQuotaRollbackRefusalsTemplatesAndSourceState) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  VARNEL_RUN_IN_COMB();
  const core::Context ctx;
  core::PosixRunner runner;
  zfs::Manager m("zroot/varnel", runner);
  ASSERT_FALSE(m.CreateDataset(ctx, "templates/t1"));
  ASSERT_FALSE(m.CreateDataset(ctx, "vm1"));
  EXPECT_EQ(*m.ListDatasets(ctx), (std::vector<std::string>{"templates", "templates/t1", "vm1"}));
  EXPECT_TRUE(*m.DatasetExists(ctx, "vm1"));
  EXPECT_FALSE(*m.DatasetExists(ctx, "vm2"));
  EXPECT_FALSE(*m.SnapshotExists(ctx, "vm2@s"));

  ASSERT_FALSE(m.CreateSnapshot(ctx, "templates/t1@varnel-template"));
  ASSERT_FALSE(m.CreateSnapshot(ctx, "templates/t1@other"));
  { std::ofstream("/zroot/varnel/vm1/disk0") << "first"; }
  ASSERT_FALSE(m.CreateSnapshot(ctx, "vm1@s1"));
  EXPECT_EQ(*m.ListTemplateNames(ctx), std::vector<std::string>{"t1"});
  EXPECT_EQ(*m.ListSnapshots(ctx, "vm1"), std::vector<std::string>{"s1"});

  ASSERT_FALSE(m.Clone(ctx, "templates/t1@varnel-template", "j1"));
  EXPECT_EQ(*m.GetProperty(ctx, "j1", "origin"), "zroot/varnel/templates/t1@varnel-template");
  ASSERT_FALSE(m.SetProperty(ctx, "vm1", "quota", "10G"));
  EXPECT_EQ(*m.GetProperty(ctx, "vm1", "quota"), "10G");

  { std::ofstream("/zroot/varnel/vm1/disk0") << "changed"; }
  ASSERT_FALSE(m.RollbackSnapshot(ctx, "vm1@s1"));
  EXPECT_EQ(ReadAll("/zroot/varnel/vm1/disk0"), "first");
  // Refused destroys: a dataset with snapshots, a snapshot with a dependent clone.
  EXPECT_NE(m.DestroyDataset(ctx, "vm1").message().find("zfs destroy zroot/varnel/vm1: cannot destroy"),
            std::string::npos);
  EXPECT_NE(m.DestroySnapshot(ctx, "templates/t1@varnel-template").message().find("dependent clones"),
            std::string::npos);
  // Names are refused before any run.
  EXPECT_EQ(m.DatasetExists(ctx, "a//b").error().message(), "zfs: invalid dataset name \"a//b\"");

  // The replication source: generation 1 is there, the acked generation 2 is not.
  ASSERT_FALSE(m.CreateSnapshot(ctx, "vm1@varnel-repl-00000001"));
  zfs::LastAcked acked{"p1", "vm1", 2, true, "vm1@varnel-repl-00000002"};
  auto st = m.ObserveSource(ctx, acked);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->LastAckedSnapshotPresent);
  EXPECT_EQ(st->FallbackFromSnapshot, "vm1@varnel-repl-00000001");
}

}  // namespace
}  // namespace varnel::e2e
