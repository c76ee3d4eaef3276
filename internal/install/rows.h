// The probes and fixes behind the rows of the check table, and the file access they share. Not
// part of the package's contract: the table (install.h) is how the program reaches them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Rows 12 to 15: pf, /etc/services and forwarding.

// The reference to the anchors keeperd's firewall driver loads its rules under.
inline constexpr std::string_view kAnchorReference = "anchor \"varnel/*\"";

// One daemon's registration in /etc/services; Tolerated names may hold its port without harm.
struct VarnelServiceEntry {
  std::string Name;
  std::string Port;
  std::string Protocol;
  std::string Comment;
  std::vector<std::string> Tolerated;
  // "%s%s%s/%s\t\t\t#%s": the name, blanks to 16 columns (at least one), port/protocol, the comment.
  std::string line() const;
};
extern const std::vector<VarnelServiceEntry> varnelServices;

// Whether the line (before any "#") names the entry with its port/protocol; aliases are ignored.
bool servicesLineMatch(std::string_view line, const VarnelServiceEntry& entry);
// The name a line registers port/protocol under, or "".
std::string servicesLinePortConflict(std::string_view line, const std::string& port, const std::string& protocol);

Result probePfAnchor(const core::Context&, core::Runner&, const Options&);
core::Error applyPfAnchor(const core::Context&, core::Runner&, const Options&);
Result probePfEnabled(const core::Context&, core::Runner&, const Options&);
core::Error applyPfEnabled(const core::Context&, core::Runner&, const Options&);
Result probeEtcServices(const core::Context&, core::Runner&, const Options&);
core::Error applyEtcServices(const core::Context&, core::Runner&, const Options&);
bool enableNAT(const Options&);
Result probeGatewayEnable(const core::Context&, core::Runner&, const Options&);
core::Error applyGatewayEnable(const core::Context&, core::Runner&, const Options&);

// Rows 16 to 22: the uplink and bridge, HAST, the token and PAM.

// Whether text holds prefix+name with the name ending there (a blank, a line end or the end of
// the text follows), so that a member em01 is not taken for em0.
bool containsName(std::string_view text, std::string_view prefix, std::string_view name);
// A blank-separated word that is DHCP, SYNCDHCP or NOSYNCDHCP in any letter case.
bool hasDHCPToken(std::string_view text);
bool wordPresentFold(std::string_view text, std::string_view word);
// The address of the first line of exactly the two words "ether" and an address; "" when none.
std::string interfaceMAC(std::string_view ifconfigOutput);
// A fault of the bridge's persistent layout, with the three-line hint of the network fix.
Result bridgeRCResult(const std::string& detail, const Options& o);
// A release beginning with major.minor at or above 15.1.
bool freebsdReleaseAtLeast151(std::string_view release);

bool uplinkGiven(const Options&);
bool bridgeGiven(const Options&);
bool uplinkBridgingGiven(const Options&);
bool hastGiven(const Options&);
bool hastTunnelGiven(const Options&);
bool pamGiven(const Options&);

Result probeVLANUplink(const core::Context&, core::Runner&, const Options&);
Result probeBhyveBridge(const core::Context&, core::Runner&, const Options&);
core::Error applyBhyveBridge(const core::Context&, core::Runner&, const Options&);
Result probeUplinkBridging(const core::Context&, core::Runner&, const Options&);
Result probeHastdEnable(const core::Context&, core::Runner&, const Options&);
Result probeHASTTunnelInterface(const core::Context&, core::Runner&, const Options&);
Result probeRestartGuardrailToken(const core::Context&, core::Runner&, const Options&);
Result probePAMService(const core::Context&, core::Runner&, const Options&);

}  // namespace varnel::install
