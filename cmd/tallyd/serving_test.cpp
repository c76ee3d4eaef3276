/*
 * Runs an InternalService on a real unix socket and checks the token test, a stop that waits for a
 * call in flight, a stop whose grace runs out, and a listener that fails. Running starts Serve on
 * a second thread, and its serving future later yields what Serve returned, an empty Error after a
 * stop. Slow holds an Apply open between two promises, so a test waits on entered before it calls
 * Stop and then knows that a call is in flight.
 */
#include "cmd/tallyd/serving.h"

#include <sys/socket.h>

#include <future>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "cmd/tallyd/startup.h"
#include "internal/core/testutil.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/token.h"

namespace varnel::tallyd {
namespace {

namespace pb = varnel::internal::v1;

// Status answers at once; Apply waits until released or until its call ends.
class Slow : public internalrpc::UnimplementedRaftInternalServer {
 public:
  grpc::Status Status(const internalrpc::CallContext&, const pb::StatusRequest&,
                      pb::StatusResponse* response) override {
    response->set_node_id("comb-1");
    return grpc::Status::OK;
  }
  grpc::Status Apply(const internalrpc::CallContext& call, const pb::ApplyRequest&,
                     pb::ApplyResponse* response) override {
    // A second set_value on the same promise throws, so one Slow takes a single Apply.
    entered.set_value();
    // Waiting in 10 ms steps lets this one thread watch both ends, the release and the call's own
    // context.
    while (!call.ctx.Done() && released.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    response->set_error(call.ctx.Done() ? "cut" : "finished");
    return grpc::Status::OK;
  }
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release: members are initialised in this order, and the future is taken from
  // that promise.
  std::shared_future<void> released = release.get_future().share();
};

struct Running {
  explicit Running(internalrpc::RaftInternalServer* impl, const std::string& token)
      : dir(core::testutil::TempDir("serve")) {
    auto l = listenUnix(dir + "/tallyd.sock");
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener = std::move(*l);
    auto s = InternalService::New(impl, token);
    EXPECT_TRUE(s.ok()) << s.error().message();
    service = std::move(*s);
    // The lambda keeps this, so a Running must not move. On destruction the future goes first and
    // waits for Serve to return, which is why a test stops the service before its Running goes out
    // of scope.
    serving = std::async(std::launch::async, [this] { return service->Serve(*listener); });
  }
  std::unique_ptr<internalrpc::RaftInternalClient> Client() {
    return internalrpc::NewRaftInternalClient(DialSocket(listener->path()));
  }
  std::string dir;
  std::unique_ptr<UnixListener> listener;
  std::unique_ptr<InternalService> service;
  std::future<core::Error> serving;
};

core::Context TenSeconds() {
  return core::WithTimeout(core::Context::Background(), std::chrono::seconds(10)).first;
}

TEST(InternalService, ServesBehindTheTokenAndStopsGracefully) {
  Slow impl;
  Running r(&impl, "tok");
  auto client = r.Client();
  auto ok = client->Status(TenSeconds(), pb::StatusRequest(), raft::TokenCredentials{"tok"}.CallOptions());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->node_id(), "comb-1");
  auto wrong = client->Status(TenSeconds(), pb::StatusRequest(), raft::TokenCredentials{"nope"}.CallOptions());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "rpc error: code = Unauthenticated desc = invalid internal token");

  // A call in flight finishes before the service is down.
  auto in_flight = std::async(std::launch::async, [&] {
    return client->Apply(TenSeconds(), pb::ApplyRequest(), raft::TokenCredentials{"tok"}.CallOptions());
  });
  impl.entered.get_future().wait();
  bool forced = false;
  auto stopping = std::async(std::launch::async, [&] {
    r.service->Stop(std::chrono::seconds(30), [&] { forced = true; });
  });
  // Apply is still held here, so Serve has to return once stopping begins, without waiting for the
  // calls in flight.
  EXPECT_FALSE(r.serving.get()) << "a stopped service is no serving failure";
  impl.release.set_value();
  // Joining the stopping thread first also orders its write to the plain bool before the read
  // below.
  stopping.get();
  EXPECT_FALSE(forced);
  auto answer = in_flight.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->error(), "finished");

  auto after = r.Client()->Status(TenSeconds(), pb::StatusRequest(), raft::TokenCredentials{"tok"}.CallOptions());
  EXPECT_FALSE(after.ok()) << "nothing answers once stopped";
}

TEST(InternalService, ACallThatOutlastsTheGraceIsCut) {
  Slow impl;
  // With an empty token the service takes calls without credentials; if it did not, the wait for
  // entered below would never return.
  Running r(&impl, "");
  auto client = r.Client();
  auto in_flight = std::async(std::launch::async, [&] { return client->Apply(TenSeconds(), pb::ApplyRequest()); });
  impl.entered.get_future().wait();
  bool forced = false;
  // Nothing releases Slow in this test, so Apply can return only when its context ends. The 200 ms
  // grace runs out long before the call's own ten seconds.
  r.service->Stop(std::chrono::milliseconds(200), [&] { forced = true; });
  EXPECT_TRUE(forced);
  EXPECT_FALSE(r.serving.get());
  auto answer = in_flight.get();
  // A cut call may come back as an error or as an answer reading "cut"; only "finished" would show
  // that it was not cut.
  EXPECT_FALSE(answer.ok() && answer->error() == "finished");
}

TEST(InternalService, AListenerFailureEndsServing) {
  Slow impl;
  const std::string dir = core::testutil::TempDir("serve");
  auto listener = listenUnix(dir + "/tallyd.sock");
  ASSERT_TRUE(listener.ok());
  auto service = InternalService::New(&impl, "");
  ASSERT_TRUE(service.ok());
  // A descriptor that is not a listening socket makes accept fail for good.
  UnixListener& l = **listener;
  ASSERT_EQ(::shutdown(l.fd(), SHUT_RDWR), 0);
  // Serve runs on the test's own thread because it has to return by itself, before Stop is called.
  core::Error err = (*service)->Serve(l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("accept unix " + dir + "/tallyd.sock: ", 0), 0u) << err.message();
  (*service)->Stop(std::chrono::seconds(1), [] {});
}

}  // namespace
}  // namespace varnel::tallyd
