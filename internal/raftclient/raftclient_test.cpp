// The client against a fake tallyd: python3-grpcio on a unix socket with tallyd's token check.
#include "internal/raftclient/raftclient.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/internalpb/python_peer.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/managerrpc/peer_testing.h"

namespace varnel::raftclient {
namespace {

namespace pb = varnel::internal::v1;
using managerrpc::testing::PythonProcess;
using managerrpc::testing::SourcePath;

// Runs the client against a Python process standing in for tallyd. Generating the Python modules
// happens once for the suite and its outcome is kept in static members; the process itself is
// started per test through Serve, so a test decides when tallyd is up, and with which token.
class FakeTallyd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new internalpb::testing::TempDir();
    // The result is stored rather than asserted here, so that SetUp can fail each test with the
    // generator's message. dir_ has to exist first, as the modules are written to its path.
    generated_ = new core::Error(internalpb::testing::GeneratePythonModules(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete generated_;
  }
  // An Error converts to true when it holds a failure, so false here means the modules were
  // generated.
  void SetUp() override { ASSERT_FALSE(*generated_) << generated_->message(); }

  // A fake tallyd with the given token on a fresh socket; null when it did not come up.
  std::unique_ptr<PythonProcess> Serve(const std::string& token) {
    auto p = std::make_unique<PythonProcess>(std::vector<std::string>{
        SourcePath("internal/raftclient/testdata/fake_tallyd.py"), dir_->path(), socket_, token});
    // Waiting for the ready line keeps a test from calling before the socket is served.
    // ADD_FAILURE does not end the test, which is why callers assert on the returned pointer.
    if (!p->WaitForLine("ready")) {
      ADD_FAILURE() << p->Stderr();
      return nullptr;
    }
    return p;
  }

  // Initialized when the fixture is constructed, which gtest does after SetUpTestSuite, so dir_ is
  // already set. The test's name keeps sockets apart between tests, while two Serve calls within
  // one test share the path.
  const std::string socket_ = dir_->path() + "/tallyd-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sock";
  core::Context bg_;
  static inline internalpb::testing::TempDir* dir_ = nullptr;
  static inline core::Error* generated_ = nullptr;
};

TEST_F(FakeTallyd, SendsTheTokenOnceAsBearerMetadata) {
  auto tallyd = Serve("tok-1");
  ASSERT_TRUE(tallyd);
  auto client = Dial(socket_, "tok-1");
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto status = (*client)->Status(bg_, pb::StatusRequest());
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The fake answers with the authorization value it received in node_id, which makes the metadata
  // visible to the test.
  EXPECT_EQ(status->node_id(), "Bearer tok-1");

  // The caller's own metadata goes too; the token's entry follows it.
  internalrpc::CallOptions extra{.metadata = {{"x-trace", "1"}}};
  auto both = (*client)->Status(bg_, pb::StatusRequest(), extra);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->node_id(), "Bearer tok-1");

  // The same request record reaches another method by its path alone.
  auto local = (*client)->ListVMsLocal(bg_, pb::ListVMsRequest());
  ASSERT_TRUE(local.ok()) << local.error().message();
  ASSERT_EQ(local->vms_size(), 1);
  EXPECT_EQ(local->vms(0).id(), "from-ListVMsLocal");
}

// A wrong token and an empty one give different messages: the client sends no authorization entry
// at all for an empty token, so tallyd reports it as missing rather than invalid.
TEST_F(FakeTallyd, RefusalsOfTheTokenPassThroughUnchanged) {
  auto tallyd = Serve("tok-1");
  ASSERT_TRUE(tallyd);
  struct Case {
    std::string token;
    std::string want;
  };
  for (const Case& c : {Case{"tok-2", "rpc error: code = Unauthenticated desc = invalid internal token"},
                        Case{"", "rpc error: code = Unauthenticated desc = missing internal token"}}) {
    auto client = Dial(socket_, c.token);
    ASSERT_TRUE(client.ok());
    auto status = (*client)->Status(bg_, pb::StatusRequest());
    ASSERT_FALSE(status.ok()) << c.token;
    EXPECT_EQ(status.error().message(), c.want);
    // 16 is gRPC's Unauthenticated.
    EXPECT_EQ(status.error().StatusCode(), 16);
  }
}

// Nothing is served on the socket, yet Dial succeeds because it only creates the channels; the
// connection attempt belongs to the first call.
TEST_F(FakeTallyd, MissingSocketShowsAtTheFirstCall) {
  auto client = Dial(socket_, "tok-1");
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto status = (*client)->Status(bg_, pb::StatusRequest());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().StatusCode(), 14);  // Unavailable
}

// The inner scope ends the first tallyd while the client lives on, so the later calls have to
// recover on the same client and the same socket path.
TEST_F(FakeTallyd, ReconnectsWhenTallydComesBack) {
  auto client = Dial(socket_, "tok-1");
  ASSERT_TRUE(client.ok());
  {
    auto tallyd = Serve("tok-1");
    ASSERT_TRUE(tallyd);
    ASSERT_TRUE((*client)->Status(bg_, pb::StatusRequest()).ok());
  }
  EXPECT_FALSE((*client)->Status(bg_, pb::StatusRequest()).ok());
  auto tallyd = Serve("tok-1");
  ASSERT_TRUE(tallyd);
  // The connection returns by itself within the reconnect backoff; calls made before that fail.
  core::Result<pb::StatusResponse> status = core::Error::New("no call made");
  // Up to 100 tries with 100 ms between them allow about ten seconds, well beyond the client's one
  // second cap on reconnect backoff.
  for (int i = 0; i < 100 && !status.ok(); ++i) {
    status = (*client)->Status(bg_, pb::StatusRequest());
    if (!status.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(status.ok()) << status.error().message();
}

TEST(Dial, EmptySocketPathIsRefused) {
  auto client = Dial("", "tok");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "empty socket path");
}

// Needs no tallyd: Close empties the client's connection list, so the call is answered with
// Canceled before anything reaches the network. Without that, the nonexistent path would give a
// connection error instead.
TEST(Client, ClosedClientRefusesCalls) {
  auto client = Dial("/nonexistent/tallyd.sock", "tok");
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE((*client)->Close());
  auto status = (*client)->Status(core::Context(), pb::StatusRequest());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "rpc error: code = Canceled desc = the connection is closed");
}

}  // namespace
}  // namespace varnel::raftclient
