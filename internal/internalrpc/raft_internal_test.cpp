/*
 * Runs the RaftInternal client and server bindings against each other over a socket, and checks
 * the method table, the default answers and the status texts without a server. A typical test
 * hands an Impl to testing::SocketServer, calls through server.Client(), then compares the error
 * text and what Impl recorded in its counters and promises. Objects the server uses, such as the
 * Impl and state captured by interceptors, are declared before it so that they are destroyed after
 * it. Tests that cover the whole method list expand VARNEL_RAFT_INTERNAL_METHODS and compare the
 * results with kMethods by position.
 */
#include "internal/internalrpc/raft_internal.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/internalrpc/server_testing.h"
#include "internal/internalrpc/status.h"

namespace varnel::internalrpc {
namespace {

namespace pb = varnel::internal::v1;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Provides Status (echoing the "x-echo" metadata into node_id), GetVM (whose answer for "bad" holds
// a name that is not UTF-8), StepAsideForRestartLocal (which waits for its call to end) and GetJail
// (which throws).
class Impl : public UnimplementedRaftInternalServer {
 public:
  grpc::Status Status(const CallContext& call, const pb::StatusRequest&,
                      pb::StatusResponse* response) override {
    ++entered;
    std::string echo;
    // The brackets keep repeated values apart and show their order: "one" and "two" give
    // "[one][two]", and no values give an empty node_id.
    for (const auto& v : MetadataValues(call, "x-echo")) echo += "[" + v + "]";
    response->set_node_id(echo);
    return grpc::Status::OK;
  }
  grpc::Status GetVM(const CallContext&, const pb::GetVMRequest& request,
                     pb::GetVMResponse* response) override {
    ++entered;
    response->set_found(true);
    response->mutable_vm()->set_id(request.id());
    // The byte 0xff never occurs in UTF-8. The operation itself still returns OK, so the failure
    // arises later, when the server encodes the response.
    if (request.id() == "bad") response->mutable_vm()->set_name("\xff");
    return grpc::Status::OK;
  }
  grpc::Status StepAsideForRestartLocal(const CallContext& call, const pb::StepAsideForRestartRequest&,
                                        pb::StepAsideForRestartResponse*) override {
    ++entered;
    waiting.set_value();
    call.ctx.Wait();
    // Err is read only after Wait returns, when the context has ended and holds its reason. The
    // message travels through the promise because the caller's own result comes from the client
    // side and does not show what the server saw.
    ended.set_value(call.ctx.Err().message());
    return grpc::Status::OK;
  }

  // Waits for its call to end, counting the calls that wait.
  grpc::Status ListJails(const CallContext& call, const pb::ListJailsRequest&, pb::ListJailsResponse*) override {
    ++holding;
    call.ctx.Wait();
    --holding;
    // ABORTED differs from the Canceled that the caller is expected to get, so a test can tell
    // that the client reported its own context's end and not this status.
    return grpc::Status(grpc::StatusCode::ABORTED, call.ctx.Err().message());
  }

  grpc::Status GetJail(const CallContext&, const pb::GetJailRequest&, pb::GetJailResponse*) override {
    ++entered;
    // The exception leaves the operation without a status. ThrowingOperationEndsWithUnknown
    // expects the caller to get Unknown with the what() text, "boom".
    throw std::runtime_error("boom");
  }

  // Atomic because operations run on the server's threads while the test thread reads the counts.
  std::atomic<int> entered{0};
  std::atomic<int> holding{0};
  // A std::promise can be set only once and gives out its future only once, so an Impl serves one
  // StepAsideForRestartLocal call; a second would throw at set_value.
  std::promise<void> waiting;
  std::promise<std::string> ended;
};

TEST(Unimplemented, EveryMethodAnswersWithItsName) {
  UnimplementedRaftInternalServer defaults;
  // Calls go through the interface, so they reach the defaults by virtual dispatch, as the
  // service's calls do.
  RaftInternalServer& server = defaults;
  const CallContext call;
  std::vector<std::string> got;
#define CALL_DEFAULT(N, Q, R)                                                                      \
  {                                                                                                \
    pb::R response;                                                                                \
    grpc::Status s = server.N(call, pb::Q(), &response);                                           \
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);                                    \
    got.push_back(s.error_message());                                                              \
  }
  VARNEL_RAFT_INTERNAL_METHODS(CALL_DEFAULT)
#undef CALL_DEFAULT
  ASSERT_EQ(got.size(), kMethods.size());
  // Compares by index, so the method list has to expand in the same order as the table.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], "method " + std::string(kMethods[i].name) + " not implemented");
  }
  // Literal names at both ends pin the order without relying on the table.
  EXPECT_EQ(got.front(), "method Apply not implemented");
  EXPECT_EQ(got.back(), "method StepAsideForRestartLocal not implemented");
}

TEST(Methods, TableFollowsTheServiceDescriptor) {
  // Reaches the service through the file descriptor of one of its messages. This works only while
  // ApplyRequest is declared in the same proto file as the service; otherwise the lookup gives
  // null and the test stops at the next line.
  const auto* service = pb::ApplyRequest::descriptor()->file()->FindServiceByName("RaftInternal");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), kServiceName);
  ASSERT_EQ(service->method_count(), static_cast<int>(kMethods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    // The position matters as much as the name: the service registers each raw handler under its
    // index in kMethods, and gRPC takes that index as the method's place in the generated service.
    // A table in another order would attach handlers to the wrong methods.
    EXPECT_EQ(kMethods[i].name, service->method(i)->name());
    // For Status the path is "/varnel.internal.v1.RaftInternal/Status".
    EXPECT_EQ(kMethods[i].path, "/" + service->full_name() + "/" + service->method(i)->name());
  }
}

TEST(Binding, UnimplementedAnswerReachesTheClient) {
  Impl impl;
  testing::SocketServer server(&impl);
  ASSERT_TRUE(server.started());
  // Impl does not override ListJailsLocal, so the inherited default answers. It is also among the
  // operations that AnswersAtOnce names, so this call takes the inline placement and not a worker.
  auto res = server.Client()->ListJailsLocal(core::Context::Background(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().StatusCode(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(res.error().message(),
            "rpc error: code = Unimplemented desc = method ListJailsLocal not implemented");
}

TEST(Binding, InterceptorSeesEveryFullMethodNameAndCanRefuse) {
  Impl impl;
  // The interceptor runs on the server's threads, so its appends to seen are guarded.
  std::mutex mu;
  std::vector<std::string> seen;
  // Returns without calling the handler, which is what keeps the operations from being entered.
  auto refuse = [&](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*,
                    const UnaryServerInfo& info, const UnaryHandler&) {
    EXPECT_EQ(info.server, &impl);
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(info.full_method);
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing internal token");
  };
  testing::SocketServer server(&impl, refuse);
  auto client = server.Client();
  const core::Context ctx;
#define CALL_REFUSED(N, Q, R)                                                                      \
  {                                                                                                \
    auto res = client->N(ctx, pb::Q());                                                            \
    ASSERT_FALSE(res.ok());                                                                        \
    EXPECT_EQ(res.error().message(),                                                               \
              "rpc error: code = Unauthenticated desc = missing internal token");                  \
  }
  VARNEL_RAFT_INTERNAL_METHODS(CALL_REFUSED)
#undef CALL_REFUSED
  EXPECT_EQ(impl.entered, 0);
  ASSERT_EQ(seen.size(), kMethods.size());
  // The calls were made one after another, each waiting for its answer, so seen is in the order of
  // the method list.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], kMethods[i].path);
}

TEST(Binding, InterceptorPassesTheCallOn) {
  Impl impl;
  auto pass = [](const CallContext& call, const google::protobuf::Message& request,
                 google::protobuf::Message* response, const UnaryServerInfo&,
                 const UnaryHandler& handler) { return handler(call, request, response); };
  testing::SocketServer server(&impl, pass);
  CallOptions options;
  // The same key twice makes two metadata entries; the second does not replace the first.
  options.metadata = {{"x-echo", "one"}, {"x-echo", "two"}};
  auto res = server.Client()->Status(core::Context::Background(), {}, options);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->node_id(), "[one][two]");
  EXPECT_EQ(impl.entered, 1);
}

TEST(Binding, HandlerAcceptsOnlyTheMethodsOwnTypes) {
  Impl impl;
  auto wrong = [](const CallContext& call, const google::protobuf::Message&,
                  google::protobuf::Message* response, const UnaryServerInfo&,
                  const UnaryHandler& handler) {
    // Swaps in a request of another type. The handler's dynamic_cast to StatusRequest then gives
    // null, and it answers Internal before the operation is reached.
    return handler(call, pb::ApplyRequest(), response);
  };
  testing::SocketServer server(&impl, wrong);
  auto res = server.Client()->Status(core::Context::Background(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "rpc error: code = Internal desc = RaftInternal/Status: handler got request type "
            "varnel.internal.v1.ApplyRequest");
  EXPECT_EQ(impl.entered, 0);
}

TEST(Binding, ResponseThatCannotBeEncodedIsRefused) {
  Impl impl;
  testing::SocketServer server(&impl);
  pb::GetVMRequest req;
  req.set_id("bad");
  auto res = server.Client()->GetVM(core::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "rpc error: code = Internal desc = encoding response: string field "
            "varnel.internal.v1.VMDefinition.name holds invalid UTF-8");
}

TEST(Client, RequestThatCannotBeEncodedIsNotSent) {
  Impl impl;
  testing::SocketServer server(&impl);
  pb::GetVMRequest req;
  // 0xc3 opens a two-byte UTF-8 sequence, and the string ends before the second byte. The client's
  // CheckEncodable catches this before any RPC is started, hence the "encoding request" text and
  // the untouched counter.
  req.set_id("a\xc3");
  auto res = server.Client()->GetVM(core::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().StatusCode(), static_cast<int>(grpc::StatusCode::INTERNAL));
  EXPECT_EQ(res.error().message(),
            "rpc error: code = Internal desc = encoding request: string field "
            "varnel.internal.v1.GetVMRequest.id holds invalid UTF-8");
  EXPECT_EQ(impl.entered, 0);
}

TEST(Client, EndedContextMakesNoCall) {
  Impl impl;
  testing::SocketServer server(&impl);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so the client returns at its first check of the context.
  cancel();
  auto res = server.Client()->Status(ctx, {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().StatusCode(), static_cast<int>(grpc::StatusCode::CANCELLED));
  EXPECT_EQ(res.error().message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(impl.entered, 0);
}

TEST(Client, CancellingTheContextEndsTheCallOnBothSides) {
  Impl impl;
  testing::SocketServer server(&impl);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels only once the operation has signalled that it was entered. An earlier cancel could
  // make the client return before sending anything, and then ended would never be set and the last
  // line would wait forever. The jthread joins when the test leaves, before impl and server go
  // away.
  std::jthread canceller([&, cancel = cancel] {
    impl.waiting.get_future().wait();
    cancel();
  });
  auto res = server.Client()->StepAsideForRestartLocal(ctx, {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "rpc error: code = Canceled desc = context canceled");
  // The client may return before the server's operation has noticed the cancellation; get() waits
  // until it has.
  EXPECT_EQ(impl.ended.get_future().get(), "context canceled");
}

// A client with many calls in flight waits for them differently (rpccall::WaitForCall); each call
// still gets its own answer, and a cancelled context still ends its call, either way.
TEST(Client, ManyCallsInFlightGetTheirOwnAnswersAndEndWithTheirContexts) {
  Impl impl;
  testing::SocketServer server(&impl);
  auto client = server.Client();
  std::vector<std::pair<core::Context, core::CancelFunc>> held;
  std::vector<std::future<core::Result<pb::ListJailsResponse>>> holds;
  // Each ListJails call blocks until its context ends, so each needs a thread of its own, which
  // std::launch::async provides. The lambda copies its context when it is created, so later growth
  // of held does not affect it.
  for (int i = 0; i < 12; i++) {
    held.push_back(core::WithCancel(core::Context::Background()));
    holds.push_back(std::async(std::launch::async, [&, ctx = held.back().first] { return client->ListJails(ctx, {}); }));
  }
  // Polls for up to 3000 x 10 ms, about 30 seconds, until all 12 calls are inside the operation.
  // Only then is it certain that the calls below share the client with 12 others.
  for (int waited = 0; impl.holding < 12 && waited < 3000; waited++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(impl.holding.load(), 12);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  // 8 threads with 25 calls each make 200 short calls beside the held ones. The ids are distinct,
  // such as "vm-3-7", so an answer delivered to the wrong caller shows up as a mismatch.
  for (int t = 0; t < 8; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        pb::GetVMRequest req;
        req.set_id("vm-" + std::to_string(t) + "-" + std::to_string(i));
        auto r = client->GetVM(core::Context::Background(), req);
        if (!r.ok() || r->vm().id() != req.id()) wrong++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  // Cancelled only after the callers have joined, so the held calls stay in flight throughout the
  // short ones.
  for (auto& [ctx, cancel] : held) cancel();
  for (auto& h : holds) {
    auto r = h.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "rpc error: code = Canceled desc = context canceled");
  }
}

TEST(Client, ContextDeadlineBecomesTheCallsDeadline) {
  Impl impl;
  testing::SocketServer server(&impl);
  // The operation waits for its context and would not return by itself, so the 200 ms deadline is
  // what ends this call.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto res = server.Client()->StepAsideForRestartLocal(ctx, {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().StatusCode(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  // The server's context ends too, by its own deadline or by gRPC cancelling the expired call.
  EXPECT_THAT(impl.ended.get_future().get(),
              ::testing::AnyOf("context deadline exceeded", "context canceled"));
}

// gRPC cancels the call at its deadline too; the operation still learns that the deadline passed.
TEST(Binding, PassedDeadlineReachesTheOperationAsDeadlineExceeded) {
  Impl impl;
  testing::SocketServer server(&impl);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto res = server.Client()->StepAsideForRestartLocal(ctx, {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // Here the exact text is required: the operation has to see the deadline as the reason, not a
  // plain cancellation.
  EXPECT_EQ(impl.ended.get_future().get(), "context deadline exceeded");
}

TEST(Binding, ThrowingOperationEndsWithUnknown) {
  Impl impl;
  testing::SocketServer server(&impl);
  auto res = server.Client()->GetJail(core::Context::Background(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "rpc error: code = Unknown desc = boom");
  // The server goes on serving.
  EXPECT_TRUE(server.Client()->Status(core::Context::Background(), {}).ok());
}

TEST(Binding, WorkerThatCannotStartFailsTheCallNotTheServer) {
  Impl impl;
  rpccall::RunnerOptions options;
  std::atomic<bool> refuse{true};
  options.before_start = [&](std::string_view method) -> core::Error {
    // exchange(false) returns true just once, so the first Status call is refused and the second
    // goes through. The method is compared first, so a call to another method would not use up the
    // refusal. Status is not listed in AnswersAtOnce, so it needs a worker.
    if (method == "/varnel.internal.v1.RaftInternal/Status" && refuse.exchange(false)) return core::Error::New("no thread");
    return {};
  };
  testing::SocketServer server(&impl, {}, options);
  auto client = server.Client();
  auto refused = client->Status(core::Context::Background(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "rpc error: code = ResourceExhausted desc = no thread for the call");
  // The refusal comes before the operation runs; the count reaches 1 only with the second call.
  EXPECT_EQ(impl.entered, 0);
  EXPECT_TRUE(client->Status(core::Context::Background(), {}).ok());
  EXPECT_EQ(impl.entered, 1);
}

TEST(Client, UnreachableSocketIsUnavailable) {
  internalpb::testing::TempDir dir;
  // gRPC connects lazily, so creating a channel to a socket that does not exist succeeds and the
  // failure appears with the first call.
  auto client = NewRaftInternalClient(
      grpc::CreateChannel("unix:" + dir.path() + "/none.sock", grpc::InsecureChannelCredentials()));
  auto res = client->Status(core::Context::Background(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().StatusCode(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  // Only the prefix is compared, since the rest of the text is gRPC's own description of the
  // connection failure.
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("rpc error: code = Unavailable desc = "));
}

TEST(Status, Texts) {
  // An OK status becomes an empty error, which tests as false.
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")).message(),
            "rpc error: code = PermissionDenied desc = no");
  EXPECT_EQ(CodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  // 40 lies outside gRPC's defined codes, 0 to 16, so the number itself is printed in place of a
  // name.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(40)), "Code(40)");
}

}  // namespace
}  // namespace varnel::internalrpc
