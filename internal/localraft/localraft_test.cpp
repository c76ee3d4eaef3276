// The client against a RaftInternal server on a socket in a temporary directory, with tallyd's
// bearer check.
#include "internal/localraft/localraft.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/internalrpc/server_testing.h"

namespace varnel::localraft {
namespace {

namespace pb = varnel::internal::v1;

// Answers with whatever status and peers the test has set, once the call passes Check.
class ScriptedTallyd : public internalrpc::UnimplementedRaftInternalServer {
 public:
  std::string token;
  pb::StatusResponse status;
  pb::ListTrustedPeersResponse peers;
  std::atomic<int> calls{0};
  std::vector<std::string> last_authorization;

  grpc::Status Status(const internalrpc::CallContext& call, const pb::StatusRequest&,
                      pb::StatusResponse* response) override {
    if (auto refused = Check(call); !refused.ok()) return refused;
    *response = status;
    return grpc::Status::OK;
  }
  grpc::Status ListTrustedPeersLocal(const internalrpc::CallContext& call, const pb::ListTrustedPeersRequest&,
                                     pb::ListTrustedPeersResponse* response) override {
    if (auto refused = Check(call); !refused.ok()) return refused;
    *response = peers;
    return grpc::Status::OK;
  }

 private:
  grpc::Status Check(const internalrpc::CallContext& call) {
    // Counting and recording come before the verdict, so a test can also see the calls that were
    // refused.
    ++calls;
    last_authorization = internalrpc::MetadataValues(call, "authorization");
    // An empty token demands that no authorization value be sent at all. The comparison covers the
    // whole list, so a second value beside the right one is refused too.
    const std::vector<std::string> want =
        token.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Bearer " + token};
    if (last_authorization != want) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid internal token");
    return grpc::Status::OK;
  }
};

class LocalRaftTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // tallyd.json with these contents; its path.
  std::string Config(const std::string& json) {
    // The counter gives each configuration a file of its own, so one test can use several.
    const std::string path = dir_ + "/tallyd-" + std::to_string(++configs_) + ".json";
    // An Error converts to true on failure, so false means the file was written.
    EXPECT_FALSE(core::WriteFileAtomic(path, json, 0600));
    return path;
  }
  // The pieces are joined without JSON escaping, so a token must not contain quotes or
  // backslashes.
  std::string ConfigFor(const std::string& token) {
    return Config(R"({"node_id": "comb1", "socket": ")" + server_.socket() + R"(", "internal_token": ")" + token +
                  R"("})");
  }

  ScriptedTallyd tallyd_;
  // Holds a pointer to tallyd_, so it is declared after it and destroyed first.
  internalrpc::testing::SocketServer server_{&tallyd_};
  const std::string dir_ = core::testutil::TempDir("localraft");
  int configs_ = 0;
  core::Context bg_;
};

TEST_F(LocalRaftTest, QueryCopiesTheStatusAndPresentsTheToken) {
  tallyd_.token = "tok-1";
  tallyd_.status.set_is_leader(true);
  tallyd_.status.set_node_id("comb1");
  tallyd_.status.set_raft_state("Leader");
  tallyd_.status.set_leader_id("comb1");
  tallyd_.status.set_last_log_index(42);
  tallyd_.status.set_colony_epoch(3);
  // LocalStatus has no field for this one; the comparison below must hold with it set.
  tallyd_.status.set_applied_index(41);
  auto got = Query(bg_, ConfigFor("tok-1"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (LocalStatus{true, "comb1", "Leader", "comb1", 42, 3}));
  EXPECT_EQ(tallyd_.last_authorization, std::vector<std::string>{"Bearer tok-1"});

  // A wrong token is tallyd's refusal, wrapped.
  got = Query(bg_, ConfigFor("tok-2"));
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(got.error().message().rfind("asking tallyd for its status: ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("invalid internal token"), std::string::npos);

  // No token at all: no authorization metadata.
  tallyd_.token = "";
  got = Query(bg_, ConfigFor(""));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(tallyd_.last_authorization.empty());
}

// Both failures, a file that does not parse and an empty socket, arise before any call is made,
// which the zero count at the end confirms.
TEST_F(LocalRaftTest, DialFailuresNameTheConfiguration) {
  const std::string broken = Config("{\"socket\": ");
  auto got = Query(bg_, broken);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("reading " + broken + ": ", 0), 0u) << got.error().message();

  const std::string empty = Config(R"({"socket": ""})");
  got = Query(bg_, empty);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            empty + " resolved to no socket for tallyd, so there is no local raft to read status from");
  EXPECT_EQ(tallyd_.calls, 0);
}

TEST_F(LocalRaftTest, DialTouchesNothingUntilTheFirstCall) {
  // No server listens at this path, yet Dial must succeed; the failure is expected from Query,
  // with the prefix of the status call and not of dialing.
  const std::string path = Config(R"({"socket": ")" + dir_ + R"(/nobody.sock"})");
  auto client = Dial(path);
  ASSERT_TRUE(client.ok()) << client.error().message();
  (void)(*client)->Close();

  // Bounds the wait, so an unreachable socket cannot hang the test.
  auto [ctx, cancel] = core::WithTimeout(bg_, std::chrono::seconds(2));
  auto got = Query(ctx, path);
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("asking tallyd for its status: ", 0), 0u) << got.error().message();
}

TEST_F(LocalRaftTest, TrustedPeersAreKeyedCopies) {
  auto add = [&](const std::string& id, const std::string& fp) {
    pb::TrustedPeer* p = tallyd_.peers.add_peers();
    p->set_node_id(id);
    p->set_fingerprint(fp);
    p->mutable_next()->set_fingerprint(fp + "-next");
  };
  add("comb1", "A");
  add("comb2", "B");
  add("comb1", "C");  // a later peer of the same id replaces the earlier one
  auto got = ListTrustedPeers(bg_, ConfigFor(""));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Three peers went in, but the two named comb1 share one key.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("comb1").fingerprint(), "C");
  EXPECT_EQ(got->at("comb2").next().fingerprint(), "B-next");
  // Changes the nested message in the result, then checks the server's entry at index 1, comb2, to
  // show that the two share nothing.
  got->at("comb2").mutable_next()->set_fingerprint("changed");
  EXPECT_EQ(tallyd_.peers.peers(1).next().fingerprint(), "B-next");

  // An empty trust store is a valid answer, not an error.
  tallyd_.peers.Clear();
  got = ListTrustedPeers(bg_, ConfigFor(""));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  add("comb1", "A");
  // One nameless peer fails the read even though comb1 is well formed.
  add("", "B");
  got = ListTrustedPeers(bg_, ConfigFor(""));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "tallyd returned a trusted peer with no node_id, so this Comb's trust store cannot be read as a set of "
            "members");

  tallyd_.token = "t";
  // The nameless peer is still in the list, but the token is refused first, so the error is the
  // call's own.
  got = ListTrustedPeers(bg_, ConfigFor("u"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("asking tallyd for its trusted peers: ", 0), 0u);
}

}  // namespace
}  // namespace varnel::localraft
