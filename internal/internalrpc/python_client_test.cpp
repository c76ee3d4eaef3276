// The Python gRPC runtime as an independent client of a server built on the binding.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/internalpb/python_peer.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/core/text.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/internalrpc/server_testing.h"

namespace varnel::internalrpc {
namespace {

namespace pb = varnel::internal::v1;

// Runs a Python gRPC peer as a separate process against a served implementation that provides just
// Status and Apply, and checks one output line per method. The expected lines are built from
// kMethods, so its declaration order must match the order in which the peer prints its calls. Two
// more lines follow, for an unknown method path and for an undecodable Apply request.
class StatusAndApply : public UnimplementedRaftInternalServer {
 public:
  grpc::Status Status(const CallContext&, const pb::StatusRequest&,
                      pb::StatusResponse* response) override {
    response->set_node_id("comb-1");
    return grpc::Status::OK;
  }
  grpc::Status Apply(const CallContext&, const pb::ApplyRequest&, pb::ApplyResponse*) override {
    ++applies;
    return grpc::Status::OK;
  }
  // Atomic because each call runs on a worker thread of its own.
  std::atomic<int> applies{0};
};

TEST(PythonClient, UnimplementedMethodsAnswerWithTheirNames) {
  internalpb::testing::TempDir gen;
  ASSERT_FALSE(internalpb::testing::GeneratePythonModules(gen.path()));
  // Declared before the server, which is given a pointer to it, so that it is destroyed after the
  // server.
  StatusAndApply impl;
  testing::SocketServer server(&impl);
  ASSERT_TRUE(server.started());

  auto res = internalpb::testing::RunPython(
      {internalpb::testing::SourcePath("internal/internalrpc/testdata/rpc_peer.py"), gen.path(),
       server.socket()});
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->exit_code, 0) << res->out << res->err;

  std::vector<std::string> want;
  for (const Method& m : kMethods) {
    if (m.name == "Status") {
      want.push_back("Status OK comb-1");
    } else if (m.name == "Apply") {
      want.push_back("Apply OK");
    } else {
      want.push_back(std::string(m.name) + " UNIMPLEMENTED method " + std::string(m.name) +
                     " not implemented");
    }
  }
  std::vector<std::string> lines = core::Split(std::string(core::TrimSpace(res->out)), "\n");
  // 26 methods and the two extra calls make 28 lines; the trimming above drops the final line
  // feed, which could otherwise split off an empty one. Fatal, since the indexing below relies on
  // the count.
  ASSERT_EQ(lines.size(), want.size() + 2) << res->out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);

  // A path outside the service is answered by gRPC itself, not with the binding's text.
  EXPECT_THAT(lines[want.size()], ::testing::StartsWith("NoSuchMethod UNIMPLEMENTED"));
  EXPECT_NE(lines[want.size()], "NoSuchMethod UNIMPLEMENTED method NoSuchMethod not implemented");
  // A request that does not decode ends the call before the implementation runs.
  EXPECT_EQ(lines[want.size() + 1],
            "garbage INTERNAL decoding request: cannot decode varnel.internal.v1.ApplyRequest: "
            "malformed wire form or invalid UTF-8");
  // The garbage request also goes to Apply; had it been let in, the count would be 2.
  EXPECT_EQ(impl.applies, 1);
}

}  // namespace
}  // namespace varnel::internalrpc
