// The Server: its gate, the shell fill, rendering, the login redirect and the role gate.
#include "internal/frontend/server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/apiproxy.h"
#include "internal/frontend/templates.h"

namespace varnel::frontend {
namespace {

constexpr const char* kNoStore = "no-store, no-cache, must-revalidate, max-age=0";
constexpr std::chrono::seconds kShellStatusLimit{2};

std::string osHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// host[:port] in lower case without the scheme's default port, so "example:80" and "example"
// name one origin.
std::string withoutDefaultPort(std::string hostPort, bool https) {
  std::string_view port = https ? ":443" : ":80";
  if (hostPort.size() > port.size() && std::string_view(hostPort).ends_with(port) && hostPort.back() != ']')
    hostPort.resize(hostPort.size() - port.size());
  return hostPort;
}

// A write the browser says comes from another site's page. Browsers name the page's origin on
// such requests; where a privacy setting or an old browser leaves Origin out, the fetch metadata
// and the Referer still tell.
bool crossOriginWrite(const httpserver::Request& r) {
  const std::string origin = r.Header().Get("Origin");
  if (!origin.empty()) return !namesOrigin(origin, r.Host(), r.TLS());
  if (lower(r.Header().Get("Sec-Fetch-Site")) == "cross-site") return true;
  const std::string referer = r.Header().Get("Referer");
  return !referer.empty() && !namesOrigin(referer, r.Host(), r.TLS());
}

void setNoStore(httpserver::Headers& h) {
  h.Set("Cache-Control", kNoStore);
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
}

// No page of another site may frame an answer (a click on a hidden "Delete" is still the
// operator's click), and no browser may read it as another type. The policy names only
// frame-ancestors, so the console's module scripts and htmx are unaffected.
void setFramingHeaders(httpserver::Headers& h) {
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
}

bool writes(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool namesOrigin(std::string_view url, std::string_view host, bool tls) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != (tls ? "https" : "http")) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return false;
  return withoutDefaultPort(lower(authority), tls) == withoutDefaultPort(lower(host), tls);
}

std::optional<std::string> cookieValue(const httpserver::Request& r, std::string_view name) {
  for (const auto& header : r.Header().Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

core::Result<std::unique_ptr<Server>> Server::NewServer(Deps deps) {
  if (!deps.hostname) deps.hostname = osHostname;
  std::unique_ptr<Server> s(new Server(std::move(deps)));
  if (auto err = s->parseTemplates()) return core::Wrap("frontend: parsing templates", err);
  if (auto err = s->routes()) return core::Wrap("frontend: registering routes", err);
  return s;
}

core::Error Server::routes() {
  for (const auto& row : routeTable()) {
    pageHandler h = row.handler ? row.handler : &Server::handleNotImplemented;
    httpserver::Handler call = [this, h](httpserver::ResponseWriter& w, httpserver::Request& r) { (this->*h)(w, r); };
    if (*row.gate) call = requireRole(row.gate, std::move(call));
    httpserver::RouteOptions opts;
    // A login form is a name and a password: a large body there is only ever an attack.
    if (std::string_view(row.pattern) == "POST /login") opts.bodyLimit = 64 << 10;
    // Embedded files are answered from memory.
    if (std::string_view(row.pattern) == "GET /static/") opts.nonBlocking = true;
    if (auto err = mux_.Handle(row.pattern, std::move(call), opts)) return err;
  }
  return {};
}

httpserver::Handler Server::AsHandler() {
  return [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeHTTP(w, r); };
}

httpserver::Headers Server::OwnAnswerHeaders() {
  httpserver::Headers h;
  setFramingHeaders(h);
  setNoStore(h);
  return h;
}

httpserver::InlineFilter Server::RunsInline() const {
  // Only requests the gate lets through without a session look-up or the proxy: the static
  // exemption's own test, on the path as sent too.
  return [this](const httpserver::Request& r) {
    return r.Path().starts_with("/static/") && r.RawPath().starts_with("/static/") && mux_.RunsInline(r);
  };
}

void Server::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string& path = r.Path();
  if (path.starts_with("/api/")) {
    if (!deps_.apiProxy) return httpserver::WriteText(w, 404, "404 page not found");
    if (!hasBearerAuthorization(r.Header().Get("Authorization")))
      return httpserver::WriteText(w, 401, "a bearer authorization header is required");
    return deps_.apiProxy(w, r);
  }
  // The static exemption holds for the path as sent too, so an escaped slash never widens it.
  bool isStatic = path.starts_with("/static/") && r.RawPath().starts_with("/static/");
  // Every answer of the front end's own, set before any handler runs so that none can forget it:
  // framed by no other site, read as no other type, and kept by no cache but for the embedded
  // static files, since pages and fragments carry new keys and session state.
  auto& h = w.Header();
  setFramingHeaders(h);
  if (!isStatic) setNoStore(h);
  // A page another site shows can post forms here with the operator's browser; with login off
  // nothing else would stop it.
  if (writes(r.Method()) && crossOriginWrite(r))
    return httpserver::WriteText(w, 403, "forbidden: cross-origin request refused");
  if (deps_.auth && path != "/login" && !isStatic) {
    if (!currentSession(r).second) return redirectToLogin(w, r);
  }
  mux_.Serve(w, r);
}

std::pair<sessionInfo, bool> Server::currentSession(httpserver::Request& r) {
  auto token = cookieValue(r, "varnel_session");
  if (!token) return {{}, false};
  return sessions_.Valid(*token);
}

void Server::withAuthFieldsForFragment(httpserver::Request& r, pageData& data) {
  data.HiveID = deps_.hostname();
  data.AuthEnabled = deps_.auth != nullptr;
  data.CanOperate = data.CanAdmin = !data.AuthEnabled;
  auto [session, ok] = currentSession(r);
  if (ok) {
    data.Username = session.username;
    data.Role = session.role;
    data.CanOperate = roleRank(session.role) >= 2;
    data.CanAdmin = roleRank(session.role) >= 3;
  }
}

void Server::withAuthFieldsFrom(httpserver::Request& r, const rpc::v1::StatusResponse* status, const core::Error* err,
                                pageData& data) {
  withAuthFieldsForFragment(r, data);
  rpc::v1::StatusResponse fetched;
  core::Error callErr;
  if (status == nullptr && err == nullptr) {
    auto [ctx, cancel] = core::WithTimeout(r.Context(), kShellStatusLimit);
    if (!deps_.client) {
      callErr = core::Error::New("keeperd client is not configured");
    } else {
      auto answer = deps_.client->Status(ctx, rpc::v1::StatusRequest());
      if (answer.ok()) {
        fetched = std::move(*answer);
      } else {
        callErr = answer.error();
      }
    }
    cancel();
    if (!callErr) status = &fetched;
  } else if (err != nullptr && *err) {
    callErr = *err;
    status = nullptr;
  }
  data.ColonyLeader = colonyLeaderFromStatus(status, callErr, std::chrono::system_clock::now());
  if (status) {
    data.KnownCombs.assign(status->known_node_ids().begin(), status->known_node_ids().end());
    std::sort(data.KnownCombs.begin(), data.KnownCombs.end());
    data.CombTree = gatherCombTree(*status);
  }
  data.Nav = buildNav(data.ActivePage, data.ActiveNodeID, data.CanOperate, data.CanAdmin, nullptr, data.KnownCombs);
}

void Server::withAuthFields(httpserver::Request& r, pageData& data) { withAuthFieldsFrom(r, nullptr, nullptr, data); }

void Server::render(httpserver::ResponseWriter& w, const std::string& define, const pageData& data, int status) {
  // The page is built whole before anything is sent, so a template that fails late gives a clean
  // 500 instead of half a page under a 200.
  auto page = renderToString(define, data);
  setNoStore(w.Header());
  if (!page.ok()) return httpserver::WriteText(w, 500, "template error: " + page.error().message());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(*page);
}

void Server::redirectToLogin(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string target = "/login";
  std::string here = r.RawPath() + (r.RawQuery().empty() ? "" : "?" + r.RawQuery());
  if (r.Method() == "GET" && isSafeLoginReturnPath(here)) target += "?next=" + httpserver::QueryEscape(here);
  w.Header().Set("Cache-Control", kNoStore);
  if (r.Header().Get("HX-Request") == "true") {
    w.Header().Set("HX-Redirect", target);
    w.WriteHeader(200);
    return;
  }
  httpserver::Redirect(w, target, 302);
}

httpserver::Handler Server::requireRole(std::string role, httpserver::Handler h) {
  return [this, role = std::move(role), h = std::move(h)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!deps_.auth) return h(w, r);
    auto [session, ok] = currentSession(r);
    if (ok && roleSatisfies(session.role, role)) return h(w, r);
    httpserver::WriteText(w, 403, "forbidden: this account's role does not permit this action");
  };
}

void Server::handleNotImplemented(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A full page keeps the shell, so the rail still leads somewhere; fragments and actions get text.
  bool page = (r.Method() == "GET" || r.Method() == "HEAD") && r.Header().Get("HX-Request") != "true" &&
              !r.Path().ends_with(".json");
  if (!page) return httpserver::WriteText(w, 501, "not implemented yet");
  pageData data;
  data.Path = r.Path();
  // The rail's page ids are the pages' first path segments ("/vms/new" sits under "vms").
  std::string_view first = std::string_view(r.Path()).substr(1);
  first = first.substr(0, first.find('/'));
  data.ActivePage = first.empty() ? "stats" : std::string(first);
  data.Header = pageHeader("Not implemented yet", "This page is part of Varnel but not of this build.");
  withAuthFields(r, data);
  render(w, "pages/not_implemented.tpl", data, 501);
}

std::vector<combTreeEntry> gatherCombTree(const rpc::v1::StatusResponse& status) {
  std::vector<std::string> ids(status.known_node_ids().begin(), status.known_node_ids().end());
  std::sort(ids.begin(), ids.end());
  std::vector<combTreeEntry> out;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    out.push_back({id, "/host/" + id, id == status.manager_node_id(), id == status.raft_leader_id()});
  }
  return out;
}

}  // namespace varnel::frontend
