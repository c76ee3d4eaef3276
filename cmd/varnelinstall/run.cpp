/*
 * Probes a host against a table of checks, repairs what the flags permit, and reports the results
 * as an aligned table or as JSON. Main passes the arguments to runWith, which settles bad flags,
 * the version request and a wrong network phrase before the first probe, then sends each
 * applicable check through runCheck in table order. The exit code and the error travel separately:
 * a check that does not pass gives 1 with a full report and no error, while an error carries a
 * message for Main to log.
 */
#include "cmd/varnelinstall/run.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "cmd/varnelinstall/columns.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/core/flags.h"
#include "internal/core/log.h"
#include "internal/core/text.h"

namespace varnel::varnelinstall {
namespace {

// options is what the checks are given; the other fields steer the run itself. An empty
// applyNetwork counts as the flag not being given.
struct Flags {
  install::Options options;
  bool apply = false;
  std::string applyNetwork;
  bool json = false;
  bool version = false;
};

// The flag set is given the addresses of f's members, so f has to stay alive and in place until
// parsing is done.
void defineFlags(core::FlagSet& fs, Flags& f) {
  install::Options& o = f.options;
  o.ZFSPool = "zroot";
  o.BhyveFirmwarePkg = "bhyve-firmware";
  fs.Bool("apply", &f.apply,
          "perform RiskSafe fixes for any check that isn't ok (kldload+persist, pkg install, sysrc, chmod, pf.conf "
          "anchor) - never touches network topology, see -apply-network");
  fs.String("apply-network", &f.applyNetwork,
            "create/modify the bhyve bridge and attach -vlan-uplink to it - a real risk to this host's own network "
            "reachability (ADR-0022). Must be exactly " +
                core::Quote(kNetworkPhrase) + " or nothing happens");
  fs.String("zfs-pool", &o.ZFSPool, "ZFS pool Varnel's datasets should live under");
  fs.String("zfs-base", &o.ZFSBase,
            "dataset keeperd's own -zfs-base provisions VM/jail datasets under (default \"<zfs-pool>/varnel\", "
            "matching keeperd's own default) - a fresh pool has no child datasets yet, so this is checked separately "
            "from -zfs-pool");
  fs.String("bhyve-firmware-pkg", &o.BhyveFirmwarePkg, "package providing bhyve's UEFI firmware");
  fs.String("vlan-uplink", &o.VLANUplink,
            "this node's real uplink NIC (e.g. em0) - required for the vlan-uplink and bhyve-bridge checks to run at "
            "all");
  fs.String("bhyve-bridge", &o.BhyveBridge,
            "bridge interface name bhyve VM taps should attach to (e.g. bridge0) - requires -vlan-uplink too");
  fs.Bool("enable-nat", &o.EnableNAT, "also check gateway_enable/IP forwarding, for self-hosted outbound NAT (ADR-0048)");
  fs.Bool("enable-hast", &o.EnableHAST,
          "also check hastd_enable, for HAST-replicated disks (ADR-0026) - report-only; FreeBSD 15.1-RELEASE, "
          "Varnel's supported floor, carries the upstream hastd/hastctl fixes (ADR-0181), so no patch is needed");
  fs.String("hast-tunnel-interface", &o.HASTTunnelInterface,
            "name of the host interface carrying the encrypted HAST replication transport (ADR-0158) - report-only "
            "check that the interface exists");
  fs.String("pam-service", &o.PAMService,
            "PAM service name cmd/frontend will use (ADR-0030) - report-only, Varnel never generates PAM/account "
            "configuration itself");
  fs.String("allow-uplink-bridging", &o.AllowUplinkBridging,
            "report-only: check this node's -bhyve-bridge/-vlan-uplink are ready for keeperd's own "
            "allow_uplink_bridging config setting (ADR-0101) - pass the same confirmation phrase keeperd expects, or "
            "anything non-empty; Varnel never sets keeperd's config itself");
  fs.Bool("json", &f.json, "emit results as JSON instead of a table");
  fs.Bool("version", &f.version, std::string(buildinfo::kVersionUsage));
}

// Probes, and where allowed fixes and probes again. A failed fix keeps what the first probe found,
// with the failure in place of its detail, so the operator sees both what is wrong and why the
// fix did not take.
install::Result runCheck(const install::Check& check, bool allowed, const core::Context& ctx, core::Runner& runner,
                         const install::Options& options) {
  install::Result first = check.Probe(ctx, runner, options);
  // A check that already passes returns before Apply, so repeating a run with -apply does not redo
  // its fix.
  if (!allowed || install::Passing(first.Status)) return first;
  // runWith allows a fix only where the check has an Apply, so there is no test for it here.
  if (core::Error err = check.Apply(ctx, runner, options)) {
    first.Detail = "apply failed: " + err.message();
    return first;
  }
  // The second probe decides the status: a fix that ran without error but did not cure the problem
  // is still reported as not passing.
  return check.Probe(ctx, runner, options);
}

void jsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = core::UTF8CharLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8 becomes the replacement character
      // Just one byte is skipped, so each bad byte gets its own replacement and the loop still
      // moves on although the character length is 0.
      ++i;
      continue;
    }
    std::string_view ch = s.substr(i, n);
    i += n;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      // Escaped so that a report pasted into a page cannot be read as markup.
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (ch == "\u2028") {
      // JSON permits this character and the next one unescaped, but older JavaScript treats them
      // as line ends inside a string.
      out += "\\u2028";
    } else if (ch == "\u2029") {
      out += "\\u2029";
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string jsonReport(const std::vector<install::Result>& results) {
  if (results.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const install::Result& r = results[i];
    const std::pair<const char*, const std::string*> fields[] = {
        {"ID", &r.ID}, {"Status", &r.Status}, {"Detail", &r.Detail}, {"FixHint", &r.FixHint}};
    out += "  {\n";
    for (size_t k = 0; k < 4; ++k) {
      out += "    \"";
      out += fields[k].first;
      out += "\": ";
      jsonString(out, *fields[k].second);
      out += k + 1 < 4 ? ",\n" : "\n";
    }
    out += i + 1 < results.size() ? "  },\n" : "  }\n";
  }
  out += "]\n";
  return out;
}

// The summary counts by install::Passing, the same test that decides the exit code.
void printTable(std::ostream& out, const std::vector<install::Result>& results) {
  ColumnWriter w(out, 0, 4, 2);
  w.Write("ID\tSTATUS\tDETAIL\tFIX HINT\n");
  size_t ok = 0;
  for (const auto& r : results) {
    if (install::Passing(r.Status)) ++ok;
    std::vector<std::string> hint = core::Split(r.FixHint, "\n");
    // Guarantees that hint[0] exists below, even if the split yields nothing.
    if (hint.empty()) hint.emplace_back();
    w.Write(r.ID + "\t" + r.Status + "\t" + r.Detail + "\t" + hint[0] + "\n");
    // Further hint lines become rows with three empty cells, which places them under the FIX HINT
    // column.
    for (size_t k = 1; k < hint.size(); ++k) w.Write("\t\t\t" + hint[k] + "\n");
  }
  // The writer holds its rows back until flushed, so without this the summary would come out above
  // the table.
  w.Flush();
  out << "\n" << ok << "/" << results.size() << " checks ok\n";
}

// A null runner means the real host and a null table means install::Checks; passing either
// replaces that part.
std::pair<int, core::Error> runWith(const std::vector<std::string>& args, std::ostream& out, core::Runner* runner,
                                    const std::vector<install::Check>* table) {
  core::FlagSet fs("varnelinstall");
  Flags f;
  defineFlags(fs, f);
  switch (fs.Parse(args, std::cerr)) {
    case core::FlagSet::Outcome::kOk: break;
    case core::FlagSet::Outcome::kHelp: return {2, core::Error::New("flag: help requested")};
    case core::FlagSet::Outcome::kError: return {2, core::Error::New(fs.ErrorText())};
  }
  if (f.version) {
    out << buildinfo::Report("varnelinstall");
    return {0, core::Error()};
  }
  const install::Options& options = f.options;
  // A wrong phrase stops the whole run before any probe, even when -apply is given as well.
  if (!f.applyNetwork.empty() && f.applyNetwork != kNetworkPhrase) {
    return {1, core::Error::New("-apply-network value " + core::Quote(f.applyNetwork) +
                                " does not match the required confirmation phrase " + core::Quote(kNetworkPhrase) +
                                " - nothing was done")};
  }
  // Past the test above, a phrase that is not empty is the exact one.
  const bool networkAllowed = !f.applyNetwork.empty();

  core::PosixRunner host;
  core::Runner& r = runner != nullptr ? *runner : host;
  const std::vector<install::Check> checks = table != nullptr ? *table : install::Checks;
  const core::Context ctx = core::Context::Background();

  std::vector<install::Result> results;
  bool failed = false;
  for (const auto& check : checks) {
    // A check without an Applicable function runs for any options. A skipped one gets no row and
    // is not counted in the total.
    if (check.Applicable && !check.Applicable(options)) continue;
    // The two permissions are independent: -apply reaches only RiskSafe fixes and the phrase only
    // RiskNetwork ones, so neither flag implies the other.
    const bool allowed = check.Apply && ((f.apply && check.Risk == install::RiskSafe) ||
                                         (networkAllowed && check.Risk == install::RiskNetwork));
    results.push_back(runCheck(check, allowed, ctx, r, options));
    if (!install::Passing(results.back().Status)) failed = true;
  }

  if (f.json) {
    out << jsonReport(results);
    // Flushing first makes a write error that is still hidden in the buffer show in the stream's
    // state.
    out.flush();
    if (!out) return {1, core::Error::New("writing the JSON report: the output refused it")};
  } else {
    printTable(out, results);
  }
  return {failed ? 1 : 0, core::Error()};
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto [code, err] = runWith(args, std::cout);
  std::cout.flush();
  if (err) core::Log(err.message());
  return code;
}

}  // namespace varnel::varnelinstall
