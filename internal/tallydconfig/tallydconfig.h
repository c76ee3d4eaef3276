// "tallyd.json", the configuration file of the consensus daemon tallyd.
//
// Load reads the file over the defaults below with the strict reader; an empty node_id then falls
// back to the "common.json" in the same directory. Save validates and replaces the whole file
// atomically (mode 0600). Callers never edit the file in place: they Load, change fields and Save
// the whole record. Load never validates, so a hand-edited file that breaks a rule still loads;
// only Save refuses it.
//
// The handle holds no lock and no cached state; Load and Save may run on any thread at once. A
// save replaces the file by rename, so a concurrent Load reads the whole old or the whole new file;
// of two concurrent saves the last rename wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::tallydconfig {

inline constexpr char kDefaultPath[] = "/usr/local/etc/varnel/tallyd.json";

// The content of the file, fields in the order of the keys in a saved file. Empty texts, false
// booleans and an unset RaftTLSEnabled are left out of a saved file.
struct Config {
  std::string DataDir;                 // data_dir; default "/var/db/varnel/tallyd"
  std::string Socket;                  // socket; default "/var/run/varnel/tallyd.sock"
  std::string NodeID;                  // node_id; default: node_id of common.json
  std::string RaftBind;                // raft_bind; default "127.0.0.1:17600"
  std::string Join;                    // join: RaftInternal socket of a member to ask to be added through
  bool AwaitJoin = false;              // await_join: do not bootstrap, wait to be added
  std::string InternalToken;           // internal_token (secret): bearer token of every RaftInternal call
  std::optional<bool> RaftTLSEnabled;  // raft_tls_enabled; unset counts as on
  std::string RaftTLSCert;             // raft_tls_cert
  std::string RaftTLSKey;              // raft_tls_key
  std::string RaftTLSCA;               // raft_tls_ca
  std::string PreferredLeaderID;       // preferred_leader_id
  bool SingleNode = false;             // single_node

  // Whether the Raft transport uses mutual TLS: true when raft_tls_enabled is unset.
  bool RaftTLSOn() const { return RaftTLSEnabled.value_or(true); }

  bool operator==(const Config&) const = default;
};

// The defaults that Load starts from.
Config Defaults();

// The 13 JSON keys of "tallyd.json", in file order.
const std::vector<std::string>& ConfigKeys();

// The file's own contents: `bytes` decoded by themselves with the ordinary rules, not the strict
// reader's: no defaults, unknown keys ignored, a key name matched without regard to letter case
// when none matches exactly, a repeated key keeping its last value. Errors begin "json: ".
core::Result<Config> DecodeOwn(std::string_view bytes);

struct Manager {
  // Empty means kDefaultPath.
  std::string Path;

  // The defaults, overlaid by the file when it exists, then node_id from common.json when still
  // empty. Errors (with an empty Config): a failed load of common.json, unchanged; a read failure
  // of the file other than its absence, unchanged; "tallydconfig: parsing <path>: <cause>" when
  // the strict reader or the decoding refuses it. When internal_token is set and the file grants
  // any permission to group or others, one warning line "varnel: <path> is readable by
  // group/other but contains internal_token - recommend chmod 600" goes to standard error.
  core::Result<Config> Load() const;

  // Validates (first failure returned, nothing written), then writes the record as given. Rules,
  // in order: data_dir and socket, when set, start with "/" ("tallydconfig: invalid data_dir %q:
  // must be an absolute path", the same for socket); raft_bind, when set, splits into host and
  // port ("tallydconfig: invalid raft_bind %q: <splitter's complaint>"); raft_tls_cert,
  // raft_tls_key, raft_tls_ca, internal_token and preferred_leader_id hold no line break
  // ("tallydconfig: invalid <key>: must not contain newlines"). Write failures begin
  // "tallydconfig: creating temp file: ", "... writing temp file: ", "... syncing temp file: ",
  // "... closing temp file: ", "... setting permissions: ", "... finalizing write: "; a failed
  // save leaves the old file untouched and no temporary file behind.
  core::Error Save(const Config& cfg) const;

  // The path in use.
  std::string path() const { return Path.empty() ? kDefaultPath : Path; }
};

}  // namespace varnel::tallydconfig
