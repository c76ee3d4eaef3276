/*
 * Builds error values as chains of shared, immutable nodes and answers questions by walking them.
 * Each constructor fills one node, and wrapping adds a node whose cause points at the old one, so
 * copies and wraps share the nodes beneath. The lookups go from the outermost node inwards and
 * stop at the first match, so an outer errno, status code or record hides a deeper one of the same
 * kind. An empty error has no node, which ends such a walk at once.
 */
#include "internal/core/error.h"

#include <cerrno>
#include <cstring>

namespace varnel::core {

namespace {
// A static string lets message() return a reference even for an error without a node.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::WithStatus(int status_code, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->status_code = status_code;
  return Error(std::move(rep));
}

Error Error::WithErrno(int errnum, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->errnum = errnum;
  return Error(std::move(rep));
}

Error Error::Sentinel(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // The node points at itself, so equal text never makes two sentinels match.
  rep->identity = rep.get();
  return Error(std::move(rep));
}

Error Error::Recorded(std::string message, std::shared_ptr<const void> record, const void* key,
                      const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  rep->record = std::move(record);
  // The key is an address unique to the record's type; it is what lets As cast the untyped pointer
  // back.
  rep->record_key = key;
  return Error(std::move(rep));
}

const void* Error::FindRecord(const void* key) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->record_key == key) return r->record.get();
  }
  return nullptr;
}

const std::string& Error::message() const { return rep_ ? rep_->message : EmptyText(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

int Error::StatusCode() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->status_code != 0) return r->status_code;
  }
  return 0;
}

Error Wrap(std::string_view context, const Error& cause) {
  // An empty cause stays empty, so a caller can wrap a result without first testing it for
  // failure.
  if (!cause) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WrapMessage(std::move(text), cause);
}

Error WrapMessage(std::string message, const Error& cause) {
  if (!cause) return Error();
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty error.
  if (!target.rep_) return !err.rep_;
  // Without an identity, the target's own node is what the walk looks for.
  const Error::Rep* want = target.rep_->identity ? target.rep_->identity : target.rep_.get();
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == want || (r->identity != nullptr && r->identity == want)) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out = text ? text : "unknown error";
  // Only a lone leading capital is lowered: "No such file" becomes "no such file", while text that
  // opens with two capitals, such as an acronym, is kept.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::WithErrno(errnum, std::move(text));
}

// Looks at the outermost errno only, so an ENOENT beneath a different errno does not count.
bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

}  // namespace varnel::core
