// rc.conf(5) files as the simulated sysrc and service read and write them: shell assignments
// `name="value"` one per line, comments after "#", later assignments winning over earlier ones and
// later files over earlier files ("/etc/defaults/rc.conf", then "/etc/rc.conf", then
// "/etc/rc.conf.local"). Shell expansions are not evaluated.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::sim {

// The variables a text assigns, the last assignment of each name winning.
std::map<std::string, std::string> ParseRcConf(std::string_view text);

// The text with `name="value"` in place of the last line assigning name (other assignments of it
// are dropped), or appended when none does.
std::string SetRcVar(std::string_view text, const std::string& name, const std::string& value);
// The text without any line assigning name.
std::string DeleteRcVar(std::string_view text, const std::string& name);

bool ValidRcName(std::string_view name);
// rc.subr's checkyesno: YES, TRUE, ON or 1 in any letter case.
bool RcYes(std::string_view value);

// The rc.conf files of a host, read in order.
struct RcConf {
  std::vector<std::string> files;
  static RcConf Defaults(const std::string& etc_dir);  // defaults/rc.conf, rc.conf, rc.conf.local
  std::string WriteTarget() const;                     // the file that sysrc changes

  core::Result<std::map<std::string, std::string>> Load() const;
  core::Result<std::optional<std::string>> Get(const std::string& name) const;
};

// Changes one variable in a file (nullopt deletes it) while holding the lock file, so concurrent
// sysrc calls do not lose each other's changes; a missing file is created with mode 0644.
core::Error UpdateRcFile(const std::string& path, const std::string& name,
                         const std::optional<std::string>& value, const std::string& lock_path);

}  // namespace varnel::sim
