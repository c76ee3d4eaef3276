/*
 * Drives the login page, its form post and logout through a whole server, with a password book in
 * place of the backend and a fake clock in place of real time. LoginFixture builds that server on
 * a role map file in a temporary directory and sends requests through its handler, so routing and
 * the session gate take part. The tests read the returned status, headers and page text, and use
 * the book's call count to prove which attempts reached the backend. Time moves only when a test
 * advances the clock, which keeps lockout texts and cookie dates exact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/commonconfig/testing.h"
#include "internal/core/clock.h"
#include "internal/core/testutil.h"
#include "internal/frontend/login.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

using namespace std::chrono_literals;
using httpserver::Recorder;
using httpserver::TestRequest;

// Accepts the passwords it holds; counts every check, as keeperd would see them.
class passwordBook : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string& user, const std::string& password) override {
    ++calls;
    lastUser = user;
    // A set backendError stands for a check that could not be made: it returns an error, not
    // false, whatever the password, and the call is still counted.
    if (!backendError.empty()) return core::Error::New(backendError);
    auto it = passwords.find(user);
    return it != passwords.end() && it->second == password;
  }
  std::map<std::string, std::string> passwords;
  std::string backendError;
  std::string lastUser;
  int calls = 0;
};

// The defaults give login on, plain HTTP and no roles, the state in which the first login
// bootstraps an admin. With login false no authenticator is set. The order of the members matters:
// path is built from dir, and clock precedes server because the server is given a pointer to it
// and must be destroyed first.
struct LoginFixture {
  explicit LoginFixture(bool login = true, bool tls = false, std::map<std::string, std::string> roles = {}) {
    book = std::make_shared<passwordBook>();
    book->passwords = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}};
    Deps d;
    if (login) d.auth = book;
    d.tlsEnabled = tls;
    d.clock = &clock;
    d.roleMap = std::move(roles);
    d.hostname = [] { return "comb1"; };
    d.roleMapStore = std::make_shared<roleMapFile>(loginconfig::Manager{path});
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  Recorder Post(const std::string& target, const std::string& body, const std::string& cookie = "") {
    TestRequest r("POST", target, body);
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r.Set("Cookie", cookie);
    return httpserver::Serve(server->AsHandler(), r);
  }
  Recorder Get(const std::string& target, const std::string& cookie = "") {
    TestRequest r("GET", target);
    if (!cookie.empty()) r.Set("Cookie", cookie);
    return httpserver::Serve(server->AsHandler(), r);
  }
  Recorder Login(const std::string& user, const std::string& password, const std::string& next = "") {
    // Escaping lets names with a NUL or an ampersand arrive whole as one form value.
    std::string body = "username=" + httpserver::QueryEscape(user) + "&password=" + httpserver::QueryEscape(password);
    if (!next.empty()) body += "&next=" + httpserver::QueryEscape(next);
    return Post("/login", body);
  }
  static std::string Cookie(const Recorder& rec) {
    std::string c = rec.header().Get("Set-Cookie");
    // Keeps only name=value, as a browser sends it back; an absent Set-Cookie header gives an
    // empty string.
    return c.substr(0, c.find(';'));
  }

  std::string dir = core::testutil::TempDir("frontend-login");
  std::string path = dir + "/frontend-role-map.json";
  core::FakeClock clock;
  std::shared_ptr<passwordBook> book;
  std::unique_ptr<Server> server;
};

bool Shows(const Recorder& rec, const std::string& text) { return rec.body().find(text) != std::string::npos; }

TEST(Login, FirstAcceptedUserBecomesTheOnlyAdmin) {
  LoginFixture f;
  auto page = f.Get("/login");
  EXPECT_EQ(page.code(), 200);
  EXPECT_TRUE(Shows(page, "No Varnel accounts exist yet on this Comb - the first successful login here becomes Admin."));
  EXPECT_TRUE(Shows(page, "Manage the Varnel Colony."));

  auto in = f.Login("alice", "alice-pw");
  ASSERT_EQ(in.code(), 302) << in.body();
  EXPECT_EQ(in.header().Get("Location"), "/");
  std::string cookie = in.header().Get("Set-Cookie");
  // 24 hours after the fake clock's 2026-01-01 00:00:00 UTC.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("varnel_session=[A-Za-z0-9_-]{43}; Path=/; "
                                                  "Expires=Fri, 02 Jan 2026 00:00:00 GMT; HttpOnly; SameSite=Lax")))
      << cookie;
  // The exact text also pins that the file has no final newline; the mode check below covers the
  // setuid, setgid and sticky bits too.
  EXPECT_EQ(commonconfig::testing::ReadAll(f.path), "{\n  \"role_map\": {\n    \"alice\": \"admin\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // The session works; the page no longer offers the bootstrap; a second account has no role.
  auto users = f.Get("/users", LoginFixture::Cookie(in));
  EXPECT_EQ(users.code(), 200);
  EXPECT_TRUE(Shows(users, "alice (admin)"));
  EXPECT_FALSE(Shows(f.Get("/login"), "No Varnel accounts exist yet"));
  auto bob = f.Login("bob", "bob-pw");
  EXPECT_EQ(bob.code(), 200);
  EXPECT_TRUE(Shows(bob, "no Varnel role is assigned to this account - contact an administrator"));
  // A right password without a role must not leave a session cookie behind.
  EXPECT_EQ(bob.header().Get("Set-Cookie"), "");
}

TEST(Login, FiveFailuresLockTheAccountEvenForTheRightPassword) {
  LoginFixture f(true, false, {{"alice", "admin"}, {"bob", "operator"}});
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Shows(f.Login("bob", "wrong"), "invalid username or password"));
  // A success clears the count, so four more failures do not lock.
  EXPECT_EQ(f.Login("bob", "bob-pw").code(), 302);
  for (int i = 0; i < 4; ++i) f.Login("bob", "wrong");
  EXPECT_EQ(f.Login("bob", "bob-pw").code(), 302);
  f.book->calls = 0;

  // The fifth failure sets the lock, so the sixth attempt is answered from it: five calls reach
  // the book, and as the clock has not moved, the full 15m0s is left.
  for (int i = 0; i < 5; ++i) f.Login("bob", "wrong");
  auto locked = f.Login("bob", "bob-pw", "/vms");
  EXPECT_EQ(locked.code(), 200);
  EXPECT_TRUE(Shows(locked, "too many failed attempts for this account - try again in 15m0s")) << locked.body();
  EXPECT_TRUE(Shows(locked, "name=\"next\" value=\"/vms\""));
  EXPECT_EQ(f.book->calls, 5) << "the right password during the lock never reaches keeperd";
  EXPECT_EQ(f.Login("alice", "alice-pw").code(), 302) << "another account is unaffected";

  // Rounded to the nearest second: 14m59.6s left reads 15m0s, 14m59.4s reads 14m59s.
  f.clock.Advance(400ms);
  EXPECT_TRUE(Shows(f.Login("bob", "bob-pw"), "try again in 15m0s"));
  f.clock.Advance(200ms);
  EXPECT_TRUE(Shows(f.Login("bob", "bob-pw"), "try again in 14m59s"));
  // Now 15 minutes and 0.6 s have passed since the lock began, so it is over; the attempts made
  // meanwhile did not extend it.
  f.clock.Advance(15min);
  f.book->calls = 0;
  EXPECT_EQ(f.Login("bob", "bob-pw").code(), 302);
  EXPECT_EQ(f.book->calls, 1);
  EXPECT_EQ(lockedLoginText(std::chrono::milliseconds(899600)),
            "too many failed attempts for this account - try again in 15m0s");
}

TEST(Login, BadInputNeverReachesKeeperd) {
  LoginFixture f(true, false, {{"alice", "admin"}});
  // 70 KiB is over the 64 KiB the handler allows, so parsing fails before any name is read.
  auto big = f.Post("/login", "username=alice&password=" + std::string(70 << 10, 'x'));
  EXPECT_EQ(big.code(), 200);
  EXPECT_TRUE(Shows(big, "invalid form: http: request body too large")) << big.body();
  // One byte over the limit, empty, and a NUL in the middle; the explicit length 6 keeps the
  // string from ending at the NUL.
  for (const std::string& name : {std::string(257, 'a'), std::string(""), std::string("ali\0ce", 6)}) {
    auto r = f.Login(name, "x", "/vms");
    EXPECT_TRUE(Shows(r, "invalid username or password")) << name.size();
    EXPECT_TRUE(Shows(r, "value=\"/vms\""));
  }
  EXPECT_EQ(f.book->calls, 0);
  f.Login(std::string(256, 'a'), "x");
  EXPECT_EQ(f.book->calls, 1) << "a name of exactly 256 bytes is sent";

  f.book->backendError = "account temporarily locked after repeated failed attempts; try again in 3m0s";
  // Six is one more than the five failures that lock, so the accepted login below would fail if
  // backend errors counted.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(Shows(f.Login("alice", "alice-pw"),
                      "authentication backend error: account temporarily locked after repeated failed attempts"));
  }
  f.book->backendError.clear();
  EXPECT_EQ(f.Login("alice", "alice-pw").code(), 302) << "backend errors record no failure";
}

TEST(Login, ReturnsOnlyToLocalPathsAndSecureOnlyWithTLS) {
  LoginFixture f(true, true, {{"alice", "admin"}});
  struct Case {
    std::string next, location;
  };
  // A path on this server is kept; a network-path reference, a full URL and an empty value fall
  // back to the root.
  for (const auto& c : std::vector<Case>{{"/vms?x=1", "/vms?x=1"}, {"//evil.example/", "/"},
                                         {"https://evil.example/", "/"}, {"", "/"}}) {
    auto r = f.Login("alice", "alice-pw", c.next);
    ASSERT_EQ(r.code(), 302);
    EXPECT_EQ(r.header().Get("Location"), c.location) << c.next;
    EXPECT_NE(r.header().Get("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
  }
}

TEST(Logout, EndsTheSessionWithABareRemovalCookie) {
  LoginFixture f(true, false, {{"alice", "admin"}});
  std::string cookie = LoginFixture::Cookie(f.Login("alice", "alice-pw"));
  auto out = f.Post("/logout", "", cookie);
  EXPECT_EQ(out.code(), 302);
  EXPECT_EQ(out.header().Get("Location"), "/login");
  EXPECT_EQ(out.header().Get("Set-Cookie"), "varnel_session=; Path=/; Max-Age=0");
  EXPECT_EQ(f.server->sessions().Size(), 0u);
  EXPECT_EQ(f.Get("/vms", cookie).code(), 302) << "the old cookie no longer opens pages";
  // Without a session the gate answers first, sending the browser to log in.
  EXPECT_EQ(f.Post("/logout", "").header().Get("Location"), "/login");

  // With login off, the login page and its post lead back to the root, while logout still removes
  // the cookie.
  LoginFixture off(false);
  EXPECT_EQ(off.Get("/login").header().Get("Location"), "/");
  EXPECT_EQ(off.Login("alice", "alice-pw").header().Get("Location"), "/");
  auto offOut = off.Post("/logout", "");
  EXPECT_EQ(offOut.header().Get("Location"), "/login");
  EXPECT_EQ(offOut.header().Get("Set-Cookie"), "varnel_session=; Path=/; Max-Age=0");
}

}  // namespace
}  // namespace varnel::frontend
