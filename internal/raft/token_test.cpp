// The internal-token check over a real unix-socket server, and the client credentials.
#include "internal/raft/token.h"

#include <atomic>

#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/internalrpc/server_testing.h"
#include "internal/internalrpc/status.h"

namespace varnel::raft {
namespace {

namespace pb = varnel::internal::v1;

// Counts how often the implementation is entered, which shows whether the interceptor stopped a
// call. The counter is atomic because the server may run the method on another thread than the
// test.
class CountingStatus : public internalrpc::UnimplementedRaftInternalServer {
 public:
  grpc::Status Status(const internalrpc::CallContext&, const pb::StatusRequest&,
                      pb::StatusResponse* response) override {
    ++entered;
    response->set_node_id("comb-1");
    return grpc::Status::OK;
  }
  std::atomic<int> entered{0};
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  std::string server_token;
  Metadata sent;
  std::string want;  // empty: accepted; otherwise the refusal's message
};

// Adds one entry per value under the same key and in the given order, so a case can send several
// "authorization" values.
Metadata Auth(std::initializer_list<std::string> values) {
  Metadata md;
  for (const auto& v : values) md.emplace_back("authorization", v);
  return md;
}

TEST(TokenCheck, RefusesAndAcceptsOverTheSocket) {
  const std::string missing = "missing internal token";
  const std::string invalid = "invalid internal token";
  // Worked lengths for the cases: "Bearer  s3cret" with two blanks loses 7 bytes and leaves "
  // s3cret", 7 bytes against the token's 6, so the length refuses it. "Bearer s3creT" leaves 6
  // bytes and gets as far as the byte comparison. "bearer s3cret" keeps its 13 bytes because the
  // prefix match is case-sensitive.
  const std::vector<Case> cases = {
      {"bearer form", "s3cret", TokenCredentials{"s3cret"}.RequestMetadata(), ""},
      {"bare token", "s3cret", Auth({"s3cret"}), ""},
      {"lower-case bearer keeps its prefix", "s3cret", Auth({"bearer s3cret"}), invalid},
      {"two blanks after Bearer", "s3cret", Auth({"Bearer  s3cret"}), invalid},
      {"Bearer alone is compared whole", "s3cret", Auth({"Bearer "}), invalid},
      {"Bearer alone equals a token of that text", "Bearer ", Auth({"Bearer "}), ""},
      {"longer", "s3cret", Auth({"Bearer s3cretX"}), invalid},
      {"shorter", "s3cret", Auth({"Bearer s3cre"}), invalid},
      {"same length, last byte differs", "s3cret", Auth({"Bearer s3creT"}), invalid},
      {"wrong first value, right second", "s3cret", Auth({"Bearer nope", "Bearer s3cret"}), invalid},
      {"right first value, wrong second", "s3cret", Auth({"Bearer s3cret", "Bearer nope"}), ""},
      {"client without token sends nothing", "s3cret", TokenCredentials{""}.RequestMetadata(), missing},
      {"other metadata only", "s3cret", Metadata{{"x-token", "s3cret"}}, missing},
      {"server without token accepts a wrong one", "", Auth({"Bearer wrong"}), ""},
      {"server without token accepts none", "", Metadata{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so the expected count of 1 or 0 belongs to this call alone. It is
    // declared before the server, which holds a pointer to it and is therefore destroyed first.
    CountingStatus impl;
    internalrpc::testing::SocketServer server(&impl, TokenUnaryInterceptor(c.server_token));
    ASSERT_TRUE(server.started());
    internalrpc::CallOptions options;
    // The metadata is set directly instead of through TokenCredentials, so that malformed values
    // can be sent too.
    options.metadata = c.sent;
    auto client = server.Client();
    // Bounds the call, so a server that never answers fails the case after 10 s instead of hanging
    // the test.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    auto res = client->Status(ctx, pb::StatusRequest(), options);
    cancel();
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->node_id(), "comb-1");
      EXPECT_EQ(impl.entered, 1);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().StatusCode(), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
      // The client sees the refusal wrapped in the code's name, so the whole text is compared and
      // not just the server's part.
      EXPECT_EQ(res.error().message(), "rpc error: code = Unauthenticated desc = " + c.want);
      EXPECT_EQ(impl.entered, 0) << "the implementation ran for a refused call";
    }
  }
}

TEST(TokenCredentials, MetadataAndOptions) {
  EXPECT_TRUE(TokenCredentials{""}.RequestMetadata().empty());
  EXPECT_EQ(TokenCredentials{"t"}.RequestMetadata(), (Metadata{{"authorization", "Bearer t"}}));
  EXPECT_FALSE(TokenCredentials{"t"}.RequireTransportSecurity());

  internalrpc::CallOptions base;
  base.metadata = {{"x-trace", "1"}};
  base.wait_for_ready = true;
  internalrpc::CallOptions got = TokenCredentials{"t"}.CallOptions(base);
  // The comparison is order-sensitive: the caller's entry must come first and the token's after
  // it.
  EXPECT_EQ(got.metadata, (Metadata{{"x-trace", "1"}, {"authorization", "Bearer t"}}));
  EXPECT_TRUE(got.wait_for_ready);
  // An empty token adds no entry at all, not an "authorization" entry with an empty value.
  EXPECT_EQ(TokenCredentials{""}.CallOptions(base).metadata, base.metadata);
}

TEST(TokenStreamInterceptor, ChecksBeforeTheHandler) {
  int ran = 0;
  StreamHandler handler = [&](const internalrpc::CallContext&) {
    ++ran;
    return grpc::Status::OK;
  };
  internalrpc::CallContext no_metadata;  // no server call: no incoming metadata at all
  // The interceptor is called directly, without a socket. The null server in the context takes the
  // branch that refuses before any metadata is read.
  grpc::Status refused = TokenStreamInterceptor("s3cret")(no_metadata, handler);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused.error_message(), "missing internal token");
  EXPECT_EQ(ran, 0);
  // The same context passes here because an empty token is accepted before the server pointer is
  // tested; the handler's count goes from 0 to 1.
  EXPECT_TRUE(TokenStreamInterceptor("")(no_metadata, handler).ok());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace varnel::raft
