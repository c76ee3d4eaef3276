// Rows 1 to 3: keeperd's node id, the two inter-host transports and the serving certificate's
// directory, read from the daemons' configuration files.
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/install/install_testing.h"
#include "internal/install/rows.h"

namespace varnel::install {
namespace {

// A static inside a function is built on the first call, so it is ready whenever it is asked for.
// The reference lets SetFileRoot change the very string that hostPath reads. Nothing locks it: set
// it before probes run on other threads.
std::string& fileRoot() {
  static std::string root;
  return root;
}

// The default takes integers, unsigned values and floats together, so 7 and 1.5 are both called a
// number in the error text.
const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the operator needs only what
// follows.
std::string parseErrorText(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Reads and parses the file; the document is null for a file holding only null.
PeekState readDocument(std::string_view path, nlohmann::json* doc, std::string* error) {
  auto text = core::ReadFile(hostPath(path));
  if (!text.ok()) {
    *error = text.error().message();
    // The two are kept apart because callers judge them differently: a missing file is an
    // acceptable state for the probes here, while one that exists but cannot be read leaves the
    // row unknown.
    return core::IsNotExist(text.error()) ? PeekState::kMissing : PeekState::kReadError;
  }
  // The parser reports bad input by throwing, an empty file included. The exception stops here, so
  // callers deal only with a PeekState and an error text.
  try {
    // A repeated key is not refused here; the last one counts.
    *doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    *error = parseErrorText(e.what());
    return PeekState::kDecodeError;
  }
  // An array, a string or a number is well-formed JSON but has no keys to look up; [1, 2] is
  // refused as an array. Null passes, and the getters below treat it like an object without keys.
  if (!doc->is_null() && !doc->is_object()) {
    *error = std::string("json: cannot decode a JSON ") + typeName(*doc) + " into a configuration object";
    return PeekState::kDecodeError;
  }
  return PeekState::kRead;
}

// A wanted key: absent or null leaves the target as it is.
bool getString(const nlohmann::json& doc, const char* key, std::string* out, std::string* error) {
  // The order of these tests matters: operator[] on a const document is undefined for an absent
  // key, so contains has to come before it.
  if (!doc.is_object() || !doc.contains(key) || doc[key].is_null()) return true;
  if (!doc[key].is_string()) {
    *error = std::string("json: cannot decode a JSON ") + typeName(doc[key]) + " into " + key + " of type string";
    return false;
  }
  *out = doc[key].get<std::string>();
  return true;
}

// The optional keeps three states apart: unset for an absent or null key, true, and false.
// probeTransportEncryption needs that, as only a written false is an opt-out. Nothing is
// converted, so "no" or 0 is an error.
bool getBool(const nlohmann::json& doc, const char* key, std::optional<bool>* out, std::string* error) {
  if (!doc.is_object() || !doc.contains(key) || doc[key].is_null()) return true;
  if (!doc[key].is_boolean()) {
    *error = std::string("json: cannot decode a JSON ") + typeName(doc[key]) + " into " + key + " of type bool";
    return false;
  }
  *out = doc[key].get<bool>();
  return true;
}

// Reads and parses the file anew on each call and runs decode only on a document that was read.
// When decode returns false it must have set the error itself; a key of the wrong type then looks
// to the caller just like broken JSON.
template <class Decode>
PeekState peek(std::string_view path, std::string* error, Decode decode) {
  nlohmann::json doc;
  PeekState state = readDocument(path, &doc, error);
  if (state != PeekState::kRead) return state;
  return decode(doc) ? PeekState::kRead : PeekState::kDecodeError;
}

// These paths carry no file root; hostPath adds it only for reading, so the texts built from K and
// T show the operator the installed path.
const std::string K(kKeeperdConfigPath);
const std::string T(kTallydConfigPath);

// Unknown rather than misconfigured: without the file's content the row has learned nothing about
// the setting.
Result unreadable(const char* id, const std::string& path, const std::string& error) {
  return {id, std::string(StatusUnknown), error, "make " + path + " readable by this user, then re-run"};
}

Result undecodable(const char* id, const std::string& path, const std::string& daemon, const std::string& error) {
  return {id, std::string(StatusUnknown), error,
          "fix the JSON in " + path + " - " + daemon + " loads the same file and will not start on it either"};
}

}  // namespace

// Plain joining, with no slash added or removed: the path must be absolute and the root must not
// end in a slash, as in "/tmp/x" plus "/usr/local/etc".
std::string hostPath(std::string_view path) { return fileRoot() + std::string(path); }

namespace testing {
void SetFileRoot(std::string dir) { fileRoot() = std::move(dir); }
}  // namespace testing

// The type of out picks the overload, and each overload looks only at its own keys. With node_id 7
// and a proper tls_cert, this one fails while the KeeperdTLSCertPeek one succeeds.
PeekState peekConfig(std::string_view path, KeeperdNodeIDPeek* out, std::string* error) {
  return peek(path, error, [&](const nlohmann::json& d) { return getString(d, "node_id", &out->NodeID, error); });
}

PeekState peekConfig(std::string_view path, KeeperdPeerTLSPeek* out, std::string* error) {
  return peek(path, error, [&](const nlohmann::json& d) { return getBool(d, "peer_tls", &out->PeerTLS, error); });
}

PeekState peekConfig(std::string_view path, KeeperdTLSCertPeek* out, std::string* error) {
  return peek(path, error, [&](const nlohmann::json& d) { return getString(d, "tls_cert", &out->TLSCert, error); });
}

PeekState peekConfig(std::string_view path, TallydTLSPeek* out, std::string* error) {
  return peek(path, error, [&](const nlohmann::json& d) {
    // Stops at the first key of a wrong type, so the error names that key. Keys before it are
    // already stored, so out is complete only when the state is kRead.
    return getBool(d, "raft_tls_enabled", &out->RaftTLSEnabled, error) &&
           getString(d, "raft_tls_cert", &out->RaftTLSCert, error) &&
           getString(d, "raft_tls_key", &out->RaftTLSKey, error) &&
           getString(d, "raft_tls_ca", &out->RaftTLSCA, error);
  });
}

Result probeKeeperdNodeID(const core::Context&, core::Runner&, const Options&) {
  const char* id = "keeperd-node-id";
  KeeperdNodeIDPeek peek;
  std::string error;
  switch (peekConfig(K, &peek, &error)) {
    case PeekState::kMissing:
      return {id, std::string(StatusOK), K + " does not exist yet, so no node_id has been written to check", ""};
    case PeekState::kReadError:
      return {id, std::string(StatusUnknown), error,
              "make " + K + " readable by this user, then re-run - Varnel will not report a node_id it could not read"};
    case PeekState::kDecodeError:
      return undecodable(id, K, "keeperd", error);
    case PeekState::kRead:
      break;
  }
  // The brackets must enclose the whole value: "<node-id>" matches, "a<b>" does not. The size test
  // comes first because front and back are undefined on an empty string.
  const std::string& v = peek.NodeID;
  // The sample configuration ships "<node-id>"-style placeholders; raft commits the id on first
  // start, so one left in place can never be corrected afterwards.
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') {
    return {id, std::string(StatusMisconfigured),
            "node_id in " + K + " is the unsubstituted sample placeholder " + core::Quote(v) +
                " - raft identity is committed on first start and cannot be corrected afterwards",
            "edit " + K +
                " and set \"node_id\" to this node's own stable id (e.g. \"node1\"), or delete the key entirely so "
                "keeperd falls back to this host's name (gethostname(3)) - Varnel will not choose a raft node id on "
                "an operator's behalf"};
  }
  // The peek cannot tell an absent key, a null and an empty string apart, so one text covers them
  // all.
  if (v.empty()) {
    return {id, std::string(StatusOK),
            "node_id is absent or empty in " + K + ", so keeperd falls back to this host's name (gethostname(3))", ""};
  }
  return {id, std::string(StatusOK), "node_id is " + core::Quote(v), ""};
}

// Looks at both files before it judges, and the gravest finding wins: an unreadable or undecodable
// file gives unknown at once, then a tallyd fault, then the explicit opt-outs, then ok. The result
// carries one finding, so a fault in tallyd.json hides a peer_tls opt-out until it is fixed.
Result probeTransportEncryption(const core::Context&, core::Runner&, const Options&) {
  const char* id = "transport-encryption";
  std::string fault;
  std::vector<std::string> optOuts;
  std::string error;

  TallydTLSPeek tallyd;
  switch (peekConfig(T, &tallyd, &error)) {
    case PeekState::kReadError: return unreadable(id, T, error);
    case PeekState::kDecodeError: return undecodable(id, T, "tallyd", error);
    // A missing file adds neither fault nor opt-out, so a host with neither file ends as ok.
    case PeekState::kMissing: break;
    case PeekState::kRead:
      // An unset raft_tls_enabled counts as on. So "{}" falls to the second branch and is a fault
      // for its three empty paths, while an explicit false is an opt-out whatever the paths are.
      if (tallyd.RaftTLSEnabled.has_value() && !*tallyd.RaftTLSEnabled) {
        optOuts.push_back("tallyd's Raft transport (" + T +
                          ": raft_tls_enabled is false) - cluster state, forwarded credentials and the data they "
                          "describe travel in cleartext between Combs; see ADR-0078");
      } else if (tallyd.RaftTLSCert.empty() || tallyd.RaftTLSKey.empty() || tallyd.RaftTLSCA.empty()) {
        fault = "tallyd will refuse to start (" + T +
                ": raft_tls_enabled is on by default, and raft_tls_cert, raft_tls_key and raft_tls_ca are not all set)";
      }
      break;
  }

  KeeperdPeerTLSPeek keeperd;
  switch (peekConfig(K, &keeperd, &error)) {
    case PeekState::kReadError: return unreadable(id, K, error);
    case PeekState::kDecodeError: return undecodable(id, K, "keeperd", error);
    case PeekState::kMissing: break;
    case PeekState::kRead:
      if (keeperd.PeerTLS.has_value() && !*keeperd.PeerTLS) {
        optOuts.push_back("keeperd's peer-forwarding transport (" + K +
                          ": peer_tls is false) - peer keeperd calls run over plaintext; keeperd refuses to forward "
                          "any call carrying an API key or restart-guardrail token over it, but other forwarded "
                          "calls travel unencrypted");
      }
      break;
  }

  // Judged only after both files were read, so a broken keeperd.json turns the row unknown even
  // when tallyd.json has a fault.
  if (!fault.empty()) {
    return {id, std::string(StatusMisconfigured), fault,
            "set raft_tls_cert, raft_tls_key and raft_tls_ca in tallyd.json, or set raft_tls_enabled to false to opt "
            "out explicitly - see ADR-0078 and issue #97"};
  }
  if (optOuts.empty()) {
    return {id, std::string(StatusOK),
            "raft TLS is on and peer TLS is on: both inter-host transports this host configures are encrypted", ""};
  }
  return {id, std::string(StatusInformational),
          "this host has an inter-host transport turned off explicitly: " + core::Join(optOuts, "; "),
          "remove the explicit false to encrypt that transport once every Comb in this Colony can serve and verify "
          "certificates - see ADR-0078, ADR-0093/ADR-0147, and issue #97"};
}

Result probeTLSDirOldLocation(const core::Context&, core::Runner&, const Options&) {
  const char* id = "tls-dir-old-location";
  KeeperdTLSCertPeek peek;
  std::string error;
  switch (peekConfig(K, &peek, &error)) {
    case PeekState::kMissing:
      return {id, std::string(StatusOK), K + " does not exist yet, so there is no tls_cert to check", ""};
    case PeekState::kReadError: return unreadable(id, K, error);
    case PeekState::kDecodeError: return undecodable(id, K, "keeperd", error);
    case PeekState::kRead: break;
  }
  const std::string& v = peek.TLSCert;
  if (v.empty()) return {id, std::string(StatusOK), "tls_cert is not set in " + K, ""};
  // Compares text only: the certificate is not opened and links are not followed. The prefix ends
  // in a slash, so /usr/local/etc/varnel-tls/cert.pem matches and
  // /usr/local/etc/varnel-tls2/cert.pem does not.
  if (core::StartsWith(v, kOldTLSDir)) {
    return {id, std::string(StatusMisconfigured),
            "tls_cert in " + K + " is still " + core::Quote(v) +
                ", under the pre-issue-#99 default directory rather than /usr/local/etc/varnel/tls",
            "run `varnelctl migrate-tls-dir` on this Comb (report-only first, then --apply) - it moves the "
            "certificate and key, rewrites keeperd.json/frontend.json/ferryd.json, and restarts keeperd and frontend "
            "in the safe order. Nothing here is broken in the meantime: Varnel reads tls_cert/tls_key from the "
            "config file, not from a fixed path"};
  }
  return {id, std::string(StatusOK), "tls_cert is " + core::Quote(v) + ", not under the old " + std::string(kOldTLSDir),
          ""};
}

}  // namespace varnel::install
