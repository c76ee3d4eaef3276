#include <cstdio>

#include "internal/restshim/handlers.h"

namespace varnel::restshim {
namespace {

using HandlerFunc = void (*)(const Shim&, ResponseWriter&, Request&);

struct Route {
  const char* pattern;
  HandlerFunc handler;
};

// The whole REST interface; the front end's "/api/" proxy forwards to exactly these routes.
const Route kRoutes[] = {
    {"GET /v1/status", handleStatus},
    {"GET /v1/health", handleClusterHealth},
    {"GET /v1/monitoring/health", handleMonitoringCluster},
    {"GET /v1/monitoring/nodes", handleMonitoringNodes},
    {"POST /v1/vms", handleCreateVM},
    {"GET /v1/vms", handleListVMs},
    {"GET /v1/vms/{id}", handleGetVM},
    {"PUT /v1/vms/{id}", handleUpdateVM},
    {"DELETE /v1/vms/{id}", handleDeleteVM},
    {"POST /v1/vms/{id}/migrate", handleMigrateVM},
    {"POST /v1/cells", handleCreateCell},
    {"POST /v1/cells/recommend", handleRecommendCellType},
    {"POST /v1/jails", handleCreateJail},
    {"GET /v1/jails", handleListJails},
    {"GET /v1/jails/{id}", handleGetJail},
    {"PUT /v1/jails/{id}", handleUpdateJail},
    {"DELETE /v1/jails/{id}", handleDeleteJail},
    {"POST /v1/jails/{id}/migrate", handleMigrateJail},
    {"POST /v1/networks", handleCreateNetwork},
    {"GET /v1/networks", handleListNetworks},
    {"DELETE /v1/networks/{id}", handleDeleteNetwork},
    {"POST /v1/isos", handleUploadISO},
};

}  // namespace

Option WithDiagnosis(DiagnoseFunc diagnose) {
  return [diagnose = std::move(diagnose)](Server& s) { s.impl_->diagnose = diagnose; };
}

Server::Server(managerrpc::ManagerServiceClient& client, const std::vector<Option>& options)
    : impl_(std::make_unique<Impl>(client)) {
  for (const auto& opt : options) opt(*this);
  const Shim* shim = impl_.get();
  for (const auto& route : kRoutes) {
    HandlerFunc h = route.handler;
    auto err = impl_->mux.Handle(route.pattern, [shim, h](ResponseWriter& w, Request& r) { h(*shim, w, r); });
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

std::optional<nlohmann::json> readJSONBody(ResponseWriter& w, Request& r) {
  auto text = r.ReadAllBody();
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
