// The two halves of the binding against each other over a real gRPC connection.
#include <atomic>
#include <future>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/task_group.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/errors.h"
#include "internal/managerrpc/server.h"
#include "internal/managerrpc/transfer.h"

namespace varnel::managerrpc {
namespace {

namespace v1 = rpc::v1;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each value gets its own brackets, so absent, empty and repeated values stay apart in the result:
// no values give "", one empty value gives "[]", and "1" then "2" give "[1][2]".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "[" + p + "]";
  return out;
}

// What the transfer and console operations saw.
struct Seen {
  // One entry per received frame, in arrival order. UploadISO appends "key <id>" after the last
  // frame when an interceptor has put a key_id into the call.
  std::vector<std::string> kinds;  // "metadata" or "chunk <size>"
  std::string end;                 // the error that ended the receiving
};

// The service under test. Operations it does not override, such as HostStats, HostPackages and
// ReceiveJailTemplate, fall through to the base class, and some tests rely on that. The operations
// run on the server's threads while the test body runs on its own, so what they share is an
// atomic, a promise, a semaphore or guarded by mu.
class Impl : public UnimplementedManagerServiceServer {
 public:
  // Echoes the authorization values and what an interceptor added.
  grpc::Status Status(const CallContext& call, const v1::StatusRequest&,
                      v1::StatusResponse* response) override {
    // The answer has three parts split by bars: authorization values, key_id, x-echo values. A
    // call with one bearer key and nothing else gives "[Bearer vnk_conn]||".
    auto it = call.values.find("key_id");
    response->set_manager_node_id(Join(MetadataValues(call, "authorization")) + "|" +
                                  (it == call.values.end() ? "" : it->second) + "|" +
                                  Join(MetadataValues(call, "x-echo")));
    return grpc::Status::OK;
  }
  // Records whether the request arrived with every field at its default.
  grpc::Status CreateVM(const CallContext&, const v1::CreateVMRequest& request,
                        v1::CreateVMResponse* response) override {
    // A message with no field set serializes to zero bytes. When vm is unset, vm() yields the
    // default instance, so the id copied back below is empty.
    empty_request = request.ByteSizeLong() == 0 && !request.has_vm();
    response->mutable_vm()->set_id(request.vm().id());
    return grpc::Status::OK;
  }
  // Waits for its call to end and reports why.
  grpc::Status GetVM(const CallContext& call, const v1::GetVMRequest&, v1::GetVMResponse*) override {
    // Tells the test that the operation is running, so that a cancellation sent afterwards hits a
    // live call. A promise can be set once, so a fixture may make one GetVM call at most.
    entered.set_value();
    // Blocks until the call is cancelled or its deadline passes. A test that arranges neither
    // would hang here.
    call.ctx.Wait();
    ended.set_value(call.ctx.Err().message());
    return grpc::Status::OK;
  }
  grpc::Status ListVMs(const CallContext&, const v1::ListVMsRequest&, v1::ListVMsResponse* response) override {
    // The refusal travels inside the response while the status stays OK, so the client must see a
    // successful call.
    response->set_error("ListVMs: refused in-band");
    response->set_leader_hint("10.0.0.2:17600");
    return grpc::Status::OK;
  }
  grpc::Status DeleteVM(const CallContext&, const v1::DeleteVMRequest&, v1::DeleteVMResponse*) override {
    // Leaves the operation as an exception, not a status. The binding has to catch it and answer
    // the client, and the server has to survive it.
    throw std::runtime_error("boom");
  }
  grpc::Status UploadISO(UploadISOServer& stream) override {
    Seen seen;
    v1::UploadISORequest frame;
    std::size_t total = 0;
    core::Error err;
    // Recv gives an empty error for each frame that arrived. The error that ends the loop is kept,
    // because it tells a finished upload from a cancelled one.
    while (!(err = stream.Recv(&frame))) {
      if (frame.has_metadata()) {
        seen.kinds.push_back("metadata " + frame.metadata().name());
      } else {
        seen.kinds.push_back("chunk " + std::to_string(frame.chunk().size()));
        total += frame.chunk().size();
      }
    }
    seen.end = err.message();
    auto it = stream.call().values.find("key_id");
    if (it != stream.call().values.end()) seen.kinds.push_back("key " + it->second);
    {
      // The record is stored before upload_done is released, so a test that has acquired the
      // semaphore finds its entry in uploads.
      std::lock_guard<std::mutex> lock(mu);
      uploads.push_back(seen);
    }
    upload_done.release();
    // Only the end of the client's sending counts as a complete upload. After a cancellation the
    // operation returns that error and sends no size, so a cut transfer is not acknowledged.
    if (!core::Is(err, ErrEndOfStream())) return StatusFromError(err);
    v1::UploadISOResponse answer;
    answer.set_size_bytes(total);
    if (core::Error e = stream.SendAndClose(answer)) return StatusFromError(e);
    return grpc::Status::OK;
  }
  // Answers nothing.
  grpc::Status ReceiveVMSnapshot(ReceiveVMSnapshotServer&) override { return grpc::Status::OK; }
  // Echoes every data frame, then ends with OK when the client stops sending.
  grpc::Status ProxyVMConsole(ProxyVMConsoleServer& stream) override {
    if (leave_reader) {
      // Returns while a task of its own still waits for the client's next frame.
      core::Error started = tasks.Go("console reader", [stream, this](std::stop_token) mutable {
        v1::VMConsoleTunnelFrame frame;
        core::Error err;
        while (!(err = stream.Recv(&frame))) {
        }
        // Reports why the waiting Recv gave up. The test blocks on this value, which also proves
        // that the reader got out of its loop.
        reader_end.set_value(err.message());
      });
      if (started) return StatusFromError(started);
      v1::VMConsoleTunnelFrame bye;
      bye.set_data("bye");
      if (core::Error e = stream.Send(bye)) return StatusFromError(e);
      return grpc::Status::OK;
    }
    v1::VMConsoleTunnelFrame frame;
    // Any receive error ends the loop, and the operation then returns OK. An open frame is
    // answered with "open <id>"; other frames go back unchanged.
    while (!stream.Recv(&frame)) {
      if (frame.has_open()) {
        v1::VMConsoleTunnelFrame hello;
        hello.set_data("open " + frame.open().id());
        if (core::Error e = stream.Send(hello)) return StatusFromError(e);
      } else if (core::Error e = stream.Send(frame)) {
        return StatusFromError(e);
      }
    }
    return grpc::Status::OK;
  }

  // Chooses the branch of ProxyVMConsole; it must be set before the console call starts.
  std::atomic<bool> leave_reader{false};
  std::promise<std::string> reader_end;
  std::atomic<bool> empty_request{false};
  std::promise<void> entered;
  std::promise<std::string> ended;
  std::mutex mu;
  std::vector<Seen> uploads;
  // Released once for each recorded upload. The client can have its result before the operation
  // has stored its record, so tests acquire this before they look at uploads[0].
  std::counting_semaphore<16> upload_done{0};
  core::TaskGroup tasks{"binding test"};  // last: its tasks use the members above
};

// Runs a real server on the loopback interface, in the test's own process. Start has to come
// before Client, since the port is known only once the server is up. A test sets up interceptors,
// runner options and leave_reader before it makes the calls that depend on them.
class Binding : public ::testing::Test {
 protected:
  void Start(ServerInterceptors interceptors = {}, rpccall::RunnerOptions options = {}) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. gRPC writes
    // the chosen number to port_ during BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder and the server refer to the service without owning it, so the fixture holds it
    // for as long as the server lives.
    service_ = RegisterManagerServiceServer(builder, &impl_, std::move(interceptors), std::move(options));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // New calls are refused at once, and calls still running after five seconds are cancelled. The
    // pointer is null when the test never started a server.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  std::unique_ptr<ManagerServiceClient> Client(Metadata md = {}) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    return NewManagerServiceClient(Connection{channel, std::move(md)});
  }

  // Members are destroyed in reverse order: the server first, then the service, then the
  // implementation that the service was registered with.
  Impl impl_;
  int port_ = 0;
  std::shared_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  core::Context bg_;
};

// Calls the default of each operation in the method table, through the interface as a dispatcher
// would, and collects the messages in table order.
TEST(Unimplemented, EveryOperationAnswersWithItsName) {
  UnimplementedManagerServiceServer defaults;
  ManagerServiceServer& server = defaults;
  const CallContext call;
  // Both directions fail with a plain error, which StatusFromError turns into UNKNOWN. A default
  // that used the stream and passed on its error would therefore miss the expected UNIMPLEMENTED.
  struct NoStream final : ServerStream {
    const CallContext& call() const override { return c; }
    void set_call(CallContext call) override { c = std::move(call); }
    core::Error RecvMsg(google::protobuf::Message*) override { return core::Error::New("read"); }
    core::Error SendMsg(const google::protobuf::Message&) override { return core::Error::New("written"); }
    CallContext c;
  } stream;
  std::vector<std::string> got;
// One block per table entry. The braces give each expansion its own response and status variables,
// so the blocks can follow one another in one function.
#define CALL_DEFAULT_kUnary(Name, Request, Response)                               \
  {                                                                                \
    v1::Response response;                                                         \
    grpc::Status s = server.Name(call, v1::Request(), &response);                  \
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);                    \
    got.push_back(s.error_message());                                              \
  }
// Streaming operations take a typed wrapper over the untyped stream and have no response argument;
// an answer would go through the wrapper.
#define CALL_DEFAULT_kClientStreaming(Name, Request, Response)                     \
  {                                                                                \
    Name##Server typed(stream);                                                    \
    grpc::Status s = server.Name(typed);                                           \
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);                    \
    got.push_back(s.error_message());                                              \
  }
// On the server side both streaming kinds have the same call shape, so one macro serves them.
#define CALL_DEFAULT_kBidiStreaming CALL_DEFAULT_kClientStreaming
// The table's Kind is pasted onto the macro name, so a table entry of a new kind does not compile
// until it has a macro here.
#define CALL_DEFAULT(Name, Kind, Request, Response) CALL_DEFAULT_##Kind(Name, Request, Response)
  VARNEL_MANAGER_METHODS(CALL_DEFAULT)
#undef CALL_DEFAULT
  ASSERT_EQ(got.size(), rpcmeta::kMethods.size());
  // Compared by position: the macro table and rpcmeta::kMethods must list the same operations in
  // the same order, not just the same set.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], "method " + std::string(rpcmeta::kMethods[i].name) + " not implemented");
  }
  // The loop compares two tables with each other and would pass if both lost the same first or
  // last entry. These fixed names pin the two ends.
  EXPECT_EQ(got.front(), "method Status not implemented");
  EXPECT_EQ(got.back(), "method HostPackages not implemented");
}

TEST(StatusFromError, KeepsTheCarriedCodeAndNamesEndedContexts) {
  struct Case {
    core::Error err;
    grpc::StatusCode want;
  };
  // The wrapped cases show that the code is found through the error chain: UNAVAILABLE under
  // "ListVMs" stays UNAVAILABLE, and a wrapped cancellation becomes CANCELLED. An error that
  // carries neither a status nor an ended context becomes UNKNOWN.
  const std::vector<Case> cases = {
      {core::Error(), grpc::StatusCode::OK},
      {core::Error::New("zfs create: out of space"), grpc::StatusCode::UNKNOWN},
      {core::Wrap("ListVMs", StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"))),
       grpc::StatusCode::UNAVAILABLE},
      {core::Wrap("waiting", core::ErrCanceled()), grpc::StatusCode::CANCELLED},
      {core::ErrDeadlineExceeded(), grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  for (const Case& c : cases) {
    const grpc::Status s = StatusFromError(c.err);
    EXPECT_EQ(s.error_code(), c.want) << c.err.message();
    // The status message is the text of the whole chain, including the wrapping, and not just the
    // innermost "down".
    EXPECT_EQ(s.error_message(), c.err ? c.err.message() : "");
  }
}

TEST(Unimplemented, ClientBaseFailsEveryOperationWithItsName) {
  UnimplementedManagerServiceClient fake;
  ManagerServiceClient& client = fake;
  auto status = client.Status(core::Context(), v1::StatusRequest());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "rpc error: code = Unimplemented desc = method Status not implemented");
  // With this base class a streaming operation fails already at opening. The real client opens the
  // stream and reports an unimplemented operation later, when the status is read.
  auto console = client.ProxyVMConsole(core::Context());
  ASSERT_FALSE(console.ok());
  EXPECT_EQ(console.error().StatusCode(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
}

TEST_F(Binding, UnimplementedOperationsReachTheClientAsStatusErrors) {
  Start();
  auto client = Client();
  auto stats = client->HostStats(bg_, v1::HostStatsRequest());
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message(), "rpc error: code = Unimplemented desc = method HostStats not implemented");
  // 12 is gRPC's number for UNIMPLEMENTED; the numeric code is carried beside the text.
  EXPECT_EQ(stats.error().StatusCode(), 12);

  auto stream = client->ReceiveJailTemplate(bg_);
  // Opening succeeds because it does not wait for the server's verdict. The refusal arrives with
  // the status that CloseAndRecv fetches.
  ASSERT_TRUE(stream.ok());
  auto answer = (*stream)->CloseAndRecv();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "rpc error: code = Unimplemented desc = method ReceiveJailTemplate not implemented");
}

TEST_F(Binding, InBandErrorsAreSuccessfulCalls) {
  Start();
  auto got = Client()->ListVMs(bg_, v1::ListVMsRequest());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->error(), "ListVMs: refused in-band");
  EXPECT_EQ(got->leader_hint(), "10.0.0.2:17600");
}

// A request of zero bytes must reach the operation as a message with defaults, not be taken for a
// missing one.
TEST_F(Binding, EmptyRequestArrivesWithDefaults) {
  Start();
  auto got = Client()->CreateVM(bg_, v1::CreateVMRequest());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(impl_.empty_request);
}

TEST_F(Binding, ThrowingOperationEndsWithUnknown) {
  Start();
  auto got = Client()->DeleteVM(bg_, v1::DeleteVMRequest());
  ASSERT_FALSE(got.ok());
  // The exception's what() text becomes the description, under the code Unknown.
  EXPECT_EQ(got.error().message(), "rpc error: code = Unknown desc = boom");
}

// A call whose worker cannot start fails alone; unary and stream calls alike, and the server goes on.
TEST_F(Binding, WorkerThatCannotStartFailsTheCallNotTheServer) {
  // fetch_sub returns the value before the subtraction: 2 and 1 refuse the first two calls, 0 lets
  // the third through, and later values are negative and pass too.
  std::atomic<int> refusals{2};
  rpccall::RunnerOptions options;
  options.before_start = [&](std::string_view) -> core::Error {
    if (refusals.fetch_sub(1) > 0) return core::Error::New("no thread");
    return {};
  };
  Start({}, options);
  auto client = Client();
  auto refused = client->CreateVM(bg_, v1::CreateVMRequest());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "rpc error: code = ResourceExhausted desc = no thread for the call");
  // The second refusal falls on a stream. It still opens, and the error shows up in CloseAndRecv.
  auto stream = client->UploadISO(bg_);
  ASSERT_TRUE(stream.ok());
  auto answer = (*stream)->CloseAndRecv();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "rpc error: code = ResourceExhausted desc = no thread for the call");

  // The third call uses the same client and server and must succeed, which shows that the refusals
  // left both usable.
  auto served = client->CreateVM(bg_, v1::CreateVMRequest());
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_TRUE(impl_.empty_request);
  // The refused upload must not have reached the operation, which would have recorded it even
  // without a frame.
  std::lock_guard<std::mutex> lock(impl_.mu);
  EXPECT_THAT(impl_.uploads, IsEmpty());
}

TEST_F(Binding, ConnectionMetadataGoesWithEveryCallAndCallMetadataReplacesItsKey) {
  Start();
  auto client = Client(BearerMetadata("vnk_conn"));
  auto plain = client->Status(bg_, v1::StatusRequest());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->manager_node_id(), "[Bearer vnk_conn]||");

  // The call's authorization takes the place of the connection's, so the server sees one value and
  // not two. Both x-echo entries are sent, because a key may repeat within the call's own
  // metadata.
  CallOptions own{.metadata = {{"authorization", "Bearer vnk_new"}, {"x-echo", "1"}, {"x-echo", "2"}}};
  auto replaced = client->Status(bg_, v1::StatusRequest(), own);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(replaced->manager_node_id(), "[Bearer vnk_new]||[1][2]");

  // An empty key adds no header at all. A header with an empty token would show up below as
  // "[Bearer ]||" instead of "||".
  EXPECT_THAT(BearerMetadata(""), IsEmpty());
  auto bare = Client(BearerMetadata(""))->Status(bg_, v1::StatusRequest());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->manager_node_id(), "||");
}

TEST_F(Binding, ManyTasksOnOneClientEachGetTheirOwnAnswer) {
  Start();
  auto client = Client();
  std::vector<std::thread> tasks;
  // Failures are counted across the threads and checked once after the joins. Each of the 80 calls
  // sends its own text, such as "3-7", so an answer delivered to the wrong caller is noticed.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string mine = std::to_string(t) + "-" + std::to_string(i);
        auto got = client->Status(bg_, v1::StatusRequest(), CallOptions{.metadata = {{"x-echo", mine}}});
        if (!got.ok() || got->manager_node_id() != "||[" + mine + "]") ++wrong;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(Binding, CancellingTheCallerEndsTheOperationsContext) {
  Start();
  auto client = Client();
  auto [ctx, cancel] = core::WithCancel(bg_);
  // The init capture gives the task its own copy of the context, under the same name.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return client->GetVM(ctx, v1::GetVMRequest()); });
  // Without this wait the cancellation could end the call before it reached the server. GetVM
  // would then never run, and the wait for ended below would not return.
  impl_.entered.get_future().wait();
  cancel();
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "rpc error: code = Canceled desc = context canceled");
  // The client's error alone would not show that the server noticed. This checks that the
  // operation's own context ended, and for the same reason.
  EXPECT_EQ(impl_.ended.get_future().get(), "context canceled");
}

TEST_F(Binding, TheCallersDeadlineBecomesTheOperations) {
  Start();
  // Nobody cancels here, so GetVM can return only because the deadline travelled with the call.
  // The time must suffice for the call to reach the operation, or ended would stay unset.
  auto [ctx, cancel] = core::WithTimeout(bg_, std::chrono::milliseconds(300));
  auto got = Client()->GetVM(ctx, v1::GetVMRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_EQ(impl_.ended.get_future().get(), "context deadline exceeded");
}

TEST_F(Binding, EndedContextSendsNothing) {
  Start();
  auto [ctx, cancel] = core::WithCancel(bg_);
  cancel();
  auto got = Client()->CreateVM(ctx, v1::CreateVMRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "rpc error: code = Canceled desc = context canceled");
  // A context that has already ended is the case in which the real client refuses a stream at
  // opening.
  EXPECT_FALSE(Client()->UploadISO(ctx).ok());
}

TEST(Client, UnreachableServerGivesUnavailableAndNoResponse) {
  // A socket path that does not exist makes the connection fail without using the network. The
  // text after the prefix comes from gRPC, so only its start is compared.
  auto channel = grpc::CreateChannel("unix:/nonexistent/varnel-test.sock", grpc::InsecureChannelCredentials());
  auto client = NewManagerServiceClient(Connection{channel, {}});
  auto got = client->Status(core::Context(), v1::StatusRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().StatusCode(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_TRUE(got.error().message().starts_with("rpc error: code = Unavailable desc = ")) << got.error().message();
}

// The interceptors see every call's full path and stream flags, and what they add to the context
// reaches the operation.
TEST_F(Binding, InterceptorsSeeFullPathsAndPassOnWhatTheyAdd) {
  // The hooks run on server threads and capture mu and log by reference, so both must outlive the
  // calls made below.
  std::mutex mu;
  std::vector<std::string> log;
  ServerInterceptors hooks;
  hooks.unary = [&](const CallContext& call, const google::protobuf::Message& req,
                    google::protobuf::Message* resp, const UnaryServerInfo& info, const UnaryHandler& next) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // A wrong server pointer adds a suffix, which makes the comparison of the log fail.
      log.push_back("unary " + std::string(info.full_method) + (info.server == &impl_ ? "" : " (other server)"));
    }
    // The incoming call is const. The hook extends a copy and hands that to next; the value would
    // be lost if next were given the original.
    CallContext with = call;
    with.values["key_id"] = "key-7";
    return next(with, req, resp);
  };
  hooks.stream = [&](ManagerServiceServer* srv, ServerStream& stream, const StreamServerInfo& info,
                     const StreamHandler& next) {
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back("stream " + std::string(info.full_method) + (info.is_client_stream ? " client" : "") +
                    (info.is_server_stream ? " server" : ""));
    }
    // A stream carries its call with it, so the changed copy has to be put back with set_call
    // before next runs the operation.
    CallContext with = stream.call();
    with.values["key_id"] = "key-8";
    stream.set_call(std::move(with));
    return next(srv, stream);
  };
  Start(hooks);
  auto client = Client();

  auto status = client->Status(bg_, v1::StatusRequest());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->manager_node_id(), "|key-7|");
  auto upload = client->UploadISO(bg_);
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->CloseAndRecv().ok());
  // This call fails as unimplemented and the next one for lack of an answer, yet both must appear
  // in the log: the hook runs before the operation is reached.
  EXPECT_FALSE((*client->ReceiveJailTemplate(bg_))->CloseAndRecv().ok());
  EXPECT_FALSE((*client->ReceiveVMSnapshot(bg_))->CloseAndRecv().ok());
  auto console = client->ProxyVMConsole(bg_);
  ASSERT_TRUE(console.ok());
  ASSERT_FALSE((*console)->CloseSend());
  // After the client closes its side the echo loop ends with OK, which Recv reports as the end of
  // the stream.
  EXPECT_TRUE(core::Is((*console)->Recv().error(), ErrEndOfStream()));

  EXPECT_THAT(log, ElementsAre("unary /varnel.rpc.v1.ManagerService/Status",
                               "stream /varnel.rpc.v1.ManagerService/UploadISO client",
                               "stream /varnel.rpc.v1.ManagerService/ReceiveJailTemplate client",
                               "stream /varnel.rpc.v1.ManagerService/ReceiveVMSnapshot client",
                               "stream /varnel.rpc.v1.ManagerService/ProxyVMConsole client server"));
  // No frame was sent, so the key from the interceptor is the sole entry.
  impl_.upload_done.acquire();
  EXPECT_THAT(impl_.uploads[0].kinds, ElementsAre("key key-8"));
}

// A refusing interceptor's status is the call's; an operation left to the base is never reached.
TEST_F(Binding, RefusalComesBeforeUnimplemented) {
  ServerInterceptors hooks;
  hooks.unary = [](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*,
                   const UnaryServerInfo&, const UnaryHandler&) {
    // Returns without calling next, so the operation is not run. HostPackages has no override, so
    // a call that got through would answer Unimplemented instead.
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing API key");
  };
  Start(hooks);
  auto got = Client()->HostPackages(bg_, v1::HostPackagesRequest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "rpc error: code = Unauthenticated desc = missing API key");
}

// The stream hook runs while the client has sent no frame at all, and its refusal ends the call
// without the operation ever reading.
TEST_F(Binding, StreamHookRunsBeforeAnyFrameIsRead) {
  // Two promises fix the order: hooked shows that the hook is running, and release holds it there
  // while the test checks that this happened before any frame was sent.
  std::promise<std::string> hooked;
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerInterceptors hooks;
  hooks.stream = [&](ManagerServiceServer*, ServerStream&, const StreamServerInfo& info, const StreamHandler&) {
    hooked.set_value(std::string(info.full_method));
    released.wait();
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "UploadISO: role viewer may not upload");
  };
  Start(hooks);
  // The client is a temporary that is gone after this statement; the stream has to work without
  // it.
  auto stream = Client()->UploadISO(bg_);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(hooked.get_future().get(), "/varnel.rpc.v1.ManagerService/UploadISO");
  // Must come before CloseAndRecv, which waits for the status that the held hook has yet to
  // return.
  release.set_value();
  auto answer = (*stream)->CloseAndRecv();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "rpc error: code = PermissionDenied desc = UploadISO: role viewer may not upload");
  std::lock_guard<std::mutex> lock(impl_.mu);
  EXPECT_THAT(impl_.uploads, IsEmpty());
}

// Every read of the content is one chunk, after the metadata frame.
TEST_F(Binding, TransferSendsMetadataThenEachReadAsOneChunk) {
  Start();
  // The sizes returned by successive reads; 0 ends the content. Short reads before and after a
  // full one show that reads are neither merged nor topped up.
  std::vector<std::size_t> reads = {1000, kChunkSize, 5, 0};
  std::size_t next = 0;
  ChunkReader content = [&](std::span<char> buf) -> core::Result<std::size_t> {
    // The whole buffer is offered each time, even after a short read.
    EXPECT_EQ(buf.size(), kChunkSize);
    const std::size_t n = reads[next++];
    std::fill_n(buf.begin(), n, 'x');
    return n;
  };
  v1::ISOUploadMetadata meta;
  meta.set_name("small.iso");
  auto answer = SendUploadISO(*Client(), bg_, meta, content);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // 1000 + 262144 + 5 = 263149 bytes, as counted by the receiving operation.
  EXPECT_EQ(answer->size_bytes(), 1000u + kChunkSize + 5);
  impl_.upload_done.acquire();
  EXPECT_THAT(impl_.uploads[0].kinds,
              ElementsAre("metadata small.iso", "chunk 1000", "chunk 262144", "chunk 5"));
  EXPECT_EQ(impl_.uploads[0].end, "EOF");
}

// A content read that fails cancels the call: the receiver sees a cancelled call, never the end of
// a complete transfer.
TEST_F(Binding, FailedContentReadCancelsInsteadOfClosing) {
  Start();
  int calls = 0;
  ChunkReader content = [&](std::span<char> buf) -> core::Result<std::size_t> {
    // The first read yields 10 bytes and the second fails, so the transfer breaks after one chunk.
    if (++calls == 1) return std::min<std::size_t>(buf.size(), 10);
    return core::Error::New("read: input/output error");
  };
  v1::ISOUploadMetadata meta;
  meta.set_name("cut.iso");
  auto answer = SendUploadISO(*Client(), bg_, meta, content);
  ASSERT_FALSE(answer.ok());
  // The caller gets the cause of the failure, not the cancellation that it set off.
  EXPECT_EQ(answer.error().message(), "reading transfer content: read: input/output error");
  impl_.upload_done.acquire();
  // The cancellation may overtake frames still in flight; what was read is a prefix.
  const std::vector<std::string> sent = {"metadata cut.iso", "chunk 10"};
  const auto& read = impl_.uploads[0].kinds;
  // Needed before std::equal, which would read past the end of sent if more frames had been
  // recorded.
  ASSERT_LE(read.size(), sent.size());
  EXPECT_TRUE(std::equal(read.begin(), read.end(), sent.begin()));
  EXPECT_EQ(impl_.uploads[0].end, "context canceled");
}

TEST_F(Binding, ClientStreamOperationThatAnswersNothingFails) {
  Start();
  v1::VMSnapshotMetadata meta;
  // The content is empty, so only the metadata frame is sent. The operation returns OK without an
  // answer, and the binding must turn that into an error rather than give the client an empty
  // response.
  auto answer = SendVMSnapshot(*Client(), bg_, meta, [](std::span<char>) -> core::Result<std::size_t> { return 0; });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "rpc error: code = Internal desc = /varnel.rpc.v1.ManagerService/ReceiveVMSnapshot: the operation "
            "returned no answer");
}

TEST_F(Binding, ConsoleFramesFlowBothWays) {
  Start();
  auto client = Client();
  v1::VMConsoleTunnelOpen open;
  open.set_id("vm-1");
  auto console = OpenVMConsole(*client, bg_, open);
  ASSERT_TRUE(console.ok()) << console.error().message();
  // Taking the reply to the open frame first leaves only echoes for the loop below.
  auto hello = (*console)->Recv();
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(hello->data(), "open vm-1");

  // One task sends while another receives.
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) {
      v1::VMConsoleTunnelFrame frame;
      frame.set_data("d" + std::to_string(i));
      ASSERT_FALSE((*console)->Send(frame));
    }
    // Ends the server's echo loop. Without it the receiving loop would wait forever after the last
    // echo.
    ASSERT_FALSE((*console)->CloseSend());
  });
  std::vector<std::string> got;
  for (;;) {
    auto frame = (*console)->Recv();
    if (!frame.ok()) {
      EXPECT_TRUE(core::Is(frame.error(), ErrEndOfStream())) << frame.error().message();
      break;
    }
    got.push_back(frame->data());
  }
  sender.join();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "d0");
  EXPECT_EQ(got.back(), "d49");
}

// The end of the call releases a task of the operation that still waits in Recv.
TEST_F(Binding, ReturningOperationReleasesItsWaitingReceiver) {
  impl_.leave_reader = true;
  Start();
  auto console = Client()->ProxyVMConsole(bg_);
  ASSERT_TRUE(console.ok());
  auto bye = (*console)->Recv();
  ASSERT_TRUE(bye.ok()) << bye.error().message();
  EXPECT_EQ(bye->data(), "bye");
  EXPECT_TRUE(core::Is((*console)->Recv().error(), ErrEndOfStream()));
  // The call itself ended with OK, yet the reader left behind sees a cancelled context and not the
  // end of the client's frames, since the client never closed its side.
  EXPECT_EQ(impl_.reader_end.get_future().get(), "context canceled");
}

}  // namespace
}  // namespace varnel::managerrpc
