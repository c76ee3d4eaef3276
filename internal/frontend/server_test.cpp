/*
 * Requests go straight into the server's handler here, and the tests check the answers: route
 * gates, login redirects, roles, cross-origin refusals, the API prefix, the page shell and
 * template failures. Fixture builds a Server around a fake manager client whose counter shows
 * whether a request led to a Status call. An authenticator in Deps turns login on; without one the
 * gated routes are open. Logged-in requests skip the login form: a session is created in the
 * server's own store and its token sent as the cookie.
 */
#include "internal/frontend/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "api/rpc/manager.pb.h"
#include "internal/httpserver/httptest.h"
#include "internal/httpserver/request_impl.h"

namespace varnel::frontend {
namespace {

using httpserver::Recorder;
using httpserver::TestRequest;

class countingStatus : public managerrpc::UnimplementedManagerServiceClient {
 public:
  core::Result<rpc::v1::StatusResponse> Status(const core::Context&, const rpc::v1::StatusRequest&,
                                               const managerrpc::CallOptions&) override {
    // Counted ahead of the failure check, so a failed call counts too; the shell test's total of 2
    // is one success and one failure.
    ++calls;
    if (fail) return core::Error::New("rpc error: code = Unavailable desc = connection refused");
    rpc::v1::StatusResponse out;
    out.set_manager_node_id("comb-b");
    out.set_raft_reachable(true);
    out.set_raft_leader_id("comb-a");
    for (auto id : {"comb-c", "comb-a", "comb-b"}) out.add_known_node_ids(id);
    return out;
  }
  std::atomic<int> calls = 0;
  bool fail = false;
};

// Its presence in Deps switches login on; the tests here create sessions directly and do not
// depend on its answer.
class yesAuth : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string&) override { return true; }
};

// The fake client is shared with the server, so a test can set fail or read calls after Deps has
// been moved away.
struct Fixture {
  explicit Fixture(bool login) {
    status = std::make_shared<countingStatus>();
    Deps d;
    d.client = status;
    if (login) d.auth = std::make_shared<yesAuth>();
    // Also the manager node id in the fake status. It sorts second of the three known ids, hence
    // index 1 for the local comb in the shell test.
    d.hostname = [] { return "comb-b"; };
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  // Login("viewer") files a session for u-viewer and returns the Cookie header text. The role is
  // stored as given, so a test can log in with one the gates do not know.
  std::string Login(const std::string& role) { return "varnel_session=" + *server->sessions().Create("u-" + role, role); }
  Recorder Do(const std::string& method, const std::string& target, const std::string& cookie = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r(method, target);
    if (!cookie.empty()) r.Set("Cookie", cookie);
    for (auto& [k, v] : headers) r.Set(k, v);
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::shared_ptr<countingStatus> status;
  std::unique_ptr<Server> server;
};

// The four counts add up to the total, 38 + 3 + 42 + 41 = 124, so a misspelt gate shows as a
// shortfall in one of them even when the total is right. A new route raises the total and the
// count of its gate.
TEST(RouteTable, MatchesTheListedGates) {
  std::map<std::string, int> byGate;
  std::set<std::string> patterns;
  for (const auto& row : routeTable()) {
    ++byGate[row.gate];
    EXPECT_TRUE(patterns.insert(row.pattern).second) << row.pattern;
  }
  EXPECT_EQ(routeTable().size(), 124u);
  EXPECT_EQ(byGate[""], 38);
  EXPECT_EQ(byGate["viewer"], 3);
  EXPECT_EQ(byGate["operator"], 42);
  EXPECT_EQ(byGate["admin"], 41);
}

TEST(Gate, RouterAnswersWithLoginOff) {
  Fixture f(false);
  auto put = f.Do("PUT", "/vms");
  EXPECT_EQ(put.code(), 405);
  EXPECT_EQ(put.header().Get("Allow"), "GET, HEAD, POST");
  auto nope = f.Do("GET", "/nope");
  EXPECT_EQ(nope.code(), 404);
  EXPECT_EQ(nope.body(), "404 page not found\n");
  auto htmx = f.Do("GET", "/static/htmx.min.js");
  EXPECT_EQ(htmx.code(), 200);
  EXPECT_NE(htmx.body().find("1.9.12"), std::string::npos);
  EXPECT_EQ(htmx.header().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(f.Do("GET", "/static/novnc/core/rfb.js").code(), 200);
  EXPECT_EQ(f.Do("GET", "/static/package-lock.json").code(), 200);
  // A directory, a template, a climb out of the static tree and a missing file. The exact code is
  // left open; AUTOESCAPE is the marker for template source in the body.
  for (auto bad : {"/static/", "/static/layout/head.tpl", "/static/../templates/layout/head.tpl", "/static/nope.js"}) {
    auto rec = f.Do("GET", bad);
    EXPECT_NE(rec.code(), 200) << bad;
    EXPECT_EQ(rec.body().find("AUTOESCAPE"), std::string::npos) << bad;
  }
  // Every gated route runs its handler for anyone while login is off.
  EXPECT_EQ(f.Do("POST", "/apikeys").code(), 200);
  EXPECT_NE(f.Do("DELETE", "/apikeys/ann").body().find("id=\"apikey-error\""), std::string::npos);
}

TEST(Gate, LoginRedirects) {
  Fixture f(true);
  // A plain GET carries its path and query along, escaped as one value: /vms?sort=node becomes
  // %2Fvms%3Fsort%3Dnode, so its query does not mix with the login page's own. A POST and the
  // console socket get a bare /login. The exemption for /login is exact: /login/ is redirected.
  struct Case {
    std::string method, target;
    bool htmx;
    int code;
    std::string location;
  } cases[] = {
      {"GET", "/vms?sort=node", false, 302, "/login?next=%2Fvms%3Fsort%3Dnode"},
      {"POST", "/vms", false, 302, "/login"},
      {"GET", "/vms/rows", true, 200, ""},
      {"GET", "/vms/web1/console/ws", false, 302, "/login"},
      {"GET", "/login/", false, 302, "/login?next=%2Flogin%2F"},
      {"GET", "/", false, 302, "/login?next=%2F"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.htmx) h.push_back({"HX-Request", "true"});
    auto rec = f.Do(c.method, c.target, "", h);
    EXPECT_EQ(rec.code(), c.code) << c.target;
    // A 302 would be followed inside the htmx request and the login page swapped into a fragment;
    // HX-Redirect moves the whole page instead.
    if (c.htmx) {
      EXPECT_EQ(rec.header().Get("HX-Redirect"), "/login");
      EXPECT_EQ(rec.body(), "");
    } else {
      EXPECT_EQ(rec.header().Get("Location"), c.location) << c.target;
    }
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  }
  EXPECT_EQ(f.Do("GET", "/static/htmx.min.js").code(), 200);
  // With the slash escaped the path meets the gate, although it decodes to the static path above.
  // The exemption must therefore look at the path as sent.
  EXPECT_EQ(f.Do("GET", "/static%2fhtmx.min.js").code(), 302);
  EXPECT_EQ(f.Do("GET", "/login").code(), 200);  // exempt from the gate
  EXPECT_EQ(f.Do("GET", "/vms", "varnel_session=forged").code(), 302);
}

TEST(Gate, RoleGates) {
  Fixture f(true);
  // No gate knows the role root: it opens /vms, where no role is asked for, but fails on /users,
  // which a viewer may see.
  auto viewer = f.Login("viewer"), op = f.Login("operator"), admin = f.Login("admin"), odd = f.Login("root");
  // Gates belong to single routes and do not follow the path: a viewer may open /machine/trust but
  // not /machine. A 200 says that the gate let the request through, not that the manager did the
  // work, since the fake client overrides Status alone.
  struct Case {
    std::string method, target, cookie;
    int code;
  } cases[] = {
      {"GET", "/users", viewer, 200},          {"GET", "/machine/trust", viewer, 200},
      {"GET", "/machine", viewer, 403},        {"POST", "/users/ann/password", viewer, 403},
      {"POST", "/apikeys", viewer, 403},       {"GET", "/machine", op, 200},
      {"GET", "/machine/security", op, 200},   {"GET", "/machine/join", op, 403},
      {"POST", "/machine/tls", op, 403},       {"POST", "/machine/quota", op, 200},
      {"POST", "/machine/vms/x/firewall", op, 200},
      {"GET", "/machine/join", admin, 200},    {"POST", "/apikeys", admin, 200},
      {"GET", "/users", odd, 403},             {"GET", "/vms", odd, 200},
      {"GET", "/vms/new", op, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Do(c.method, c.target, c.cookie).code(), c.code) << c.method << " " << c.target;
  EXPECT_EQ(f.Do("POST", "/apikeys", viewer).body(), "forbidden: this account's role does not permit this action\n");
}

// Login is off, so a 403 comes from the origin check and not from a role. The request's own host
// is example.test.
TEST(Gate, CrossOriginWritesAreRefused) {
  Fixture f(false);
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method, target;
    bool tls;  // the front end serves HTTPS
    H headers;
    int code;
  } cases[] = {
      {"POST", "/networks", false, {{"Origin", "http://evil.example"}}, 403},
      {"DELETE", "/vms/x", false, {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/networks", false, {{"Origin", "null"}}, 403},
      {"POST", "/networks", false, {{"Origin", "http://example.test:8080"}}, 403},  // another port
      {"POST", "/networks", false, {{"Origin", "http://EXAMPLE.test"}}, 200},
      // The scheme counts, and each scheme drops only its own default port.
      {"POST", "/networks", false, {{"Origin", "http://example.test:80"}}, 200},
      {"POST", "/networks", false, {{"Origin", "https://example.test:80"}}, 403},
      {"POST", "/networks", false, {{"Origin", "https://example.test"}}, 403},
      {"POST", "/networks", true, {{"Origin", "http://example.test"}}, 403},
      {"POST", "/networks", true, {{"Origin", "https://example.test"}}, 200},
      {"POST", "/networks", true, {{"Origin", "https://example.test:443"}}, 200},
      {"POST", "/networks", true, {{"Origin", "HTTPS://Example.Test"}}, 200},
      {"POST", "/networks", true, {{"Origin", "https://example.test:80"}}, 403},
      {"POST", "/networks", true, {{"Origin", "http://example.test:443"}}, 403},
      // Without an Origin: the fetch metadata and the Referer tell.
      {"POST", "/networks", false, {}, 200},
      {"POST", "/networks", false, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/networks", false, {{"Sec-Fetch-Site", "Cross-Site"}}, 403},
      {"POST", "/networks", false, {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", "/networks", false, {{"Sec-Fetch-Site", "none"}}, 200},
      {"POST", "/networks", false, {{"Referer", "http://evil.example/page"}}, 403},
      {"POST", "/networks", false, {{"Referer", "https://example.test/networks"}}, 403},
      {"POST", "/networks", false, {{"Referer", "http://example.test:80/networks?x=1"}}, 200},
      {"POST", "/networks", true, {{"Referer", "https://example.test/networks"}}, 200},
      // A same-origin form post as a browser sends it.
      {"POST", "/networks", true,
       {{"Origin", "https://example.test"}, {"Sec-Fetch-Site", "same-origin"},
        {"Referer", "https://example.test/networks"}},
       200},
      // An Origin decides on its own when present.
      {"POST", "/networks", false, {{"Origin", "http://evil.example"}, {"Referer", "http://example.test/"}}, 403},
      {"GET", "/vms", false, {{"Origin", "http://evil.example"}}, 200},
      {"GET", "/vms", false, {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/"}}, 200},
  };
  for (const auto& c : cases) {
    TestRequest r(c.method, c.target);
    r->impl().tls = c.tls;
    for (const auto& [k, v] : c.headers) r.Set(k, v);
    auto rec = httpserver::Serve(f.server->AsHandler(), r);
    std::string trace = c.method + (c.tls ? " https" : " http");
    for (const auto& [k, v] : c.headers) trace += " " + k + "=" + v;
    EXPECT_EQ(rec.code(), c.code) << trace;
    if (c.code == 403) {
      EXPECT_EQ(rec.body(), "forbidden: cross-origin request refused\n") << trace;
    }
  }
  // Refusal has to come before any page is built: neither request may lead to a Status call.
  int before = f.status->calls;
  f.Do("POST", "/networks", "", {{"Origin", "http://evil.example"}});
  f.Do("POST", "/networks", "", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(f.status->calls, before);
}

TEST(Gate, APIPrefix) {
  Fixture f(true);
  // The fixture sets no API proxy, so the prefix answers 404 even with login on, rather than
  // redirecting to the login page.
  EXPECT_EQ(f.Do("GET", "/api/v1/vms").body(), "404 page not found\n");
  Deps d;
  d.auth = std::make_shared<yesAuth>();
  // Declared before the server, whose proxy function refers to it, so it outlives the server.
  int proxied = 0;
  d.apiProxy = [&](httpserver::ResponseWriter& w, httpserver::Request&) {
    ++proxied;
    httpserver::WriteText(w, 200, "proxied");
  };
  auto s = Server::NewServer(std::move(d));
  ASSERT_TRUE(s.ok());
  // The scheme may be in either case and extra blanks before the token are skipped, but exactly
  // one token must follow. No session cookie is needed.
  struct Case {
    std::string auth;
    int code;
  } cases[] = {{"bearer tok", 200}, {"Bearer  tok", 200}, {"Bearer", 401}, {"Bearer a b", 401}, {"", 401}, {"Basic x", 401}};
  for (const auto& c : cases) {
    TestRequest r("POST", "/api/v1/vms");
    if (!c.auth.empty()) r.Set("Authorization", c.auth);
    r.Set("Origin", "http://evil.example");  // bearer clients are not browsers' forms
    auto rec = httpserver::Serve((*s)->AsHandler(), r);
    EXPECT_EQ(rec.code(), c.code) << c.auth;
    if (c.code == 401) {
      EXPECT_EQ(rec.body(), "a bearer authorization header is required\n");
    }
  }
  EXPECT_EQ(proxied, 2);
}

TEST(Shell, FillFromStatusAndWithout) {
  Fixture f(true);
  auto cookie = f.Login("operator");
  TestRequest r("GET", "/vms");
  r.Set("Cookie", "other=1; " + cookie);
  pageData data;
  data.ActivePage = "vms";
  f.server->withAuthFields(*r, data);
  EXPECT_EQ(f.status->calls, 1);
  EXPECT_EQ(data.Username, "u-operator");
  EXPECT_TRUE(data.CanOperate);
  EXPECT_FALSE(data.CanAdmin);
  EXPECT_EQ(data.KnownCombs, (std::vector<std::string>{"comb-a", "comb-b", "comb-c"}));
  EXPECT_EQ(data.ColonyLeader.State, "known");
  EXPECT_EQ(data.ColonyLeader.Label(), "comb-a");
  ASSERT_EQ(data.CombTree.size(), 3u);
  EXPECT_TRUE(data.CombTree[1].IsLocal);
  EXPECT_EQ(data.Nav.size(), 8u);

  f.status->fail = true;
  pageData failed;
  f.server->withAuthFields(*r, failed);
  EXPECT_EQ(failed.ColonyLeader.State, "unknown");
  EXPECT_NE(failed.ColonyLeader.Detail.find("connection refused"), std::string::npos);
  EXPECT_TRUE(failed.KnownCombs.empty());

  // A fragment gets the role but no navigation and no Status call: the counter stays at 2, from
  // the two full fills above.
  pageData frag;
  f.server->withAuthFieldsForFragment(*r, frag);
  EXPECT_EQ(f.status->calls, 2);
  EXPECT_TRUE(frag.Nav.empty());
  EXPECT_EQ(frag.Role, "operator");
}

TEST(Render, FailureIsACleanServerError) {
  Fixture f(false);
  Recorder rec;
  pageData data;
  // The page must be rendered before anything is sent; otherwise a 200 and half a page could
  // precede the error text.
  f.server->render(rec, "pages/missing.tpl", data);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body().rfind("template error: ", 0), 0u) << rec.body();
  EXPECT_EQ(rec.body().find("<html"), std::string::npos);
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
}

TEST(Funcs, Table) {
  EXPECT_EQ(nodeSubtitle(""), "Local manager node");
  EXPECT_EQ(nodeSubtitle("b"), "Node b");
  EXPECT_EQ(vmSubtitle("", "id1"), "id1 · refreshes every 3 seconds");
  EXPECT_EQ(vmSubtitle("web", "id1"), "web · id1 · refreshes every 3 seconds");
  // The first extra is used and the rest are dropped; with none, Extra is empty.
  EXPECT_EQ(pageHeader("t", "s", {{"<b>1</b>"}, {"2"}, {"3"}}).Extra.html, "<b>1</b>");
  EXPECT_EQ(pageHeader("t", "s").Extra.html, "");
  // Quotes are escaped besides the angle brackets and the ampersand, because the text goes inside
  // two quoted attribute values.
  EXPECT_EQ(hint("a<\"&'>").html,
            "<span class=\"hint\" tabindex=\"0\" role=\"note\" aria-label=\"a&lt;&#34;&amp;&#39;&gt;\" "
            "title=\"a&lt;&#34;&amp;&#39;&gt;\">?</span>");
  // The id is one path segment: a quote, a slash or a query mark in it leads nowhere else.
  EXPECT_EQ(hostPackagesLink("a\"b/c?d").html,
            "<a href=\"/host/a%22b%2Fc%3Fd/packages\">Packages</a> &middot; <a href=\"/\">Back to overview</a>");
  EXPECT_EQ(combViewLabel("matrix"), "Matrix");
  EXPECT_EQ(combViewLabel("x"), "");
  EXPECT_EQ(statusLegend().size(), 7u);
  EXPECT_EQ(statusLegend().front().State, "critical");
}

}  // namespace
}  // namespace varnel::frontend
