// The "/api/" reverse proxy to this Comb's ferryd: the 22 REST routes ferryd serves, forwarded
// with "/api" cut from the path, the caller's Authorization passed on, the browser's cookies
// dropped. Bodies stream through fixed buffers both ways, so an upload or answer of any size
// passes in constant memory. An upstream that cannot be reached, refuses the connection or fails
// the TLS check answers 502 with an empty body and one log line.
//
// Thread safety: the handler may serve any number of requests at once; it holds no state that
// changes after construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

// Where ferryd listens, from its configuration file.
struct ferrydUpstream {
  std::string address = "127.0.0.1:8081";  // host:port dialled, and the name its certificate must hold
  bool useTLS = false;
  std::string certPath;    // ferryd's serving certificate, the proxy's only roots (with TLS)
  std::string serverName;  // always empty: the address's host is verified
};

// Reads ferryd.json (empty path: "/usr/local/etc/varnel/ferryd.json") with ferryd's own loader:
// a missing file gives the defaults; `http_addr` (trimmed) when set; TLS with `tls_cert` as the
// roots when `tls_cert` and `tls_key` are both set. A bind address whose host is unspecified
// ("0.0.0.0:8081", ":8081", "[::]:8081") is dialled and verified at 127.0.0.1 or ::1, where a
// wildcard listener answers. Error: "reading ferryd config <path>: <the loader's error>".
core::Result<ferrydUpstream> ferrydUpstreamFromConfig(const std::string& path = "");

// The dial address for a listen address: an unspecified host becomes the loopback address of its
// family.
std::string ferrydDialAddress(std::string_view address);

// The proxy's TLS client settings: TLS 1.2 at least, the server name (or the address's host) to
// verify, and the roots: the PEM certificates of certPath alone, or the system roots when it is
// empty.
struct ferrydTLSSettings {
  std::string verifyName;  // a DNS name or an IP address
  std::string rootsPEM;    // empty: the system roots
};
// Errors: "reading ferryd certificate <path>: <cause>", "no valid certificates found in <path>".
core::Result<ferrydTLSSettings> ferrydTLSConfig(const std::string& address, bool useTLS, const std::string& certPath,
                                                const std::string& serverName);

// The proxy with its router of the 22 patterns ("GET /api/v1/status" ... "POST /api/v1/isos"):
// another path under "/api/" answers 404, a known path with another method 405 with Allow.
core::Result<httpserver::Handler> newAPIProxy(const ferrydUpstream& upstream);
// ferrydUpstreamFromConfig with the default path, then newAPIProxy.
core::Result<httpserver::Handler> NewAPIProxy();

// The 22 patterns, in table order.
const std::vector<std::string>& apiProxyPatterns();

// An Authorization value of exactly two blank-separated words, the first "Bearer" in any case.
bool hasBearerAuthorization(std::string_view value);

// The upstream request target for a proxied request: the path as sent with "/api" cut, and the
// query unchanged.
std::string apiProxyTarget(std::string_view rawPath, std::string_view path, std::string_view rawQuery);

}  // namespace varnel::frontend
