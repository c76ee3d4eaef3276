/*
 * Loads and saves a map from user to role, held in a JSON file under role_map. Loading checks only
 * the shape of the document and takes any string as a role, while Save accepts just the three
 * known roles and no empty user. A file that loads may therefore be refused when saved back.
 */
#include "internal/loginconfig/loginconfig.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/commonconfig/configfile.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::loginconfig {

namespace {

using Json = nlohmann::ordered_json;

// A null document and an absent or null role_map all give an empty map; other keys are passed over
// without an error.
core::Result<Config> Decode(const Json& doc) {
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return commonconfig::TypeError(doc, "the role-map file");
  auto it = doc.find("role_map");
  if (it == doc.end() || it->is_null()) return cfg;
  if (!it->is_object()) return commonconfig::TypeError(*it, "role_map");
  for (const auto& [user, role] : it->items()) {
    // A null role reads as no role at all, which the next save refuses by name.
    if (role.is_null()) {
      cfg.RoleMap[user] = "";
      continue;
    }
    if (!role.is_string()) return commonconfig::TypeError(role, "the role of " + core::Quote(user));
    cfg.RoleMap[user] = role.get<std::string>();
  }
  return cfg;
}

bool KnownRole(const std::string& role) { return role == "admin" || role == "operator" || role == "viewer"; }

}  // namespace

std::string Encode(const Config& cfg) {
  Json roles = Json::object();
  for (const auto& [user, role] : cfg.RoleMap) roles[user] = role;  // std::map: ascending bytes
  Json doc = Json::object();
  doc["role_map"] = std::move(roles);
  return commonconfig::Marshal(doc);
}

core::Result<std::pair<Config, bool>> Manager::Load() const {
  const std::string p = path();
  auto data = commonconfig::ReadIfExists(p);
  if (!data.ok()) return data.error();
  // The flag tells a missing file from one that holds no roles; both give an empty Config.
  if (!data->has_value()) return std::pair<Config, bool>{Config{}, false};
  auto doc = commonconfig::StrictParse(**data);
  core::Result<Config> cfg = doc.ok() ? Decode(*doc) : core::Result<Config>(doc.error());
  if (!cfg.ok()) return core::WrapMessage("loginconfig: parsing " + p + ": " + cfg.error().message(), cfg.error());
  return std::pair<Config, bool>{std::move(*cfg), true};
}

core::Error Manager::Save(const Config& cfg) const {
  // The whole map is checked before the disk is touched, so a refused save leaves the existing
  // file as it was.
  for (const auto& [user, role] : cfg.RoleMap) {
    if (user.empty()) return core::Error::New("loginconfig: username must not be empty");
    if (!KnownRole(role)) {
      return core::Error::New(fmt::format("loginconfig: role {} for user {} must be admin, operator, or viewer",
                                          core::Quote(role), core::Quote(user)));
    }
  }
  const std::string p = path();
  const std::string dir = core::DirOf(p);
  if (core::Error err = core::MakeDirs(dir, 0755)) return core::Wrap("loginconfig: creating " + dir, err);
  mode_t mode = 0600;
  struct stat st {};
  // An existing file keeps its permission bits across the replacement; 0600 applies to a new one.
  if (::stat(p.c_str(), &st) == 0) mode = st.st_mode & 07777;
  core::AtomicWriteOptions options;
  options.temp_pattern = ".loginconfig-*.tmp";
  return core::Wrap("loginconfig", core::WriteFileAtomic(p, Encode(cfg), mode, options));
}

}  // namespace varnel::loginconfig
