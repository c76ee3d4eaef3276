// A streaming reader of "multipart/form-data" bodies: parts come one at a time, in the body's
// order, and a part's bytes are handed out as they arrive, so that an upload of any size passes
// through a buffer of fixed size and is never held whole.
//
// The reader reads its body through a function (a Request's ReadBody, or a test's string). It is
// used by one task at a time and owns its buffer; a Part belongs to its reader and is valid until
// the next NextPart.
//
// Errors (texts after which a caller may add its own context):
//   "request Content-Type isn't multipart/form-data"  FromRequest: another or no media type
//   "no multipart boundary param in Content-Type"      FromRequest: no usable boundary
//   "multipart: NextPart: EOF"                         the body ended before the closing delimiter
//   "multipart: expecting a new Part; got line %q"     bytes after a delimiter that start no part
//   "multipart: malformed MIME header line: %q"        a part header line without a colon
//   "multipart: message too large"                     a part's header over 10 KiB
//   "multipart: unexpected EOF"                        the body ended inside a part
//   and the body read's own error, unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::httpserver {

// Reads up to n bytes of the body into buf: the count, 0 at its end, or an error.
using BodyReadFunc = std::function<core::Result<size_t>(char* buf, size_t n)>;

// The media type and its parameters of a Content-Type text ("multipart/form-data;
// boundary=x"); the type in lower case, parameter names in lower case, quoted values unquoted.
// Error: "mime: no media type", "mime: invalid media parameter".
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;  // "" when absent
};
core::Result<MediaType> ParseMediaType(std::string_view text);

class MultipartReader;

// One part of the body.
class Part {
 public:
  const Headers& Header() const { return header_; }
  // The disposition's "name" parameter when the disposition is "form-data", else "".
  std::string FormName() const;
  // The disposition's "filename" parameter without any directory part ("a/b.iso" gives
  // "b.iso"); "" when absent.
  std::string FileName() const;
  // Up to n bytes of the part (at most the reader's buffer size): the count, fewer than n only at
  // the part's end or when the body's end is near, 0 at the part's end, or an error. Body reads
  // go on until that much is there, so each call hands out a large piece.
  core::Result<size_t> Read(char* buf, size_t n);
  // Reads up to limit bytes of the part into a text (less when the part ends first).
  core::Result<std::string> ReadUpTo(size_t limit);
  // Reads the rest of the part and throws it away.
  core::Error Drain();

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader* reader) : reader_(reader) {}
  MultipartReader* reader_;
  Headers header_;
  std::string disposition_;
  std::vector<std::pair<std::string, std::string>> dispositionParams_;
  bool done_ = false;
};

class MultipartReader {
 public:
  // bufferSize bounds what the reader holds of the body at once (and so the largest single
  // Read of a part).
  MultipartReader(BodyReadFunc read, std::string boundary, size_t bufferSize = 256 << 10);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // A reader over the request's body when its Content-Type is multipart/form-data with a
  // boundary.
  static core::Result<std::unique_ptr<MultipartReader>> FromRequest(Request& r,
                                                                   size_t bufferSize = 256 << 10);

  // The next part, after reading what is left of the current one; nullptr at the closing
  // delimiter.
  core::Result<Part*> NextPart();

 private:
  friend class Part;
  core::Error Fill();
  core::Result<size_t> ReadPart(char* buf, size_t n);
  core::Result<std::string> ReadLine();
  core::Error ReadHeaders(Part& part);

  BodyReadFunc read_;
  std::string dashBoundary_;  // "--boundary"
  std::string delimiter_;     // "\r\n--boundary"
  size_t maxRead_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::unique_ptr<Part> part_;
};

}  // namespace varnel::httpserver
