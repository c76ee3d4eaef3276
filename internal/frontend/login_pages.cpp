// The login page, its form post with the per-account lockout, the session cookie and logout.
#include <cstring>  // before ctemplate, whose headers use strlen undeclared

#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include <ctime>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/login.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxUsernameBytes = 256;
constexpr char kInvalidLogin[] = "invalid username or password";

// Asks the manager over RPC whether a password is right. Authenticate keeps three outcomes apart:
// a failed call and an error text inside the answer both come back as errors, and only an answer
// without error text yields true or false. handleLogin depends on that split, since it counts a
// false towards the lockout but not an error.
class remoteAuthenticator final : public Authenticator {
 public:
  explicit remoteAuthenticator(std::shared_ptr<managerrpc::ManagerServiceClient> client) : client_(std::move(client)) {}

  core::Result<bool> Authenticate(const core::Context& ctx, const std::string& username,
                                  const std::string& password) override {
    auto [callCtx, cancel] = core::WithTimeout(ctx, 5s);
    rpc::v1::AuthenticatePasswordRequest req;
    req.set_username(username);
    req.set_password(password);
    auto answer = client_->AuthenticatePassword(callCtx, req);
    // Called before the first return so that every path releases the 5 s timeout.
    cancel();
    if (!answer.ok()) return answer.error();
    if (!answer->error().empty()) return core::Error::New(answer->error());
    // The ok() of the answer message is the password verdict; answer.ok() above only says that the
    // call went through.
    return answer->ok();
  }

 private:
  std::shared_ptr<managerrpc::ManagerServiceClient> client_;
};

// An HTTP date for the cookie's Expires ("Fri, 18 Dec 2026 13:05:00 GMT").
std::string httpDate(core::Clock::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

std::shared_ptr<Authenticator> NewRemoteAuthenticator(std::shared_ptr<managerrpc::ManagerServiceClient> client) {
  return std::make_shared<remoteAuthenticator>(std::move(client));
}

std::string lockedLoginText(std::chrono::nanoseconds remaining) {
  // Adding half a second before the floor rounds to the nearest second: 899.4 s becomes 899.9 and
  // reads 14m59s, 899.6 s becomes 900.1 and reads 15m0s.
  auto seconds = std::chrono::floor<std::chrono::seconds>(remaining + 500ms);
  return "too many failed attempts for this account - try again in " + core::FormatDuration(seconds);
}

void Server::renderLoginPage(httpserver::ResponseWriter& w, const loginForm& form) {
  pageData data;
  // The closure holds form by reference, and callers pass a temporary, so render must run it
  // before this function returns.
  data.Fill = [&form](ctemplate::TemplateDictionary* d) {
    if (form.bootstrap) d->ShowSection("BOOTSTRAP_PENDING");
    if (!form.next.empty()) d->SetValueAndShowSection("NEXT_URL", form.next, "NEXT");
    if (!form.error.empty()) d->SetValueAndShowSection("LOGIN_ERROR", form.error, "HAS_LOGIN_ERROR");
  };
  render(w, "login/login_page.tpl", data);
}

void Server::handleLoginPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.auth) return httpserver::Redirect(w, "/", 302);
  renderLoginPage(w, {"", r.Query().Get("next"), roleMapEmpty()});
}

void Server::handleLogin(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.auth) return httpserver::Redirect(w, "/", 302);
  // The route's own limit already holds 64 KiB; set here too so the handler stands alone.
  r.LimitBody(64 << 10);
  if (auto err = r.ParseForm()) return renderLoginPage(w, {"invalid form: " + err.message()});
  const std::string username = r.FormValue("username");
  const std::string password = r.FormValue("password");
  const std::string next = r.FormValue("next");

  // A NUL would cut the name PAM sees while the lockout counts the whole name, so one account
  // could be guessed at under endless keys.
  if (username.empty() || username.size() > kMaxUsernameBytes || username.find('\0') != std::string::npos) {
    return renderLoginPage(w, {kInvalidLogin, next, roleMapEmpty()});
  }
  // Checked before the password, so that guesses at a locked account never reach the backend, not
  // even the right one.
  if (auto lock = loginAttempts_.Locked(username); lock.locked) {
    return renderLoginPage(w, {lockedLoginText(lock.remaining), next});
  }
  auto ok = deps_.auth->Authenticate(r.Context(), username, password);
  // An error says nothing about the password, so it records no failure; otherwise a backend outage
  // would lock accounts.
  if (!ok.ok()) return renderLoginPage(w, {"authentication backend error: " + ok.error().message(), next});
  if (!*ok) {
    loginAttempts_.RecordFailure(username);
    return renderLoginPage(w, {kInvalidLogin, next, roleMapEmpty()});
  }
  // Cleared before the role check, so a right password resets the count even for an account that
  // has no role.
  loginAttempts_.RecordSuccess(username);

  // An account without a role gets in only if bootstrapFirstAdmin makes it the admin; a false from
  // there ends the login here with no cookie.
  if (!roleOf(username)) {
    auto made = bootstrapFirstAdmin(username);
    if (!made.ok()) return renderLoginPage(w, {"could not bootstrap admin account: " + made.error().message(), next});
    if (!*made) {
      return renderLoginPage(w, {"no Varnel role is assigned to this account - contact an administrator", next});
    }
  }
  auto token = createSessionForCurrentRole(username);
  if (!token.ok()) return renderLoginPage(w, {"could not start a session: " + token.error().message(), next});

  std::string cookie = "varnel_session=" + *token + "; Path=/; Expires=" +
                       httpDate(clock().Now() + sessionStore::kLifetime) + "; HttpOnly";
  // Browsers send a Secure cookie back only over HTTPS, so setting it without TLS would lose the
  // session.
  if (deps_.tlsEnabled) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", cookie);
  httpserver::Redirect(w, !next.empty() && isSafeRedirectPath(next) ? next : "/", 302);
}

void Server::handleLogout(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto token = cookieValue(r, "varnel_session")) sessions_.Delete(*token);
  // Name and Path must match the login cookie, or the browser would keep the old one.
  w.Header().Add("Set-Cookie", "varnel_session=; Path=/; Max-Age=0");
  httpserver::Redirect(w, "/login", 302);
}

core::Result<std::string> Server::createSessionForCurrentRole(const std::string& username) {
  // The shared lock spans both the lookup and Create, so a writer that takes roleMapMu_
  // exclusively cannot change the role between them. Nothing under Create may take this lock
  // again.
  std::shared_lock lock(roleMapMu_);
  auto it = roleMap_.find(username);
  if (it == roleMap_.end()) return core::Error::New("no Varnel role is assigned to this account");
  return sessions_.Create(username, it->second);
}

}  // namespace varnel::frontend
