/*
 * Runs the export against a fake tallyd served on a real socket, then reads the written file back
 * through loadConfigArchive, so the archive's writer and the restore's reader are checked against
 * each other. The fixture starts the server over its own fake, and a test sets the fake's role
 * before it calls exportLiveState. A leader's answer, a follower's refusal and an unreachable
 * socket are covered; the last test checks BuildConfigArchive alone, with no server.
 */
#include "cmd/tallyd/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/tallyd/oneshot_testing.h"
#include "cmd/tallyd/restore.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/internalrpc/server_testing.h"

namespace varnel::tallyd {
namespace {

namespace pb = internal::v1;
using testing::LogCapture;

// A tallyd's ExportState: the leader's answer, or a follower's refusal.
class FakeTallyd : public internalrpc::UnimplementedRaftInternalServer {
 public:
  // Read during each call, so a test may change it after the server has started, as long as no
  // call is running.
  bool leader = true;
  // The authorization values in order of arrival. A call without that header adds nothing, so an
  // empty list means that no credentials were sent.
  std::vector<std::string> authorizations;

  grpc::Status ExportState(const internalrpc::CallContext& call, const pb::ExportStateRequest&,
                           pb::ExportStateResponse* response) override {
    for (auto& v : internalrpc::MetadataValues(call, "authorization")) authorizations.push_back(v);
    // The refusal travels in the answer's error field under an OK status, so the exporter has to
    // look into the answer and cannot go by the call's status alone.
    if (!leader) {
      response->set_error("raft: this node is not the leader");
      response->set_leader_hint("127.0.0.1:17601");
      return grpc::Status::OK;
    }
    pb::FSMSnapshotState state;
    state.set_last_index(42);
    (*state.mutable_vms())["vm1"].set_id("vm1");
    response->set_fsm_snapshot_state(state.SerializeAsString());
    response->set_applied_index(42);
    response->set_node_id("n1");
    return grpc::Status::OK;
  }
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = core::testutil::TempDir("export"); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  FakeTallyd tallyd_;
  // Declared after tallyd_, whose address it takes: members are destroyed in reverse order, so the
  // server goes before the fake it calls.
  internalrpc::testing::SocketServer server_{&tallyd_};
};

TEST_F(ExportTest, LeaderAnswerBecomesAnArchiveOfMode0600) {
  ASSERT_TRUE(server_.started());
  std::string out = root_ + "/state.archive";
  // An older file with a wide mode is replaced, not rewritten in place.
  std::ofstream(out) << "old content";
  ::chmod(out.c_str(), 0644);
  LogCapture log;
  ASSERT_FALSE(exportLiveState(out, server_.socket(), "s3cret"));
  EXPECT_EQ(tallyd_.authorizations, std::vector<std::string>{"Bearer s3cret"});

  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single name shows that the temporary file was renamed over the target and not left beside
  // it.
  EXPECT_EQ(core::testutil::ListDir(root_), std::vector<std::string>{"state.archive"});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"tallyd: exported live state (node-id=n1, applied-index=42) to " + out});

  auto loaded = loadConfigArchive(out);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->archive.format_version(), 1u);
  EXPECT_EQ(loaded->archive.node_id(), "n1");
  EXPECT_EQ(loaded->archive.applied_index(), 42u);
  EXPECT_GT(loaded->archive.exported_unix(), 0);
  EXPECT_EQ(loaded->archive.checksum().size(), 32u);
  EXPECT_EQ(loaded->state.vms().count("vm1"), 1u);
}

TEST_F(ExportTest, FollowerRefusesWithTheLeaderHint) {
  tallyd_.leader = false;
  std::string out = root_ + "/state.archive";
  auto err = exportLiveState(out, server_.socket(), "");
  EXPECT_EQ(err.message(), "raft: this node is not the leader (leader hint: 127.0.0.1:17601)");
  EXPECT_TRUE(tallyd_.authorizations.empty());  // no token, no credentials
  EXPECT_TRUE(core::testutil::ListDir(root_).empty());
}

TEST_F(ExportTest, UnreachableSocketIsTheCallsError) {
  auto err = exportLiveState(root_ + "/out", root_ + "/no.sock", "t");
  EXPECT_EQ(err.StatusCode(), static_cast<int>(grpc::StatusCode::UNAVAILABLE)) << err.message();
  // rfind from position 0 can match only at the start, so this is a prefix check that leaves the
  // system's own wording open.
  EXPECT_EQ(err.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err.message();
}

TEST(ArchiveTest, ChecksumIsTheRawDigestOfTheStateBytes) {
  pb::ExportStateResponse answer;
  answer.set_fsm_snapshot_state("");
  // The time is an argument here, so exactly 7 must come back; the socket test uses the real clock
  // and can only ask for more than 0.
  auto archive = BuildConfigArchive(answer, 7);
  EXPECT_EQ(archive.exported_unix(), 7);
  // SHA-256 of nothing.
  const unsigned char empty[] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                 0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  EXPECT_EQ(archive.checksum(), std::string(reinterpret_cast<const char*>(empty), sizeof(empty)));
}

}  // namespace
}  // namespace varnel::tallyd
