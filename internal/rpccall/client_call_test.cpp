#include "internal/rpccall/client_call.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

namespace varnel::rpccall {
namespace {

core::Context Canceled() {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  return ctx;
}

core::Context Expired() { return core::WithTimeout(core::Context(), std::chrono::nanoseconds(0)).first; }

TEST(CallError, AnEndedContextNamesItsOwnReason) {
  struct Case {
    grpc::Status status;
    core::Context ctx;
    std::string want;  // empty: no error
  };
  const grpc::Status canceled(grpc::StatusCode::CANCELLED, "Cancelled");
  const grpc::Status deadline(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  const grpc::Status down(grpc::StatusCode::UNAVAILABLE, "connection refused");
  const std::vector<Case> cases = {
      {grpc::Status::OK, Canceled(), ""},
      {down, core::Context(), "rpc error: code = Unavailable desc = connection refused"},
      // The call failed for a reason of its own, whatever the context did meanwhile.
      {down, Canceled(), "rpc error: code = Unavailable desc = connection refused"},
      // A live context: the server's word stands.
      {canceled, core::Context(), "rpc error: code = Canceled desc = Cancelled"},
      {deadline, Expired(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      // gRPC's cancellation may come first when the context's deadline passes.
      {canceled, Expired(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {deadline, Canceled(), "rpc error: code = Canceled desc = context canceled"},
  };
  for (const Case& c : cases) {
    const core::Error err = CallError(c.status, c.ctx);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.status.error_message();
  }
  EXPECT_EQ(ContextError(Expired()).StatusCode(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(ContextError(Canceled()).StatusCode(), static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST(SetDeadline, OnlyAContextWithADeadlineSetsOne) {
  grpc::ClientContext none;
  SetDeadline(&none, core::Context());
  EXPECT_EQ(none.deadline(), std::chrono::system_clock::time_point::max());
  grpc::ClientContext soon;
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::hours(1));
  SetDeadline(&soon, ctx);
  EXPECT_LE(soon.deadline(), std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_GT(soon.deadline(), std::chrono::system_clock::now() + std::chrono::minutes(59));
}

// Once the guard is gone, the context's end no longer reaches the call (which may be gone too).
TEST(CancelOnDone, LetsGoOfTheCallWhenDestroyed) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto cc = std::make_unique<grpc::ClientContext>();
  { CancelOnDone guard(ctx, cc.get()); }
  cc.reset();
  cancel();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace varnel::rpccall
