// ferryd's bounds on a real connection: a refused body is refused before it is read, so a client
// that declares one and never sends it is still answered (waiting for it would end in a 408).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpserver/server_testing.h"
#include "internal/restshim/fake_client_testing.h"

namespace varnel::restshim {
namespace {

using namespace std::chrono_literals;
namespace pb = rpc::v1;

std::string Chunked(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n0\r\n\r\n";
}

TEST(Limits, RefusedBodiesAreAnsweredBeforeTheyAreRead) {
  const std::string missingKey = "rpc error: code = Unauthenticated desc = missing API key";
  // A JSON value of exactly the bound.
  const std::string atBound = R"({"id":"a","name":")" + std::string((1 << 20) - 20, 'n') + R"("})";
  ASSERT_EQ(atBound.size(), 1u << 20);
  const std::string form = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.iso\"\r\n\r\n" +
                           std::string(3 << 19, 'i') + "\r\n--zz--\r\n";
  struct Case {
    std::string name;
    std::string head;  // after the request line
    std::string body;
    bool keyed;  // the Colony checks keys
    int status;
    std::string error;  // the answer's "error"; "" for a success
    int routeCalls, keylessCalls;
  };
  const std::string json = "POST /v1/vms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string key = "Authorization: Bearer k\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"declared past the bound", json + key + "Content-Length: 1048577\r\n\r\n", "", true, 413,
       "request body too large", 0, 0},
      {"declared far past the bound, before the key", json + "Content-Length: 1000000000000\r\n\r\n", "", true, 413,
       "request body too large", 0, 0},
      {"chunked past the bound", json + key + chunked + "\r\n", Chunked(std::string((1 << 20) + 1, ' ')), true, 413,
       "request body too large", 0, 0},
      {"no key: declared and never sent", json + "Content-Length: 1048576\r\n\r\n", "", true, 502, missingKey, 0, 1},
      {"no key: chunked and never sent", json + chunked + "\r\n", "", true, 502, missingKey, 0, 1},
      {"no key where the Colony checks none", json + "Content-Length: 1048576\r\n\r\n", atBound, false, 201, "", 1, 1},
      {"a key and a body at the bound", json + key + chunked + "\r\n", Chunked(atBound), true, 201, "", 1, 0},
      {"the upload is not held to the bound",
       "POST /v1/isos HTTP/1.1\r\nHost: x\r\n" + key + "Content-Type: multipart/form-data; boundary=zz\r\n" +
           "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n",
       form, true, 201, "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClient client;
    if (c.keyed) client.recommendAnswer = core::Error::New(missingKey);
    pb::CreateVMResponse created;
    created.mutable_vm()->set_id("a");
    client.createVMAnswer = created;
    auto shim = NewServer(client);
    auto http = httpserver::Server::Listen("127.0.0.1:0", {.name = "ferryd"});
    ASSERT_TRUE(http.ok()) << http.error().message();
    (*http)->Start(shim->AsHandler());
    httpserver::testing::Client wire((*http)->Addr());
    // A server that answers early may stop reading; what it did not take is no concern here.
    (void)wire.Send(c.head + c.body);
    auto a = wire.Read();
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, nlohmann::json({{"error", c.error}}).dump() + "\n");
      EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos) << a.head;
    }
    EXPECT_EQ(client.calls, c.routeCalls);
    EXPECT_EQ(client.recommendCalls, c.keylessCalls);
    if (c.status == 201 && !client.uploaded.empty()) {
      EXPECT_EQ(client.uploaded[0].data.size(), size_t{3 << 19});
    }
    EXPECT_FALSE((*http)->Shutdown(core::Context::Clock::now() + 30s));
  }
}

}  // namespace
}  // namespace varnel::restshim
