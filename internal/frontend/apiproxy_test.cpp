/*
 * Exercises the "/api/" proxy at two levels: the string helpers and the configuration reading are
 * called directly, while forwarding runs over real loopback sockets. In the socket tests a request
 * goes from the curl program to the front end's server, through the proxy handler, and on to a
 * fake ferryd that records the method, target, headers and body it received. The request handler
 * fills that record and the test bodies read it, so both take the same mutex. The tests run curl
 * and openssl through the shell, so both programs must be installed.
 */
#include "internal/frontend/apiproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"
#include "internal/tlscache/tlscache.h"

namespace varnel::frontend {
namespace {

using namespace std::chrono_literals;
using httpserver::TestRequest;

TEST(APIProxy, BearerHeaderTable) {
  struct Case {
    std::string value;
    bool ok;
  };
  // A tab counts as a blank, and the trailing blank in "BEARER\tabc " does not make a third word.
  // "Bearer" alone has one word and "Bearer a b" has three, so both fail.
  for (const auto& c : std::vector<Case>{{"Bearer abc", true},
                                         {"bearer abc", true},
                                         {"BEARER\tabc ", true},
                                         {"Bearer", false},
                                         {"Bearer a b", false},
                                         {"Basic x", false},
                                         {"", false}}) {
    EXPECT_EQ(hasBearerAuthorization(c.value), c.ok) << c.value;
  }
}

TEST(APIProxy, RewriteAndDialAddressTables) {
  EXPECT_EQ(apiProxyTarget("/api/v1/vms/v1", "/api/v1/vms/v1", ""), "/v1/vms/v1");
  // The target is built from the raw path: %2F must stay escaped, because the decoded "a/b" would
  // reach ferryd as two path segments instead of one.
  EXPECT_EQ(apiProxyTarget("/api/v1/vms/a%2Fb", "/api/v1/vms/a/b", "x=1&y=%20"), "/v1/vms/a%2Fb?x=1&y=%20");
  // The prefix itself may arrive escaped: %61 is "a", so "/%61pi" is six characters long. Cutting
  // a fixed four from the raw path would leave "pi/v1/status".
  EXPECT_EQ(apiProxyTarget("/%61pi/v1/status", "/api/v1/status", ""), "/v1/status");
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"0.0.0.0:8081", "127.0.0.1:8081"},
                                         {":8081", "127.0.0.1:8081"},
                                         {"[::]:8081", "[::1]:8081"},
                                         {"127.0.0.1:8081", "127.0.0.1:8081"},
                                         {"comb1.example:8081", "comb1.example:8081"}}) {
    EXPECT_EQ(ferrydDialAddress(c.in), c.out) << c.in;
  }
}

TEST(APIProxy, UpstreamFromFerrydConfig) {
  const std::string dir = core::testutil::TempDir("apiproxy-config");
  const std::string path = dir + "/ferryd.json";
  // Nothing has been written to the fresh directory yet, so this call must come before the first
  // WriteFile to meet the missing-file defaults.
  auto none = ferrydUpstreamFromConfig(path);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->address, "127.0.0.1:8081");
  EXPECT_FALSE(none->useTLS);

  commonconfig::testing::WriteFile(path, R"({"http_addr": "0.0.0.0:9443", "tls_cert": "/c.pem", "tls_key": "/k.pem"})");
  auto tls = ferrydUpstreamFromConfig(path);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ(tls->address, "127.0.0.1:9443");
  EXPECT_TRUE(tls->useTLS);
  EXPECT_EQ(tls->certPath, "/c.pem");

  // A certificate without its key is an error; it does not fall back to plain HTTP.
  commonconfig::testing::WriteFile(path, R"({"tls_cert": "/c.pem"})");
  auto half = ferrydUpstreamFromConfig(path);
  ASSERT_FALSE(half.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the loader's text free.
  EXPECT_EQ(half.error().message().rfind("reading ferryd config " + path + ": ferrydconfig: tls_cert and tls_key", 0),
            0u)
      << half.error().message();

  auto missing = ferrydTLSConfig("127.0.0.1:8081", true, dir + "/absent.pem", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("reading ferryd certificate " + dir + "/absent.pem: ", 0), 0u);
  // This file can be read but holds no PEM block, which gives a different error from a file that
  // is absent.
  commonconfig::testing::WriteFile(dir + "/empty.pem", "not a certificate\n");
  auto empty = ferrydTLSConfig("127.0.0.1:8081", true, dir + "/empty.pem", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no valid certificates found in " + dir + "/empty.pem");
}

// A stand-in for ferryd that records what reaches it.
struct Upstream {
  explicit Upstream(tlscache::Cache* tls = nullptr) {
    httpserver::Options o;
    o.tls = tls;
    // Port 0 lets the system choose a free port, so tests must ask Addr() for the real one.
    auto s = httpserver::Server::Listen("127.0.0.1:0", o);
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
    server->Start([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // The body is read before the mutex is taken, so an upload still in progress does not hold
      // up another request's record or a test reading seen.
      auto body = r.ReadAllBody();
      std::lock_guard lock(mu);
      seen.push_back({r.Method(), r.Target(), r.Header(), body.ok() ? *body : "read failed"});
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Connection", "close");
      w.Header().Set("X-Ferryd", "yes");
      w.WriteHeader(201);
      (void)w.Write(R"({"ok":true})");
    });
  }
  struct Seen {
    std::string method, target;
    httpserver::Headers header;
    std::string body;
  };
  std::unique_ptr<httpserver::Server> server;
  std::mutex mu;
  // One entry per request, appended once its body has been read. Tests index it in sending order,
  // which works because each curl call ends before the next begins.
  std::vector<Seen> seen;
};

// The front end's whole gate in front of the proxy, served for real so the proxy's sockets run.
struct ProxyFixture {
  explicit ProxyFixture(httpserver::Handler proxy) {
    Deps d;
    d.auth = nullptr;
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
    // The proxy is set before the listener starts, so the first request already finds it.
    server->SetAPIProxy(std::move(proxy));
    auto h = httpserver::Server::Listen("127.0.0.1:0", {});
    EXPECT_TRUE(h.ok());
    http = std::move(*h);
    http->Start(server->AsHandler());
  }
  // The -i flag puts the status line and headers into the returned text, so one string search can
  // check status, header or body. The arguments pass through a shell, hence the single quotes
  // around header values in the callers.
  std::string Curl(const std::string& args) {
    std::string cmd = "curl -sik --max-time 60 " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  std::string URL(const std::string& path) { return "http://" + http->Addr() + path; }
  // Members are destroyed in reverse order, so http goes first and the listener is gone before the
  // front end whose handler it calls.
  std::unique_ptr<Server> server;
  std::unique_ptr<httpserver::Server> http;
};

TEST(APIProxy, ForwardsWithoutCookiesAndAnswersItselfForUnknownRoutes) {
  Upstream ferryd;
  ferrydUpstream up;
  up.address = ferryd.server->Addr();
  auto proxy = newAPIProxy(up);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  ProxyFixture f(*proxy);

  auto got = f.Curl("-H 'Authorization: Bearer key-1' -H 'Cookie: varnel_session=abc' -H 'X-Forwarded-For: 10.0.0.9' " +
                    f.URL("/api/v1/vms/v1?verbose=1"));
  EXPECT_NE(got.find("HTTP/1.1 201"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Ferryd: yes"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"ok":true})"), std::string::npos) << got;
  auto posted = f.Curl("-X POST -H 'authorization: bearer key-2' --data-binary 'name=x' " + f.URL("/api/v1/vms"));
  EXPECT_NE(posted.find("HTTP/1.1 201"), std::string::npos) << posted;
  auto chunked = f.Curl("-X PUT -H 'Authorization: Bearer key-3' -H 'Transfer-Encoding: chunked' --data-binary "
                        "'{\"vcpus\":2}' " + f.URL("/api/v1/vms/v1"));
  EXPECT_NE(chunked.find("HTTP/1.1 201"), std::string::npos) << chunked;

  {
    // The lock lasts only for this block. If it were held during the refusals below, a request
    // that did reach ferryd would block on the mutex instead of being counted.
    std::lock_guard lock(ferryd.mu);
    ASSERT_EQ(ferryd.seen.size(), 3u);
    const auto& get = ferryd.seen[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/v1/vms/v1?verbose=1");
    EXPECT_EQ(get.header.Get("Authorization"), "Bearer key-1");
    EXPECT_FALSE(get.header.Has("Cookie"));
    EXPECT_EQ(get.header.Get("Host"), up.address);
    EXPECT_EQ(get.header.Get("X-Forwarded-For"), "10.0.0.9, 127.0.0.1");
    EXPECT_EQ(ferryd.seen[1].body, "name=x");
    EXPECT_EQ(ferryd.seen[1].header.Get("Authorization"), "bearer key-2");
    EXPECT_EQ(ferryd.seen[2].body, "{\"vcpus\":2}");
  }

  // Refused before the proxy, or by its router; none of these reaches ferryd.
  struct Case {
    std::string args, status, body;
  };
  for (const auto& c : std::vector<Case>{
           {"-H 'Authorization: Basic x' " + f.URL("/api/v1/status"), "401", "a bearer authorization header is required"},
           {"-H 'Authorization: Bearer' " + f.URL("/api/v1/status"), "401", "a bearer authorization header is required"},
           {"-H 'Authorization: Bearer a b' " + f.URL("/api/v1/status"), "401", "a bearer authorization header is required"},
           {"-X PATCH -H 'Authorization: Bearer k' " + f.URL("/api/v1/vms/v1"), "405", "Allow: DELETE, GET, HEAD, PUT"},
           {"-H 'Authorization: Bearer k' " + f.URL("/api/v1/nothing"), "404", "404 page not found"},
       }) {
    auto r = f.Curl(c.args);
    EXPECT_NE(r.find("HTTP/1.1 " + c.status), std::string::npos) << c.args << "\n" << r;
    EXPECT_NE(r.find(c.body), std::string::npos) << c.args << "\n" << r;
  }
  std::lock_guard lock(ferryd.mu);
  EXPECT_EQ(ferryd.seen.size(), 3u);
}

TEST(APIProxy, UpstreamFailuresAreBadGatewayWithAnEmptyBody) {
  ferrydUpstream up;
  // Port 1 is expected to have no listener. newAPIProxy still succeeds, so an unreachable upstream
  // shows up when a request is served, not at construction.
  up.address = "127.0.0.1:1";
  auto proxy = newAPIProxy(up);
  ASSERT_TRUE(proxy.ok());
  ProxyFixture f(*proxy);
  auto r = f.Curl("-H 'Authorization: Bearer k' " + f.URL("/api/v1/status"));
  EXPECT_NE(r.find("HTTP/1.1 502"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << r;
}

TEST(APIProxy, HTTPSVerifiedAgainstFerrydsOwnCertificate) {
  const std::string dir = core::testutil::TempDir("apiproxy-tls");
  // Each certificate is self-signed and can therefore serve as its own root. The subjectAltName
  // holds the host the client verifies, and -nodes leaves the key unencrypted so that it loads
  // without a passphrase.
  auto make = [&](const std::string& name, const std::string& san) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                      name + " -addext subjectAltName=" + san + " -keyout " + dir + "/" + name + ".key -out " + dir +
                      "/" + name + ".pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  make("ferryd", "IP:127.0.0.1");
  make("other", "IP:127.0.0.1");
  make("named", "DNS:ferryd.example");
  auto served = tlscache::Cache::New(dir + "/ferryd.pem", dir + "/ferryd.key");
  ASSERT_TRUE(served.ok());
  Upstream ferryd(served->get());
  const std::string port = ferryd.server->Addr().substr(ferryd.server->Addr().rfind(':'));

  commonconfig::testing::WriteFile(dir + "/ferryd.json", R"({"http_addr": "0.0.0.0)" + port + R"(", "tls_cert": ")" +
                                                             dir + R"(/ferryd.pem", "tls_key": ")" + dir +
                                                             R"(/ferryd.key"})");
  auto up = ferrydUpstreamFromConfig(dir + "/ferryd.json");
  ASSERT_TRUE(up.ok()) << up.error().message();
  auto proxy = newAPIProxy(*up);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  ProxyFixture f(*proxy);
  auto ok = f.Curl("-H 'Authorization: Bearer k' " + f.URL("/api/v1/status"));
  EXPECT_NE(ok.find("HTTP/1.1 201"), std::string::npos) << "a wildcard bind is dialled at loopback\n" << ok;

  // Another certificate as the roots, or ferryd's own one that names another host: 502, nothing
  // forwarded.
  auto namedPair = tlscache::Cache::New(dir + "/named.pem", dir + "/named.key");
  ASSERT_TRUE(namedPair.ok());
  Upstream named(namedPair->get());
  ferrydUpstream untrusted = *up;
  untrusted.certPath = dir + "/other.pem";
  ferrydUpstream misnamed;
  misnamed.address = named.server->Addr();
  misnamed.useTLS = true;
  misnamed.certPath = dir + "/named.pem";
  for (const auto& wrong : {untrusted, misnamed}) {
    auto p = newAPIProxy(wrong);
    ASSERT_TRUE(p.ok());
    ProxyFixture g(*p);
    auto r = g.Curl("-H 'Authorization: Bearer k' " + g.URL("/api/v1/status"));
    EXPECT_NE(r.find("HTTP/1.1 502"), std::string::npos) << wrong.certPath << "\n" << r;
  }
  std::lock_guard lock(ferryd.mu);
  // The single entry is the successful request made earlier, so the untrusted attempt added none.
  EXPECT_EQ(ferryd.seen.size(), 1u);
  std::lock_guard lock2(named.mu);
  EXPECT_TRUE(named.seen.empty());
}

}  // namespace
}  // namespace varnel::frontend
