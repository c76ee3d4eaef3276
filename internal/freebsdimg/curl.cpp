// The libcurl client. Kept to this file so that no other header sees curl's.
#include <curl/curl.h>
#include <mutex>

#include "internal/core/text.h"
#include "internal/freebsdimg/freebsdimg.h"

namespace varnel::freebsdimg {
namespace {

struct Transfer {
  const core::Context* ctx;
  const std::function<core::Error(std::string_view)>* body;
  CURL* curl;
  core::Error body_error;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return size * n;  // an error page is not the image
  if (core::Error e = (*t->body)(std::string_view(data, size * n))) {
    t->body_error = e;
    return 0;  // ends the transfer
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

class CurlClient final : public HTTPClient {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  core::Result<int> Get(const core::Context& ctx, const std::string& url,
                        const std::function<core::Error(std::string_view)>& body) override {
    if (core::Error e = ctx.Err()) return e;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return core::Error::New("curl: cannot make a handle");
    Transfer t{&ctx, &body, curl, core::Error()};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (t.body_error) return t.body_error;
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      return core::Error::New("Get " + core::Quote(url) + ": " + why);
    }
    return static_cast<int>(status);
  }
};

}  // namespace

std::unique_ptr<HTTPClient> NewCurlClient() { return std::make_unique<CurlClient>(); }

}  // namespace varnel::freebsdimg
