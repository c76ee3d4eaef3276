// The runner behind a one-method service of raw bytes, over a real gRPC connection.
#include "internal/rpccall/server_call.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <gtest/gtest.h>

#include "internal/rpccall/client_call.h"

namespace varnel::rpccall {
namespace {

constexpr const char* kPath = "/varnel.test.Runner/Call";

std::string Text(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer Buffer(const std::string& text) {
  grpc::Slice slice(text);
  return grpc::ByteBuffer(&slice, 1);
}

// What the operations saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> runs;  // the request of every operation entered
  std::promise<void> waiting;     // set once a "wait" operation waits
  std::promise<std::string> ended;  // why the context of a "wait" operation ended
  std::atomic<int> live{0};         // calls not yet destroyed
};

// The request's text says what the call does: "echo <x>" answers "<x>", "throw" and "throw-int"
// throw, "wait" waits for its context and fails with its reason, "undecodable" and "unencodable"
// fail in the wire form.
class Call final : public UnaryCall {
 public:
  explicit Call(Seen& seen) : seen_(seen) { ++seen_.live; }
  // A call is let go of on its worker, after the answer has left; the pause gives a worker that
  // nobody waits for the time to be caught still running.
  ~Call() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --seen_.live;
  }

  core::Error Decode(const grpc::ByteBuffer& body) override {
    request_ = Text(body);
    if (request_ == "undecodable") return core::Error::New("cannot decode test.Request: truncated");
    if (request_ == "undecodable-code") return core::Error::WithStatus(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big");
    return {};
  }
  grpc::Status Run(const core::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(seen_.mu);
      seen_.runs.push_back(request_);
    }
    if (request_ == "throw") throw std::runtime_error("boom");
    if (request_ == "throw-int") throw 42;
    if (request_ == "wait") {
      seen_.waiting.set_value();
      ctx.Wait();
      seen_.ended.set_value(ctx.Err().message());
      return grpc::Status(grpc::StatusCode::ABORTED, ctx.Err().message());
    }
    response_ = request_.starts_with("echo ") ? request_.substr(5) : request_;
    return grpc::Status::OK;
  }
  core::Error Encode(grpc::ByteBuffer* answer) override {
    if (request_ == "unencodable") return core::Error::New("string field test.Response.name holds invalid UTF-8");
    *answer = Buffer(response_);
    return {};
  }

 private:
  Seen& seen_;
  std::string request_;
  std::string response_;
};

class TestService final : public grpc::Service {
 public:
  TestService(Seen& seen, RunnerOptions options, CallRunner::Placement placement)
      : seen_(seen), runner_("Runner", std::move(options)) {
    AddMethod(new grpc::internal::RpcServiceMethod(kPath, grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                 [this, placement](grpc::CallbackServerContext* sc, const grpc::ByteBuffer* body,
                                        grpc::ByteBuffer* answer) {
                                   return runner_.Unary(sc, body, answer, kPath, std::make_unique<Call>(seen_),
                                                        placement);
                                 }));
  }
  CallRunner& runner() { return runner_; }

 private:
  Seen& seen_;
  CallRunner runner_;
};

struct Answer {
  grpc::StatusCode code;
  std::string text;  // the status message, or the response on OK
};

class Runner : public ::testing::Test {
 protected:
  void Start(RunnerOptions options = {}, CallRunner::Placement placement = CallRunner::Placement::kWorker) {
    service_ = std::make_unique<TestService>(seen_, std::move(options), placement);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_.reset();
    service_.reset();
  }

  Answer Send(const std::string& request, const core::Context& ctx = core::Context()) {
    grpc::ClientContext cc;
    SetDeadline(&cc, ctx);
    CancelOnDone cancel(ctx, &cc);
    grpc::ByteBuffer response;
    const grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel_.get(), grpc::internal::RpcMethod(kPath, grpc::internal::RpcMethod::NORMAL_RPC), &cc,
        Buffer(request), &response);
    if (status.ok()) return {grpc::StatusCode::OK, Text(response)};
    // The client's own end of the call is named as the bindings' clients name it.
    const int code = CallError(status, ctx).StatusCode();
    return {static_cast<grpc::StatusCode>(code), status.error_message()};
  }

  std::vector<std::string> Runs() {
    std::lock_guard<std::mutex> lock(seen_.mu);
    return seen_.runs;
  }

  Seen seen_;
  int port_ = 0;
  std::unique_ptr<TestService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Runner, EachStepsFailureBecomesTheCallsStatus) {
  struct Case {
    std::string request;
    grpc::StatusCode code;
    std::string text;
    bool runs;  // whether the operation was entered
  };
  const std::vector<Case> cases = {
      {"echo hi", grpc::StatusCode::OK, "hi", true},
      {"undecodable", grpc::StatusCode::INTERNAL, "decoding request: cannot decode test.Request: truncated", false},
      {"undecodable-code", grpc::StatusCode::RESOURCE_EXHAUSTED, "decoding request: too big", false},
      {"throw", grpc::StatusCode::UNKNOWN, "boom", true},
      {"throw-int", grpc::StatusCode::UNKNOWN, "unknown exception", true},
      {"unencodable", grpc::StatusCode::INTERNAL,
       "encoding response: string field test.Response.name holds invalid UTF-8", true},
  };
  for (auto placement : {CallRunner::Placement::kWorker, CallRunner::Placement::kInline}) {
    const bool inline_run = placement == CallRunner::Placement::kInline;
    Start({}, placement);
    for (const Case& c : cases) {
      const size_t before = Runs().size();
      const Answer got = Send(c.request);
      EXPECT_EQ(got.code, c.code) << c.request << (inline_run ? " inline" : "");
      EXPECT_EQ(got.text, c.text) << c.request << (inline_run ? " inline" : "");
      EXPECT_EQ(Runs().size(), before + (c.runs ? 1 : 0)) << c.request;
    }
    // An inline operation takes no worker; a stopping runner refuses it as it refuses a worker.
    if (inline_run) {
      EXPECT_EQ(service_->runner().WorkersMade(), 0u);
      service_->runner().Stop();
      const Answer refused = Send("echo late");
      EXPECT_EQ(refused.code, grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(refused.text, "Runner: stopping");
    }
    TearDown();
  }
}

// gRPC cancels a call at its deadline as well; the operation still learns that the deadline
// passed, not that someone cancelled it.
TEST_F(Runner, PassedDeadlineReachesTheOperationAsDeadlineExceeded) {
  Start();
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(200));
  const Answer got = Send("wait", ctx);
  EXPECT_EQ(got.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(seen_.ended.get_future().get(), "context deadline exceeded");
}

TEST_F(Runner, ClientsCancellationReachesTheOperation) {
  Start();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return Send("wait", ctx); });
  seen_.waiting.get_future().wait();
  cancel();
  EXPECT_EQ(call.get().code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(seen_.ended.get_future().get(), "context canceled");
}

TEST_F(Runner, WorkerThatCannotStartFailsTheCallNotTheProcess) {
  RunnerOptions options;
  options.before_start = [](std::string_view method) -> core::Error {
    EXPECT_EQ(method, kPath);
    static int calls = 0;
    if (++calls == 1) return core::Error::New("Runner: starting task: Resource temporarily unavailable");
    return {};
  };
  Start(options);
  const Answer refused = Send("echo one");
  EXPECT_EQ(refused.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.text, "no thread for the call");
  EXPECT_THAT(Runs(), ::testing::IsEmpty());
  // The server goes on serving.
  const Answer next = Send("echo two");
  EXPECT_EQ(next.code, grpc::StatusCode::OK);
  EXPECT_EQ(next.text, "two");
}

// Stop ends the calls in flight and waits for them; calls after it get no worker.
TEST_F(Runner, StopDrainsCallsInFlightAndRefusesNewOnes) {
  Start();
  auto call = std::async(std::launch::async, [&] { return Send("wait"); });
  seen_.waiting.get_future().wait();
  EXPECT_EQ(service_->runner().Stop(), 0u);
  EXPECT_EQ(seen_.ended.get_future().get(), "context canceled");
  const Answer in_flight = call.get();
  EXPECT_EQ(in_flight.code, grpc::StatusCode::ABORTED);
  EXPECT_EQ(in_flight.text, "context canceled");

  const Answer late = Send("echo late");
  EXPECT_EQ(late.code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(late.text, "Runner: stopping");
  EXPECT_EQ(Runs(), std::vector<std::string>{"wait"});
}

// The server's shutdown waits for the calls; the runner's end waits for their workers, so nothing
// of a call outlives the service.
TEST_F(Runner, TearingDownJoinsEveryWorker) {
  Start();
  for (const char* request : {"undecodable", "throw", "unencodable", "echo a"}) Send(request);
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_.reset();
  service_.reset();
  EXPECT_EQ(seen_.live, 0);
}

// A burst of calls is served by reused workers: the threads made stay far below the number of
// calls. (How near they stay to the number of callers depends on the scheduler: a caller's next call
// can arrive while the worker that answered it has not yet counted itself idle, and on a loaded
// machine that happens often.)
TEST_F(Runner, BurstOfCallsReusesWorkers) {
  Start();
  constexpr int kCallers = 16, kCalls = 2000;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; t++) {
    callers.emplace_back([&, t] {
      for (int n = t; n < kCalls; n += kCallers) {
        if (Send("echo " + std::to_string(n)).code == grpc::StatusCode::OK) ++ok;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(Runs().size(), static_cast<size_t>(kCalls));
  RecordProperty("workers_made", static_cast<int>(service_->runner().WorkersMade()));
  EXPECT_LT(service_->runner().WorkersMade(), static_cast<size_t>(kCalls) / 2);
  EXPECT_LE(service_->runner().Workers(), service_->runner().WorkersMade());
}

// With every worker busy and the pool at its bound, a call is refused as a full pool, and served
// again once a worker is free.
TEST_F(Runner, FullPoolRefusesWithNoThreadAndRecovers) {
  RunnerOptions options;
  options.max_workers = 1;
  Start(options);
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(2));
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return Send("wait", ctx); });
  seen_.waiting.get_future().wait();
  const Answer refused = Send("echo full");
  EXPECT_EQ(refused.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.text, "no thread for the call");
  EXPECT_EQ(waiting.get().code, grpc::StatusCode::DEADLINE_EXCEEDED);
  // The worker is back in the pool once its call is gone.
  Answer next;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    next = Send("echo again");
  } while (next.code == grpc::StatusCode::RESOURCE_EXHAUSTED && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(next.code, grpc::StatusCode::OK);
  EXPECT_EQ(next.text, "again");
  EXPECT_EQ(service_->runner().WorkersMade(), 1u);
}

// Idle workers end after their wait, and the pool grows again when calls come back.
TEST_F(Runner, IdleWorkersEndAndThePoolGrowsAgain) {
  RunnerOptions options;
  options.idle = std::chrono::milliseconds(20);
  Start(options);
  EXPECT_EQ(Send("echo one").code, grpc::StatusCode::OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service_->runner().Workers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(service_->runner().Workers(), 0u);
  EXPECT_EQ(Send("echo two").text, "two");
  EXPECT_EQ(service_->runner().WorkersMade(), 2u);
}

TEST(WorkerFailure, StoppingIsUnavailableAnythingElseIsNoThread) {
  const core::Error stopping = core::WrapMessage("ManagerService: stopping", core::ErrTaskGroupStopping());
  const grpc::Status a = WorkerFailure(stopping);
  EXPECT_EQ(a.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(a.error_message(), "ManagerService: stopping");
  const grpc::Status b = WorkerFailure(core::Error::New("ManagerService: starting task /x: Resource temporarily unavailable"));
  EXPECT_EQ(b.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(b.error_message(), "no thread for the call");
}

TEST(MetadataValues, NoServerContextHasNone) {
  EXPECT_THAT(MetadataValues(nullptr, "authorization"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace varnel::rpccall
