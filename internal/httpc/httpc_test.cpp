/*
 * Runs Do against a real HTTP server on the loopback address, a Python script that the fixture
 * starts once for the whole suite and stops at the end. The request path selects how the peer
 * behaves: echo the request, send a body of a given size, hang, or answer slowly. The tests then
 * check the Response or the exact error text, including which limit or signal ended the exchange.
 */
#include "internal/httpc/httpc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::httpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HttpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new core::testutil::PortPeer({core::testutil::Python(), core::testutil::SourcePath("internal/httpc/testdata/peer.py")});
    // base_ stays empty when the peer gave no port, and SetUp then fails each test at once instead
    // of letting it run into connection errors.
    if (peer_->port() > 0) base_ = "http://127.0.0.1:" + std::to_string(peer_->port());
  }
  static void TearDownTestSuite() { delete peer_; }
  void SetUp() override { ASSERT_FALSE(base_.empty()); }
  Request Req(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.url = base_ + path;
    // An upper bound so that a stuck exchange fails the test; the shorter limits under test must
    // fire well before it.
    r.timeout = 8s;
    return r;
  }

  static inline core::testutil::PortPeer* peer_ = nullptr;
  static inline std::string base_;
  core::Context ctx_;
};

TEST_F(HttpcTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Request r = Req(method, "/echo");
    r.headers = {{"X-Test", "yes"}};
    if (std::string(method) != "GET") r.body = "payload";
    auto resp = Do(ctx_, r);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    // The odd spelling of the name checks that the lookup ignores case.
    EXPECT_EQ(resp->Header("x-PEER"), "Yes");
    json got = json::parse(resp->body);
    EXPECT_EQ(got["method"], method);
    EXPECT_EQ(got["test"], "yes");
    EXPECT_EQ(got["body"], r.body);
  }
  auto head = Do(ctx_, Req("HEAD", "/echo"));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->body, "");
  auto missing = Do(ctx_, Req("GET", "/nothing"));
  ASSERT_TRUE(missing.ok());
  // A 404 is an ordinary Response and not an error.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpcTest, BodyCapFailsOrTruncates) {
  // 101 bytes against a cap of 100 is the smallest overrun, and the 100-byte request below is the
  // largest body that still fits.
  Request r = Req("GET", "/size/101");
  r.max_body = 100;
  EXPECT_EQ(Do(ctx_, r).error().message(), "GET " + r.url + ": response body longer than 100 bytes");
  r.truncate = true;
  auto cut = Do(ctx_, r);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body.size(), 100u);
  r.url = base_ + "/size/100";
  auto whole = Do(ctx_, r);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 100u);
}

// A sink takes a 200 answer's body beyond any cap; another status is read as usual; the sink's
// refusal is the call's error.
TEST_F(HttpcTest, ASinkTakesTheBodyOfASuccess) {
  Request r = Req("GET", "/size/300000");
  r.max_body = 100;
  size_t taken = 0;
  r.on_body = [&](std::string_view piece) {
    taken += piece.size();
    return core::Error();
  };
  auto whole = Do(ctx_, r);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(taken, 300000u);
  EXPECT_EQ(whole->body, "");

  // The same sink stays set, so taken remaining 0 shows that the 404 body went around it.
  taken = 0;
  r.url = base_ + "/nothing";
  auto missing = Do(ctx_, r);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(taken, 0u);

  r.url = base_ + "/size/300000";
  r.on_body = [](std::string_view) { return core::Error::New("disk full"); };
  // The sink's message arrives alone, without the method and URL that other failures carry.
  EXPECT_EQ(Do(ctx_, r).error().message(), "disk full");
}

TEST_F(HttpcTest, HeadersLimitCountsOnlyUntilTheHeaders) {
  Request hang = Req("GET", "/hang");
  // Shorter than the 8 seconds of the whole exchange, so the message tells which limit fired.
  hang.headers_timeout = 1500ms;
  EXPECT_EQ(Do(ctx_, hang).error().message(), "GET " + hang.url + ": timeout awaiting response headers");
  // Headers at once and a slow body: the headers limit does not apply to the body.
  Request slow = Req("GET", "/slowbody");
  slow.headers_timeout = 1500ms;
  auto resp = Do(ctx_, slow);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "0123456789");
}

TEST_F(HttpcTest, CancelledContextEndsTheExchange) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  // The cancel arrives while Do is blocked in the transfer, so it must be noticed from inside
  // curl's progress callback and not by the check at the start of Do.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto resp = Do(ctx, Req("GET", "/hang"));
  t.join();
  EXPECT_EQ(resp.error().message(), "context canceled");
}

TEST_F(HttpcTest, ACacheReusesTheConnection) {
  // Returns the port the peer reports in its echo, or -1 when the call fails. Equal numbers are
  // taken to mean the same connection.
  auto port = [&](ConnectionCache* cache) {
    Request r = Req("GET", "/echo");
    r.cache = cache;
    auto resp = Do(ctx_, r);
    return resp.ok() ? json::parse(resp->body)["port"].get<int>() : -1;
  };
  ConnectionCache cache;
  const int first = port(&cache);
  EXPECT_EQ(port(&cache), first);
  // Without a cache each call opens a connection of its own. Two failed calls would both give -1
  // and so fail here too.
  EXPECT_NE(port(nullptr), port(nullptr));
}

}  // namespace
}  // namespace varnel::httpc
