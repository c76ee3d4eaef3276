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
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/frontend/accounts.h"
#include "internal/frontend/evidence.h"
#include "internal/frontend/guided.h"
#include "internal/frontend/handbook.h"
#include "internal/frontend/images.h"
#include "internal/frontend/invariants.h"
#include "internal/frontend/join_views.h"
#include "internal/frontend/machine.h"
#include "internal/frontend/overview_views.h"
#include "internal/frontend/replication.h"
#include "internal/frontend/sessions.h"
#include "internal/frontend/settings.h"
#include "internal/frontend/shell.h"
#include "internal/frontend/simulate_views.h"
#include "internal/frontend/update_views.h"
#include "internal/frontend/views.h"
#include "internal/frontend/vmdetail.h"
#include "internal/frontend/whynot_views.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "internal/pam/lockout.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace varnel::rpc::v1 {
class FirewallRule;
}  // namespace varnel::rpc::v1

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
  // The top bar's Colony title (tooltip: the full id) and health chip; only the overview sets
  // them, every other page shows the product name and no chip.
  std::string ColonyName;
  std::string ColonyNameFull;
  std::string ChipState, ChipLabel, ChipDetail;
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

// Whether url (an Origin value "https://host:8443", or a Referer's whole address) names the
// origin of a request sent to host, over TLS or not: the same scheme, and the same host and port
// without regard to case once each side's default port is dropped ("https://c1" names "c1:443").
// A value that does not parse ("null" included) names another origin. Both the refusal of
// cross-origin writes and the console's upgrade judge by it.
bool namesOrigin(std::string_view url, std::string_view host, bool tls);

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
  std::shared_ptr<roleMapPersister> roleMapStore;  // null: role changes live in memory only
  std::shared_ptr<PasswordSetter> passwords;       // null: password changes are refused
  core::Clock* clock = nullptr;                    // lockout and cookie times; null: the system clock
  std::function<std::optional<uid_t>(const std::string&)> accountUID;  // null: hostAccountUID

  // ---- networks, the VM list and jails ----
  // Another Comb's bridge health for a network, asked of the keeperd at address (peerAddr). Unset:
  // the front end has no peer client and every Comb's bridge is asked of `client`.
  std::function<core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse>(
      const core::Context& ctx, const std::string& address, const std::string& networkID)>
      peerBridgeStatus;

  // ---- the VM page, resources, snapshots, serial log and console ----
  // The owning Comb's keeperd for a VM's disk, serial log and console. Null: the front end has no
  // peer client, and every such call goes to `client`.
  std::shared_ptr<peerVMClient> vmPeers;
  consoleDialer consoleDial;        // unset: dialTCP
  consoleTunnelTimes consoleTimes;  // the tunnels' deadlines and ping period

  // ---- images, host packages and the command palette ----
  std::shared_ptr<peerISOClient> isoPeers;          // null: every Comb's images through `client`
  std::shared_ptr<peerHostPkgClient> hostPkgPeers;  // null: every Comb's packages through `client`

  // ---- guided creation ----
  // Another Comb's node configuration, asked of the keeperd at address (peerAddr). Unset: every
  // Comb's is asked of `client`.
  std::function<core::Result<rpc::v1::GetNodeConfigResponse>(const core::Context& ctx, const std::string& address)>
      peerNodeConfig;

  // ---- settings panels ----

  // ---- the Machine page, API keys, provenance, certificates and the trust store ----

  // ---- Comb evidence, host pages and state digests ----

  // ---- Colony join operations ----

  // ---- runtime invariants ----
  // Other Combs' own HAST views. Null: the HAST ends on other Combs are not asked.
  std::shared_ptr<peerHASTStatusClient> hastPeers;
  // The time the invariants' evidence rows are stamped with; null: the system clock.
  core::Clock* invariantClock = nullptr;

  // ---- the overview, the health tree and the topology ----

  // ---- Colony update, assumptions, claims and path trace ----
  std::shared_ptr<colonyupdate::Controller> colonyUpdate_;  // null: Inert; set before serving only
  void renderAssumptionsPage(httpserver::ResponseWriter& w, httpserver::Request& r, pageData& data,
                             const rpc::v1::StatusResponse* status, std::string error,
                             std::vector<nodeAssumptionsView> nodes);
  void renderAssumptionRegister(httpserver::ResponseWriter& w, httpserver::Request& r, assumptionRegisterView view);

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
  // The requests ServeHTTP answers without blocking (the embedded static files): the HTTP server
  // may run them on its I/O threads (httpserver::Server::Start's filter).
  httpserver::InlineFilter RunsInline() const;
  // The framing, sniffing and caching fields of the front end's pages, for the answers the HTTP
  // server writes itself (its refusals: httpserver::Options::ownAnswerHeaders).
  static httpserver::Headers OwnAnswerHeaders();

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
  void handleLoginPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLogin(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleLogout(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUsersPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleAddUser(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetUserRole(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRemoveUser(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleChangePassword(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Start-up attaches these before serving; neither may change while requests run.
  void SetAPIProxy(httpserver::Handler proxy) { deps_.apiProxy = std::move(proxy); }
  void SetRoleMapStore(std::shared_ptr<roleMapPersister> store) { deps_.roleMapStore = std::move(store); }

  // The live role map (read lock), and the two changes of it (write lock). updateRoleMap sets or,
  // with no role, removes one entry, refuses to leave no "admin" ("refusing to leave the role map
  // with no admin account - assign another admin first"), persists the new table before it takes
  // the old one's place ("saving role map: <cause>" keeps the old one), and ends that user's
  // sessions. bootstrapFirstAdmin makes the user the only admin of an empty map (true), leaves a
  // map with entries alone (false), or fails to persist (false and the error).
  bool roleMapEmpty() const;
  std::optional<std::string> roleOf(const std::string& username) const;
  core::Error updateRoleMap(const std::string& username, std::optional<std::string> role);
  core::Result<bool> bootstrapFirstAdmin(const std::string& username);
  // The users page's rows in byte order of the names, CanChange for a holder of actingRole.
  std::vector<userView> currentUsers(std::string_view actingRole) const;
  // A session for the user's role as the map says now; "no Varnel role is assigned to this
  // account" without an entry.
  core::Result<std::string> createSessionForCurrentRole(const std::string& username);
  pam::LockoutTracker& loginAttempts() { return loginAttempts_; }

  // ---- networks, the VM list and jails ----
  // Pages, fragments and actions. Every keeperd call runs under the request's context with no
  // limit of its own; a keeperd failure is shown as its text, nothing is retried.
  void handleVMsPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListVMs(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateVM(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteVM(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleNetworksPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateNetwork(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteNetwork(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetNetworkName(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleJailsPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleJailPanel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleJailPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateJail(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteJail(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetJailDesiredState(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetJailHostname(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetJailFirewallRules(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Loaders other pages share; each takes the context its calls run under (a request's, or one a
  // page bounds itself).
  //
  // This Comb's replica of the VMs (ListVMsLocal), converted and sorted with sortVMs: the list and
  // "", or no VMs and the call's error text or keeperd's in-band error.
  std::pair<std::vector<VMView>, std::string> currentVMs(const core::Context& ctx, std::string_view sortKey,
                                                         std::string_view direction);
  // This Comb's replica of the jails (ListJailsLocal), converted and sorted with sortJails; the
  // same error rule as currentVMs.
  std::pair<std::vector<JailView>, std::string> currentJails(const core::Context& ctx);
  // The Colony's networks (ListNetworks, keeperd's order) with one bridge status per known Comb,
  // in the order Status lists them, asked one after another: this Comb of `client`, another of
  // its own keeperd when a peer client is set, each call within evidenceCallTimeout and the whole
  // walk within evidenceGatherTimeout (gather_limits.h). A status is what the
  // Comb says ("up", "down"), and "unknown" when the call fails, errs in-band or says nothing; a
  // peer that could not be reached is not asked again for the later networks of the same call.
  // Without Status (or known ids) the networks carry no statuses. The error text is non-empty only
  // when the list itself fails.
  std::pair<std::vector<NetworkView>, std::string> currentNetworks(const core::Context& ctx);
  // The known Comb ids of this Comb's keeperd's Status, in its order, or the call's error.
  core::Result<std::vector<std::string>> knownNodes(const core::Context& ctx);
  // This Comb's own id (Status manager_node_id); "" when the call fails.
  std::string currentLocalNodeID(const core::Context& ctx);

  // The create endpoints' error answer: 200, text/html, the message HTML-escaped and nothing else.
  void renderCreateError(httpserver::ResponseWriter& w, const std::string& message);
  // The firewall rules of the posted rule rows (body values only): one rule per non-empty
  // fw_direction, in order, with fw_action, fw_protocol and fw_port of the same position (empty
  // when shorter) and fw_priority as a signed 32-bit decimal, 0 when absent or unreadable. Values
  // are passed on untrimmed; the owning Comb's firewall judges them.
  std::vector<rpc::v1::FirewallRule> parseFirewallRuleRows(httpserver::Request& r);
  // The VM rows fragment: table rows only, also on failure; a non-empty error travels in
  // "HX-Trigger" as {"vmError": error}.
  void renderVMRows(httpserver::ResponseWriter& w, const std::string& error, const std::vector<VMView>& vms,
                    bool canOperate, const std::string& localNodeID);
  // The rows of the current list (sorted as the request's query says) after a failed action: the
  // action's error, with "; additionally failed to refresh list: " and the list's error when the
  // re-read fails too.
  void renderRowsWithError(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error);
  // The network and jail panels re-read after an action, with its error (and the re-read's, after
  // "; additionally failed to refresh list: ").
  void renderNetworkPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error);
  void renderJailPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error);
  // A jail's detail page with the host-name and firewall banners; 404 "jail not found".
  void renderJailPageWithErrors(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& id,
                                const std::string& hostnameError, const std::string& firewallError);

  // Seams to areas built apart. The guided creation checks run before POST /vms and POST /jails
  // send anything (an error is the refusal shown to the operator).
  core::Error guidedCreateVMRefusal(httpserver::Request& r);
  core::Error guidedCreateJailRefusal(httpserver::Request& r);

  // ---- the VM page, resources, snapshots, serial log and console ----
  // The detail page and its plain form posts; each post answers with the page at its own address.
  void handleVMPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetVMDesiredState(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetVMCloudflareExposure(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetVMFirewallRules(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetVMConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateVMSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRestoreVMSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteVMSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSerialLogPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSerialLogContent(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleConsolePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleConsoleWS(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The banners and form drafts a post hands to the page it answers with (all may be empty).
  // Lifecycle errors show in the exposure banner.
  struct vmPageBanners {
    std::string exposureError, firewallError, snapshotError, configError, configNotice, draftVCPUs, draftMemoryMB;
  };
  // GetVM, then (for a VM with an owner) Status and that Comb's host statistics for the Cloudflare
  // flag (3 s; any failure reads as not configured), the snapshot list and the replica card. 404
  // only when keeperd says the VM is not found; every other failure is a 200 error page.
  void renderVMPageWith(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& id,
                        const vmPageBanners& banners);

  // Who owns a VM's disk, serial log and console, as this Comb's keeperd reads it: address and
  // nodeID of another Comb's keeperd, both empty for this Comb's own (also when the VM cannot be
  // read, has no owner, or the front end has no peer client). unknown is set when GetVM names an
  // owner but this Comb's own id cannot be read (Status fails or names none).
  struct vmOwner {
    std::string address;
    std::string nodeID;
    core::Error unknown;
  };
  vmOwner lookupVMOwner(const core::Context& ctx, const std::string& id);
  // The owner's keeperd address, "" for this Comb's own.
  std::string ownerKeeperdAddrForVM(const core::Context& ctx, const std::string& id);
  // The snapshot calls, at the owner's keeperd or this Comb's. Create, restore and delete refuse
  // with "cannot tell whether this Comb owns VM %q's disk: <cause>" and call nothing while the
  // owner is unknown; listing then asks this Comb's keeperd.
  core::Result<rpc::v1::CreateVMSnapshotResponse> createVMSnapshot(const core::Context& ctx, const std::string& id,
                                                                   const std::string& name);
  core::Result<rpc::v1::ListVMSnapshotsResponse> listVMSnapshots(const core::Context& ctx, const std::string& id);
  core::Result<rpc::v1::RestoreVMSnapshotResponse> restoreVMSnapshot(const core::Context& ctx, const std::string& id,
                                                                     const std::string& name);
  core::Result<rpc::v1::DeleteVMSnapshotResponse> deleteVMSnapshot(const core::Context& ctx, const std::string& id,
                                                                   const std::string& name);
  // The snapshot names and the listing's error text (the call's, else keeperd's in-band one).
  std::pair<std::vector<std::string>, std::string> currentVMSnapshots(const core::Context& ctx, const std::string& id);

  // The serial log from the VM's owner, and its reading for the page: the text, whether it was
  // cut to the most recent part, and an error text that is shown in its place.
  core::Result<rpc::v1::GetVMSerialLogResponse> serialLogForVM(const core::Context& ctx, const std::string& id);
  struct serialLogResult {
    std::string content;
    bool truncated = false;
    std::string error;
  };
  serialLogResult resolveSerialLog(const core::Context& ctx, const std::string& id);

  // The console: another Comb's owner id when the peer client can reach it; the owner's (or this
  // Comb's) GetVMConsole answer; that answer or the reason there is no console; the caller key
  // the limiter counts (the signed-in user, else the remote host); the origin rule.
  std::pair<std::string, bool> consoleOwner(const core::Context& ctx, const std::string& id);
  core::Result<rpc::v1::GetVMConsoleResponse> consoleInfoForVM(const core::Context& ctx, const std::string& id);
  std::pair<rpc::v1::GetVMConsoleResponse, std::string> resolveConsole(const core::Context& ctx,
                                                                       const std::string& id);
  std::string consoleTunnelCaller(httpserver::Request& r);
  static bool checkConsoleOrigin(const httpserver::Request& r);
  consoleTunnelLimiter& consoleTunnels() { return consoleTunnels_; }

  // ---- images, host packages and the command palette ----
  // The Colony image table and its error text, which is set only when this Comb's keeperd does not
  // answer Status (a Comb that fails only shows as missing). Every known Comb is asked at once.
  std::pair<std::vector<isoRowView>, std::string> currentClusterISOs(httpserver::Request& r);
  // One Comb's images: another Comb's from its own keeperd, this Comb's from `client`.
  core::Result<rpc::v1::ListISOsResponse> nodeListISOs(const core::Context& ctx, const std::string& nodeID,
                                                       const std::string& localNodeID);
  // Streams one file to this Comb's keeperd under the request's context: the metadata frame, then
  // each read of a 256 KiB buffer as one chunk of exactly the bytes read. Errors: "opening upload
  // stream: <cause>", "sending upload metadata: <cause>", "sending upload data: <cause>" (the
  // call's final status), "reading upload data: <cause>" (the call is cancelled). An answer that
  // keeperd sent before the file's end is returned as it came.
  core::Result<rpc::v1::UploadISOResponse> uploadISOStream(httpserver::Request& r, const std::string& fileName,
                                                           const partReader& read, const std::string& expectedSHA256,
                                                           const std::string& comment);
  void renderISOPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& errText,
                            const std::string& uploadedName);
  void handleImagesPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleListISOs(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUploadISO(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateISOComment(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetISODefaultSize(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteISO(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The host packages page's inventory source, replaced and read under its own lock.
  void SetHostPkgSource(std::shared_ptr<hostPkgSource> source);
  std::shared_ptr<hostPkgSource> currentHostPkgSource() const;
  // Installs the source that asks this Comb's keeperd for this Comb and the peer client for a
  // known Comb; the start-up code calls it once, before serving.
  void EnableHostPkgSource();
  void handleHostPkgPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void renderHostPkgPage(httpserver::ResponseWriter& w, httpserver::Request& r, pageData& data,
                         const hostPkgView& view);

  // The command palette: the actions the role may start and the destinations that match.
  paletteView paletteResults(httpserver::Request& r, const std::string& query, bool canOperate, bool canAdmin);
  // Pages, Combs, VMs, jails, networks and images, sorted by label; a kind whose call fails is
  // missing. keeperd is asked one call after another.
  std::vector<paletteResult> paletteDestinations(httpserver::Request& r);
  void handlePalette(httpserver::ResponseWriter& w, httpserver::Request& r);

  // ---- guided creation ----
  // GET /create (query kind), GET /vms/new, GET /jails/new and the replica picker's fragment
  // GET /create/replica-nodes (query owner).
  void handleCreateGuidedPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleNewVMPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleNewJailPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleReplicaNodeOptions(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The page for kind ("vm" for anything but "jail"): one Status for the Combs and the shell, the
  // Colony images, the networks, for a VM the clone sources, then the placement probe. Loader
  // failures leave their lists as the loaders return them.
  void renderGuidedCreatePage(httpserver::ResponseWriter& w, httpserver::Request& r, std::string kind);
  // One entry per id in the order given, each Comb asked HostStats then GetNodeConfig, one Comb
  // after another under the request's context (this Comb of `client`, another of its own keeperd).
  std::vector<placementHiveView> currentPlacementHives(httpserver::Request& r, const std::vector<std::string>& nodeIDs,
                                                       const std::string& localNodeID);
  core::Result<rpc::v1::GetNodeConfigResponse> fetchNodeConfig(const core::Context& ctx, const std::string& nodeID,
                                                               const std::string& localNodeID);
  // The VMs among the first 10 given that have snapshots, ids ascending; 3 s per VM, 10 s in all.
  std::vector<cloneSourceView> currentCloneSources(httpserver::Request& r, const std::vector<VMView>& vms);
  // The submitted create form checked again from the form alone: the first rule it breaks.
  core::Error validateGuidedCreateVM(httpserver::Request& r);
  core::Error validateGuidedCreateJail(httpserver::Request& r);

  // ---- settings panels ----
  // Reads of this Comb's settings and the other daemons' files, each one call on `client` under the
  // request's context with no limit of its own, creds added to the call (the connection's key
  // otherwise). Each gives the view and "", or an empty view and the call's error text or keeperd's
  // in-band error.
  std::pair<nodeConfigView, std::string> currentNodeConfig(httpserver::Request& r,
                                                           const managerrpc::CallOptions& creds = {});
  std::pair<frontendConfigView, std::string> currentFrontendConfig(httpserver::Request& r,
                                                                   const managerrpc::CallOptions& creds = {});
  // The complete update request of the request's form (already parsed) over the settings read now
  // with creds (nodeConfigUpdateFromForm, frontendConfigUpdateFromForm). Errors: the read's error
  // text, so nothing is sent; for keeperd's settings also "invalid <key>: <value>" for a number
  // that does not read.
  core::Result<rpc::v1::UpdateNodeConfigRequest> nodeConfigUpdateRequest(httpserver::Request& r,
                                                                         const managerrpc::CallOptions& creds = {});
  core::Result<rpc::v1::UpdateFrontendConfigRequest> frontendConfigUpdateRequest(
      httpserver::Request& r, const managerrpc::CallOptions& creds = {});
  std::pair<ferrydConfigView, std::string> currentFerrydConfig(httpserver::Request& r);
  std::pair<tallydConfigView, std::string> currentTallydConfig(httpserver::Request& r);
  // The Origin CA and ACME inventories in keeperd's order, every row's expiry word against one time
  // of reading; no rows and the error text on failure.
  std::pair<std::vector<originCertificateView>, std::string> currentOriginCertificates(httpserver::Request& r);
  std::pair<std::vector<originCertificateView>, std::string> currentLetsEncryptCertificates(httpserver::Request& r);
  // This Comb's VMs (currentVMs by id, ascending) whose owner is nodeID byte for byte.
  std::pair<std::vector<VMView>, std::string> currentMachineVMs(httpserver::Request& r, const std::string& nodeID);
  // The system services in rank order, every restartable row asked for its restart guardrail
  // (PreflightRestartNodeService, one call per row, one after another) so that a blocked one offers
  // the forced restart. No rows and the error text when the list fails.
  std::pair<std::vector<nodeServiceView>, std::string> currentNodeServices(httpserver::Request& r);
  // keeperd's cloudflare_configured from HostStats, or false and the call's error text.
  std::pair<bool, std::string> currentCloudflareStatus(httpserver::Request& r);

  // The eleven panels of keeperd's settings: each route saves the posted form through the
  // read-modify-write rule and answers its panel re-read. All accept every settings key.
  void handleUpdateNodeConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdatePulsekite(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateJailProvisioning(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateResourceScope(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateBhyveConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateHASTProvisioning(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdatePeerForwarding(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateTLSConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateCloudflareConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateAssumptionTuning(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateInternalSecurity(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The daemon panels, the certificate panels and the panels that act on this Comb itself.
  void handleUpdateKeeperdBindAddress(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateFrontendConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateFerrydConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateVoterAddress(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateOriginCAConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleIssueOriginCertificate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleUpdateACMEConfig(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleIssueLetsEncryptCertificate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRestartNodeService(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetVMFirewallPaused(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSetDatasetQuota(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The settings area: GET /machine (every section) and the six section pages, all gathered by
  // machinePageData, every read one after another under the request's context. The Colony
  // membership pages render the same page again with an error of their own through
  // renderMachinePage.
  void handleMachinePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleMachineOperationsPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleMachineNetworkingPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleMachineWorkloadsPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleMachineClusterPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleMachineSecurityPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleMachineExposurePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  machinePageView machinePageData(httpserver::Request& r);
  // The full page for an empty slug, else that section's page (404 for an unknown slug).
  void renderMachinePage(httpserver::ResponseWriter& w, httpserver::Request& r, const machinePageView& view,
                         const std::string& slug);

  // ---- the Machine page, API keys, provenance, certificates and the trust store ----
  // Every keeperd call runs under the request's context unless said otherwise.
  void handleAPIKeysPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCreateAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRevokeAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The Colony's keys (ListAPIKeys) in keeperd's order, or no keys and the call's error text or
  // keeperd's in-band error.
  std::pair<std::vector<APIKeyView>, std::string> currentAPIKeys(const core::Context& ctx);
  // The panel re-read after an action, with its error (and the re-read's, after "; additionally
  // failed to refresh list: ") and a key just created (shown once; empty value: none).
  void renderAPIKeyPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                               const std::string& rawName, const std::string& rawValue);
  // The read-modify-write builders of keeperd's and the front end's settings: each reads the
  // current settings with the given call options and gives the complete update request that keeps
  // every setting, or the read's error.
  struct firstKeyConfigBuilders {
    std::function<core::Result<rpc::v1::UpdateNodeConfigRequest>(httpserver::Request&, const managerrpc::CallOptions&)>
        nodeConfig;
    std::function<core::Result<rpc::v1::UpdateFrontendConfigRequest>(httpserver::Request&,
                                                                      const managerrpc::CallOptions&)>
        frontendConfig;
  };
  firstKeyConfigBuilders firstKeyBuilders();
  // Installs a key just created as this Comb's own credential when this front end has none:
  // keeperd's peer_api_key (unless keeperd has one; origin "automation") and the front end's
  // manager_api_key, every call carrying the new key. "" when nothing failed or nothing was due;
  // else the note naming what could not be installed and the manual remedy.
  std::string provisionSelfAfterFirstKey(httpserver::Request& r, const std::string& key,
                                         const firstKeyConfigBuilders& builders);

  // "GET /machine/why-is-this-set": 502 text on a failed GetNodeConfig, 404 for a key outside the
  // table. "POST" records a retrospective attestation: 400 and 502 as text, else 303 to the page.
  void handleConfigProvenancePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleConfigProvenanceAttest(httpserver::ResponseWriter& w, httpserver::Request& r);

  void handleCertificatesPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The rows of both inventories (Origin CA first), each judged from its file at now, both read
  // under ctx; no rows and the errors joined by "; " only when neither inventory gave a row and one
  // failed.
  std::pair<std::vector<certificateRow>, std::string> currentCertificates(const core::Context& ctx, machineTime now);

  void handleTrustStorePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleTrustTransition(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The trust store (ListTrustedPeers, 10 s), or an empty view and the error text.
  std::pair<trustStoreView, std::string> currentTrustStore(httpserver::Request& r);
  // The page after an act: the store re-read (its failure standing in for the table), with the
  // message as error, or keeperd's in-band error, or the action's success sentence.
  void renderTrustError(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& message);
  void renderTrustResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& inBandError,
                         const std::string& nodeID, const std::string& action, const std::string& reason);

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
  // Every pending, unexpired join request in keeperd's order (ascending id); a failed read, or an
  // in-band error, gives none.
  std::vector<joinRequestView> currentJoinRequests(const core::Context& ctx);
  // currentJoinRequests within evidenceCallTimeout of ctx, as the overview reads them.
  std::vector<joinRequestView> boundedJoinRequests(const core::Context& ctx);

  // The join window. Every keeperd call runs under the request's context. Open and close answer
  // 302 to "/machine?join_window_notice=..." on success and the Machine page (200) with the error.
  colonyJoinWindowView currentColonyJoinWindow(httpserver::Request& r, joinClock::time_point now);
  void handleOpenColonyJoinWindow(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCloseColonyJoinWindow(httpserver::ResponseWriter& w, httpserver::Request& r);
  void redirectWithJoinWindowNotice(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& text);
  void renderMachinePageWithJoinWindowError(httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const std::string& text);
  // Another member's advert, asked through this Comb's keeperd for the query's colony_target_address
  // on port 17700; a blank target asks nothing.
  colonyAdvertView currentColonyAdvert(httpserver::Request& r, joinClock::time_point now);
  void handleColonyAdvertPanel(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The actions on one request ({id} from the path only), each answering 302 to "/" with its
  // outcome in the query; Cancel (the joining Comb's own request) answers 302 to "/machine".
  void handleVerifyJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleReissueJoinSecondPin(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handlePreflightJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleApproveJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleRejectJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handlePurgeJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleCancelJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  // GET: 303 to "/machine#join-colony"; any other method 405.
  void handleJoinGuidedPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Starts no join: the Machine page with the text that joins start on the joining Comb.
  void handleRequestJoinColony(httpserver::ResponseWriter& w, httpserver::Request& r);
  void redirectAfterJoinRequestAction(httpserver::ResponseWriter& w, httpserver::Request& r,
                                      const std::string& answerError, const core::Error& transportError);
  void redirectAfterJoinRequestAwaitingSecond(httpserver::ResponseWriter& w, httpserver::Request& r,
                                              const std::string& message);
  void renderMachinePageWithJoinColonyError(httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const std::string& text);
  // The joining Comb's own request named by the query's join_request_id (none without one).
  std::optional<joinRequestView> currentJoinColonyResult(httpserver::Request& r);

  // The guided ledger, "GET /machine/join" (any other method 405).
  void handleJoinLedger(httpserver::ResponseWriter& w, httpserver::Request& r);
  joinLedgerView buildJoinLedger(httpserver::Request& r, joinClock::time_point now);
  void renderJoinLedger(httpserver::ResponseWriter& w, httpserver::Request& r, const joinLedgerView& ledger);

  // Converting this standalone Comb into a joiner. keeperd stops tallyd, moves its state aside and
  // starts it again in one call, which must not be cut short by a closed tab: it runs on a context
  // of its own with convertJoinerTimeout.
  void handleConvertStandaloneToJoiner(httpserver::ResponseWriter& w, httpserver::Request& r);
  void redirectAfterConvertToJoiner(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                                    const convertJoinerResultView* result);
  // The outcome from the Machine page's query: a result or an error text (the error wins).
  std::pair<std::optional<convertJoinerResultView>, std::string> currentConvertJoinerResult(httpserver::Request& r);

  // ---- runtime invariants ----
  // "GET /invariants": every gathering below, one after another, under the request's context.
  void handleInvariantsPage(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The gatherers. None fails the page: a Comb that could not be asked, or did not answer, becomes
  // an observation that says so. Each bounds itself by evidenceGatherTimeout, each call to one
  // Comb by evidenceCallTimeout inside it, and asks at most kInvariantEvidenceCap items at once;
  // every task it starts has ended when it returns. Safe from any number of requests at once.
  //
  // One end of a HAST resource: this Comb's of the local keeperd under ctx, another's through
  // hastPeers with a call deadline, and not attempted without this Comb's id or a peer client.
  invariant::HASTObservation askLocalHASTStatus(const core::Context& ctx, const std::string& resourceName,
                                                const std::string& nodeID, const std::string& localNodeID);
  // Both ends of one resource, asked at once.
  invariant::HASTPrimarySpec gatherHASTResource(const core::Context& ctx, const std::string& localNodeID,
                                                const hastResource& resource);
  // The ten lowest resource names (byte order: "jail-" before "vm-") are asked; the others get
  // "not queried" evaluations. Error "this node's own id is unknown, so no HAST evidence can be
  // gathered" for an empty localNodeID (and a non-empty list).
  core::Result<hastInvariants> gatherHASTInvariants(const core::Context& ctx, const std::vector<hastResource>& resources,
                                                    const std::string& localNodeID);
  // Every Raft voter ("Voter" exactly) of the Status answer in member order; this Comb reads
  // "reachable", the first ten are probed with HostStats (answer: reachable, failure:
  // unreachable), and every other, or every one without a peer client, stays "unknown".
  std::vector<invariant::VoterReachability> gatherVoterReachability(const core::Context& ctx,
                                                                    const rpc::v1::StatusResponse& status,
                                                                    const std::string& localNodeID);
  invariant::Evaluation gatherQuorumTolerance(const core::Context& ctx, const rpc::v1::StatusResponse& status,
                                              const std::string& localNodeID);
  // One evaluation per replicated VM (id order), then jail; the ten lowest replica Combs are asked
  // for HostStats. replicaSync maps a HAST resource name to its replica end (null: none known).
  std::vector<invariant::Evaluation> gatherCellRecoverability(
      const core::Context& ctx, const std::string& localNodeID,
      const std::map<std::string, invariant::HASTObservation>* replicaSync);
  // One evaluation per network of currentNetworks; the bridge of each (owner Comb, network) pair
  // of the VM list is asked, the first ten pairs in network order and host order.
  std::vector<invariant::Evaluation> gatherNetworkRoute(const core::Context& ctx, const std::string& localNodeID,
                                                        const std::vector<VMView>& vms, const std::string& vmsError);

  // ---- the overview, the health tree and the topology ----
  // "GET /" (exactly), "GET /overview/status", "GET /overview/attention", "GET /overview/combs",
  // "GET /cluster-health.json" and "GET /topology". Each request gathers afresh; nothing is kept.
  void handleClusterOverviewPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleOverviewStatus(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleOverviewAttention(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleOverviewCombs(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleClusterHealthJSON(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleTopologyPage(httpserver::ResponseWriter& w, httpserver::Request& r);

  // This Comb's Status for an overview or health-tree request, within evidenceGatherTimeout of ctx
  // so that a keeperd that never answers cannot hold the request.
  core::Result<rpc::v1::StatusResponse> overviewStatus(const core::Context& ctx);
  // Every Comb of colonyCombIDs(status) through clusterNodeEvidence under forEachCombBounded,
  // aged against now and sorted by node id; a Comb cut off by the bounds reads unreachable with
  // the deadline's text. The cause index is read within evidenceGatherTimeout.
  std::vector<clusterNodeView> gatherCombEvidence(const core::Context& ctx, const rpc::v1::StatusResponse& status,
                                                  const combCauseIndex& index, evidenceTime now);
  combCauseIndex gatherBoundedCauseIndex(const core::Context& ctx);
  // The whole overview of one request from this Comb's Status answer (null: none) and that call's
  // error. Never fails: every failure is text in the bundle. The per-Comb calls, the HAST summary
  // and the cause index are each bounded as above, so a silent peer costs seconds.
  overviewBundle gatherOverview(const core::Context& ctx, httpserver::Request& r,
                                const rpc::v1::StatusResponse* status, const core::Error& statusErr);
  // overviewStatus, then gatherOverview of that answer and error.
  overviewBundle gatherOverviewForFragment(httpserver::Request& r);
  // The ten lowest replicated resource ids of the index (null: the lists could not be had), both
  // ends of each asked in turn, the whole summary within evidenceGatherTimeout.
  overviewHASTSummaryResult overviewHASTSummary(const core::Context& ctx, const combCauseIndex* index,
                                                const std::string& localNodeID);
  // (observed, inSync) of one resource: owner then replica through askLocalHASTStatus, both under
  // one 10 s deadline.
  std::pair<bool, bool> overviewHASTSpec(const core::Context& ctx, const std::string& localNodeID,
                                         const hastResource& resource);
  // Whether the admin-only attention items show: login off follows the shell's admin flag; else a
  // valid session whose role is exactly "admin".
  bool overviewCanAdmin(httpserver::Request& r);
  // The attention list of the cards, this Comb's certificates at now and, for admins, the pending
  // join requests, each read within evidenceCallTimeout. Both are asked whether or not this Comb's
  // keeperd answered Status: a failed Status says nothing of the certificate files.
  std::vector<overviewAttentionItem> overviewAttentionFrom(httpserver::Request& r, bool admin,
                                                           const overviewCombView& combs, evidenceTime now);
  // The domain part of this host's name after its first dot ("" when it has none).
  std::string healthTreeDomain() const;

  // ---- Colony update, assumptions, claims and path trace ----
  // Attaches a Colony update system; null clears it and the pages answer from colonyupdate::Inert.
  // The start-up code never calls it. Only before serving: requests read the field with no lock.
  void SetColonyUpdateController(std::shared_ptr<colonyupdate::Controller> controller);
  // "GET /colony-update" (the page), "GET /colony-update/panel" (its live panel alone, the
  // after-action banners never on it) and "POST /colony-update/request" (admin: 503 "could not
  // verify current Colony membership: <cause>" when the local Status fails, 404 "not a current
  // member of this Colony: <id>" for any other id than a member's, both before the controller is
  // asked; otherwise the whole page rebuilt from fresh reads with the outcome on it).
  void handleColonyUpdatePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleColonyUpdatePanel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleColonyUpdateRequest(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The page's view from a fresh reading: the local Status (its failure: the error banner, an
  // unreadable state and no rows, the controller not asked), every Comb's evidence through
  // forEachCombBounded, the digest verdicts, the controller's reading and the rows. Gives the
  // Status answer (null when the call failed) and that call's error for the shell.
  struct colonyUpdateBuild {
    colonyUpdatePageView view;
    std::shared_ptr<const rpc::v1::StatusResponse> status;
    core::Error statusErr;
  };
  colonyUpdateBuild colonyUpdateView(httpserver::Request& r);
  // The attached controller's reading (Inert's when none) under 5 s of ctx; a failure gives
  // colonyUpdateUnreadableState with "no Colony update system is attached to this frontend" for
  // ErrNotAttached and the error's text otherwise.
  colonyupdate::State readColonyUpdateState(const core::Context& ctx);
  // The full page after a request, built afresh, with the request's outcome; status is the
  // request handler's own Status answer for the shell when the rebuild has none.
  void renderColonyUpdateAfterAction(httpserver::ResponseWriter& w, httpserver::Request& r,
                                     const rpc::v1::StatusResponse* status, bool refused,
                                     const std::string& requested, const std::string& refusal,
                                     const std::string& holder, const std::string& actionError);

  // "GET /assumptions" and "POST /assumptions/purge-stale" (operator; "node_id" as given must be a
  // member before any call, and another Comb is purged only through a peer client that offers it:
  // without one nothing is called and the page says so).
  void handleAssumptionsPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handlePurgeStaleAssumptionResults(httpserver::ResponseWriter& w, httpserver::Request& r);
  // One Comb's assumption results, never an error of its own: this Comb's (or any Comb's id equal
  // to localNodeID) from `client`, another Comb's from its own keeperd through the peer client
  // when that offers peerAssumptionsClient. Without such a peer client another Comb's results are
  // not read at all (never this Comb's in their place): the view carries
  // assumptionPeerUnreachableText. A call's failure or keeperd's in-band error is the view's Error.
  // No deadline of its own: ctx bounds it. Also used by the recovery handbook.
  nodeAssumptionsView nodeAssumptions(const core::Context& ctx, const std::string& nodeID,
                                      const std::string& localNodeID);
  // Every Comb of colonyCombIDs(status) through nodeAssumptions under forEachCombBounded, sorted
  // by node id; a Comb cut off by the bounds shows the deadline's text as its error.
  std::vector<nodeAssumptionsView> gatherAssumptions(const core::Context& ctx, const rpc::v1::StatusResponse& status);

  // "GET /assumption-register", "POST /assumption-register" (operator; the two times are checked
  // here before any call and every refusal, the front end's or keeperd's, shows the form again as
  // typed) and "DELETE /assumption-register/{id}" (operator; the id passed on as given). Each
  // answers the whole page.
  void handleAssumptionRegisterPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleSaveAssumptionClaim(httpserver::ResponseWriter& w, httpserver::Request& r);
  void handleDeleteAssumptionClaim(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The Comb list (empty when knownNodes fails), the evidence-status options and this Comb's
  // claims; a failed list replaces AssumptionRegisterErr and lists no claims.
  void assumptionRegisterData(httpserver::Request& r, assumptionRegisterView& view);

  // "GET /trace": the empty form, the front end's input refusals, or keeperd's TraceCellPath.
  void handleTracePage(httpserver::ResponseWriter& w, httpserver::Request& r);

  // ---- failure simulation, maintenance waves and coverage ----
  // The Combs a what-if can be asked about: the local Status's known ids, then every owner and
  // replica of the local VM and jail lists (each list only when it read without error), distinct,
  // in byte order.
  std::vector<std::string> simulateNodeChoices(const core::Context& ctx);

  // "GET /simulate": the two forms always; with "node_id" one SimulateNodeFailure and one Status
  // (leader confirmation), with "network_id" one SimulateNetworkFailure, each id passed on as
  // given (keeperd refuses one it does not know). Never an error status.
  void handleSimulatePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  simulatePageView simulateView(const core::Context& ctx, const std::string& nodeID, const std::string& networkID);

  // "GET /maintenance": one wave per candidate of simulateNodeChoices, asked one after another:
  // one SimulateNodeFailure each and, when it gave usable quorum evidence, one Status.
  void handleMaintenancePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  std::vector<maintenanceWaveView> maintenanceWaves(const core::Context& ctx);

  // "GET /resilience-coverage": every scenario computed afresh, ordered and tallied. Never an
  // error status: a failed read becomes a scenario that says so, or leaves its family out.
  void handleCoveragePage(httpserver::ResponseWriter& w, httpserver::Request& r);
  coveragePageView coverageView(const core::Context& ctx);
  // One "network-failure" scenario per network, in list order. The first kCoverageNetworkCap are
  // simulated at once, each within evidenceCallTimeout and all within evidenceGatherTimeout; one
  // that fails, and every later network, is "untested" with "Not simulated: " and the reason,
  // never a zero-impact result. Every task has ended when it returns.
  std::vector<coverage::Scenario> gatherNetworkFailureScenarios(const core::Context& ctx,
                                                                const std::vector<NetworkView>& networks);

  // ---- why-not, replication and the recovery handbook ----
  // "GET /why-not": the Cell, Comb and network questions, each answered only when its key is
  // given and each independent of the others; a failed read shows in its own panel.
  void handleWhyNotPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  // The Cell as a VM (GetVM found), its replica Comb's bhyve flag asked within
  // evidenceCallTimeout, else as a jail (GetJail found). Not found only when both answered that
  // they do not know it; a failed call, or keeperd's in-band error beside "not found", gives that
  // error text instead.
  cellLookup lookupCell(const core::Context& ctx, const std::string& cellID, const std::string& localNodeID);
  // The VMs, then the jails, of this Comb's lists (a failed list adds none), sorted by
  // sortWhyNotCellChoices.
  std::vector<whyNotCellChoiceView> whyNotCellChoices(const core::Context& ctx);
  // One bridge-status call per Comb owning a VM on the network, in byte order of the ids, one after
  // another: each within evidenceCallTimeout, all within evidenceGatherTimeout, the first ten
  // asked (the others read as unreported). This Comb, or every Comb without peerBridgeStatus, is
  // asked of `client`.
  whynot::Answer answerNetworkConnectivity(const core::Context& ctx, const std::string& localNodeID,
                                           const NetworkView& network);

  // "GET /replication": gatherReplicaPage under the request's context.
  void handleReplicaPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Both ends of one Cell's HAST resource ("<kind>-<id>"), the owner's then the replica's, each
  // within evidenceCallTimeout of ctx: this Comb's from `client`, another's through hastPeers.
  // No call at all without a replica. The local Status (ctx only) tells which end is this Comb;
  // without it both ends read "node identity is unavailable".
  replicaFreshnessView replicaFreshness(const core::Context& ctx, std::string_view kind, const std::string& cellID,
                                        const std::string& ownerNodeID, const std::string& replicaNodeID);
  // The Colony's Cells (gatherCombCauseIndex); the replicated ones sorted by kind, then id, and
  // the first kReplicaPageCap asked at once, all within evidenceGatherTimeout.
  replicaPageView gatherReplicaPage(const core::Context& ctx);
  // The shared freshness panel of the VM and jail pages, set as the include named `include`.
  void fillReplicaFreshnessPanel(ctemplate::TemplateDictionary* dict, const char* include,
                                 const replicaFreshnessView& view);

  // The recovery handbook. "GET /recovery-handbook" (query node_id): the local Status (its
  // members fill the membership table), then for an asked Comb keeperd's SimulateNodeFailure, the
  // edition with its node context and fingerprint, or the one error text that stands in for it.
  // Status and the simulation are bounded by the request only. The asked id reaches keeperd's
  // simulation alone; the Combs contacted are those the simulation names.
  void handleRecoveryHandbookPage(httpserver::ResponseWriter& w, httpserver::Request& r);
  // One slot per recoveryContextNodeIDs entry, in that order, all under one evidenceGatherTimeout:
  // the first ten asked at once (one task each, every one ended when this returns), the others
  // marked EvidenceLimitReached and not asked. status is shared read-only by the tasks.
  std::vector<recovery::NodeContextFact> gatherNodeContext(const core::Context& ctx,
                                                           const rpc::v1::StatusResponse& status,
                                                           const std::string& localNodeID,
                                                           const std::vector<recovery::ResourceFact>& owned,
                                                           const std::vector<recovery::ReplicaBackedFact>& backed);
  // One Comb's slot: its host statistics and health verdict under one evidenceCallTimeout of ctx,
  // its assumption results (nodeAssumptions) under a second one of ctx, whose failure becomes
  // AssumptionsFetchError; every current result that is not "true" is a concern.
  recovery::NodeContextFact fetchNodeContext(const core::Context& ctx, const std::string& nodeID,
                                             const std::string& localNodeID, const rpc::v1::StatusResponse& status,
                                             const std::string& reason);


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
  struct loginForm {
    std::string error, next;
    bool bootstrap = false;
  };
  void renderLoginPage(httpserver::ResponseWriter& w, const loginForm& form);
  void renderUserPanelResult(httpserver::ResponseWriter& w, const std::string& acting, const std::string& role,
                             const std::string& text);
  void renderUserPanelSuccess(httpserver::ResponseWriter& w, const std::string& acting, const std::string& role,
                              const std::string& text);
  void renderUserPanel(httpserver::ResponseWriter& w, const std::string& acting, const std::string& role,
                       const std::string& error, const std::string& success);
  core::Error applyRoleMapLocked(std::map<std::string, std::string> next);
  core::Clock& clock() const { return deps_.clock ? *deps_.clock : core::SystemClock(); }

  // Lock order: roleMapMu_, then the session table's.
  mutable std::shared_mutex roleMapMu_;
  std::map<std::string, std::string> roleMap_{deps_.roleMap};  // guarded by roleMapMu_; replaced whole
  pam::LockoutTracker loginAttempts_{clock()};

  // ---- networks, the VM list and jails ----

  // ---- the VM page, resources, snapshots, serial log and console ----
  consoleTunnelLimiter consoleTunnels_;

  // ---- images, host packages and the command palette ----
  mutable std::shared_mutex hostPkgMu_;
  std::shared_ptr<hostPkgSource> hostPkgSource_;

  // ---- guided creation ----
  core::Result<rpc::v1::ListVMSnapshotsResponse> cloneSourceSnapshots(const core::Context& ctx,
                                                                      const std::string& vmID);

  // ---- settings panels ----
  // Each renderer re-reads what its panel shows and answers it whole, the given error first and a
  // failed re-read after "; additionally failed to refresh: ".
  void handleUpdateMachineConfig(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& panel);
  void renderMachineConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& panel,
                                const std::string& error);
  void renderKeeperdBindPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                              const std::string& notice);
  void renderFrontendConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error);
  void renderFerrydConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error);
  void renderTallydConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                               const std::string& notice);
  void renderOriginCAPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                           const std::string& notice);
  void renderACMEPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                       const std::string& notice);
  void renderNodeServicesPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                               const std::string& notice);
  void renderMachineVMsPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error);
  void updateCertificateConfig(httpserver::ResponseWriter& w, httpserver::Request& r, bool acme);
  void issueCertificate(httpserver::ResponseWriter& w, httpserver::Request& r, bool acme);
  void updateDaemonConfig(httpserver::ResponseWriter& w, httpserver::Request& r, bool frontend);

  // ---- the Machine page, API keys, provenance, certificates and the trust store ----
  void renderTrustPage(httpserver::ResponseWriter& w, httpserver::Request& r, const trustStoreView& store,
                       const std::string& error, const std::string& success);
  trustStoreView trustStoreAfterAct(httpserver::Request& r);

  // ---- Comb evidence, host pages and state digests ----

  // ---- Colony join operations ----
  // The Machine page's initial values with only this Comb's node configuration, VM list, tunnel
  // status, services and origin certificates read, each error as keeperd gave it.
  machinePageView machinePageSubset(httpserver::Request& r);

  // ---- runtime invariants ----
  const core::Clock& invariantClock() const { return deps_.invariantClock ? *deps_.invariantClock : core::SystemClock(); }

  // ---- the overview, the health tree and the topology ----

  // ---- Colony update, assumptions, claims and path trace ----
  std::shared_ptr<colonyupdate::Controller> colonyUpdate_;  // null: Inert; set before serving only
  void renderAssumptionsPage(httpserver::ResponseWriter& w, httpserver::Request& r, pageData& data,
                             const rpc::v1::StatusResponse* status, std::string error,
                             std::vector<nodeAssumptionsView> nodes);
  void renderAssumptionRegister(httpserver::ResponseWriter& w, httpserver::Request& r, assumptionRegisterView view);

  // ---- failure simulation, maintenance waves and coverage ----

  // ---- why-not, replication and the recovery handbook ----

};

}  // namespace varnel::frontend
