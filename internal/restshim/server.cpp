#include <cstdio>
#include <limits>

#include "internal/restshim/handlers.h"

namespace varnel::restshim {
namespace {

using HandlerFunc = void (*)(const Shim&, ResponseWriter&, Request&);

// What a route reads of its request.
enum class Body { none, json, upload };

struct Route {
  const char* pattern;
  HandlerFunc handler;
  Body body = Body::none;
};

// The whole REST interface; the front end's "/api/" proxy forwards to exactly these routes.
const Route kRoutes[] = {
    {"GET /v1/status", handleStatus},
    {"GET /v1/health", handleClusterHealth},
    {"GET /v1/monitoring/health", handleMonitoringCluster},
    {"GET /v1/monitoring/nodes", handleMonitoringNodes},
    {"POST /v1/vms", handleCreateVM, Body::json},
    {"GET /v1/vms", handleListVMs},
    {"GET /v1/vms/{id}", handleGetVM},
    {"PUT /v1/vms/{id}", handleUpdateVM, Body::json},
    {"DELETE /v1/vms/{id}", handleDeleteVM},
    {"POST /v1/vms/{id}/migrate", handleMigrateVM, Body::json},
    {"POST /v1/cells", handleCreateCell, Body::json},
    {"POST /v1/cells/recommend", handleRecommendCellType, Body::json},
    {"POST /v1/jails", handleCreateJail, Body::json},
    {"GET /v1/jails", handleListJails},
    {"GET /v1/jails/{id}", handleGetJail},
    {"PUT /v1/jails/{id}", handleUpdateJail, Body::json},
    {"DELETE /v1/jails/{id}", handleDeleteJail},
    {"POST /v1/jails/{id}/migrate", handleMigrateJail, Body::json},
    {"POST /v1/networks", handleCreateNetwork, Body::json},
    {"GET /v1/networks", handleListNetworks},
    {"DELETE /v1/networks/{id}", handleDeleteNetwork},
    {"POST /v1/isos", handleUploadISO, Body::upload},
};

// Whether keeperd refuses a call that carries no key: the refusal, or the empty error while the
// Colony checks no keys. The call changes nothing and reads nothing of the Colony.
core::Error keylessRefusal(const Shim& s, const Request& r) {
  auto res = s.client.RecommendCellType(r.Context(), rpc::v1::RecommendCellTypeRequest(), authContext(r));
  return res.ok() ? core::Error() : res.error();
}

// What is decided before a route reads its body: the bound of a declared length, then, for a body
// sent without a key, whether keeperd would take the call at all. A client must not make ferryd
// wait for, or hold, a body whose answer is already known.
void serveRoute(const Shim& s, const Route& route, ResponseWriter& w, Request& r) {
  if (route.body != Body::none) {
    const std::optional<uint64_t> declared = r.ContentLength();
    if (route.body == Body::json && declared && *declared > kMaxJSONBodyBytes) return writeBodyTooLarge(w);
    const bool hasBody = !declared || *declared > 0;
    if (hasBody && r.Header().Get("Authorization").empty()) {
      if (core::Error refused = keylessRefusal(s, r)) {
        w.Header().Set("Connection", "close");
        return writeUpstream(s, w, refused);
      }
    }
  }
  route.handler(s, w, r);
}

}  // namespace

Option WithDiagnosis(DiagnoseFunc diagnose) {
  return [diagnose = std::move(diagnose)](Server& s) { s.impl_->diagnose = diagnose; };
}

Server::Server(managerrpc::ManagerServiceClient& client, const std::vector<Option>& options)
    : impl_(std::make_unique<Impl>(client)) {
  for (const auto& opt : options) opt(*this);
  const Shim* shim = impl_.get();
  for (const Route& route : kRoutes) {
    httpserver::RouteOptions opts;
    // Uploads are as large as the image; keeperd, not ferryd, limits what it accepts.
    if (route.body == Body::upload) opts.bodyLimit = std::numeric_limits<uint64_t>::max();
    auto err = impl_->mux.Handle(
        route.pattern, [shim, &route](ResponseWriter& w, Request& r) { serveRoute(*shim, route, w, r); }, opts);
    if (err) {
      // The table is fixed at build time; a refused pattern is a programming fault.
      std::fprintf(stderr, "restshim: %s\n", err.message().c_str());
      std::abort();
    }
  }
}

Server::~Server() = default;

void Server::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->mux.Serve(w, r); }

httpserver::Handler Server::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

std::unique_ptr<Server> NewServer(managerrpc::ManagerServiceClient& client, std::vector<Option> options) {
  return std::make_unique<Server>(client, options);
}

const std::vector<std::string>& RoutePatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& route : kRoutes) v->push_back(route.pattern);
    return v;
  }();
  return *patterns;
}

managerrpc::CallOptions authContext(const Request& r) {
  managerrpc::CallOptions opts;
  std::string auth = r.Header().Get("Authorization");
  if (!auth.empty()) opts.metadata.emplace_back("authorization", auth);
  return opts;
}

void writeJSON(ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A client that has gone away is nobody to tell.
  (void)w.Write(value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void writeErrorText(ResponseWriter& w, int status, const std::string& text) {
  writeJSON(w, status, Json{{"error", text}});
}

void writeUpstream(const Shim& s, ResponseWriter& w, const core::Error& err) {
  Json body{{"error", err.message()}};
  int status = 502;
  if (s.diagnose) {
    LinkDiagnosis d = s.diagnose(err);
    if (!d.Class.empty()) {
      body["error_class"] = d.Class;
      if (!d.Detail.empty()) body["hint"] = d.Detail;
      if (d.Permanent) status = 500;
    }
  }
  writeJSON(w, status, body);
}

void writeError(const Shim& s, ResponseWriter& w, const core::Error& err, const std::string& text,
                const std::string& leaderHint) {
  if (err) return writeUpstream(s, w, err);
  if (!leaderHint.empty()) {
    writeJSON(w, 503, Json{{"error", text}, {"leader_hint", leaderHint}});
    return;
  }
  writeErrorText(w, 400, text);
}

void writeBodyTooLarge(ResponseWriter& w) {
  // What is left of the body is nobody's to read: the connection ends with this answer.
  w.Header().Set("Connection", "close");
  writeErrorText(w, 413, "request body too large");
}

std::optional<nlohmann::json> readJSONBody(ResponseWriter& w, Request& r) {
  auto text = r.ReadAllBody();
  if (!text.ok() && core::Is(text.error(), httpserver::ErrBodyTooLarge())) {
    writeBodyTooLarge(w);
    return std::nullopt;
  }
  if (!text.ok()) {
    writeErrorText(w, 400, "invalid JSON body: " + text.error().message());
    return std::nullopt;
  }
  auto value = parseOneValue(*text);
  if (!value.ok()) {
    writeErrorText(w, 400, "invalid JSON body: " + value.error().message());
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace varnel::restshim
