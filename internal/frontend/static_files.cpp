// "/static/": the embedded static tree, served by exact name. Templates live in a table of their
// own, so no path under "/static/" can name one; there are no directory listings.
#include <map>
#include <string_view>

#include "internal/frontend/embed.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

// Looks up the text from the last dot on, case-sensitively: "app.min.js" is found as ".js", while
// "A.PNG" or a name without a dot falls back to application/octet-stream.
std::string contentType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> types = {
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},                 {".png", "image/png"},
      {".ico", "image/x-icon"},                  {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},     {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(name.substr(dot));
    if (it != types.end()) return std::string(it->second);
  }
  return "application/octet-stream";
}

// Built on first use; C++ makes that initialization thread-safe, and the table is only read
// afterwards. It stores pointers to the embedded entries, which must outlive it.
const std::map<std::string_view, const embed::File*>& index() {
  static const auto table = [] {
    std::map<std::string_view, const embed::File*> m;
    for (const auto& f : embed::staticFiles()) m[f.name] = &f;
    return m;
  }();
  return table;
}

}  // namespace

void Server::handleStatic(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // substr throws when the path is shorter than the prefix, so the route must pass only paths that
  // begin with "/static/".
  std::string_view name = std::string_view(r.Path()).substr(std::string_view("/static/").size());
  auto it = index().find(name);
  if (it == index().end()) return httpserver::WriteText(w, 404, "404 page not found");
  const embed::File& f = *it->second;
  w.Header().Set("Content-Type", contentType(f.name));
  w.Header().Set("Content-Length", std::to_string(f.size));
  // Keeps browsers from guessing another type than the one sent.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Caches may reuse a file for an hour, so a changed one can show up that late.
  w.Header().Set("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  (void)w.Write(std::string_view(f.data, f.size));
}

}  // namespace varnel::frontend
