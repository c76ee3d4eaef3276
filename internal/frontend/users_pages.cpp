// The users page: the role map in memory and on disk, its first admin, the four form handlers and
// the password change through the host's pw tool.
#include <cstring>  // before ctemplate, whose headers use strlen undeclared

#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/core/runner.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace {

// Compared with size(), so a password of 7 bytes such as "short12" is refused and "12345678"
// passes.
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxUsernameBytes = 256;
constexpr char kNoSession[] = "no active session";

// The match is exact and case-sensitive, so "Admin" is refused. The role string is stored as
// given, and later comparisons such as role == "admin" rely on this spelling.
bool knownRole(std::string_view role) { return role == "admin" || role == "operator" || role == "viewer"; }

std::string invalidRole(const std::string& role) {
  return fmt::format("invalid role {}: must be admin, operator, or viewer", core::Quote(role));
}

// Names the role map can hold to any use: login refuses longer ones and PAM would see a NUL-cut one.
std::string usernameFault(const std::string& name) {
  // An empty return means no fault, so callers test the result with !fault.empty(). A name of 256
  // bytes passes and one of 257 is refused.
  if (name.empty()) return "username must not be empty";
  if (name.size() > kMaxUsernameBytes) return fmt::format("username must be at most {} bytes", kMaxUsernameBytes);
  if (name.find('\0') != std::string::npos) return "username must not contain NUL characters";
  return "";
}

// Fills the panel both for the full page and for the fragment that answers a form, so the two stay
// alike. An empty error or success leaves its message section out. canAdmin chooses between the
// role form with its remove control and a plain role badge.
void fillUserPanel(ctemplate::TemplateDictionary* d, const std::vector<userView>& users, const std::string& acting,
                   bool canAdmin, const std::string& error, const std::string& success) {
  if (!error.empty()) d->AddSectionDictionary("USER_ERROR")->SetValue("TEXT", error);
  if (!success.empty()) d->AddSectionDictionary("USER_SUCCESS")->SetValue("TEXT", success);
  for (const auto& u : users) {
    auto* row = d->AddSectionDictionary("USER");
    row->SetValue("USERNAME", u.Username);
    // The name is escaped separately for use inside a URL path; the handlers read it back with
    // PathValue("username").
    row->SetValue("USER_PATH", httpserver::PathEscape(u.Username));
    row->SetValue("ROLE", u.Role);
    row->SetValue("ACTING", acting);
    if (canAdmin) {
      auto* form = row->AddSectionDictionary("ROLE_FORM");
      // At most one of these sections shows, marking the row's present role. A role outside the
      // three shows none of them.
      if (u.Role == "admin") form->ShowSection("ADMIN");
      if (u.Role == "operator") form->ShowSection("OPERATOR");
      if (u.Role == "viewer") form->ShowSection("VIEWER");
      row->ShowSection("CAN_REMOVE");
    } else {
      row->ShowSection("ROLE_BADGE");
    }
    // currentUsers computed this flag with canChangePassword, the same rule handleChangePassword
    // applies, so the panel offers the form by the rule that later decides the request.
    if (u.CanChange) row->ShowSection("CAN_CHANGE");
  }
  // This also shows when handleUsersPage has an error to report, because it then passes an empty
  // list.
  if (users.empty()) d->ShowSection("NO_USERS");
  if (canAdmin) d->ShowSection("ADD_FORM");
}

}  // namespace

bool passwordFitsOneLine(std::string_view password) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and only CR and LF would be found. An empty password passes here, so
  // length has to be checked elsewhere.
  return password.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Looks the name up in the host's account database with the reentrant call, whose strings live in
// buf; only the uid is copied out, so nothing points into buf after the return. nullopt covers
// both an unknown name and a lookup that failed, for instance because buf was too small.
std::optional<uid_t> hostAccountUID(const std::string& username) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

// Viewers are ruled out first, since by rank alone a viewer would match another viewer. Otherwise
// equal rank is enough: an operator may change an operator or a viewer, but not an admin.
bool canChangePassword(std::string_view acting, std::string_view target) {
  return acting != "viewer" && roleRank(acting) >= roleRank(target);
}

// Checks the name and password before anything runs, then hands the password to pw on standard
// input. "-h 0" tells pw to read it from descriptor 0, which keeps it out of the argument list,
// where other users of the host could see it. An empty Error means success.
core::Error UnixPasswordSetter::SetPassword(const core::Context& ctx, const std::string& username,
                                            const std::string& password) {
  // "1001" counts as digits and "a1001" does not. The lambda takes unsigned char because
  // std::isdigit is undefined for negative values other than EOF, which plain char can yield for
  // non-ASCII bytes.
  bool digits = !username.empty() && std::all_of(username.begin(), username.end(), [](unsigned char c) {
    return std::isdigit(c);
  });
  // The empty test must stay ahead of front(), which is undefined on an empty string.
  if (username.empty() || username.front() == '-' || digits) {
    return core::Error::New(fmt::format(
        "refusing to run pw for {}: pw reads a name that begins with \"-\" as an option and one of digits alone as a "
        "user id",
        core::Quote(username)));
  }
  // A program argument ends at its first NUL, so "a\0b" would reach pw as the account "a".
  if (username.find('\0') != std::string::npos) {
    return core::Error::New(fmt::format("refusing to run pw for {}: the name holds a NUL character",
                                        core::Quote(username)));
  }
  // handleChangePassword makes the same check for its own message; this one holds for every
  // caller. A break inside the password would end the line early.
  if (!passwordFitsOneLine(password)) {
    return core::Error::New(fmt::format("refusing to run pw for {}: new password must not contain line breaks or "
                                        "NUL characters",
                                        core::Quote(username)));
  }
  core::Command cmd;
  cmd.name = "pw";
  cmd.args = {"usermod", username, "-h", "0"};
  cmd.stdin_data = password + "\n";
  auto res = runner_.Run(ctx, cmd);
  if (!res.ok()) return core::Error::New(fmt::format("pw usermod {}: {}: ", username, res.error().message()));
  // Here pw ran but failed. The message carries its exit status and trimmed stderr, while stdout
  // is left out.
  if (res->exit_code != 0) {
    return core::Error::New(
        fmt::format("pw usermod {}: {}: {}", username, core::ExitText(*res), core::TrimSpace(res->err)));
  }
  return {};
}

// The answer can be out of date once the lock is released, which is why bootstrapFirstAdmin tests
// for emptiness again under its own exclusive lock.
bool Server::roleMapEmpty() const {
  std::shared_lock lock(roleMapMu_);
  return roleMap_.empty();
}

// Returns a copy of the role, so the caller can use it after the lock is gone and while the map is
// being replaced.
std::optional<std::string> Server::roleOf(const std::string& username) const {
  std::shared_lock lock(roleMapMu_);
  auto it = roleMap_.find(username);
  if (it == roleMap_.end()) return std::nullopt;
  return it->second;
}

// The caller must hold roleMapMu_ exclusively. The new map is saved before it replaces the one in
// memory, so a failed save leaves roleMap_ as it was. Without a store the change lives in memory
// only.
core::Error Server::applyRoleMapLocked(std::map<std::string, std::string> next) {
  if (deps_.roleMapStore) {
    // cfg takes a copy of next, which is still needed whole for the move into roleMap_.
    loginconfig::Config cfg{next};
    if (auto err = deps_.roleMapStore->Save(cfg)) return core::Wrap("saving role map", err);
  }
  roleMap_ = std::move(next);
  return {};
}

// Adds or changes an entry when role is set and removes it when role is nullopt. The edit is made
// on a copy and checked there, so a refusal leaves both the map and the file untouched. Removing
// an absent name is not an error.
core::Error Server::updateRoleMap(const std::string& username, std::optional<std::string> role) {
  if (username.empty()) return core::Error::New("username must not be empty");
  std::unique_lock lock(roleMapMu_);
  auto next = roleMap_;
  if (role) {
    next[username] = *role;
  } else {
    next.erase(username);
  }
  // Testing the finished copy covers removal and demotion alike: with alice as admin and bob as
  // operator, making alice an operator leaves no admin and is refused. It also means that the
  // first entry in an empty map has to be an admin.
  bool admin = std::any_of(next.begin(), next.end(), [](const auto& kv) { return kv.second == "admin"; });
  if (!admin) {
    return core::Error::New("refusing to leave the role map with no admin account - assign another admin first");
  }
  // Returning here keeps the user's sessions when the save failed. roleMapMu_ is still held when
  // sessions_ is called below, so that call must not come back for the role map's lock.
  if (auto err = applyRoleMapLocked(std::move(next))) return err;
  // A role is copied into each session at login, so a changed or removed user logs in again.
  sessions_.DeleteUser(username);
  return {};
}

// The emptiness test and the write share one exclusive lock, so of two simultaneous first logins
// only one can become admin. false means the map already had entries; an error means the save
// failed.
core::Result<bool> Server::bootstrapFirstAdmin(const std::string& username) {
  std::unique_lock lock(roleMapMu_);
  if (!roleMap_.empty()) return false;
  if (auto err = applyRoleMapLocked({{username, "admin"}})) return err;
  return true;
}

// The acting role decides only CanChange; the rows themselves are the same for all roles.
std::vector<userView> Server::currentUsers(std::string_view actingRole) const {
  std::shared_lock lock(roleMapMu_);
  std::vector<userView> out;
  for (const auto& [name, role] : roleMap_) out.push_back({name, role, canChangePassword(actingRole, role)});
  return out;  // std::map keeps the names in byte order
}

void Server::renderUserPanel(httpserver::ResponseWriter& w, const std::string& acting, const std::string& role,
                             const std::string& error, const std::string& success) {
  // Read at render time, after any update, so the panel shows the map as it now stands.
  auto users = currentUsers(role);
  writeFragment(w, "login/user_panel.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillUserPanel(d, users, acting, role == "admin", error, success);
  });
}

// A refusal is a redrawn panel with its text in the error section, not an HTTP error status.
void Server::renderUserPanelResult(httpserver::ResponseWriter& w, const std::string& acting, const std::string& role,
                                   const std::string& text) {
  renderUserPanel(w, acting, role, text, "");
}

void Server::renderUserPanelSuccess(httpserver::ResponseWriter& w, const std::string& acting, const std::string& role,
                                    const std::string& text) {
  renderUserPanel(w, acting, role, "", text);
}

void Server::handleUsersPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  pageData data;
  data.ActivePage = "users";
  data.Path = r.Path();
  data.Header = pageHeader("Users", "Accounts known to the web UI's login and role map.");
  withAuthFields(r, data);
  std::vector<userView> users;
  std::string error;
  auto [session, ok] = currentSession(r);
  // This test comes before the session test: with login disabled, "no active session" would hide
  // the real reason. Both error branches leave users empty.
  if (!deps_.auth) {
    error =
        "login is disabled on this Comb (no -pam-service configured) - every page is fully accessible with no session; "
        "see docs/bootstrap.md's PAM step to enable real login";
  } else if (!ok) {
    error = kNoSession;
  } else {
    users = currentUsers(session.role);
  }
  const std::string acting = data.Username;
  const bool canAdmin = data.CanAdmin;
  // The lambda captures locals by reference, so it must not be run after this function returns.
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    auto* panel = d->AddIncludeDictionary("USER_PANEL");
    panel->SetFilename("login/user_panel.tpl");
    fillUserPanel(panel, users, acting, canAdmin, error, "");
  };
  render(w, "login/users_page.tpl", data);
}

void Server::handleAddUser(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [session, ok] = currentSession(r);
  // With no session the panel is drawn for the role "viewer", which gets neither the admin
  // controls nor a password form.
  if (!ok) return renderUserPanelResult(w, "", "viewer", kNoSession);
  const std::string& acting = session.username;
  const std::string& actingRole = session.role;
  if (auto err = r.ParseForm()) return renderUserPanelResult(w, acting, actingRole, "invalid form: " + err.message());
  // " bob " is stored as "bob". A name of spaces alone becomes empty and is refused by
  // usernameFault.
  const std::string username(core::TrimSpace(r.FormValue("username")));
  const std::string role = r.FormValue("role");
  if (auto fault = usernameFault(username); !fault.empty()) return renderUserPanelResult(w, acting, actingRole, fault);
  if (!knownRole(role)) return renderUserPanelResult(w, acting, actingRole, invalidRole(role));
  // updateRoleMap overwrites an existing entry without complaint, so this test is what keeps an
  // add from changing a role.
  if (roleOf(username)) {
    return renderUserPanelResult(
        w, acting, actingRole,
        fmt::format("{} already has a role assigned - use that row to change it instead", core::Quote(username)));
  }
  if (auto err = updateRoleMap(username, role)) return renderUserPanelResult(w, acting, actingRole, err.message());
  renderUserPanelSuccess(w, acting, actingRole, fmt::format("{} added with role {}", core::Quote(username), role));
}

// There is no test that the name has an entry, so setting a role for an unlisted name adds it.
// That is why usernameFault is applied here as well as in handleAddUser.
void Server::handleSetUserRole(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [session, ok] = currentSession(r);
  if (!ok) return renderUserPanelResult(w, "", "viewer", kNoSession);
  const std::string& acting = session.username;
  const std::string& actingRole = session.role;
  const std::string username = r.PathValue("username");
  if (auto err = r.ParseForm()) return renderUserPanelResult(w, acting, actingRole, "invalid form: " + err.message());
  const std::string role = r.FormValue("role");
  if (!knownRole(role)) return renderUserPanelResult(w, acting, actingRole, invalidRole(role));
  if (auto fault = usernameFault(username); !fault.empty()) return renderUserPanelResult(w, acting, actingRole, fault);
  if (auto err = updateRoleMap(username, role)) return renderUserPanelResult(w, acting, actingRole, err.message());
  renderUserPanelSuccess(w, acting, actingRole, fmt::format("role for {} set to {}", core::Quote(username), role));
}

// The name needs no usernameFault, since a removal cannot put a name into the map. A name without
// an entry is reported as removed too.
void Server::handleRemoveUser(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [session, ok] = currentSession(r);
  if (!ok) return renderUserPanelResult(w, "", "viewer", kNoSession);
  const std::string username = r.PathValue("username");
  if (auto err = updateRoleMap(username, std::nullopt)) {
    return renderUserPanelResult(w, session.username, session.role, err.message());
  }
  // session was copied out before the update ended that user's sessions, so its name and role
  // still serve when admins remove themselves.
  renderUserPanelSuccess(w, session.username, session.role,
                         fmt::format("{} removed from the role map", core::Quote(username)));
}

// The checks run from the target, through the form, to the acting user's own password, and the
// setter comes last. The authentication backend is therefore asked only about requests that have
// passed the others.
void Server::handleChangePassword(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [session, ok] = currentSession(r);
  if (!ok) return renderUserPanelResult(w, "", "viewer", kNoSession);
  const std::string& acting = session.username;
  const std::string& actingRole = session.role;
  auto refuse = [&](const std::string& text) { renderUserPanelResult(w, acting, actingRole, text); };

  const std::string target = r.PathValue("username");
  auto targetRole = roleOf(target);
  // Only names in the role map can be targets; other accounts of the host cannot be reached from
  // here.
  if (!targetRole) return refuse(fmt::format("unknown account {}", core::Quote(target)));
  if (!canChangePassword(actingRole, *targetRole)) {
    return refuse(fmt::format("this account's role does not permit changing {}'s password", core::Quote(target)));
  }
  // Once "root" (or another uid 0 name) is in the role map, its host password would be one web
  // form away from any operator; the host's superuser is changed on the host.
  auto uid = deps_.accountUID ? deps_.accountUID(target) : hostAccountUID(target);
  // The test goes by uid and not by name, so a second superuser name such as "toor" is refused
  // like "root".
  if (uid && *uid == 0) {
    return refuse(fmt::format(
        "refusing to set the password of {}: it is a uid 0 account - change it from a root shell on the Comb",
        core::Quote(target)));
  }
  if (auto err = r.ParseForm()) return refuse("invalid form: " + err.message());
  const std::string current = r.FormValue("current_password");
  const std::string fresh = r.FormValue("new_password");
  const std::string confirm = r.FormValue("confirm_password");
  if (fresh.size() < kMinPassword) return refuse(fmt::format("new password must be at least {} characters", kMinPassword));
  if (fresh != confirm) return refuse("new password and confirmation do not match");
  if (!passwordFitsOneLine(fresh)) return refuse("new password must not contain line breaks or NUL characters");

  if (!deps_.auth) return refuse("authentication backend error: login is not configured");
  // It is the acting user's password that is checked, not the target's, so an open session alone
  // is not enough to set a password.
  auto checked = deps_.auth->Authenticate(r.Context(), acting, current);
  // An error means the check could not be made; a false result below means it was made and the
  // password was wrong.
  if (!checked.ok()) return refuse("authentication backend error: " + checked.error().message());
  if (!*checked) {
    return refuse(fmt::format("incorrect password for {} - enter *your own* login password here, not {}'s",
                              core::Quote(acting), core::Quote(target)));
  }
  if (!deps_.passwords) return refuse("setting password: this front end has no password setter");
  if (auto err = deps_.passwords->SetPassword(r.Context(), target, fresh)) {
    return refuse("setting password: " + err.message());
  }
  // Unlike a role change, this ends no sessions.
  renderUserPanelSuccess(w, acting, actingRole, fmt::format("password for {} changed successfully", core::Quote(target)));
}

}  // namespace varnel::frontend
