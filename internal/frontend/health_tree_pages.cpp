// "GET /cluster-health.json": the health tree of this request's evidence, for outside monitors.
#include "api/rpc/manager.pb.h"
#include "internal/frontend/health_tree.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

std::string Server::healthTreeDomain() const { return healthTreeDomainOf(deps_.hostname ? deps_.hostname() : ""); }

void Server::handleClusterHealthJSON(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // 1. Without this Comb's membership nothing else is asked.
  auto status = overviewStatus(r.Context());
  if (!status.ok()) return httpserver::WriteText(w, 503, "cluster health is unavailable");
  // 2-5. The inventory, one moment, every Comb's evidence at once, each bounded.
  combCauseIndex inventory = gatherBoundedCauseIndex(r.Context());
  const evidenceTime now = std::chrono::system_clock::now();
  const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<clusterNodeView> views = gatherCombEvidence(r.Context(), *status, inventory, now);
  // 6.
  const std::string body = healthTreeJSON(buildHealthTree(std::move(views), &inventory, nowUnix, healthTreeDomain()));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace varnel::frontend
