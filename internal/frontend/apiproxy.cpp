// The "/api/" reverse proxy to ferryd over Beast: one upstream connection per request, the body
// and the answer passed through in fixed buffers, so memory stays flat whatever their size.
#include "internal/frontend/apiproxy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/ferrydconfig/ferrydconfig.h"

namespace varnel::frontend {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Carries a request that came in under "/api" over to ferryd and its answer back. The upstream's
// address and TLS settings are read from ferryd's configuration, turned into one TLS context if
// TLS is on, and bound to a router with a fixed list of patterns. For each request Serve calls
// Forward, which connects and, if needed, does the TLS handshake; Exchange then sends the head and
// the body and copies back the answer. Errors travel up to Serve, which logs them and answers 502
// as long as no header has gone out.
constexpr size_t kBuffer = 256 << 10;
// An answer whose header is larger than 1 MiB fails in read_header, before anything was passed on,
// so the client gets a 502.
constexpr size_t kMaxAnswerHeader = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The fields that belong to one connection (RFC 9110 section 7.6.1), and any the Connection
// field names.
std::set<std::string> hopByHop(const std::vector<std::string>& connection) {
  // Names are kept in lower case, so callers must lower a name before looking it up. A field
  // "Connection: close, X-Trace" adds "close" and "x-trace", and X-Trace is then not passed on.
  std::set<std::string> out = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                               "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"};
  for (const auto& value : connection) {
    for (auto token : core::Split(value, ",")) {
      auto t = core::TrimSpace(token);
      if (!t.empty()) out.insert(lower(t));
    }
  }
  return out;
}

core::Error errorOf(std::string_view step, const error_code& ec) { return core::Error::New(std::string(step) + ": " + ec.message()); }

// The client's IP address alone, as X-Forwarded-For carries it.
std::string clientIP(const std::string& remote) {
  if (remote.starts_with("[")) return remote.substr(1, remote.find(']') - 1);
  auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// Holds only settings fixed at construction, and its methods are const: each request has its own
// io_context, socket and buffers, so one object can serve many requests. A null tls_ means plain
// HTTP.
class reverseProxy {
 public:
  reverseProxy(ferrydUpstream up, std::shared_ptr<ssl::context> tls, std::string verifyName)
      : up_(std::move(up)), tls_(std::move(tls)), verifyName_(std::move(verifyName)) {}

  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) const {
    bool answered = false;
    core::Error err = Forward(w, r, answered);
    if (!err) return;
    core::Log("frontend: api proxy: " + r.Method() + " " + r.Path() + ": " + err.message());
    // After the header has gone out the answer can only be cut short, which the client sees.
    if (!answered) w.WriteHeader(502);
  }

 private:
  core::Error Forward(httpserver::ResponseWriter& w, httpserver::Request& r, bool& answered) const {
    auto hp = addrpolicy::SplitHostPort(up_.address);
    if (!hp.ok()) return hp.error();
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    error_code ec;
    auto endpoints = resolver.resolve(hp->host, hp->port, ec);
    if (ec) return errorOf("resolving " + up_.address, ec);
    tcp::socket sock(ioc);
    asio::connect(sock, endpoints, ec);
    if (ec) return errorOf("dialing " + up_.address, ec);
    // A client that leaves ends the exchange: the blocked read or write returns at once.
    auto stop = r.Context().OnDone([fd = sock.native_handle()] { ::shutdown(fd, SHUT_RDWR); });
    if (!tls_) return Exchange(sock, w, r, answered);
    ssl::stream<tcp::socket&> stream(sock, *tls_);
    error_code ipErr;
    asio::ip::make_address(verifyName_, ipErr);
    // SNI carries host names only (RFC 6066); an IP address is checked against the IP SANs.
    if (ipErr && !SSL_set_tlsext_host_name(stream.native_handle(), verifyName_.c_str())) {
      return core::Error::New("setting the TLS server name " + verifyName_);
    }
    // The mode and the callback must be set before the handshake, which is when the certificate is
    // checked: its chain against the context's roots, its name against verifyName_.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(verifyName_));
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return errorOf("TLS handshake with " + up_.address, ec);
    return Exchange(stream, w, r, answered);
  }

  std::string Head(httpserver::Request& r) const {
    std::vector<std::string> connection = r.Header().Values("Connection");
    // Cookies stay at the front end. Content-Length and X-Forwarded-For are left out of the
    // copying because they are written anew below; copying them as well would send them twice.
    auto drop = hopByHop(connection);
    // The proxy streams the body itself, so no interim answer is asked for.
    drop.insert({"host", "cookie", "expect", "content-length", "x-forwarded-for"});
    std::string head = r.Method() + " " + apiProxyTarget(r.RawPath(), r.Path(), r.RawQuery()) + " HTTP/1.1\r\n";
    head += "Host: " + up_.address + "\r\n";
    std::string forwarded;
    for (const auto& f : r.Header().Fields()) {
      std::string name = lower(f.name);
      // Comes before the drop test, as this field is itself in drop. Values from several fields
      // are joined, and the client's address goes last: "A" from client B becomes "A, B".
      if (name == "x-forwarded-for") forwarded += (forwarded.empty() ? "" : ", ") + f.value;
      if (drop.count(name)) continue;
      head += f.name + ": " + f.value + "\r\n";
    }
    std::string ip = clientIP(r.RemoteAddr());
    if (!ip.empty()) head += "X-Forwarded-For: " + (forwarded.empty() ? ip : forwarded + ", " + ip) + "\r\n";
    // No length means the body's end is unknown, so it is sent chunked; Exchange tests the same
    // condition for SendBody, and the two must agree. A known length of 0 is stated only for POST,
    // PUT and PATCH; a GET with length 0 gets neither field.
    auto length = r.ContentLength();
    if (!length) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (*length > 0 || r.Method() == "POST" || r.Method() == "PUT" || r.Method() == "PATCH") {
      head += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    return head + "\r\n";
  }

  template <class Stream>
  core::Error Exchange(Stream& s, httpserver::ResponseWriter& w, httpserver::Request& r, bool& answered) const {
    error_code ec;
    asio::write(s, asio::buffer(Head(r)), ec);
    if (ec) return errorOf("writing the request", ec);
    if (auto err = SendBody(s, r, !r.ContentLength())) return err;

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kMaxAnswerHeader);
    parser.body_limit(boost::none);
    // An answer to HEAD may state a length but has no body; without skip the parser would wait for
    // bytes that never come.
    if (r.Method() == "HEAD") parser.skip(true);
    http::read_header(s, buffer, parser, ec);
    if (ec) return errorOf("reading the answer", ec);
    const auto& answer = parser.get();
    // The names are collected in a pass of their own, because a Connection field may stand after
    // the fields it names.
    std::vector<std::string> connection;
    for (const auto& f : answer) {
      if (beast::iequals(f.name_string(), "connection")) connection.emplace_back(f.value());
    }
    auto drop = hopByHop(connection);
    for (const auto& f : answer) {
      if (drop.count(lower(f.name_string()))) continue;
      w.Header().Add(std::string(f.name_string()), std::string(f.value()));
    }
    w.WriteHeader(static_cast<int>(answer.result_int()));
    answered = true;

    std::unique_ptr<char[]> chunk(new char[kBuffer]);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.get();
      parser.get().body().size = kBuffer;
      http::read(s, buffer, parser, ec);
      // need_buffer only says that the chunk is full while more body is to come, so it counts as
      // success.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return errorOf("reading the answer's body", ec);
      // size now holds the space left over: a read of 1000 bytes leaves 261144 of 262144, so n is
      // 1000. It can be 0 when only framing was parsed.
      size_t n = kBuffer - parser.get().body().size;
      if (n == 0) continue;
      // A piece this large goes out as it is written; no flush is needed to keep memory flat.
      if (auto err = w.Write(std::string_view(chunk.get(), n))) return core::Wrap("writing the answer", err);
    }
    return {};
  }

  // Copies the body in pieces of at most kBuffer bytes until ReadBody gives 0. An error returns
  // before the closing chunk is written, so ferryd does not take a cut-off chunked body for a
  // complete one.
  template <class Stream>
  core::Error SendBody(Stream& s, httpserver::Request& r, bool chunked) const {
    std::unique_ptr<char[]> chunk(new char[kBuffer]);
    error_code ec;
    for (;;) {
      auto n = r.ReadBody(chunk.get(), kBuffer);
      if (!n.ok()) return core::Wrap("reading the request body", n.error());
      if (*n == 0) break;
      if (chunked) {
        char size[32];
        // A chunk is its size in hex, a line end, the data and a line end: a full buffer of 262144
        // bytes starts with "40000". An empty piece must not get here, since a chunk of size 0
        // ends the body.
        int len = std::snprintf(size, sizeof size, "%zx\r\n", *n);
        std::array<asio::const_buffer, 3> parts = {asio::buffer(size, static_cast<size_t>(len)),
                                                   asio::buffer(chunk.get(), *n), asio::buffer("\r\n", 2)};
        asio::write(s, parts, ec);
      } else {
        asio::write(s, asio::buffer(chunk.get(), *n), ec);
      }
      if (ec) return errorOf("writing the request body", ec);
    }
    if (chunked) {
      asio::write(s, asio::buffer("0\r\n\r\n", 5), ec);
      if (ec) return errorOf("writing the request body", ec);
    }
    return {};
  }

  ferrydUpstream up_;
  std::shared_ptr<ssl::context> tls_;
  std::string verifyName_;
};

core::Result<std::shared_ptr<ssl::context>> clientContext(const ferrydTLSSettings& settings) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  // With rootsPEM given, only those certificates are trusted, because the system roots are not
  // loaded then. It is empty when ferrydTLSConfig was given no certificate path.
  if (settings.rootsPEM.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return errorOf("loading the system roots", ec);
  } else {
    ctx->add_certificate_authority(asio::buffer(settings.rootsPEM), ec);
    if (ec) return errorOf("loading ferryd's certificate", ec);
  }
  return ctx;
}

}  // namespace

bool hasBearerAuthorization(std::string_view value) {
  auto words = core::Fields(value);
  return words.size() == 2 && lower(words[0]) == "bearer";
}

// Cuts from the raw path so that the sender's escapes survive: "/api/v1/vms/a%2Fb" with query
// "x=1" becomes "/v1/vms/a%2Fb?x=1". Decoding first would turn %2F into a path separator.
std::string apiProxyTarget(std::string_view rawPath, std::string_view path, std::string_view rawQuery) {
  std::string target;
  if (rawPath.starts_with("/api") && rawPath.size() > 3) {
    target = std::string(rawPath.substr(4));
  } else {
    // The path was sent with "/api" itself escaped: cut it from the decoded path and escape again.
    target = httpserver::PathEscape(path.starts_with("/api") ? path.substr(4) : path);
  }
  if (!rawQuery.empty()) target += "?" + std::string(rawQuery);
  return target;
}

std::string ferrydDialAddress(std::string_view address) {
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return std::string(address);
  if (hp->host.empty() || hp->host == "0.0.0.0") return addrpolicy::JoinHostPort("127.0.0.1", hp->port);
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec && ip.is_unspecified()) return addrpolicy::JoinHostPort(ip.is_v6() ? "::1" : "127.0.0.1", hp->port);
  return std::string(address);
}

core::Result<ferrydUpstream> ferrydUpstreamFromConfig(const std::string& path) {
  ferrydconfig::Manager m{path};
  ferrydUpstream up;
  auto cfg = m.Load();
  if (!cfg.ok()) {
    struct stat st {};
    // When stat fails too, as for a file that is not there, the defaults are used; a file that
    // exists but cannot be loaded is an error, so a broken configuration is not passed over.
    if (::stat(m.path().c_str(), &st) != 0) return up;
    return core::Wrap("reading ferryd config " + m.path(), cfg.error());
  }
  std::string addr(core::TrimSpace(cfg->HTTPAddr));
  if (!addr.empty()) up.address = ferrydDialAddress(addr);
  if (!cfg->TLSCert.empty() && !cfg->TLSKey.empty()) {
    up.useTLS = true;
    up.certPath = cfg->TLSCert;
  }
  return up;
}

core::Result<ferrydTLSSettings> ferrydTLSConfig(const std::string& address, bool useTLS, const std::string& certPath,
                                                const std::string& serverName) {
  ferrydTLSSettings out;
  out.verifyName = serverName;
  if (out.verifyName.empty()) {
    auto hp = addrpolicy::SplitHostPort(address);
    out.verifyName = hp.ok() ? hp->host : address;
  }
  if (!useTLS || certPath.empty()) return out;
  auto pem = core::ReadFile(certPath);
  if (!pem.ok()) return core::Wrap("reading ferryd certificate " + certPath, pem.error());
  // Only the CERTIFICATE blocks: the file may hold other blocks that are no root of anything.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  // PEM_read_bio_X509 skips blocks of other kinds and returns null when it finds no further
  // certificate; each one it returns is owned here and must be freed in the loop.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out_bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out_bio.get(), cert);
    X509_free(cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(out_bio.get(), &data);
    out.rootsPEM.append(data, static_cast<size_t>(n));
  }
  // The read that ended the loop leaves an error in OpenSSL's per-thread queue, where a later TLS
  // call could take it for its own.
  ERR_clear_error();
  if (out.rootsPEM.empty()) return core::Error::New("no valid certificates found in " + certPath);
  return out;
}

const std::vector<std::string>& apiProxyPatterns() {
  static const std::vector<std::string> patterns = {
      "GET /api/v1/status",           "GET /api/v1/health",
      "GET /api/v1/monitoring/health", "GET /api/v1/monitoring/nodes",
      "POST /api/v1/vms",             "GET /api/v1/vms",
      "GET /api/v1/vms/{id}",         "PUT /api/v1/vms/{id}",
      "DELETE /api/v1/vms/{id}",      "POST /api/v1/vms/{id}/migrate",
      "POST /api/v1/cells",           "POST /api/v1/cells/recommend",
      "POST /api/v1/jails",           "GET /api/v1/jails",
      "GET /api/v1/jails/{id}",       "PUT /api/v1/jails/{id}",
      "DELETE /api/v1/jails/{id}",    "POST /api/v1/jails/{id}/migrate",
      "POST /api/v1/networks",        "GET /api/v1/networks",
      "DELETE /api/v1/networks/{id}", "POST /api/v1/isos",
  };
  return patterns;
}

// The certificate file is read once, here, so a change to it takes effect only with a new proxy.
// The returned handler holds the router, whose routes hold the proxy, which holds the TLS context,
// so the caller has nothing else to keep alive.
core::Result<httpserver::Handler> newAPIProxy(const ferrydUpstream& upstream) {
  std::shared_ptr<ssl::context> tls;
  std::string verifyName;
  if (upstream.useTLS) {
    auto settings = ferrydTLSConfig(upstream.address, true, upstream.certPath, upstream.serverName);
    if (!settings.ok()) return settings.error();
    auto ctx = clientContext(*settings);
    if (!ctx.ok()) return ctx.error();
    tls = std::move(*ctx);
    verifyName = settings->verifyName;
  }
  auto proxy = std::make_shared<reverseProxy>(upstream, std::move(tls), std::move(verifyName));
  // Uploads to ferryd are of any size; the proxy streams them rather than holding them.
  auto router = std::make_shared<httpserver::Router>(std::numeric_limits<uint64_t>::max());
  for (const auto& pattern : apiProxyPatterns()) {
    auto err = router->Handle(pattern, [proxy](httpserver::ResponseWriter& w, httpserver::Request& r) {
      proxy->Serve(w, r);
    });
    if (err) return err;
  }
  return httpserver::Handler([router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->Serve(w, r); });
}

core::Result<httpserver::Handler> NewAPIProxy() {
  auto up = ferrydUpstreamFromConfig();
  if (!up.ok()) return up.error();
  return newAPIProxy(*up);
}

}  // namespace varnel::frontend
