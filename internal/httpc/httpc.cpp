/*
 * Runs one HTTP exchange on a fresh curl handle and turns curl's callbacks and result code into a
 * Response or an error. Do keeps a Transfer on its stack and hands its address to OnBody, OnHeader
 * and OnProgress, which fill the Response and, when they stop the exchange themselves, note why.
 * After the transfer Do reads those notes before curl's own code, because curl reports only that a
 * callback stopped it. A ConnectionCache wraps a curl share handle that several exchanges can
 * name, with one mutex for each kind of shared data.
 */
#include "internal/httpc/httpc.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>

#include "internal/core/text.h"

namespace varnel::httpc {
namespace {

// The state shared by Do and the callbacks. Its pointers refer to Do's arguments and locals, so it
// must not outlive that call.
struct Transfer {
  const core::Context* ctx;
  const Request* req;
  Response* resp;
  CURL* curl = nullptr;
  core::Error sink_error;  // on_body's refusal
  bool too_long = false;
  // Runs from before the transfer begins, so name lookup and connecting count against
  // headers_timeout too.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool headers_done = false;
  bool headers_late = false;
};

// curl takes a return value other than the length it passed in as a write error and stops.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->req->on_body) {
    long status = 0;
    // The status is already known here because the headers arrive before the body; it decides
    // between the sink and the Response body.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (core::Error e = t->req->on_body(std::string_view(data, len))) {
        t->sink_error = std::move(e);
        return 0;  // ends the transfer
      }
      return len;
    }
  }
  // A max_body of 0 means no cap. The check comes before the append, so the stored body never
  // exceeds the cap: with a cap of 100, 96 bytes held and a piece of 16, truncation adds 4 and
  // stops. A body of exactly 100 passes untouched.
  if (t->req->max_body > 0 && t->resp->body.size() + len > t->req->max_body) {
    if (t->req->truncate) {
      t->resp->body.append(data, t->req->max_body - t->resp->body.size());
      t->resp->truncated = true;
    }
    t->too_long = true;
    return 0;  // ends the transfer
  }
  t->resp->body.append(data, len);
  return len;
}

// curl calls this once for each header line, including the status line and the empty line that
// ends the block.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (core::StartsWith(line, "HTTP/")) {
    t->resp->headers.clear();
    // An interim answer's closing empty line had set this, so without the reset headers_timeout
    // would stop counting before the real headers came.
    t->headers_done = false;
    return size * n;
  }
  if (core::TrimSpace(line).empty()) {
    t->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case, which Response::Header relies on. Only the first colon
    // splits, so a value such as a URL keeps its own.
    t->resp->headers.emplace_back(core::ToLower(core::TrimSpace(line.substr(0, colon))),
                                  std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// curl calls this repeatedly, also while no data moves, which is what lets a silent server be
// abandoned. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (t->req->headers_timeout.count() > 0 && !t->headers_done &&
      std::chrono::steady_clock::now() - t->start > t->req->headers_timeout) {
    t->headers_late = true;
    return 1;
  }
  return 0;
}

}  // namespace

struct ConnectionCache::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// Takes the mutex exclusively even when curl asks for shared access, so the unlock needs no
// knowledge of the kind of access.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionCache::Impl*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionCache::Impl*>(user)->locks[data].unlock();
}

// Called from both the cache constructor and Do, since either may be the first use of curl in the
// process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ConnectionCache::ConnectionCache() : impl_(new Impl) {
  GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

ConnectionCache::~ConnectionCache() {
  // The share goes first, because curl may still call the lock functions, which use impl_, while
  // cleaning up. Exchanges that name this cache must have ended by then.
  curl_share_cleanup(impl_->share);
  delete impl_;
}

std::string Response::Header(std::string_view name) const {
  const std::string lower = core::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return "";
}

core::Result<Response> Do(const core::Context& ctx, const Request& req) {
  GlobalInit();
  // A context that has already ended costs no connection.
  if (core::Error e = ctx.Err()) return e;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return core::Error::New(req.method + " " + req.url + ": curl cannot make a handle");
  Response resp;
  Transfer t{&ctx, &req, &resp, curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // curl would otherwise send "Expect: 100-continue" for larger bodies and wait for an answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy this data, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      // Setting the fields alone would make this a POST; CURLOPT_CUSTOMREQUEST keeps the caller's
      // method word.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.cache != nullptr) {
    curl_easy_setopt(curl, CURLOPT_SHARE, req.cache->impl()->share);
    // A cached connection idle for more than 90 seconds is not reused.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  const std::string what = req.method + " " + req.url + ": ";
  // From here the order matters: a stop by the sink or the cap also leaves an error in rc, so
  // their notes are read first.
  if (t.sink_error) return t.sink_error;
  // The deliberate stop at the cap is a success here, whatever rc says.
  if (t.too_long && req.truncate) {
    resp.status = static_cast<int>(status);
    return resp;
  }
  if (t.too_long) return core::Error::New(what + "response body longer than " + std::to_string(req.max_body) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.headers_late) return core::Error::New(what + "timeout awaiting response headers");
  // errbuf starts out empty, so a first byte other than 0 means curl wrote a more detailed reason
  // than its general text for the code.
  if (rc != CURLE_OK) return core::Error::New(what + (errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace varnel::httpc
