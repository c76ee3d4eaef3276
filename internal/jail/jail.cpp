/*
 * Creates, removes, inspects and lists jails by running jail and jls and reading their output.
 * Each public call on a single jail first passes its name through Qualify, which checks it and
 * adds Prefix; results have that prefix taken off again. Commands go through run, which uses the
 * configured Runner or a default one. Failures are told apart by their text, so a missing jail is
 * not confused with a missing tool.
 */
#include "internal/jail/jail.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <utility>

#include "internal/core/text.h"
#include "internal/core/toolrun.h"

namespace varnel::jail {

using core::Error;
using core::Result;

namespace {

// Lists, for each tool, the phrases that mean the object asked about is absent. The table is built
// on first use and not destroyed, so it stays valid during program exit.
const std::map<std::string, std::vector<std::string>>& NotFoundPhrases() {
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"ifconfig", {"does not exist"}},
      {"jls", {"not found"}},
      {"jexec", {"not found"}},
  };
  return *table;
}

constexpr const char* kShells[] = {"sh", "bash", "zsh", "ksh", "dash", "csh", "tcsh"};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool ValidName(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Result<std::string> ExecCommandRunner::Run(const core::Context& ctx, const std::string& tool,
                                           const std::vector<std::string>& args) {
  return core::RunTool(runner_, ctx, tool, args);
}

// Recognises a failure to start the tool at all, either from the usual phrases or from a shell
// name in front of the message, as in "sh: jls: not found".
bool commandMissing(const Error& err) {
  if (!err) return false;
  const std::string& text = err.message();
  if (Contains(text, "command not found") || Contains(text, "executable file not found")) return true;
  for (const char* shell : kShells) {
    if (Contains(text, std::string(shell) + ": ") || Contains(text, "/bin/" + std::string(shell) + ": ")) return true;
  }
  return false;
}

bool notFound(const Error& err, const std::string& tool) {
  // This check must come first. "executable file not found" contains "not found", so without it a
  // missing jls program would be taken for a missing jail.
  if (!err || commandMissing(err)) return false;
  auto row = NotFoundPhrases().find(tool);
  if (row == NotFoundPhrases().end()) return false;
  return std::any_of(row->second.begin(), row->second.end(),
                     [&](const std::string& phrase) { return Contains(err.message(), phrase); });
}

// Splits on white space and skips words without "=". Only the first "=" separates key from value,
// and a repeated key overwrites the earlier value but keeps its place.
std::vector<std::pair<std::string, std::string>> ReadKeyValues(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& word : core::Fields(text)) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    auto first = value.find_first_not_of('"');
    // Strips quotes from both ends only. For "/jails/a" in quotes, first is 1 and the last kept
    // index is 8, giving 8 characters; a value of nothing but quotes becomes empty.
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of('"') - first + 1);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != out.end()) {
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

namespace {

// An absent key and an empty value both return ""; found tells them apart.
std::string Lookup(const std::vector<std::pair<std::string, std::string>>& kv, const std::string& key,
                   bool* found = nullptr) {
  for (const auto& [k, v] : kv) {
    if (k == key) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

}  // namespace

Result<std::string> Manager::run(const core::Context& ctx, const std::string& tool,
                                 const std::vector<std::string>& args) const {
  if (Runner != nullptr) return Runner->Run(ctx, tool, args);
  // Created once on first use and shared by later calls from any Manager without a Runner.
  static core::PosixRunner posix;
  ExecCommandRunner exec(posix);
  return exec.Run(ctx, tool, args);
}

Result<std::string> Manager::Qualify(const std::string& name) const {
  // Needs its own check because ValidName accepts an empty string: all_of over no characters is
  // true.
  if (name.empty()) return Error::New("jail: name must not be empty");
  if (!ValidName(name)) {
    return Error::New("jail: invalid name " + core::Quote(name) + ": only alphanumerics, '-', and '_' are allowed");
  }
  return Prefix + name;
}

// The checks all run before the jail command, so a refused Config leaves nothing behind. Errors
// from EnsureAddressing or EnsureDHCP come after the jail has been created.
Error Manager::CreateJail(const core::Context& ctx, const std::string& name, const Config& cfg) const {
  auto q = Qualify(name);
  if (!q) return q.error();
  if (cfg.Path.empty()) return Error::New("jail: Config.Path must be set");
  if (cfg.VNET && cfg.VNETInterface.empty()) return Error::New("jail: Config.VNETInterface must be set when VNET is true");
  if (cfg.DHCP && !cfg.VNET) {
    return Error::New(
        "jail: Config.DHCP requires VNET: a jail sharing the host's network stack (ip4=inherit) has no interface of its "
        "own for a DHCP client to run on");
  }
  if (cfg.DHCP && !cfg.IPAddress.empty()) {
    return Error::New(fmt::format(
        "jail: Config.DHCP and Config.IPAddress are mutually exclusive: Varnel cannot both assign {} to {} and let a "
        "DHCP client on it ask a server for one",
        cfg.IPAddress, cfg.VNETInterface));
  }
  // The address and gateway are checked and applied only for a VNET jail; without VNET they are
  // ignored.
  const bool addressing = cfg.VNET && !cfg.IPAddress.empty();
  if (addressing) {
    // Refused here as well as in EnsureAddressing, so that bad input creates no jail at all.
    if (!canonicalAddress(cfg.IPAddress, cfg.IPPrefixLen).usable) {
      return Error::New(fmt::format("refusing to configure {}/{} inside jail {}: not a usable IPv4 address",
                                    core::Quote(cfg.IPAddress), cfg.IPPrefixLen, core::Quote(*q)));
    }
    if (!canonicalIP(cfg.Gateway).ok()) {
      return Error::New(fmt::format("refusing to configure default gateway {} inside jail {}: not a usable IPv4 address",
                                    core::Quote(cfg.Gateway), core::Quote(*q)));
    }
  }
  std::vector<std::string> args = {"-c", "name=" + *q, "path=" + cfg.Path, "host.hostname=" + cfg.Hostname};
  if (cfg.VNET) {
    args.insert(args.end(), {"vnet", "vnet.interface=" + cfg.VNETInterface});
  } else {
    args.push_back("ip4=inherit");
  }
  // Lets the jail exist with no process in it; otherwise it could not outlive the command that
  // creates it.
  args.push_back("persist");
  if (auto r = run(ctx, "jail", args); !r) return r.error();
  if (addressing) return EnsureAddressing(ctx, *q, cfg.VNETInterface, {cfg.IPAddress, cfg.IPPrefixLen}, cfg.Gateway);
  if (cfg.VNET && cfg.DHCP) return EnsureDHCP(ctx, *q, cfg.VNETInterface);
  return Error();
}

Error Manager::RemoveJail(const core::Context& ctx, const std::string& name) const {
  auto q = Qualify(name);
  if (!q) return q.error();
  return run(ctx, "jail", {"-r", *q}).error();
}

Result<bool> Manager::JailExists(const core::Context& ctx, const std::string& name) const {
  auto q = Qualify(name);
  if (!q) return q.error();
  auto r = run(ctx, "jls", {"-j", *q, "-n", "name"});
  if (r) return true;
  // Only a recognised absence becomes false. Other failures are returned as errors, so a caller
  // does not take an unknown state for a missing jail.
  if (notFound(r.error(), "jls")) return false;
  return r.error();
}

Result<Info> Manager::JailInfo(const core::Context& ctx, const std::string& name) const {
  auto q = Qualify(name);
  if (!q) return q.error();
  auto out = run(ctx, "jls", {"-j", *q, "-n", "name", "path", "host.hostname", "jid"});
  if (!out) return out.error();
  auto kv = ReadKeyValues(*out);
  Info info;
  std::string jid = Lookup(kv, "jid");
  // At most 18 digits keeps the number below the 64-bit limit, so stoll cannot throw. A missing
  // jid gives an empty string and is refused here too.
  bool digits = !jid.empty() && jid.size() <= 18 && std::all_of(jid.begin(), jid.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    return Error::New(fmt::format("jail: parsing jid from jls output {}: {} is not a decimal number", core::Quote(*out),
                                  core::Quote(jid)));
  }
  info.JID = std::stoll(jid);
  info.Name = Lookup(kv, "name");
  if (core::StartsWith(info.Name, Prefix)) info.Name = info.Name.substr(Prefix.size());
  info.Path = Lookup(kv, "path");
  info.Hostname = Lookup(kv, "host.hostname");
  return info;
}

Result<std::vector<std::string>> Manager::ListJails(const core::Context& ctx) const {
  auto out = run(ctx, "jls", {"-n", "name"});
  if (!out) return out.error();
  std::vector<std::string> names;
  for (const auto& line : core::Split(*out, "\n")) {
    bool found = false;
    std::string n = Lookup(ReadKeyValues(std::string(core::TrimSpace(line))), "name", &found);
    // Blank lines have no name pair and are skipped, as are jails whose names lack Prefix.
    if (found && core::StartsWith(n, Prefix)) names.push_back(n.substr(Prefix.size()));
  }
  return names;
}

}  // namespace varnel::jail
