// The driver against the simulated zfs, called in-process: what the simulation prints is what the
// driver's parsers read, so a change to either that breaks the other fails here.
#include <gtest/gtest.h>

#include "internal/zfs/replication.h"
#include "internal/zfs/zfs.h"
#include "sim/tools/host.h"
#include "sim/tools/sim_runner.h"
#include "sim/tools/tooltest.h"

namespace varnel::zfs {
namespace {

const Context kCtx = Context::Background();

using sim::SimRunner;

using TextReader = core::StringReader;

// A stream that gives out only the first `keep` bytes of another, then fails: a cut connection.
class CutReader final : public core::Reader {
 public:
  CutReader(core::Reader& in, size_t keep) : in_(in), keep_(keep) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (keep_ == 0) return Error::New("connection reset");
    auto got = in_.Read(buf, std::min(n, keep_));
    if (got) keep_ -= *got;
    return got;
  }

 private:
  core::Reader& in_;
  size_t keep_;
};

class ZfsSimTest : public sim::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_FALSE(sim::SaveHost(env_, sim::FreshHost("comb1")));
    ASSERT_FALSE(core::MakeDirs(env_.root + "/zroot", 0755));
    ASSERT_EQ(Run({"zfs", "create", "zroot/varnel"}).code, 0);
  }
  void Put(const std::string& comb_path, const std::string& text) { Write("root" + comb_path, text); }
};

TEST_F(ZfsSimTest, DatasetsSnapshotsAndTemplates) {
  SimRunner r(env_);
  Manager m("zroot/varnel", r);
  ASSERT_FALSE(m.CreateDataset(kCtx, "templates/t1"));
  ASSERT_FALSE(m.CreateDataset(kCtx, "vm1"));
  EXPECT_EQ(*m.ListDatasets(kCtx), (std::vector<std::string>{"templates", "templates/t1", "vm1"}));
  EXPECT_TRUE(*m.DatasetExists(kCtx, "vm1"));
  EXPECT_FALSE(*m.DatasetExists(kCtx, "vm2"));
  EXPECT_FALSE(*m.SnapshotExists(kCtx, "vm2@s"));
  EXPECT_TRUE(m.ListSnapshots(kCtx, "vm2")->empty());

  ASSERT_FALSE(m.CreateSnapshot(kCtx, "templates/t1@varnel-template"));
  ASSERT_FALSE(m.CreateSnapshot(kCtx, "templates/t1@other"));
  ASSERT_FALSE(m.CreateSnapshot(kCtx, "vm1@s1"));
  EXPECT_EQ(*m.ListTemplateNames(kCtx), std::vector<std::string>{"t1"});
  EXPECT_EQ(*m.ListSnapshots(kCtx, "vm1"), std::vector<std::string>{"s1"});
  EXPECT_TRUE(*m.SnapshotExists(kCtx, "vm1@s1"));

  ASSERT_FALSE(m.Clone(kCtx, "templates/t1@varnel-template", "j1"));
  EXPECT_EQ(*m.GetProperty(kCtx, "j1", "origin"), "zroot/varnel/templates/t1@varnel-template");
  ASSERT_FALSE(m.SetProperty(kCtx, "vm1", "quota", "10G"));
  EXPECT_EQ(*m.GetProperty(kCtx, "vm1", "quota"), "10G");

  Put("/zroot/varnel/vm1/disk0", "changed");
  ASSERT_FALSE(m.RollbackSnapshot(kCtx, "vm1@s1"));
  EXPECT_EQ(Read("root/zroot/varnel/vm1/disk0"), "");
  // Refused destroys: a dataset with snapshots, a snapshot with a dependent clone.
  EXPECT_NE(m.DestroyDataset(kCtx, "vm1").message().find("zfs destroy zroot/varnel/vm1: cannot destroy"),
            std::string::npos);
  EXPECT_NE(m.DestroySnapshot(kCtx, "templates/t1@varnel-template").message().find("dependent clones"),
            std::string::npos);
}

TEST_F(ZfsSimTest, SendIntoReceiveAndAResumableCut) {
  SimRunner r(env_);
  Manager m("zroot/varnel", r);
  ASSERT_FALSE(m.CreateDataset(kCtx, "vm1"));
  // Several files, so that a cut stream has delivered some of them whole.
  for (int i = 0; i < 8; ++i) Put("/zroot/varnel/vm1/part" + std::to_string(i), std::string(20000, 'a' + i));
  Put("/zroot/varnel/vm1/zdisk", std::string(200000, 'd'));
  ASSERT_FALSE(m.CreateSnapshot(kCtx, "vm1@varnel-repl-00000001"));

  auto s = m.Send(kCtx, "vm1@varnel-repl-00000001");
  ASSERT_TRUE(s);
  ASSERT_FALSE(m.Receive(kCtx, "copies/vm1", **s));
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(Read("root/zroot/varnel/copies/vm1/zdisk"), std::string(200000, 'd'));

  // A cut resumable receive leaves a live token that the source's stream continues.
  s = m.Send(kCtx, "vm1@varnel-repl-00000001");
  ASSERT_TRUE(s);
  CutReader cut(**s, 90000);
  Error e = m.ReceiveInto(kCtx, "vm2", cut, {});
  EXPECT_TRUE(e);
  (void)(*s)->Close();
  auto [obs, err] = m.ResumeToken(kCtx, "vm2");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(obs.State, "live") << obs.Raw;
  // Receiving afresh over it is refused; the resumed stream completes it.
  TextReader none("");
  EXPECT_NE(core::As<ResumableDestError>(m.ReceiveInto(kCtx, "vm2", none, {})), nullptr);
  auto resumed = m.SendResume(kCtx, obs.Token);
  ASSERT_TRUE(resumed) << resumed.error().message();
  Error done = m.ReceiveInto(kCtx, "vm2", **resumed, {.ResumeToken = obs.Token});
  ASSERT_FALSE(done) << done.message();
  EXPECT_FALSE((*resumed)->Close());
  EXPECT_EQ(Read("root/zroot/varnel/vm2/zdisk"), std::string(200000, 'd'));
  EXPECT_EQ(m.ResumeToken(kCtx, "vm2").first.State, "none");

  LastAcked acked{"p1", "vm1", 2, true, "vm1@varnel-repl-00000002"};
  auto st = m.ObserveSource(kCtx, acked);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->LastAckedSnapshotPresent);
  EXPECT_EQ(st->FallbackFromSnapshot, "vm1@varnel-repl-00000001");
}

}  // namespace
}  // namespace varnel::zfs
