/*
 * Loads, checks and saves the settings of tallyd around one table that ties each JSON key to a
 * Config member. Loading, saving, listing the keys and decoding all use that table, so a new field
 * must be added there to take part. The file work is left to commonconfig, while the defaults, the
 * node id fallback and the rules for a save are set here.
 */
#include "internal/tallydconfig/tallydconfig.h"

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/commonconfig/commonconfig.h"
#include "internal/commonconfig/configfile.h"
#include "internal/core/text.h"

namespace varnel::tallydconfig {

namespace {

constexpr char kPkg[] = "tallydconfig";

// The order of the rows is the order of the keys in a saved file. The table is built once, on
// first use, and the reference stays valid afterwards.
const commonconfig::Schema<Config>& TallydSchema() {
  static const commonconfig::Schema<Config> schema{
      {"data_dir", &Config::DataDir},
      {"socket", &Config::Socket},
      {"node_id", &Config::NodeID},
      {"raft_bind", &Config::RaftBind},
      {"join", &Config::Join},
      {"await_join", &Config::AwaitJoin},
      {"internal_token", &Config::InternalToken},
      {"raft_tls_enabled", &Config::RaftTLSEnabled},
      {"raft_tls_cert", &Config::RaftTLSCert},
      {"raft_tls_key", &Config::RaftTLSKey},
      {"raft_tls_ca", &Config::RaftTLSCA},
      {"preferred_leader_id", &Config::PreferredLeaderID},
      {"single_node", &Config::SingleNode},
  };
  return schema;
}

core::Error CheckAbsolute(std::string_view key, const std::string& value) {
  // An empty value means unset and passes. Testing it first also keeps front() away from an empty
  // string.
  if (value.empty() || value.front() == '/') return core::Error();
  return core::Error::New(std::string(kPkg) + ": invalid " + std::string(key) + " " + core::Quote(value) +
                          ": must be an absolute path");
}

core::Error Validate(const Config& cfg) {
  // An Error converts to true when it holds a failure, so the first broken rule ends the check.
  if (core::Error err = CheckAbsolute("data_dir", cfg.DataDir)) return err;
  if (core::Error err = CheckAbsolute("socket", cfg.Socket)) return err;
  if (!cfg.RaftBind.empty()) {
    auto split = addrpolicy::SplitHostPort(cfg.RaftBind);
    if (!split.ok()) {
      return core::WrapMessage(
          std::string(kPkg) + ": invalid raft_bind " + core::Quote(cfg.RaftBind) + ": " + split.error().message(),
          split.error());
    }
  }
  return commonconfig::CheckSingleLines(kPkg, {
                                                  {"raft_tls_cert", &cfg.RaftTLSCert},
                                                  {"raft_tls_key", &cfg.RaftTLSKey},
                                                  {"raft_tls_ca", &cfg.RaftTLSCA},
                                                  {"internal_token", &cfg.InternalToken},
                                                  {"preferred_leader_id", &cfg.PreferredLeaderID},
                                              });
}

}  // namespace

// Config's own initializers do not hold these values, so a plain Config{} stays empty and saves as
// "{}".
Config Defaults() {
  Config cfg;
  cfg.DataDir = "/var/db/varnel/tallyd";
  cfg.Socket = "/var/run/varnel/tallyd.sock";
  cfg.RaftBind = "127.0.0.1:17600";
  return cfg;
}

core::Result<Config> Manager::Load() const {
  const std::string p = path();
  // The shared file is loaded first and unconditionally, so a broken one fails the load even when
  // tallyd.json has its own node_id.
  auto common = commonconfig::Manager{commonconfig::Beside(p, "common.json")}.Load();
  if (!common.ok()) return common.error();

  // The file is decoded over this record, so keys it lacks keep their defaults.
  Config cfg = Defaults();
  if (core::Error err =
          commonconfig::LoadOver(kPkg, p, TallydSchema(), cfg, &Config::InternalToken, "internal_token")) {
    return err;
  }
  // Done last, so an empty node_id left after the file counts as missing. A later Save writes the
  // borrowed id into tallyd.json, which then takes precedence over common.json.
  if (cfg.NodeID.empty()) cfg.NodeID = common->NodeID;
  return cfg;
}

core::Error Manager::Save(const Config& cfg) const {
  // Checking before any file is touched is what leaves the old content in place on a refusal.
  if (core::Error err = Validate(cfg)) return err;
  return commonconfig::WriteAtomic(kPkg, path(), commonconfig::Marshal(TallydSchema().Encode(cfg)));
}

const std::vector<std::string>& ConfigKeys() {
  static const std::vector<std::string> keys = TallydSchema().Keys();
  return keys;
}

core::Result<Config> DecodeOwn(std::string_view bytes) { return commonconfig::DecodeOwn(bytes, TallydSchema()); }

}  // namespace varnel::tallydconfig
