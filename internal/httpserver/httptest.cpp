/*
 * Runs a handler against an in-memory request and keeps its answer for checks. TestRequest fills a
 * Request::Impl with fixed connection data, lets ParseTarget split the target and points the body
 * at a string. Serve hands that request to the handler with a fresh Recorder, which fixes status
 * and headers at the first WriteHeader, Write or Flush. ListenerFd stands apart and searches the
 * process's own descriptors.
 */
#include "internal/httpserver/httptest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/httpserver/request_impl.h"

namespace varnel::httpserver {

namespace {

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  core::Result<size_t> ReadSome(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

struct TestRequest::State {
  Request::Impl impl;
  StringBody body;
  explicit State(std::string b) : body(std::move(b)) {}
};

// The body is copied into State rather than moved, because its size is still read below for
// contentLength.
TestRequest::TestRequest(std::string method, std::string target, std::string body)
    : state_(std::make_unique<State>(body)) {
  auto& r = state_->impl;
  r.method = std::move(method);
  r.target = target;
  r.host = "example.test";
  r.remoteAddr = "192.0.2.1:40000";
  r.contentLength = body.size();
  r.body = &state_->body;
  // Parsing comes after the default host, so an absolute target replaces it, and before the Host
  // header is added, so that the two agree.
  ok_ = !ParseTarget(target, r);
  r.headers.Add("Host", r.host);
  request_ = std::make_unique<Request>(&r);
}

TestRequest::~TestRequest() = default;

TestRequest& TestRequest::Set(std::string_view name, std::string_view value) {
  state_->impl.headers.Set(name, value);
  if (name == "Host") state_->impl.host = std::string(value);
  return *this;
}

TestRequest& TestRequest::WithContext(core::Context ctx) {
  state_->impl.ctx = std::move(ctx);
  return *this;
}

void Recorder::WriteHeader(int status) {
  // The first status wins: the implicit 200 of a later Write or Flush changes nothing.
  if (sent_) return;
  status_ = status;
  sent_ = true;
  sentHeader_ = header_;
}

core::Error Recorder::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return {};
}

core::Error Recorder::Flush() {
  WriteHeader(200);
  ++flushes_;
  return {};
}

core::Result<std::unique_ptr<Stream>> Recorder::TakeOver() {
  return core::Error::New("httptest: no connection to take over");
}

Recorder Serve(const Handler& handler, TestRequest& request) {
  Recorder rec;
  handler(rec, *request);
  return rec;
}

int ListenerFd(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails on a closed descriptor or a non-socket, and a connected socket reports 0;
    // both are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) continue;
    int p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (p == port) return fd;
  }
  return -1;
}

}  // namespace varnel::httpserver
