// The collaborators of login and the users page: where the role map is kept, how an account's
// host password is set, and the rows of the users page.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/loginconfig/loginconfig.h"

namespace varnel::core {
class Runner;
}
namespace varnel::httpserver {
class Request;
}

namespace varnel::frontend {

// Where a changed role map is kept. Save is called with the role map's write lock held, one call
// at a time.
class roleMapPersister {
 public:
  virtual ~roleMapPersister() = default;
  virtual core::Error Save(const loginconfig::Config& cfg) = 0;
};

// The role-map file itself.
class roleMapFile final : public roleMapPersister {
 public:
  explicit roleMapFile(loginconfig::Manager m) : m_(std::move(m)) {}
  core::Error Save(const loginconfig::Config& cfg) override { return m_.Save(cfg); }

 private:
  loginconfig::Manager m_;
};

// Sets an account's host password. Safe from any thread.
class PasswordSetter {
 public:
  virtual ~PasswordSetter() = default;
  virtual core::Error SetPassword(const core::Context& ctx, const std::string& username,
                                  const std::string& password) = 0;
};

// The host's pw tool: "pw usermod NAME -h 0" with the password and one line feed on its standard
// input (its standard error kept for the error, its standard output dropped). Refused without
// running anything: a name that begins with "-" or is all digits (pw would read an option or a
// user id), a name with a NUL byte, and a password that pw would cut at a line break or NUL.
// Errors: "refusing to run pw for %q: ..." for those; "pw usermod <name>: <run failure>:
// <standard error>" when the tool cannot start or exits non-zero.
class UnixPasswordSetter final : public PasswordSetter {
 public:
  // runner must outlive the setter.
  explicit UnixPasswordSetter(core::Runner& runner) : runner_(runner) {}
  core::Error SetPassword(const core::Context& ctx, const std::string& username, const std::string& password) override;

 private:
  core::Runner& runner_;
};

// pw -h 0 reads one line, so a password with CR, LF or NUL would be set cut short.
bool passwordFitsOneLine(std::string_view password);

// The uid of a host account, nullopt when the host has no such account (getpwnam_r).
std::optional<uid_t> hostAccountUID(const std::string& username);

// One row of the users page.
struct userView {
  std::string Username;
  std::string Role;
  bool CanChange = false;  // the acting user may set this account's password
};

// Whether a holder of `acting` may set the password of an account holding `target`: never for a
// viewer, else when the acting rank is at least the target's.
bool canChangePassword(std::string_view acting, std::string_view target);

// The first cookie of that name among the request's Cookie headers.
std::optional<std::string> cookieValue(const httpserver::Request& r, std::string_view name);

}  // namespace varnel::frontend
