#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

using httpserver::Recorder;
using httpserver::TestRequest;

// Accepts exactly the user's name followed by "-pw", so a test can tell whose password was
// checked. calls shows whether a request got as far as authentication.
class ownPasswords : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string& user, const std::string& password) override {
    ++calls;
    return password == user + "-pw";
  }
  int calls = 0;
};

// Always succeeds and keeps each name and password pair in call order, so a refused request can be
// shown to have set nothing.
class recordingSetter : public PasswordSetter {
 public:
  core::Error SetPassword(const core::Context&, const std::string& user, const std::string& password) override {
    set.emplace_back(user, password);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> set;
};

// Fails each save, to show that the map in memory changes only after a successful one.
class failingStore : public roleMapPersister {
 public:
  core::Error Save(const loginconfig::Config&) override { return core::Error::New("disk full"); }
};

// Builds a server whose role map starts equal in memory and on disk. auth and setter stay
// reachable here, shared with the server, so tests can read what they recorded.
struct UsersFixture {
  explicit UsersFixture(std::map<std::string, std::string> roles) {
    auth = std::make_shared<ownPasswords>();
    setter = std::make_shared<recordingSetter>();
    Deps d;
    d.auth = auth;
    d.roleMap = roles;
    d.passwords = setter;
    d.hostname = [] { return "comb1"; };
    // Replaces the lookup in the host's accounts, so results do not depend on the machine running
    // the tests. "root" and "toor" get uid 0 and other names 1001.
    d.accountUID = [](const std::string& name) -> std::optional<uid_t> {
      if (name == "root" || name == "toor") return 0;
      return 1001;
    };
    // path is ready here because member initializers run before the constructor's body.
    d.roleMapStore = std::make_shared<roleMapFile>(loginconfig::Manager{path});
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    // Writes the starting roles so that File() has something to compare with before the first
    // update. Save returns an error that is false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(loginconfig::Manager{path}.Save({roles}));
  }
  // Creates a session directly, without a login. The role is read from the map and dereferenced
  // unchecked, so the user must have an entry.
  std::string As(const std::string& user) {
    return "varnel_session=" + *server->sessions().Create(user, *server->roleOf(user));
  }
  Recorder Send(const std::string& method, const std::string& target, const std::string& body,
                const std::string& cookie) {
    TestRequest r(method, target, body);
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    r.Set("Cookie", cookie);
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::string File() { return commonconfig::testing::ReadAll(path); }

  std::string dir = core::testutil::TempDir("frontend-users");
  // Built from dir, which must therefore stay declared above it.
  std::string path = dir + "/frontend-role-map.json";
  std::shared_ptr<ownPasswords> auth;
  std::shared_ptr<recordingSetter> setter;
  std::unique_ptr<Server> server;
};

// Searches the raw HTML, so expected texts must be written escaped, with &quot; for a quote and
// &#39; for an apostrophe.
bool Shows(const Recorder& rec, const std::string& text) { return rec.body().find(text) != std::string::npos; }

TEST(RoleMap, NeverLosesItsLastAdminAndEndsTheChangedUsersSessions) {
  UsersFixture f({{"alice", "admin"}, {"bob", "operator"}});
  const std::string before = f.File();
  std::string admin = f.As("alice");
  // Removal and demotion are the two ways to lose the last admin. Both requests come from alice
  // about herself while bob is still an operator.
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"DELETE", "/users/alice", ""}, {"POST", "/users/alice/role", "role=operator"}}) {
    auto r = f.Send(method, target, body, admin);
    EXPECT_EQ(r.code(), 200);
    EXPECT_TRUE(Shows(r, "refusing to leave the role map with no admin account - assign another admin first"));
    EXPECT_EQ(f.File(), before) << "the file is unchanged byte for byte";
  }
  // Taken before the promotion, because the point is that a session holding the old role stops
  // working.
  std::string bobSession = f.As("bob");
  auto promoted = f.Send("POST", "/users/bob/role", "role=admin", admin);
  EXPECT_TRUE(Shows(promoted, "role for &quot;bob&quot; set to admin")) << promoted.body();
  EXPECT_EQ(f.Send("GET", "/users", "", bobSession).code(), 302) << "bob logs in again for the new role";
  // This succeeds where the first request failed, since bob is now an admin.
  auto removed = f.Send("DELETE", "/users/alice", "", admin);
  EXPECT_TRUE(Shows(removed, "&quot;alice&quot; removed from the role map")) << removed.body();
  EXPECT_EQ(f.File(), "{\n  \"role_map\": {\n    \"bob\": \"admin\"\n  }\n}");
  // Two sessions were made: bob's ended with his promotion and alice's with her removal.
  EXPECT_EQ(f.server->sessions().Size(), 0u) << "removing oneself ends one's own session too";

  // A store that fails leaves the map as it was.
  UsersFixture g(std::map<std::string, std::string>{{"alice", "admin"}});
  // Swapped in after the fixture has saved its roles. Alice stays admin, so the update below
  // passes the admin check and fails only at the save.
  g.server->SetRoleMapStore(std::make_shared<failingStore>());
  EXPECT_EQ(g.server->updateRoleMap("bob", "viewer").message(), "saving role map: disk full");
  EXPECT_FALSE(g.server->roleOf("bob"));
  EXPECT_EQ(g.server->updateRoleMap("", "admin").message(), "username must not be empty");
  auto boot = g.server->bootstrapFirstAdmin("carol");
  ASSERT_TRUE(boot.ok());
  EXPECT_FALSE(*boot) << "a map with entries gets no bootstrap";
}

TEST(UsersPage, RowsAndControlsFollowTheActingRole) {
  UsersFixture f({{"alice", "admin"}, {"bob", "operator"}, {"Zed", "viewer"}, {"dave", "operator"}});
  auto asAdmin = f.Send("GET", "/users", "", f.As("alice"));
  ASSERT_EQ(asAdmin.code(), 200);
  const std::string& page = asAdmin.body();
  // 'Z' is 0x5A and 'a' is 0x61, so "Zed" sorts ahead of "alice".
  EXPECT_LT(page.find(">Zed<"), page.find(">alice<")) << "byte order puts capitals first";
  EXPECT_TRUE(Shows(asAdmin, "Save role"));
  EXPECT_TRUE(Shows(asAdmin, "Add account"));
  EXPECT_TRUE(Shows(asAdmin, "hx-post=\"/users/bob/password\""));

  // Bob, an operator, is offered the form for dave at his own rank and for Zed below it, but not
  // for alice above it.
  auto asOperator = f.Send("GET", "/users", "", f.As("bob"));
  EXPECT_FALSE(Shows(asOperator, "Save role"));
  EXPECT_FALSE(Shows(asOperator, "Add account"));
  EXPECT_FALSE(Shows(asOperator, "hx-post=\"/users/alice/password\""));
  EXPECT_TRUE(Shows(asOperator, "hx-post=\"/users/dave/password\""));
  EXPECT_TRUE(Shows(asOperator, "hx-post=\"/users/Zed/password\""));

  struct Case {
    std::string acting, target;
    bool can;
  };
  // "Root" is not one of the known roles. An operator may still act on such an entry, while a
  // viewer may act on none, not even another viewer.
  for (const auto& c : std::vector<Case>{{"admin", "admin", true},
                                         {"admin", "viewer", true},
                                         {"operator", "operator", true},
                                         {"operator", "Root", true},
                                         {"operator", "admin", false},
                                         {"viewer", "viewer", false},
                                         {"viewer", "Root", false}}) {
    EXPECT_EQ(canChangePassword(c.acting, c.target), c.can) << c.acting << " on " << c.target;
  }
}

TEST(UsersPage, AddRefusesWhatTheMapCannotUse) {
  UsersFixture f(std::map<std::string, std::string>{{"alice", "admin"}});
  std::string admin = f.As("alice");
  struct Case {
    std::string body, text;
  };
  // The cases share one server and depend on their order: the second is refused only because the
  // first added bob. In a form body "+" is a space, so "+bob+" tests the trimming and "+" alone a
  // name that trims to nothing.
  for (const auto& c : std::vector<Case>{
           {"username=+bob+&role=viewer", "&quot;bob&quot; added with role viewer"},
           {"username=bob&role=operator", "&quot;bob&quot; already has a role assigned - use that row to change it instead"},
           {"username=carol&role=Admin", "invalid role &quot;Admin&quot;: must be admin, operator, or viewer"},
           {"username=+&role=viewer", "username must not be empty"},
           {"username=" + std::string(257, 'x') + "&role=viewer", "username must be at most 256 bytes"},
           {"username=a%00b&role=viewer", "username must not contain NUL characters"},
       }) {
    auto r = f.Send("POST", "/users", c.body, admin);
    EXPECT_EQ(r.code(), 200);
    EXPECT_TRUE(Shows(r, c.text)) << c.body << "\n" << r.body();
  }
  // Alice and bob: only the first case added an entry.
  EXPECT_EQ(f.server->currentUsers("admin").size(), 2u);
  // Setting the role of a name without an entry adds it.
  EXPECT_TRUE(Shows(f.Send("POST", "/users/erin/role", "role=viewer", admin), "role for &quot;erin&quot; set to viewer"));
}

// Each request passes the checks ahead of the one it is meant to fail, so the message found shows
// the order of the checks as well as their wording.
TEST(ChangePassword, ChecksInOrderAndRefusesTheHostsSuperuser) {
  UsersFixture f({{"alice", "admin"}, {"bob", "operator"}, {"root", "viewer"}, {"carol", "viewer"}});
  std::string admin = f.As("alice"), op = f.As("bob");
  struct Case {
    std::string cookie, target, body, text;
  };
  const std::string good = "current_password=alice-pw&new_password=longenough&confirm_password=longenough";
  // "short12" has 7 characters, one below the minimum. %0A and %00 decode to a line feed and a
  // NUL. The last case sends carol's own password, which is refused because alice is the one
  // acting.
  for (const auto& c : std::vector<Case>{
           {admin, "nobody", good, "unknown account &quot;nobody&quot;"},
           {op, "alice", good, "this account&#39;s role does not permit changing &quot;alice&quot;&#39;s password"},
           {admin, "root", good,
            "refusing to set the password of &quot;root&quot;: it is a uid 0 account - change it from a root shell on "
            "the Comb"},
           {admin, "carol", "current_password=alice-pw&new_password=short12&confirm_password=short12",
            "new password must be at least 8 characters"},
           {admin, "carol", "current_password=alice-pw&new_password=longenough&confirm_password=longenougH",
            "new password and confirmation do not match"},
           {admin, "carol", "current_password=alice-pw&new_password=first%0Asecond&confirm_password=first%0Asecond",
            "new password must not contain line breaks or NUL characters"},
           {admin, "carol", "current_password=alice-pw&new_password=first%00second&confirm_password=first%00second",
            "new password must not contain line breaks or NUL characters"},
           {admin, "carol", "current_password=carol-pw&new_password=longenough&confirm_password=longenough",
            "incorrect password for &quot;alice&quot; - enter *your own* login password here, not &quot;carol&quot;&#39;s"},
       }) {
    auto r = f.Send("POST", "/users/" + c.target + "/password", c.body, c.cookie);
    EXPECT_EQ(r.code(), 200);
    EXPECT_TRUE(Shows(r, c.text)) << c.body << "\n" << r.body();
  }
  // The earlier cases are refused before authentication.
  EXPECT_EQ(f.auth->calls, 1) << "only the last case asks keeperd";
  EXPECT_TRUE(f.setter->set.empty());

  // An operator sets a viewer's password with his own login password, and the new one has exactly
  // the minimum of 8 characters.
  auto ok = f.Send("POST", "/users/carol/password",
                   "current_password=bob-pw&new_password=12345678&confirm_password=12345678", op);
  EXPECT_TRUE(Shows(ok, "password for &quot;carol&quot; changed successfully")) << ok.body();
  ASSERT_EQ(f.setter->set.size(), 1u);
  EXPECT_EQ(f.setter->set[0], std::make_pair(std::string("carol"), std::string("12345678")));
  // These are the sessions of alice and bob, made at the start of the test.
  EXPECT_EQ(f.server->sessions().Size(), 2u) << "a password change ends no session";
}

TEST(UnixPasswordSetter, RunsPwWithThePasswordOnOneLine) {
  core::ScriptedRunner runner;
  runner.Add({{"pw", "usermod", "carol", "-h", "0"}, {}, std::nullopt, false, "new secret\n"});
  core::ExitResult missing;
  // A run that starts but exits with 67. The expected message below holds the status and stderr
  // without its newline, and nothing of stdout.
  missing.exit_code = 67;
  missing.err = "pw: no such user `ghost'\n";
  missing.out = "ignored";
  runner.Expect({"pw", "usermod", "ghost", "-h", "0"}, missing);
  UnixPasswordSetter setter(runner);
  auto ctx = core::Context::Background();
  EXPECT_FALSE(setter.SetPassword(ctx, "carol", "new secret"));
  EXPECT_EQ(setter.SetPassword(ctx, "ghost", "whatever1").message(),
            "pw usermod ghost: exit status 67: pw: no such user `ghost'");
  // The names cover a leading dash, digits alone, the empty name and an embedded NUL, which needs
  // the explicit length 3 to survive in the string.
  for (const std::string& name : {std::string("-h"), std::string("1001"), std::string(), std::string("a\0b", 3)}) {
    EXPECT_NE(setter.SetPassword(ctx, name, "whatever1").message().find("refusing to run pw for "), std::string::npos)
        << name;
  }
  EXPECT_NE(setter.SetPassword(ctx, "carol", "two\nlines").message().find("line breaks"), std::string::npos);
  auto calls = runner.Calls();
  // Only carol's and ghost's first calls reached the runner; the refused names and the two-line
  // password were stopped before it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].stdin_data, "new secret\n");
  EXPECT_TRUE(runner.Unused().empty());
}

}  // namespace
}  // namespace varnel::frontend
