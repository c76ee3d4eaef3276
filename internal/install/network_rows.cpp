// Rows 16 to 22: the uplink and the persistent bhyve bridge layout (the one fix of risk
// "network"), uplink bridging, hastd with the release floor, the HAST tunnel interface, the
// restart-guardrail token and the PAM service file.
#include <cerrno>
#include <charconv>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/install/rows.h"

namespace varnel::install {
namespace {

// The hint may be left out, which gives the empty FixHint of a result with nothing to do.
Result result(const char* id, std::string_view status, std::string detail, std::string hint = "") {
  return {id, std::string(status), std::move(detail), std::move(hint)};
}

// Drops the found flag: an unset variable, a failed read and an empty value all become "". That
// holds no words, so the callers take it as not configured.
std::string rcValue(const core::Context& ctx, core::Runner& r, const std::string& name) {
  return sysrcValue(ctx, r, name).first;
}

// Compares with case, unlike wordPresentFold, because the words sought here are interface names.
bool hasWord(std::string_view text, std::string_view word) {
  for (const auto& w : core::Fields(text)) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

// Looks for prefix and name as one run of text. With "member: " and "em0", the ifconfig line
// "member: em0 flags=..." matches.
bool containsName(std::string_view text, std::string_view prefix, std::string_view name) {
  const std::string needle = std::string(prefix) + std::string(name);
  // A rejected hit does not end the search. In "addm em01 addm em0" the hit at 0 is followed by
  // '1', so the search resumes at 1 and accepts the hit at 10, which ends with the text.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    size_t end = at + needle.size();
    // em01 is not em0: the name must end where the word does.
    if (end == text.size() || text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r') {
      return true;
    }
  }
  return false;
}

// Answers whether an ifconfig_ value asks for DHCP in one of three spellings, in any case: "addm
// em0 up syncdhcp" does, "up" does not. Which of the three it was is left to wordPresentFold.
bool hasDHCPToken(std::string_view text) {
  for (const auto& w : core::Fields(text)) {
    std::string up;
    for (char c : w) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (up == "DHCP" || up == "SYNCDHCP" || up == "NOSYNCDHCP") return true;
  }
  return false;
}

bool wordPresentFold(std::string_view text, std::string_view word) {
  const std::string want = core::ToLower(word);
  for (const auto& w : core::Fields(text)) {
    if (core::ToLower(w) == want) return true;
  }
  return false;
}

std::string interfaceMAC(std::string_view ifconfigOutput) {
  for (const auto& line : core::Split(ifconfigOutput, "\n")) {
    auto words = core::Fields(line);
    // Exactly two words are required, so only a plain "ether <address>" line counts and the first
    // one wins. The callers treat the empty answer below as a failure and never pin it.
    if (words.size() == 2 && words[0] == "ether") return words[1];
  }
  return "";
}

// Gives probeBhyveBridge one hint for its differing rc.conf details: whichever entry is wrong, the
// same command rewrites the layout as a whole.
Result bridgeRCResult(const std::string& detail, const Options& o) {
  const std::string& U = o.VLANUplink;
  const std::string& B = o.BhyveBridge;
  return result("bhyve-bridge", StatusMisconfigured, detail,
                "- Apply the persistent bridge layout: varnelinstall -apply-network yes-modify-network -vlan-uplink " +
                    U + " -bhyve-bridge " + B + "\n- If " + U +
                    " currently uses DHCP, the installer moves that DHCP configuration to " + B +
                    ", pins the bridge MAC, and leaves the physical member addressless.\n- Risk: the live lease is "
                    "not moved, but attaching " +
                    U + " can still interrupt the current SSH session. Use a console when possible.");
}

bool freebsdReleaseAtLeast151(std::string_view release) {
  std::string_view s = core::TrimSpace(release);
  // Reads the digits from at on and leaves at just behind them. It is false when there is no
  // digit, and also when the number does not fit an int, because from_chars then reports an error.
  auto number = [&](size_t& at, int* out) {
    size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + at, *out);
    return ec == std::errc() && p == s.data() + at;
  };
  size_t at = 0;
  int major = 0, minor = 0;
  // The order of the tests matters: at is compared with the size before s[at] is read, so a bare
  // "15" is refused without reading past its end.
  if (!number(at, &major) || at >= s.size() || s[at] != '.') return false;
  ++at;
  if (!number(at, &minor)) return false;
  // Compared as numbers, with whatever follows the minor ignored: "15.0-RELEASE" gives 15 and 0
  // and fails, "15.1-RELEASE-p1" passes, "14.3-RELEASE" fails, and "16.0-CURRENT" passes on its
  // major alone.
  return (major == 15 && minor > 0) || major > 15;
}

// These predicates have the shape of a row's Applicable. The probes below put the options straight
// into commands and variable names, so they count on the matching predicate having held.
bool uplinkGiven(const Options& o) { return !o.VLANUplink.empty(); }
bool bridgeGiven(const Options& o) { return !o.VLANUplink.empty() && !o.BhyveBridge.empty(); }
// Looks at its own flag only; probeUplinkBridging therefore has to check the bridge and uplink
// names itself.
bool uplinkBridgingGiven(const Options& o) { return !o.AllowUplinkBridging.empty(); }
bool hastGiven(const Options& o) { return o.EnableHAST; }
bool hastTunnelGiven(const Options& o) { return !o.HASTTunnelInterface.empty(); }
bool pamGiven(const Options& o) { return !o.PAMService.empty(); }

Result probeVLANUplink(const core::Context& ctx, core::Runner& r, const Options& o) {
  ToolRun run = runTool(ctx, r, "ifconfig", {o.VLANUplink});
  if (!run.ok()) {
    return result("vlan-uplink", StatusMissing, firstNonEmpty(run),
                  "no interface named " + core::Quote(o.VLANUplink) +
                      " on this host - Varnel cannot fabricate a NIC, pass the real uplink name via -vlan-uplink");
  }
  return result("vlan-uplink", StatusOK, o.VLANUplink + " exists");
}

// Checks the live state first and the boot configuration after it, and returns the first mismatch.
// Each later test relies on the earlier ones: the members are read from a bridge that exists, and
// DHCP is judged only once the bridge attaches the uplink at boot.
Result probeBhyveBridge(const core::Context& ctx, core::Runner& r, const Options& o) {
  const std::string& U = o.VLANUplink;
  const std::string& B = o.BhyveBridge;
  ToolRun bridge = runTool(ctx, r, "ifconfig", {B});
  if (!bridge.ok()) {
    return result("bhyve-bridge", StatusMissing, firstNonEmpty(bridge),
                  "- Preferred: varnelinstall -apply-network yes-modify-network -vlan-uplink " + U + " -bhyve-bridge " +
                      B + "\n- Risk: this can interrupt an SSH session using " + U +
                      ". Use a console when possible.\n- Manual equivalent: ifconfig " + B + " create; ifconfig " + B +
                      " addm " + U + " up");
  }
  // The member is looked for in the output already fetched, so this step runs no further command.
  if (!containsName(bridge.out, "member: ", U)) {
    return result("bhyve-bridge", StatusMisconfigured, B + " exists but does not have " + U + " attached",
                  "ifconfig " + B + " addm " + U);
  }
  // A bridge made by hand is gone after a reboot; cloned_interfaces is what makes rc create it
  // again.
  if (!hasWord(rcValue(ctx, r, "cloned_interfaces"), B)) {
    return bridgeRCResult(B + " is live but is not listed in cloned_interfaces", o);
  }
  const std::string ifU = rcValue(ctx, r, "ifconfig_" + U);
  const std::string ifB = rcValue(ctx, r, "ifconfig_" + B);
  if (!containsName(ifB, "addm ", U)) return bridgeRCResult("ifconfig_" + B + " does not persistently attach " + U, o);
  // Tested before the bridge's own value, so DHCP on the member is reported even when the bridge
  // has it too.
  if (hasDHCPToken(ifU)) return bridgeRCResult("DHCP is configured on bridge member " + U + " instead of " + B, o);
  // Without DHCP on the bridge no MAC has to be pinned, and the row passes on the attachment
  // alone.
  if (hasDHCPToken(ifB)) {
    // Words are compared whole, so NOSYNCDHCP does not pass for SYNCDHCP: "addm em0 up DHCP" and
    // "addm em0 up NOSYNCDHCP" both end here.
    if (!wordPresentFold(ifB, "SYNCDHCP")) {
      return bridgeRCResult(
          "ifconfig_" + B + " uses asynchronous DHCP; SYNCDHCP is required for deterministic boot networking", o);
    }
    ToolRun uplink = runTool(ctx, r, "ifconfig", {U});
    if (!uplink.ok()) return bridgeRCResult(firstNonEmpty(uplink), o);
    const std::string mac = interfaceMAC(uplink.out);
    const std::string args(core::TrimSpace(rcValue(ctx, r, "create_args_" + B)));
    // The empty MAC is refused first, since there would be nothing to compare with. Case is folded
    // because hexadecimal digits may be written either way; any extra word in create_args makes
    // the texts differ.
    if (mac.empty() || core::ToLower(args) != core::ToLower("ether " + mac)) {
      return bridgeRCResult("create_args_" + B + " must pin the bridge MAC to " + U + "'s MAC " + mac, o);
    }
  }
  return result("bhyve-bridge", StatusOK, B + " has " + U + " attached");
}

// Works in three stages: read what is needed, change the live interfaces, then write rc.conf. Each
// live step that fails returns before rc.conf is touched, so the boot configuration stays as it
// was. Creating the bridge and attaching the uplink are skipped when already done, which lets the
// fix be run again.
core::Error applyBhyveBridge(const core::Context& ctx, core::Runner& r, const Options& o) {
  const std::string& U = o.VLANUplink;
  const std::string& B = o.BhyveBridge;
  // Both interfaces are asked because a finished run moves DHCP from the uplink to the bridge. On
  // a second run ifconfig_U is only "up"; without the look at the bridge, dhcp would be false and
  // the SYNCDHCP written earlier would be lost.
  const bool dhcp = hasDHCPToken(rcValue(ctx, r, "ifconfig_" + U)) || hasDHCPToken(rcValue(ctx, r, "ifconfig_" + B));
  std::string mac;
  if (dhcp) {
    ToolRun uplink = runTool(ctx, r, "ifconfig", {U});
    if (!uplink.ok()) return core::Error::New("ifconfig " + U + ": " + firstNonEmpty(uplink));
    mac = interfaceMAC(uplink.out);
    // The MAC is settled before anything changes, so an uplink without an ether line stops the fix
    // with the host untouched.
    if (mac.empty()) return core::Error::New("ifconfig " + U + ": no ether address found");
  }
  if (!runTool(ctx, r, "ifconfig", {B}).ok()) {
    ToolRun create = runTool(ctx, r, "ifconfig", {B, "create"});
    if (!create.ok()) return core::Error::New("ifconfig " + B + " create: " + firstNonEmpty(create));
  }
  // Asked afresh, because a bridge created just above has no members yet. If this command fails
  // its output holds no member, so addm is tried and supplies the error.
  if (!containsName(runTool(ctx, r, "ifconfig", {B}).out, "member: ", U)) {
    ToolRun addm = runTool(ctx, r, "ifconfig", {B, "addm", U});
    if (!addm.ok()) return core::Error::New("ifconfig " + B + " addm " + U + ": " + firstNonEmpty(addm));
  }
  // The bridge and its member each need to be up to pass traffic, and neither create nor addm
  // above asks for that.
  for (const std::string& i : {B, U}) {
    ToolRun up = runTool(ctx, r, "ifconfig", {i, "up"});
    if (!up.ok()) return core::Error::New("ifconfig " + i + " up: " + firstNonEmpty(up));
  }
  if (core::Error err = ensureRcListContains(ctx, r, "cloned_interfaces", B)) return err;
  // The live lease stays where it is; only the boot-time layout moves DHCP to the bridge, whose
  // MAC is pinned to the uplink's so the DHCP server keeps handing out the same address.
  std::vector<std::string> assignments;
  if (dhcp) {
    // For em0 and bridge0 this writes ifconfig_em0=up, create_args_bridge0=ether <MAC of em0> and
    // ifconfig_bridge0=addm em0 up SYNCDHCP, the three values that probeBhyveBridge compares in
    // the DHCP case.
    assignments = {"ifconfig_" + U + "=up", "create_args_" + B + "=ether " + mac,
                   "ifconfig_" + B + "=addm " + U + " up SYNCDHCP"};
  } else {
    // The uplink's own ifconfig_ entry is not written in this case, so its settings stay in place.
    assignments = {"ifconfig_" + B + "=addm " + U + " up"};
  }
  for (const auto& a : assignments) {
    if (core::Error err = setRcVar(ctx, r, a)) return err;
  }
  return core::Error();
}

// Decides from the flags alone and runs no tool. No branch returns a passing status: even a
// complete set of flags gives "manual", which leaves the risk for the operator to weigh.
Result probeUplinkBridging(const core::Context&, core::Runner&, const Options& o) {
  if (o.BhyveBridge.empty() || o.VLANUplink.empty()) {
    return result("uplink-bridging", StatusMisconfigured,
                  "-allow-uplink-bridging is set but -bhyve-bridge and/or -vlan-uplink is not - uplink_bridged mode "
                  "has no bridge to reuse",
                  "set both -bhyve-bridge and -vlan-uplink, or unset -allow-uplink-bridging");
  }
  return result("uplink-bridging", StatusManual,
                "this node will attach uplink_bridged VMs' taps directly to " + o.BhyveBridge +
                    ", the same bridge carrying this host's own management traffic - a misbehaving VM there has "
                    "direct L2 access to that broadcast domain (see ADR-0101)");
}

Result probeHastdEnable(const core::Context& ctx, core::Runner& r, const Options&) {
  const char* id = "hastd-enable";
  const std::string value = rcValue(ctx, r, "hastd_enable");
  // An unset variable or a failed sysrc reads as an empty value and ends here too, before the
  // release is asked for.
  if (core::ToLower(value) != "yes") {
    return result(id, StatusManual, "hastd_enable=" + core::Quote(value), "sysrc hastd_enable=YES");
  }
  // uname -r names the running kernel, so an upgrade that has been installed but not booted does
  // not count yet.
  ToolRun uname = runTool(ctx, r, "uname", {"-r"});
  if (!uname.ok()) {
    return result(id, StatusManual,
                  "hastd_enable=YES, but the running release could not be read (`uname -r`): " + firstNonEmpty(uname),
                  "confirm this host runs FreeBSD 15.1-RELEASE or later, Varnel's supported floor, before relying on "
                  "hastd (see docs/adr/0181-hastd-fixes-in-freebsd-15-1-release.md)");
  }
  const std::string release(core::TrimSpace(uname.out));
  if (freebsdReleaseAtLeast151(release)) return result(id, StatusOK, "hastd_enable=YES, running " + release);
  return result(id, StatusManual, "hastd_enable=YES, running " + release,
                "upgrade to FreeBSD 15.1-RELEASE or later, Varnel's supported floor, which carries the upstream "
                "hastd/hastctl fixes (see docs/adr/0181-hastd-fixes-in-freebsd-15-1-release.md)");
}

// Asks only whether the interface exists; its addresses and its state are not looked at.
Result probeHASTTunnelInterface(const core::Context& ctx, core::Runner& r, const Options& o) {
  ToolRun run = runTool(ctx, r, "ifconfig", {o.HASTTunnelInterface});
  if (!run.ok()) {
    return result("hast-tunnel-interface", StatusMissing, firstNonEmpty(run),
                  "no interface named " + core::Quote(o.HASTTunnelInterface) +
                      " on this host - Varnel does not create or configure the WireGuard tunnel itself (ADR-0158); "
                      "provision it on every Comb in the HAST pair, then re-run this check");
  }
  return result("hast-tunnel-interface", StatusOK, "interface " + core::Quote(o.HASTTunnelInterface) + " exists");
}

Result probeRestartGuardrailToken(const core::Context&, core::Runner&, const Options&) {
  const char* id = "restart-guardrail-token";
  const std::string path(kRestartGuardrailTokenPath);
  // The file is opened under hostPath, while the details and hints name the plain path an operator
  // knows.
  auto content = core::ReadFile(hostPath(path));
  // The token is a credential: no branch shows any of its content.
  if (!content.ok()) {
    // Absence is told apart from other read errors because the remedy differs: a missing token has
    // to be provisioned, an unreadable one needs its permissions or path put right.
    if (core::IsNotExist(content.error())) {
      return result(
          id, StatusMissing, path + " does not exist",
          "a Comb with no Colony yet: run varnelctl install (it generates one for a standalone install). An existing "
          "Colony with no token anywhere: run `varnelctl restart-guardrail-provision` on any one Comb, then restart "
          "keeperd on every Comb (the token is read once at startup) - see issue #98 and ADR-0103. Until this is "
          "fixed, a guarded restart lease granted here can never be confirmed and stays held forever.");
    }
    return result(id, StatusMissing, "reading " + path + ": " + content.error().message(),
                  "fix the read error (likely a permissions problem - this file must be root-owned, mode 0600) and "
                  "re-run this check");
  }
  // A file of nothing but white space counts as empty and falls through to "misconfigured".
  if (!core::TrimSpace(*content).empty()) return result(id, StatusOK, path + " present");
  return result(id, StatusMisconfigured, path + " exists but is empty",
                "an empty file is the same operational situation as a missing one - run `varnelctl "
                "restart-guardrail-provision` on any Comb that already has a real token, or re-run varnelctl install "
                "on a standalone Comb, then restart keeperd everywhere");
}

Result probePAMService(const core::Context&, core::Runner&, const Options& o) {
  const std::string path = "/etc/pam.d/" + o.PAMService;
  struct stat st {};
  // Every stat failure is reported as "manual", not only a missing file, and the errno text in the
  // detail tells them apart. A file that exists passes without being read.
  if (::stat(hostPath(path).c_str(), &st) != 0) {
    return result("pam-service", StatusManual, core::PathError("stat", path, errno).message(),
                  "create " + path + " (e.g. pam_unix.so for auth/account) - Varnel never generates PAM or account "
                  "configuration itself");
  }
  return result("pam-service", StatusOK, path + " present");
}

}  // namespace varnel::install
