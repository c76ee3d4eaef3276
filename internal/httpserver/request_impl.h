// What a Request holds; shared by the server, the router and the test helpers, not part of the
// package's contract.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpserver/httpserver.h"

namespace varnel::httpserver {

// Where body bytes come from: the connection, or a test's string.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes, 0 at the end of the body.
  virtual core::Result<size_t> ReadSome(char* buf, size_t n) = 0;
};

struct Request::Impl {
  std::string method;
  std::string target;
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  std::string host;
  std::string remoteAddr;
  bool tls = false;
  Headers headers;
  core::Context ctx;

  std::vector<std::pair<std::string, std::string>> pathValues;
  std::string pattern;

  std::optional<uint64_t> contentLength;
  BodySource* body = nullptr;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  uint64_t bodyRead = 0;
  bool bodyDone = false;

  bool queryParsed = false;
  Values query;
  bool formParsed = false;
  core::Error formErr;
  Values form;
  Values postForm;
};

// Splits a request target into path, raw path and query (origin form "/p?q", absolute form
// "http://host/p?q", or "*"), refusing control bytes and bad %-escapes in the path:
// "invalid control character in URL", "invalid URL escape \"%zz\"", "invalid request target".
core::Error ParseTarget(std::string_view target, Request::Impl& r);

}  // namespace varnel::httpserver
