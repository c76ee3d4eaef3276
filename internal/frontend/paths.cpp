// Which paths the login page may send a browser back to, and the VM list's sort parameters.
#include "internal/frontend/shell.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

bool isSafeRedirectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.starts_with("//") || path.starts_with("/\\")) return false;
  // A strict parse: control bytes and malformed escapes fail, as does anything with a scheme or
  // host (which a leading single "/" already rules out once the escapes are sound).
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  std::string_view p = path.substr(0, path.find('#'));
  size_t q = p.find('?');
  if (!httpserver::Unescape(p.substr(0, q), false).ok()) return false;
  if (q != std::string_view::npos) {
    std::string_view query = p.substr(q + 1);
    for (size_t i = 0; i < query.size(); ++i)
      if (query[i] == '%' && !httpserver::Unescape(query.substr(i, 3), false).ok()) return false;
  }
  return true;
}

bool isSafeLoginReturnPath(std::string_view pathWithQuery) {
  if (!isSafeRedirectPath(pathWithQuery)) return false;
  std::string_view path = pathWithQuery.substr(0, pathWithQuery.find('?'));
  if (path.ends_with("/ws") || path.ends_with("/content")) return false;
  return path != "/isos" && path != "/vms/rows" && path != "/jails/panel";
}

std::pair<std::string, std::string> parseSort(std::string_view sortValue, std::string_view dirValue) {
  std::string key;
  if (sortValue == "id" || sortValue == "node" || sortValue == "state") key = std::string(sortValue);
  return {key, dirValue == "desc" ? "desc" : "asc"};
}

}  // namespace varnel::frontend
