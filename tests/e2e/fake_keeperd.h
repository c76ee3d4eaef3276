// A scriptable ManagerService server for the front end's tests: per method an answer (the
// response in protobuf text format), an in-band error (the response's `error` field), a call
// status, or a hang until the caller gives up; every call is logged with its metadata. Methods
// without a script answer status Unimplemented, as a keeperd without them would.
//
// Thread safety: every member may be called from any thread while calls run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::e2e {

class FakeKeeperd {
 public:
  struct Script {
    enum Kind { kAnswer, kInBandError, kStatus, kHang } kind = kAnswer;
    std::string text;  // the answer's text format, the in-band error, or the status message
    int code = 0;      // kStatus: the gRPC status code
  };
  struct Call {
    std::string method;  // "Status"
    std::vector<std::pair<std::string, std::string>> metadata;
    uint64_t seq = 0;  // the call's place among the calls of every fake in this process
    std::string request;  // the request in protobuf short text format
  };
  // One UploadISO stream as it arrived: the frames in order (true for a metadata frame) with their
  // chunk sizes, the first frame's fields and the chunks joined. Answered with the metadata's name,
  // or with the in-band error an "UploadISO error <text>" script sets.
  struct Upload {
    std::vector<std::pair<bool, size_t>> frames;
    std::string name, expectedSHA256, comment;
    std::string data;
    bool complete = false;  // the client closed its side
  };

  // Listens on address ("127.0.0.1:0" picks a port). The address is this fake's alone: a second
  // listener on it fails instead of sharing its calls. Error: "fake keeperd: listen <address>".
  static core::Result<std::unique_ptr<FakeKeeperd>> Start(const std::string& address = "127.0.0.1:0");
  ~FakeKeeperd();

  std::string Address() const;  // "<host>:<port>" of the address it listens on

  void Set(const std::string& method, Script script);
  void Answer(const std::string& method, const std::string& textProto) { Set(method, {Script::kAnswer, textProto, 0}); }
  void InBandError(const std::string& method, const std::string& text) { Set(method, {Script::kInBandError, text, 0}); }
  void Fail(const std::string& method, int code, const std::string& message) { Set(method, {Script::kStatus, message, code}); }
  void Hang(const std::string& method) { Set(method, {Script::kHang, "", 0}); }
  // Every unary call from now on waits d (or until its caller gives up) before it is answered.
  void Delay(std::chrono::milliseconds d);
  // Lines "<Method> answer <text>", "<Method> error <text>", "<Method> status <code> <message>",
  // "<Method> hang"; '#' starts a comment. Error: "fake keeperd: script line <n>: <why>".
  core::Error LoadScript(const std::string& text);

  std::vector<Call> Calls() const;
  std::vector<Upload> Uploads() const;
  size_t CallCount(const std::string& method) const;
  size_t Hanging() const;
  // Each call is appended to this file as one line "<prefix><Method>\t<key>=<value>,..." as it
  // arrives; fakes of one process may share the file.
  void LogTo(std::string path, std::string prefix = "");

  struct Impl;

 private:
  explicit FakeKeeperd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::e2e
