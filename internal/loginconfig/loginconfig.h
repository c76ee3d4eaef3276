// "frontend-role-map.json": which role each account holds in the web front end.
//
// The file is one JSON object whose member "role_map" maps each user name to "admin", "operator"
// or "viewer". Load reads it with the strict reader (a repeated key or trailing content is
// refused) and checks no name or role, so that a hand-edited file still loads and can be mended
// through the front end. Save checks every entry first, then replaces the file atomically: a crash
// part-way leaves the old file or the new one, never a mixture.
//
// The handle holds no lock and no state; any thread may use it. Callers serialise their saves.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "internal/core/error.h"

namespace varnel::loginconfig {

inline constexpr char kDefaultPath[] = "/var/db/varnel/frontend-role-map.json";

struct Config {
  std::map<std::string, std::string> RoleMap;  // "role_map": user name -> role text
  bool operator==(const Config&) const = default;
};

// The written form: {"role_map": {...}} indented by two blanks, members in ascending byte order
// of their keys, no line feed at the end.
std::string Encode(const Config& cfg);

struct Manager {
  std::string Path;  // empty means kDefaultPath

  // The file's table and whether the file existed. A missing file is an empty table and no error;
  // a missing or null "role_map" is an empty table. Errors: another read failure unchanged;
  // "loginconfig: parsing <path>: <cause>" (malformed JSON, a repeated key, a role that is not a
  // text).
  core::Result<std::pair<Config, bool>> Load() const;

  // Refuses, before anything is written, the first entry (in key order) with an empty name
  // ("loginconfig: username must not be empty") or a role other than the three
  // ("loginconfig: role %q for user %q must be admin, operator, or viewer"). Then creates the
  // directory (0755, with its parents) and replaces the file through a temporary file beside it:
  // mode 0600 for a new file, an existing file's mode kept. Failures: "loginconfig: creating
  // <dir>: <cause>", "loginconfig: <the atomic writer's step>: <cause>".
  core::Error Save(const Config& cfg) const;

  std::string path() const { return Path.empty() ? kDefaultPath : Path; }
};

}  // namespace varnel::loginconfig
