/*
 * Splits a multipart body into parts while holding only a window of it, and parses the media type
 * texts that this needs. NextPart drains the current part, reads the line that ends the delimiter
 * and then the headers of the next part; Part::Read goes through ReadPart, which hands out bytes
 * up to the next delimiter. Both work on the unread bytes of buf_ between begin_ and end_, which
 * Fill tops up from the body function. ReadPart consumes a delimiter but not the rest of its line,
 * and NextPart relies on finding that rest.
 */
#include "internal/httpserver/multipart.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::httpserver {
namespace {

// Bounds both a single line without its newline in ReadLine and the sum of a part's header lines
// in ReadHeaders.
constexpr size_t kMaxHeaderBytes = 10 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsTokenByte(char c) {
  // Refusing the zero byte here matters, as strchr would otherwise match it with the string's
  // terminator. Bytes from 0x80 up fail one of the two tests whether char is signed or not.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A backslash inside a quoted value escapes the one byte after it ("a\"b").
core::Result<std::string> ParseParamValue(std::string_view& rest) {
  if (!rest.empty() && rest.front() == '"') {
    std::string out;
    size_t i = 1;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < rest.size()) c = rest[++i];
      out.push_back(c);
    }
    // The loop stops on the closing quote, or at the end when there is none. For "a\"b"; x=1 the
    // value is a"b and rest becomes ; x=1, ready for the caller's check of the separator.
    if (i >= rest.size()) return core::Error::New("mime: invalid media parameter");
    rest.remove_prefix(i + 1);
    return out;
  }
  size_t i = 0;
  while (i < rest.size() && IsTokenByte(rest[i])) ++i;
  if (i == 0) return core::Error::New("mime: invalid media parameter");
  std::string out(rest.substr(0, i));
  rest.remove_prefix(i);
  return out;
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  // ParseMediaType stores names in lower case, so name must be in lower case too. The first of
  // several equal names is returned.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

core::Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  mt.type = Lower(Trim(text.substr(0, semi)));
  if (mt.type.empty()) return core::Error::New("mime: no media type");
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = text.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    // A trailing semicolon ends up here, so "a/b;" is accepted without parameters.
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return core::Error::New("mime: invalid media parameter");
    std::string name = Lower(Trim(rest.substr(0, eq)));
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenByte)) {
      return core::Error::New("mime: invalid media parameter");
    }
    rest = Trim(rest.substr(eq + 1));
    auto value = ParseParamValue(rest);
    if (!value.ok()) return value.error();
    mt.params.emplace_back(std::move(name), std::move(*value));
    rest = Trim(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return core::Error::New("mime: invalid media parameter");
    rest.remove_prefix(1);
  }
  return mt;
}

std::string Part::FormName() const {
  if (disposition_ != "form-data") return "";
  for (const auto& [k, v] : dispositionParams_) {
    if (k == "name") return v;
  }
  return "";
}

std::string Part::FileName() const {
  std::string name;
  for (const auto& [k, v] : dispositionParams_) {
    if (k == "filename") name = v;
  }
  if (name.empty()) return "";
  // The sender's directories are no business of ours; only the last element names the file.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  // The length check keeps a name of just "/" from becoming empty; "d/" is already "d" by now.
  if (slash != std::string::npos && name.size() > 1) name = name.substr(slash + 1);
  return name;
}

core::Result<size_t> Part::Read(char* buf, size_t n) { return reader_->ReadPart(buf, n); }

core::Result<std::string> Part::ReadUpTo(size_t limit) {
  std::string out;
  char tmp[4096];
  // Stopping at the limit does not tell whether the part has ended. The unread rest stays in the
  // reader for another Read or for NextPart to drain.
  while (out.size() < limit) {
    auto got = Read(tmp, std::min(sizeof tmp, limit - out.size()));
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    out.append(tmp, *got);
  }
  return out;
}

core::Error Part::Drain() {
  char tmp[16 << 10];
  while (true) {
    auto got = Read(tmp, sizeof tmp);
    if (!got.ok()) return got.error();
    if (*got == 0) return {};
  }
}

// A bufferSize of 0 is raised to 1, because ReadPart would otherwise return 0, which means the
// part's end. With boundary "XyZ" and bufferSize 16 the delimiter is 7 bytes and the buffer 10240
// + 7 + 8 = 10255.
MultipartReader::MultipartReader(BodyReadFunc read, std::string boundary, size_t bufferSize)
    : read_(std::move(read)),
      dashBoundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      maxRead_(std::max<size_t>(bufferSize, 1)) {
  // Room for a whole read of bufferSize bytes of data with a delimiter's worth of look-ahead, and
  // for the longest header line.
  buf_.resize(std::max(maxRead_, kMaxHeaderBytes) + delimiter_.size() + 8);
}

MultipartReader::~MultipartReader() = default;

core::Result<std::unique_ptr<MultipartReader>> MultipartReader::FromRequest(Request& r, size_t bufferSize) {
  auto mt = ParseMediaType(r.Header().Get("Content-Type"));
  if (!mt.ok() || mt->type != "multipart/form-data") {
    return core::Error::New("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = mt->Param("boundary");
  if (boundary.empty()) return core::Error::New("no multipart boundary param in Content-Type");
  // The reader keeps this pointer, so the request must outlive it.
  Request* req = &r;
  return std::make_unique<MultipartReader>([req](char* buf, size_t n) { return req->ReadBody(buf, n); },
                                           std::move(boundary), bufferSize);
}

// Moves the unread bytes to the front and appends one body read. Views into buf_ are stale
// afterwards, so callers build theirs anew on each round. A read of 0 sets eof_ and is not an
// error, which leaves the caller to decide what the end means.
core::Error MultipartReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return core::Error::New("multipart: message too large");
  auto got = read_(buf_.data() + end_, buf_.size() - end_);
  if (!got.ok()) return got.error();
  if (*got == 0) {
    eof_ = true;
  } else {
    end_ += *got;
  }
  return {};
}

core::Result<std::string> MultipartReader::ReadLine() {
  // Counted from begin_, so it still holds after Fill has moved the bytes, and no byte is searched
  // twice for the newline.
  size_t scanned = 0;
  while (true) {
    std::string_view v(buf_.data() + begin_, end_ - begin_);
    size_t nl = v.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::string line(v.substr(0, nl));
      begin_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = v.size();
    if (eof_) return core::Error::New("multipart: NextPart: EOF");
    if (v.size() >= kMaxHeaderBytes) return core::Error::New("multipart: message too large");
    if (auto err = Fill()) return err;
  }
}

core::Error MultipartReader::ReadHeaders(Part& part) {
  size_t total = 0;
  while (true) {
    auto line = ReadLine();
    if (!line.ok()) return line.error();
    if (line->empty()) break;
    // The 2 stands for the CRLF that ReadLine took off.
    total += line->size() + 2;
    if (total > kMaxHeaderBytes) return core::Error::New("multipart: message too large");
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      return core::Error::New(fmt::format("multipart: malformed MIME header line: {}", core::Quote(*line)));
    }
    part.header_.Add(Trim(std::string_view(*line).substr(0, colon)), Trim(std::string_view(*line).substr(colon + 1)));
  }
  std::string disposition = part.header_.Get("Content-Disposition");
  if (!disposition.empty()) {
    auto mt = ParseMediaType(disposition);
    // A disposition that does not parse leaves the part readable, with an empty FormName and
    // FileName.
    if (mt.ok()) {
      part.disposition_ = mt->type;
      part.dispositionParams_ = std::move(mt->params);
    }
  }
  return {};
}

core::Result<Part*> MultipartReader::NextPart() {
  if (finished_) return static_cast<Part*>(nullptr);
  // Draining must come before the reset, since it moves begin_ past the delimiter, where the code
  // below expects to read on.
  if (part_ != nullptr && !part_->done_) {
    if (auto err = part_->Drain()) return err;
  }
  part_.reset();
  if (!started_) {
    // Anything before the first delimiter line is a preamble, which the format says to ignore.
    while (true) {
      auto line = ReadLine();
      if (!line.ok()) return line.error();
      std::string_view l = *line;
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
      if (l == dashBoundary_ + "--") {
        finished_ = true;
        return static_cast<Part*>(nullptr);
      }
      if (l == dashBoundary_) break;
    }
    started_ = true;
  } else {
    // The previous part ended at a delimiter; the rest of its line says whether another follows.
    auto line = ReadLine();
    if (!line.ok()) {
      if (eof_ && end_ == begin_) return core::Error::New("multipart: NextPart: EOF");
      return line.error();
    }
    // Only the rest of the line is here: "--" for the closing "--XyZ--", an empty text or blanks
    // when another part follows.
    if (line->rfind("--", 0) == 0) {
      finished_ = true;
      return static_cast<Part*>(nullptr);
    }
    if (!Trim(*line).empty()) {
      return core::Error::New(fmt::format("multipart: expecting a new Part; got line {}",
                                          core::Quote(dashBoundary_ + *line)));
    }
  }
  part_.reset(new Part(this));
  if (auto err = ReadHeaders(*part_)) return err;
  return part_.get();
}

// Each round looks for the first delimiter in the buffer, works out how many bytes before it are
// surely data, and then ends the part, hands those bytes out or fetches more. A return of 0 for n
// above 0 means the part's end.
core::Result<size_t> MultipartReader::ReadPart(char* out, size_t n) {
  if (part_ == nullptr || part_->done_) return size_t{0};
  if (n == 0) return size_t{0};
  const size_t d = delimiter_.size();
  while (true) {
    std::string_view v(buf_.data() + begin_, end_ - begin_);
    size_t avail = 0;     // bytes before any possible delimiter, safe to hand out
    bool atEnd = false;   // a delimiter starts the buffer
    size_t from = 0;
    while (true) {
      size_t p = v.find(delimiter_, from);
      // A whole delimiter would have been found, so at most d - 1 bytes can be the start of one.
      // With d = 7 and 20 bytes buffered, 14 are data and 6 are held back until more arrives.
      if (p == std::string_view::npos) {
        // A delimiter may still begin in the last d-1 bytes.
        avail = eof_ ? v.size() : (v.size() >= d ? v.size() - (d - 1) : 0);
        break;
      }
      size_t after = p + d;
      bool real = false;
      bool unsure = false;
      if (after >= v.size()) {
        // The byte after the match decides, and it has not arrived yet. At the body's end nothing
        // can follow, so the match counts.
        if (eof_) real = true; else unsure = true;
      } else {
        char c = v[after];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
          real = true;
        } else if (c == '-') {
          if (after + 1 < v.size()) real = v[after + 1] == '-';
          else if (eof_) real = true;
          else unsure = true;
        }
      }
      // An undecided match also stops the search: the bytes before it can go out, but the match
      // itself stays in the buffer.
      if (real || unsure) {
        avail = p;
        atEnd = real && p == 0;
        break;
      }
      // The boundary text inside the data, not followed as a delimiter is: it is data.
      from = p + 1;
    }
    if (atEnd) {
      begin_ += d;
      part_->done_ = true;
      return size_t{0};
    }
    // Body reads come in small pieces; gathering up to the caller's size first keeps the count of
    // pieces handed on (stream messages, writes) low.
    if (avail > 0 && avail < std::min(n, maxRead_) && !eof_ && (begin_ > 0 || end_ < buf_.size())) {
      // Fill is called only when there is room or space to reclaim, as it reports a full buffer as
      // an error. Each round adds bytes, fills the buffer or sets eof_, so the gathering ends.
      if (auto err = Fill()) return err;
      continue;
    }
    if (avail > 0) {
      size_t k = std::min({n, avail, maxRead_});
      std::memcpy(out, buf_.data() + begin_, k);
      begin_ += k;
      return k;
    }
    // At the body's end all remaining bytes count as data, so reaching this line means the buffer
    // is empty and no delimiter came.
    if (eof_) return core::Error::New("multipart: unexpected EOF");
    // At most d + 1 undecided bytes are held here, so Fill has room.
    if (auto err = Fill()) return err;
  }
}

}  // namespace varnel::httpserver
