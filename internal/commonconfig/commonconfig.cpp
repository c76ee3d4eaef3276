/*
 * Binds the two-member Config to the shared file mechanics, with one schema behind loading,
 * saving, the key list and the decoding of a lone document. Load starts from an empty Config,
 * which is also its result when the file is missing. Save encodes a fresh record and replaces the
 * whole file, so keys outside the schema are not carried over.
 */
#include "internal/commonconfig/commonconfig.h"

#include "internal/commonconfig/configfile.h"
#include "internal/core/text.h"

namespace varnel::commonconfig {

namespace {

constexpr char kPkg[] = "commonconfig";

// The order of the rows is the order of the keys in a written file and in ConfigKeys().
const Schema<Config>& CommonSchema() {
  static const Schema<Config> schema{
      {"node_id", &Config::NodeID},
      {"hostname", &Config::Hostname},
  };
  return schema;
}

// The shared atomic save names its last step "finalizing write"; this file has always called it
// "renaming into place", and operators' notes quote that text.
core::Error atomicWriteFile(const std::string& path, std::string_view bytes) {
  core::Error err = WriteAtomic(kPkg, path, bytes);
  const std::string from = std::string(kPkg) + ": finalizing write: ";
  if (err && core::StartsWith(err.message(), from)) {
    // Only the prefix changes, the cause after it stays; err is passed along so that the new error
    // still wraps it.
    return core::WrapMessage(std::string(kPkg) + ": renaming into place: " + err.message().substr(from.size()), err);
  }
  return err;
}

}  // namespace

core::Result<Config> Manager::Load() const {
  const std::string p = path();
  Config cfg;
  if (core::Error err = LoadOver(kPkg, p, CommonSchema(), cfg)) return err;
  return cfg;
}

core::Error Manager::Save(std::string_view node_id, std::string_view hostname) const {
  Config cfg{std::string(node_id), std::string(hostname)};
  return atomicWriteFile(path(), Marshal(CommonSchema().Encode(cfg)));
}

const std::vector<std::string>& ConfigKeys() {
  static const std::vector<std::string> keys = CommonSchema().Keys();
  return keys;
}

// Calls the two-argument template from configfile.h, not itself.
core::Result<Config> DecodeOwn(std::string_view bytes) { return DecodeOwn(bytes, CommonSchema()); }

}  // namespace varnel::commonconfig
