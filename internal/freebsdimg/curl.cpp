// The download client over internal/httpc: a GET streamed to the caller, no redirect followed (a
// download goes only where the catalogue says) and no overall time limit, only limits on reaching
// the server and on its first answer, so that a server that never answers does not hold the fetch
// (and its per-name lock) until the context ends.
#include <chrono>

#include "internal/freebsdimg/freebsdimg.h"
#include "internal/httpc/httpc.h"

namespace varnel::freebsdimg {
namespace {

constexpr std::chrono::seconds kConnectLimit{30};
constexpr std::chrono::seconds kHeadersLimit{60};

class HTTPCClient final : public HTTPClient {
 public:
  core::Result<int> Get(const core::Context& ctx, const std::string& url,
                        const std::function<core::Error(std::string_view)>& body) override {
    httpc::Request req;
    req.url = url;
    req.connect_timeout = kConnectLimit;
    req.headers_timeout = kHeadersLimit;
    req.on_body = body;
    auto answer = httpc::Do(ctx, req);
    if (!answer.ok()) return answer.error();
    return answer->status;
  }
};

}  // namespace

std::unique_ptr<HTTPClient> NewCurlClient() { return std::make_unique<HTTPCClient>(); }

}  // namespace varnel::freebsdimg
