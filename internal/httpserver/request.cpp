// Request access: target parsing, path values, the body under its limit, and forms.
#include <algorithm>
#include <cctype>

#include "internal/httpserver/request_impl.h"

namespace varnel::httpserver {

// Splits the target into rawPath and rawQuery and decodes the path. r.rawPath must be empty on
// entry, since a value already there is kept as the path. On a decoding error the raw fields are
// already set.
core::Error ParseTarget(std::string_view target, Request::Impl& r) {
  // As unsigned char, bytes from 0x80 up pass this test instead of turning negative; a space is
  // refused along with the control characters.
  for (unsigned char c : target)
    if (c < 0x21 || c == 0x7f) return core::Error::New("invalid control character in URL");
  if (target == "*") {
    r.rawPath = r.path = "*";
    return {};
  }
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    // Absolute form: the authority stands in for Host.
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return core::Error::New("invalid request target");
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with("?")) r.rawPath = "/";
  }
  size_t q = rest.find('?');
  if (r.rawPath.empty()) r.rawPath = std::string(rest.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  // Decoding follows the split, so an escaped question mark stays in the path: "/a%3Fb?x=1" has
  // rawPath "/a%3Fb" and rawQuery "x=1".
  auto decoded = Unescape(r.rawPath, false);
  if (!decoded.ok()) return decoded.error();
  r.path = std::move(*decoded);
  return {};
}

// The Impl stays with the caller, as TestRequest shows by passing one that lives inside its State,
// and must outlive the Request.
Request::Request(Impl* impl) : impl_(impl) {}
Request::~Request() = default;

const std::string& Request::Method() const { return impl_->method; }
const std::string& Request::Target() const { return impl_->target; }
const std::string& Request::Path() const { return impl_->path; }
const std::string& Request::RawPath() const { return impl_->rawPath; }
const std::string& Request::RawQuery() const { return impl_->rawQuery; }
const Headers& Request::Header() const { return impl_->headers; }
const std::string& Request::Host() const { return impl_->host; }
const std::string& Request::RemoteAddr() const { return impl_->remoteAddr; }
bool Request::TLS() const { return impl_->tls; }
const core::Context& Request::Context() const { return impl_->ctx; }
const std::string& Request::Pattern() const { return impl_->pattern; }
std::optional<uint64_t> Request::ContentLength() const { return impl_->contentLength; }

const Values& Request::Query() {
  // Parsed on first use and kept. A parse error is dropped here; ParseForm parses the raw query
  // again and reports it.
  if (!impl_->queryParsed) {
    impl_->queryParsed = true;
    (void)ParseQuery(impl_->rawQuery, impl_->query);
  }
  return impl_->query;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : impl_->pathValues)
    if (k == name) return v;
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  // Replacing in place adds no second entry for a name, which PathValue would not reach because it
  // returns the first match.
  for (auto& kv : impl_->pathValues)
    if (kv.first == name) {
      kv.second = std::move(value);
      return;
    }
  impl_->pathValues.emplace_back(std::move(name), std::move(value));
}

// The limit counts from the body's first byte, including what has already been read.
void Request::LimitBody(uint64_t limit) { impl_->limit = limit; }

core::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  Impl& r = *impl_;
  if (r.bodyDone || r.body == nullptr || n == 0) return size_t{0};
  // A declared length over the limit fails before any byte is read. Without a declared length only
  // the count below decides.
  if (r.contentLength && *r.contentLength > r.limit) return ErrBodyTooLarge();
  // With a limit of 10, a 10-byte body is handed out in full and the next call finds its end here;
  // an 11-byte body of undeclared length gives its first 10 bytes and then the error.
  if (r.bodyRead >= r.limit) {
    // At the limit: one more byte tells a body that fits exactly from one that is too large.
    char probe;
    auto got = r.body->ReadSome(&probe, 1);
    if (!got.ok()) return core::Wrap("http: reading request body", got.error());
    if (*got == 0) {
      r.bodyDone = true;
      return size_t{0};
    }
    return ErrBodyTooLarge();
  }
  // Capping the read at what the limit leaves means the caller never gets a byte beyond it.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, r.limit - r.bodyRead));
  auto got = r.body->ReadSome(buf, want);
  if (!got.ok()) return core::Wrap("http: reading request body", got.error());
  if (*got == 0) r.bodyDone = true;
  r.bodyRead += *got;
  return *got;
}

// Returns what is still unread, so bytes taken by an earlier ReadBody are missing. On an error the
// text gathered so far is dropped. The body's limit also bounds the memory used.
core::Result<std::string> Request::ReadAllBody() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = ReadBody(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

namespace {

bool IsURLEncoded(std::string_view contentType) {
  // Parameters are cut off first, so "application/x-www-form-urlencoded ; charset=utf-8" matches
  // once the blank is removed.
  std::string base(contentType.substr(0, contentType.find(';')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
  return base == "application/x-www-form-urlencoded";
}

}  // namespace

core::Error Request::ParseForm() {
  Impl& r = *impl_;
  // The body can be read only once, so later calls return the first outcome, error included.
  if (r.formParsed) return r.formErr;
  r.formParsed = true;
  if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") &&
      IsURLEncoded(r.headers.Get("Content-Type"))) {
    // This uses up the body, and a later ReadBody finds nothing. For other methods or content
    // types the body is left untouched.
    auto body = ReadAllBody();
    if (!body.ok()) {
      r.formErr = body.error();
    } else {
      r.formErr = ParseQuery(*body, r.postForm);
    }
  }
  Values query;
  core::Error qerr = ParseQuery(r.rawQuery, query);
  // The body's error takes precedence over the query's. Query values are still merged below when
  // the body failed.
  if (!r.formErr) r.formErr = qerr;
  // Body values come first, so a form field outweighs a query parameter of the same name.
  r.form = r.postForm;
  for (const auto& [k, vs] : query.Map())
    for (const auto& v : vs) r.form.Add(k, v);
  return r.formErr;
}

// Neither accessor parses anything; ParseForm, FormValue or PostFormValue must have run first.
const Values& Request::Form() { return impl_->form; }
const Values& Request::PostForm() { return impl_->postForm; }

std::string Request::FormValue(std::string_view name) {
  (void)ParseForm();
  // Errors are dropped, so a caller who must tell a missing field from a broken form has to call
  // ParseForm.
  return impl_->form.Get(name);
}

std::string Request::PostFormValue(std::string_view name) {
  (void)ParseForm();
  return impl_->postForm.Get(name);
}

}  // namespace varnel::httpserver
