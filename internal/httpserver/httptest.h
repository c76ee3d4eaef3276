// Requests and answers without a socket, for handler tests in every package that serves HTTP.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/httpserver/httpserver.h"

namespace varnel::httpserver {

// A request as a client would send it; target "/p?q". Body bytes are read as sent. The Context is
// the background one unless set with WithContext.
class TestRequest {
 public:
  TestRequest(std::string method, std::string target, std::string body = "");
  ~TestRequest();
  TestRequest& Set(std::string_view name, std::string_view value);  // a request header
  TestRequest& WithContext(core::Context ctx);
  Request& operator*() { return *request_; }
  Request* operator->() { return request_.get(); }
  // False when the target does not parse (the server would have answered 400).
  bool ok() const { return ok_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<Request> request_;
  bool ok_ = true;
};

// Records what a handler answers.
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::Error Write(std::string_view data) override;
  core::Error Flush() override;
  bool HeaderSent() const override { return sent_; }
  int Status() const override { return status_ == 0 ? 200 : status_; }
  core::Result<std::unique_ptr<Stream>> TakeOver() override;

  int code() const { return Status(); }
  const std::string& body() const { return body_; }
  const Headers& header() const { return sentHeader_.Fields().empty() ? header_ : sentHeader_; }
  int flushes() const { return flushes_; }

 private:
  Headers header_;
  Headers sentHeader_;
  int status_ = 0;
  bool sent_ = false;
  int flushes_ = 0;
  std::string body_;
};

// Runs handler on a TestRequest and returns the recording.
Recorder Serve(const Handler& handler, TestRequest& request);

// The descriptor of this process's listening TCP socket on port, or -1: a test makes a running
// server's listener fail through it (shutdown(2)).
int ListenerFd(int port);

}  // namespace varnel::httpserver
