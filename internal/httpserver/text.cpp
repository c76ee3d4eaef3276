// Header fields, form values and the URL text rules the server and router share.
#include <algorithm>
#include <cctype>
#include <string>

#include "internal/httpserver/httpserver.h"

namespace varnel::httpserver {
namespace {

// Looks up header fields without regard to case, and converts text between its URL-escaped and
// plain forms. ParseQuery splits a query into pairs, runs each half through Unescape and stores
// the result in Values; QueryEscape and PathEscape go the other way through one Escape template
// and differ in the bytes they keep and in how a blank is written. CleanPath works on segments and
// decodes nothing. WriteText and Redirect set their headers before the status goes out.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for a character that is no hex digit; Unescape uses the same value for a digit that
// is missing.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

}  // namespace

std::string Headers::Get(std::string_view name) const {
  // The first match wins. An absent field and one with an empty value both give "", so callers who
  // care must ask Has.
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every spelling of the name first, so one field remains, and it moves to the end of the
  // list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::string Values::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? "" : it->second.front();
}

bool Values::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

const std::vector<std::string>* Values::All(std::string_view name) const {
  auto it = values_.find(name);
  // The pointer leads into the stored values rather than to a copy; null means the name is absent.
  return it == values_.end() ? nullptr : &it->second;
}

void Values::Add(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }

void Values::Set(std::string name, std::string value) { values_[std::move(name)] = {std::move(value)}; }

core::Result<std::string> Unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A digit past the end counts as invalid, so "%4" at the end of the text is an error. "%41"
      // gives 4 * 16 + 1 = 65, which is 'A'.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(text.substr(i, 3));
        return core::Error::New("invalid URL escape \"" + bad + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Passes both digits, so decoded output is never decoded again: "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A bad piece is skipped and the rest is still stored; the first error is returned at the end.
// "a=1&b=%zz&c=3" stores a and c and returns the error for b, so out may be filled even on
// failure.
core::Error ParseQuery(std::string_view text, Values& out) {
  core::Error first;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Only a raw semicolon is refused; an escaped "%3B" passes and is decoded below.
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = core::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up as data and not as a
    // separator.
    auto key = Unescape(piece.substr(0, eq), true);
    // Only the first '=' splits: "a=b=c" gives the value "b=c". A piece without one, such as "a",
    // is stored with an empty value.
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key.ok() || !value.ok()) {
      if (!first) first = key.ok() ? value.error() : key.error();
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return first;
}

namespace {

// %XX for every byte that keep refuses; a blank becomes '+' when blankIsPlus.
template <class Keep>
std::string Escape(std::string_view text, Keep keep, bool blankIsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blankIsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first: byte 0xE9 gives "%E9".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return Escape(text, Unreserved, true); }

std::string PathEscape(std::string_view text) {
  // '/' is kept, so a whole path can be passed in. '%' is not, so the text must be unescaped:
  // "a%2Fb" would become "a%252Fb".
  static const std::string_view subDelims = "/!$&'()*+,;=:@";
  return Escape(
      text, [](unsigned char c) { return Unreserved(c) || subDelims.find(static_cast<char>(c)) != std::string_view::npos; },
      false);
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // When no slash is left, slash becomes path.size() and i goes one past it, which ends the loop.
  // With <=, i may equal the size after a trailing slash, giving one empty segment that is
  // ignored.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // ".." at the root has nothing to remove and is dropped: "/../a" gives "/a", and
      // "/a/./b//../c" gives "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) return "/";
  // A non-empty out means path had a segment, so back() is valid here. "/a/b/" keeps its final
  // slash.
  if (path.back() == '/') out.push_back('/');
  return out;
}

const core::Error& ErrBodyTooLarge() {
  static const core::Error err = core::Error::Sentinel("http: request body too large");
  return err;
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // A length set earlier would describe some other body, and the newline added below changes the
  // size too.
  h.Del("Content-Length");
  w.WriteHeader(status);
  std::string body(text);
  if (body.empty() || body.back() != '\n') body.push_back('\n');
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", location);
  w.WriteHeader(status);
}

core::Result<std::unique_ptr<WebSocket>> ResponseWriter::UpgradeWebSocket(Request&, const WebSocketOptions&) {
  return core::Error::New("http: this writer cannot upgrade");
}

}  // namespace varnel::httpserver
