// The probes and fixes behind the rows of the check table, and the file access they share. Not
// part of the package's contract: the table (install.h) is how the program reaches them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/install/install.h"

namespace varnel::install {

// The place a host path is read and written at: the path itself, under the root a test chose.
std::string hostPath(std::string_view path);

// A daemon's configuration file read whole and decoded leniently: other keys are ignored and a
// repeated key is not refused (the daemons' strict reader is not used here), but text that is not
// one JSON value, or a wanted key holding a value of the wrong type, is an error.
enum class PeekState { kMissing, kReadError, kDecodeError, kRead };

// The keys the rows read, each decoded only when asked for.
struct KeeperdNodeIDPeek {
  std::string NodeID;
};
struct KeeperdPeerTLSPeek {
  std::optional<bool> PeerTLS;
};
struct KeeperdTLSCertPeek {
  std::string TLSCert;
};
struct TallydTLSPeek {
  std::optional<bool> RaftTLSEnabled;
  std::string RaftTLSCert;
  std::string RaftTLSKey;
  std::string RaftTLSCA;
};

// Reads the file and decodes it into the record; the state says how far it got, and error holds
// the read or decode error's text.
PeekState peekConfig(std::string_view path, KeeperdNodeIDPeek* out, std::string* error);
PeekState peekConfig(std::string_view path, KeeperdPeerTLSPeek* out, std::string* error);
PeekState peekConfig(std::string_view path, KeeperdTLSCertPeek* out, std::string* error);
PeekState peekConfig(std::string_view path, TallydTLSPeek* out, std::string* error);

// Rows 1 to 3: identity and transport settings in the daemons' configuration files.
Result probeKeeperdNodeID(const core::Context&, core::Runner&, const Options&);
Result probeTransportEncryption(const core::Context&, core::Runner&, const Options&);
Result probeTLSDirOldLocation(const core::Context&, core::Runner&, const Options&);

// Rows 4 to 11: storage, modules and packages.
Result probeZFSPool(const core::Context&, core::Runner&, const Options&);
Result probeZFSBaseDataset(const core::Context&, core::Runner&, const Options&);
core::Error applyZFSBaseDataset(const core::Context&, core::Runner&, const Options&);
Result probeVMMLoaded(const core::Context&, core::Runner&, const Options&);
core::Error applyVMMLoaded(const core::Context&, core::Runner&, const Options&);
Result probeNMDMLoaded(const core::Context&, core::Runner&, const Options&);
core::Error applyNMDMLoaded(const core::Context&, core::Runner&, const Options&);
Result probeBhyveFirmwarePkg(const core::Context&, core::Runner&, const Options&);
core::Error applyBhyveFirmwarePkg(const core::Context&, core::Runner&, const Options&);
Result probeBhyveBinaries(const core::Context&, core::Runner&, const Options&);
Result probeDnsmasqPkg(const core::Context&, core::Runner&, const Options&);
core::Error applyDnsmasqPkg(const core::Context&, core::Runner&, const Options&);
Result probeDnsmasqRCEnable(const core::Context&, core::Runner&, const Options&);
core::Error applyDnsmasqRCEnable(const core::Context&, core::Runner&, const Options&);

}  // namespace varnel::install
