// The front end's one HTTP handler: its gate ("/api/" to the proxy, the cross-origin refusal, the
// login gate), the router with the route table and its role gates, sessions, and the page
// machinery every handler shares (shell fill, rendering into a buffer, the login redirect).
//
// Thread safety: ServeHTTP and every handler run concurrently, one thread per request. The
// template set, router and keeperd client are read-only after NewServer; sessions carry their own
// lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/sessions.h"
#include "internal/frontend/shell.h"
#include "internal/frontend/views.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace varnel::frontend {

// Sets a page's or fragment's own values into its template dictionary (sections, values, includes).
using dictFill = std::function<void(ctemplate::TemplateDictionary*)>;

// The password check; present exactly when login is on.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual core::Result<bool> Authenticate(const core::Context& ctx, const std::string& username,
                                          const std::string& password) = 0;
};

// Markup the program itself built (a help marker, links of a page header). The only kind of value a
// template writes unescaped.
struct trustedHTML {
  std::string html;
};

// One Comb's point-in-time reading of who leads the Colony, as its own tallyd reports it; never a
// Colony-wide agreement, so it always says whose reading it is and, unless a leader is plainly
// known, why not.
struct colonyLeaderView {
  std::string State;  // "known", "none", "electing", "shutdown" or "unknown"
  std::string NodeID;  // the leader, in state "known" only (may be empty even then)
  bool IsLocal = false;  // the leader is the Comb whose keeperd was asked
  std::string ManagerNodeID;
  std::string LocalRaftNodeID;
  std::string RaftState;  // as tallyd spells it: "Leader", "Follower", "Candidate", "Shutdown"
  std::string Detail;     // the reason, for every state but a plainly known leader
  bool Observed = false;  // the asked keeperd reached its tallyd
  std::chrono::system_clock::time_point ObservedAt;

  // "ready", "degraded", "stopped", "error" or "unknown".
  std::string BadgeClass() const;
  // The leader's id, "Leader (no ID reported)", "Electing", "Tallyd down", "No leader" or "Leader unknown".
  std::string Label() const;
  // State "known" and NodeID equal to nodeID byte for byte.
  bool IsLeaderNode(std::string_view nodeID) const;
  // "Colony leader - read by " and the asked Comb's raft id (else its manager id); "Colony leader"
  // when it has neither.
  std::string SourceLine() const;
  // The top bar's tooltip: Detail, then for a real reading "Point-in-time read at HH:MM:SS; ..." in
  // the front end's local zone.
  std::string Tooltip() const;
};

struct combTreeEntry {
  std::string NodeID;
  std::string Href;
  bool IsLocal = false;
  bool IsLeader = false;
};

struct pageHeaderData {
  std::string Title;
  std::string Subtitle;
  trustedHTML Extra;
};

struct copyButtonData {
  std::string Value;
  std::string Label;
};

// The one view record every template receives: the shell's fields, then the page's own.
struct pageData {
  std::string ActivePage;
  std::string ActiveNodeID;
  bool AuthEnabled = false;
  std::string Username;
  std::string Role;
  std::string HiveID;
  bool CanOperate = false;
  bool CanAdmin = false;
  colonyLeaderView ColonyLeader;
  std::vector<std::string> KnownCombs;
  std::vector<combTreeEntry> CombTree;
  std::vector<railSectionView> Nav;

  pageHeaderData Header;
  std::string Path;  // the request's path, for pages that name it
  // A page's data for its own scripts, as JSON text; it reaches them as a JavaScript string that
  // the page reads with JSON.parse, so no value can end the script or start markup.
  std::string ScriptJSON;
  // The page's own values, set into the page's dictionary after the shell's.
  dictFill Fill;
};

// The leader view of a Status answer (null: none) or of the call's error; pure, "now" becomes
// ObservedAt.
colonyLeaderView colonyLeaderFromStatus(const rpc::v1::StatusResponse* status, const core::Error& err,
                                        std::chrono::system_clock::time_point now);
// The rail's Comb tree from the Status answer alone.
std::vector<combTreeEntry> gatherCombTree(const rpc::v1::StatusResponse& status);

// Template functions that the shell and the pages use.
trustedHTML hint(std::string_view text);
pageHeaderData pageHeader(std::string title, std::string subtitle, std::vector<trustedHTML> extras = {});
copyButtonData copyButton(std::string value, std::string label);
std::string vmSubtitle(std::string_view name, std::string_view id);
std::string nodeSubtitle(std::string_view nodeID);
trustedHTML hostPackagesLink(std::string_view nodeID);
std::vector<std::string> combViewNames();
std::string combViewLabel(std::string_view view);
struct statusLegendEntry {
  std::string State;
  std::string Label;
};
std::vector<statusLegendEntry> statusLegend();

// What the pages ask of other Combs' keeperds, each call at the address peerAddr gives. Safe for
// any number of calls at once.
class peerHostStatsClient {
 public:
  virtual ~peerHostStatsClient() = default;
  virtual core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) = 0;
  virtual core::Result<rpc::v1::StatusResponse> Status(const core::Context& ctx, const std::string& address) = 0;
};

struct Deps {
  std::shared_ptr<managerrpc::ManagerServiceClient> client;  // this Comb's keeperd; null: calls fail
  std::shared_ptr<Authenticator> auth;    // null: login is off
  std::map<std::string, std::string> roleMap;
  bool tlsEnabled = false;
  std::function<std::string()> hostname;  // defaults to gethostname
  httpserver::Handler apiProxy;           // empty: "/api/" answers 404
  std::shared_ptr<peerHostStatsClient> peers;  // null: every Comb is asked through `client`
  std::string peerHostnameSuffix;              // empty: member hosts, else node ids, are dialled
  std::string peerManagerPort = "17700";

  // Each area's collaborators, under its own heading.
  // ---- login, logout, users and the API proxy ----

  // ---- networks, the VM list and jails ----

  // ---- the VM page, resources, snapshots, serial log and console ----

  // ---- images, host packages and the command palette ----

  // ---- guided creation ----

  // ---- settings panels ----

  // ---- the Machine page, API keys, provenance, certificates and the trust store ----

  // ---- Comb evidence, host pages and state digests ----

  // ---- Colony join operations ----

  // ---- runtime invariants ----

  // ---- the overview, the health tree and the topology ----

  // ---- Colony update, assumptions, claims and path trace ----

  // ---- failure simulation, maintenance waves and coverage ----

  // ---- why-not, replication and the recovery handbook ----

};

class Server;
using pageHandler = void (Server::*)(httpserver::ResponseWriter&, httpserver::Request&);

// One row of the route table: the pattern, the role it needs ("" for none) and the handler.
struct routeRow {
  const char* pattern;
  const char* gate;
  pageHandler handler;  // null: not implemented yet (501)
  const char* name;     // the handler's name, for the table's test
};
const std::vector<routeRow>& routeTable();

class Server {
 public:
  // Errors: "frontend: parsing templates: <cause>", "frontend: registering routes: <cause>".
  static core::Result<std::unique_ptr<Server>> NewServer(Deps deps);
  ~Server();

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);
  httpserver::Handler AsHandler();

  sessionStore& sessions() { return sessions_; }

  // The session of the request's first "varnel_session" cookie, when valid.
  std::pair<sessionInfo, bool> currentSession(httpserver::Request& r);
  // Shell fill: a full page with keeperd's answer (or error) when the handler has one, else with
  // one Status call limited to 2 s; a fragment fills the session fields alone.
  void withAuthFieldsFrom(httpserver::Request& r, const rpc::v1::StatusResponse* status, const core::Error* err,
                          pageData& data);
  void withAuthFields(httpserver::Request& r, pageData& data);
  void withAuthFieldsForFragment(httpserver::Request& r, pageData& data);
  // Renders the define into a buffer and sends the page whole, or a 500 "template error: <cause>".
  void render(httpserver::ResponseWriter& w, const std::string& define, const pageData& data, int status = 200);
  void redirectToLogin(httpserver::ResponseWriter& w, httpserver::Request& r);
  httpserver::Handler requireRole(std::string role, httpserver::Handler h);

  // The rendered text of a define for data, or the engine's error; for tests and render.
  core::Result<std::string> renderToString(const std::string& define, const pageData& data);

  // The shared small defines on their own: "gauge" and "copy_button".
  core::Result<std::string> renderGauge(const gaugeView& g);
  core::Result<std::string> renderCopyButton(const copyButtonData& c);

  // Peer addressing: the keeperd address of a Comb, and the member-host table it falls back on,
  // refreshed from this Comb's keeperd (its transport error or the raft-unreachable text keeps the
  // last table).
  std::string peerAddr(std::string_view nodeID) const;
  core::Error RefreshPeerHosts(const core::Context& ctx);
  // A Comb's host statistics: another Comb's from its own keeperd, this Comb's from `client`.
  core::Result<rpc::v1::HostStatsResponse> fetchHostStats(const core::Context& ctx, const std::string& nodeID,
                                                          const std::string& localNodeID);
  // The same as a view, or an empty view and the explained error text.
  std::pair<StatsView, std::string> nodeHostStats(const core::Context& ctx, const std::string& nodeID,
                                                  const std::string& localNodeID);

  void handleStatic(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleNotImplemented(httpserver::ResponseWriter& w, httpserver::Request& r);

  // A fragment's or bare template's text (no shell), or the engine's error.
  core::Result<std::string> renderFragmentToString(const std::string& file, const dictFill& fill);
  // Sends a fragment whole as text/html, or a 500 "template error: <cause>".
  void writeFragment(httpserver::ResponseWriter& w, const std::string& file, const dictFill& fill, int status = 200);

  // Each area's handlers and helpers, under its own heading.
  // ---- login, logout, users and the API proxy ----

  // ---- networks, the VM list and jails ----

  // ---- the VM page, resources, snapshots, serial log and console ----

  // ---- images, host packages and the command palette ----

  // ---- guided creation ----

  // ---- settings panels ----

  // ---- the Machine page, API keys, provenance, certificates and the trust store ----

  // ---- Comb evidence, host pages and state digests ----
  // "GET /host/{id}" and "GET /host/{id}/evidence". Both ask the local Status first (its failure:
  // 503 "could not verify current Colony membership") and answer 404 "404 page not found" for an id
  // that is not a current Colony member before any other call, so a stranger's id reaches no Comb.
  void handleHostPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleClusterEvidencePage(httpserver::ResponseWriter& w, httpserver::Request& r);

  // One Comb's evidence record. Never fails: every failure is written into the record. At most two
  // calls, one after the other, under ctx and with no deadline of their own: HostStats (through the
  // peer client for another Comb, else the local keeperd), then for another Comb with a peer client
  // its own Status. localStatus is the local keeperd's answer the caller holds (null: none; it is
  // not asked again), index the request's shared cause index (null: none), now the request's one
  // instant. Safe from one task per Comb at once: it keeps no state and reads the shared inputs only.
  clusterNodeView clusterNodeEvidence(const core::Context& ctx, const std::string& nodeID,
                                      const std::string& localNodeID, const rpc::v1::StatusResponse* localStatus,
                                      const combCauseIndex* index, evidenceTime now);
  // The health probe of one Comb from what clusterNodeEvidence read (the HostStats answer and error
  // as the call returned them) plus, for another Comb with a peer client, its own Status.
  nodeHealthSignalsResult nodeHealthSignals(const core::Context& ctx, const std::string& nodeID,
                                            const std::string& localNodeID,
                                            const rpc::v1::StatusResponse* localStatus,
                                            const rpc::v1::HostStatsResponse* hostStats,
                                            const core::Error& hostStatsErr, evidenceTime now);
  // The Colony's Cells for one request: the leader reads ListVMs, then ListJails whatever the first
  // did; each failure (call error or in-band error) becomes that list's error text.
  combCauseIndex gatherCombCauseIndex(const core::Context& ctx);

  // ---- Colony join operations ----

  // ---- runtime invariants ----

  // ---- the overview, the health tree and the topology ----

  // ---- Colony update, assumptions, claims and path trace ----

  // ---- failure simulation, maintenance waves and coverage ----

  // ---- why-not, replication and the recovery handbook ----


  struct Templates;

 private:
  explicit Server(Deps deps);
  core::Error routes();
  core::Error parseTemplates();

  Deps deps_;
  std::unique_ptr<Templates> tmpl_;
  httpserver::Router mux_;
  sessionStore sessions_;
  PeerHostCache derivedPeerHosts_;

  // Each area's own state, under its own heading.
  // ---- login, logout, users and the API proxy ----

  // ---- networks, the VM list and jails ----

  // ---- the VM page, resources, snapshots, serial log and console ----

  // ---- images, host packages and the command palette ----

  // ---- guided creation ----

  // ---- settings panels ----

  // ---- the Machine page, API keys, provenance, certificates and the trust store ----

  // ---- Comb evidence, host pages and state digests ----

  // ---- Colony join operations ----

  // ---- runtime invariants ----

  // ---- the overview, the health tree and the topology ----

  // ---- Colony update, assumptions, claims and path trace ----

  // ---- failure simulation, maintenance waves and coverage ----

  // ---- why-not, replication and the recovery handbook ----

};

}  // namespace varnel::frontend
