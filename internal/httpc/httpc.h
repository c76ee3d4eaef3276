// One HTTP exchange with an outside service (an ACME authority, the Cloudflare API) over libcurl:
// the request as given, no redirect followed, trust from the system store unless a CA file is
// named (tests name their own authority's), and the answer read whole up to a cap. curl's headers
// stay in the .cpp. Safe from any thread: every call has its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connections kept open between exchanges that name the same cache, so that a client talking to
// one service again and again (the Cloudflare API) reuses its TLS sessions. Safe from any thread.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "HEAD", "DELETE", ...
  std::string url;
  Headers headers;   // sent as given ("Content-Type", "application/json")
  std::string body;  // sent when non-empty (and always for POST)
  std::string ca_file;  // trusted authorities in PEM; empty: the system store
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none but the context
  std::chrono::milliseconds connect_timeout{0};  // connection and TLS; 0: curl's own
  // From the start until the last response header has arrived; 0: no limit of its own.
  std::chrono::milliseconds headers_timeout{0};
  size_t max_body = 4 << 20;  // a longer answer fails the call, unless truncate is set
  bool truncate = false;      // keep the first max_body bytes of a longer answer and say so
  ConnectionCache* cache = nullptr;  // null: a connection of its own, closed at the end
  // When set, the body of a 200 answer goes here piece by piece as it arrives, never into
  // Response::body and without max_body (a download of any size); an answer of another status is
  // read into body as usual. The sink's error ends the exchange and is the call's error unchanged.
  std::function<core::Error(std::string_view)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in arrival order
  std::string body;
  bool truncated = false;  // the answer went on beyond max_body (only with Request::truncate)
  // The first value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
};

// Performs the exchange. An answer of any status is a Response; errors are the transfer's own,
// "<METHOD> <url>: <curl's reason>", "<METHOD> <url>: response body longer than N bytes", or the
// context's error when it ended first, or "<METHOD> <url>: timeout awaiting response headers".
core::Result<Response> Do(const core::Context& ctx, const Request& req);

}  // namespace varnel::httpc
