// What the route handlers share: the server's state, the pass-through of the caller's
// authorization, and the JSON writers with the error mapping. Not part of the package's contract.
#pragma once

#include <cstdint>
#include <string>

#include "internal/httpserver/httpserver.h"
#include "internal/httpserver/multipart.h"
#include "internal/managerrpc/client.h"
#include "internal/restshim/restshim.h"
#include "internal/restshim/views.h"

namespace varnel::restshim {

using httpserver::Request;
using httpserver::ResponseWriter;

// The most a JSON request body may hold; the upload route alone is not bound by it.
inline constexpr uint64_t kMaxJSONBodyBytes = 1 << 20;

struct Server::Impl {
  explicit Impl(managerrpc::ManagerServiceClient& c) : client(c) {}
  managerrpc::ManagerServiceClient& client;
  // Every route is held to the JSON bound unless it says otherwise (the upload).
  httpserver::Router mux{kMaxJSONBodyBytes};
  DiagnoseFunc diagnose;
};
using Shim = Server::Impl;

// The call options of the request's one call: the first Authorization value, verbatim, as
// "authorization" metadata; nothing when it is empty. The call runs under the request's context,
// so it ends when the client leaves.
managerrpc::CallOptions authContext(const Request& r);

void writeJSON(ResponseWriter& w, int status, const Json& value);
// 400 (or another status) with {"error": text}.
void writeErrorText(ResponseWriter& w, int status, const std::string& text);
// A failed call: 502, or 500 for a permanent diagnosis, with error_class and hint when diagnosed.
void writeUpstream(const Shim& s, ResponseWriter& w, const core::Error& err);
// An in-band refusal: 503 with leader_hint when keeperd gave one, else 400. A given err goes to
// writeUpstream instead.
void writeError(const Shim& s, ResponseWriter& w, const core::Error& err, const std::string& text,
                const std::string& leaderHint);

// 413 {"error": "request body too large"}, closing the connection.
void writeBodyTooLarge(ResponseWriter& w);

// The body as one JSON value; on failure the 400 "invalid JSON body: ..." (or, past the route's
// bound, the 413) is written and nullopt comes back.
std::optional<nlohmann::json> readJSONBody(ResponseWriter& w, Request& r);

void handleStatus(const Shim& s, ResponseWriter& w, Request& r);
void handleClusterHealth(const Shim& s, ResponseWriter& w, Request& r);
void handleMonitoringCluster(const Shim& s, ResponseWriter& w, Request& r);
void handleMonitoringNodes(const Shim& s, ResponseWriter& w, Request& r);
void handleCreateVM(const Shim& s, ResponseWriter& w, Request& r);
void handleListVMs(const Shim& s, ResponseWriter& w, Request& r);
void handleGetVM(const Shim& s, ResponseWriter& w, Request& r);
void handleUpdateVM(const Shim& s, ResponseWriter& w, Request& r);
void handleDeleteVM(const Shim& s, ResponseWriter& w, Request& r);
void handleMigrateVM(const Shim& s, ResponseWriter& w, Request& r);
void handleCreateCell(const Shim& s, ResponseWriter& w, Request& r);
void handleRecommendCellType(const Shim& s, ResponseWriter& w, Request& r);
void handleCreateJail(const Shim& s, ResponseWriter& w, Request& r);
void handleListJails(const Shim& s, ResponseWriter& w, Request& r);
void handleGetJail(const Shim& s, ResponseWriter& w, Request& r);
void handleUpdateJail(const Shim& s, ResponseWriter& w, Request& r);
void handleDeleteJail(const Shim& s, ResponseWriter& w, Request& r);
void handleMigrateJail(const Shim& s, ResponseWriter& w, Request& r);
void handleCreateNetwork(const Shim& s, ResponseWriter& w, Request& r);
void handleListNetworks(const Shim& s, ResponseWriter& w, Request& r);
void handleDeleteNetwork(const Shim& s, ResponseWriter& w, Request& r);
void handleUploadISO(const Shim& s, ResponseWriter& w, Request& r);

// The file part as one UploadISO stream: the metadata, then one chunk per read of the part.
core::Result<rpc::v1::UploadISOResponse> uploadISOStream(const Shim& s, const Request& r, httpserver::Part& file,
                                                         const std::string& expectedSHA256,
                                                         const std::string& comment);

}  // namespace varnel::restshim
