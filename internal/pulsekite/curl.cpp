// The libcurl client of the heartbeat. Kept to this file so that no other header sees curl's.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "internal/pulsekite/pulsekite.h"

namespace varnel::pulsekite {

namespace {

struct Transfer {
  const core::Context* ctx;
  CURL* curl;
  long status = 0;  // set once the final response's headers have ended
};

// Ends the transfer at the blank line after the final response's headers: the status is all a
// ping needs, and the body is never read.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const bool end_of_headers = (len == 2 && std::memcmp(data, "\r\n", 2) == 0) || (len == 1 && data[0] == '\n');
  if (!end_of_headers) return len;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // an interim answer; the real one follows
  t->status = code;
  return 0;
}

size_t OnBody(char*, size_t, size_t, void*) { return 0; }

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(std::chrono::nanoseconds timeout) : timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  core::Result<int> Get(const core::Context& ctx, const std::string& url) override {
    if (core::Error e = ctx.Err()) return e;
    CURLU* parsed = curl_url();
    if (parsed == nullptr || curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(parsed);
      return ErrConstructingRequest();
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      curl_url_cleanup(parsed);
      return core::Error::New("no transfer handle");
    }
    Transfer t{&ctx, curl};
    // curl's own default "Accept: */*" goes: the request carries no header of the program's.
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    curl_easy_setopt(curl, CURLOPT_CURLU, parsed);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout_).count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_url_cleanup(parsed);
    if (t.status != 0) return static_cast<int>(t.status);
    if (ctx.Done()) return ctx.Err();
    // The transport's own text can quote the URL; the caller shows none of it.
    return core::Error::New(curl_easy_strerror(rc));
  }

 private:
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewCurlClient(std::chrono::nanoseconds timeout) {
  return std::make_unique<CurlClient>(timeout);
}

}  // namespace varnel::pulsekite
