#include "internal/dhcpd/dhcpd.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/cellrules/cellrules.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::dhcpd {
namespace {

using core::Error;
using core::Quote;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Dotted decimal as dnsmasq reads it; other spellings of an address could differ from the
// reserved map's key.
bool IsIPv4(std::string_view s) {
  auto a = cellrules::ParseIPv4(s);
  return a && cellrules::FormatIPv4(*a) == s;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsMAC(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2 ? s[i] != ':' : !IsHex(s[i])) return false;
  }
  return true;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// dnsmasq reads a dhcp-host field as a lease time ("3600", "12h", "infinite"), as "ignore", or as
// an address before it reads it as a name.
bool ReadAsOtherField(std::string_view s) {
  std::string lower = core::ToLower(s);
  if (lower == "infinite" || lower == "ignore") return true;
  if (s.find_first_not_of("0123456789.") == std::string_view::npos) return true;
  std::string_view digits = s.substr(0, s.size() - 1);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
         std::string_view("smhdwSMHDW").find(s.back()) != std::string_view::npos;
}

// A name dnsmasq takes as a host name; anything else would make it refuse the whole file.
bool LegalHostname(std::string_view s) {
  if (s.empty() || s.size() > 255 || !IsAlnum(s[0]) || ReadAsOtherField(s)) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  for (const auto& label : core::Split(s, ".")) {
    if (label.size() > 63) return false;
  }
  return true;
}

Error CheckScope(const NetworkScope& s) {
  if (s.Bridge.empty()) return Error::New(fmt::format("dhcpd: scope subnet {}: bridge must not be empty", Quote(s.Subnet)));
  if (HasLineBreak(s.Bridge) || HasLineBreak(s.DNSServer) || HasLineBreak(s.Gateway)) {
    return Error::New(fmt::format("dhcpd: scope {}: bridge/DNSServer/Gateway must not contain newlines", Quote(s.Bridge)));
  }
  if (!s.DNSServer.empty() && !IsIPv4(s.DNSServer)) {
    return Error::New(
        fmt::format("dhcpd: scope {}: DNSServer {} is not an IPv4 address", Quote(s.Bridge), Quote(s.DNSServer)));
  }
  if (!s.Gateway.empty() && !IsIPv4(s.Gateway)) {
    return Error::New(fmt::format("dhcpd: scope {}: Gateway {} is not an IPv4 address", Quote(s.Bridge), Quote(s.Gateway)));
  }
  return {};
}

Error CheckLease(const std::string& bridge, const Lease& l) {
  if (l.MAC.empty() || l.IP.empty()) {
    return Error::New(fmt::format("dhcpd: scope {}: lease MAC and IP must both be set", Quote(bridge)));
  }
  if (HasLineBreak(l.MAC) || HasLineBreak(l.IP) || HasLineBreak(l.Hostname)) {
    return Error::New(fmt::format("dhcpd: scope {}: lease MAC/IP/hostname must not contain newlines", Quote(bridge)));
  }
  if (!IsMAC(l.MAC)) {
    return Error::New(fmt::format("dhcpd: scope {}: lease MAC {} is not six hexadecimal pairs joined by \":\"",
                                  Quote(bridge), Quote(l.MAC)));
  }
  if (!IsIPv4(l.IP)) {
    return Error::New(fmt::format("dhcpd: scope {}: lease IP {} is not an IPv4 address", Quote(bridge), Quote(l.IP)));
  }
  return {};
}

// Writes the whole file over path in place; a new file gets mode 0644 whatever the umask.
Error WriteInPlace(const std::string& path, std::string_view data, bool create) {
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return core::PathError("open", path, errno);
  Error err;
  if (!existed && ::fchmod(fd, 0644) != 0) err = core::PathError("chmod", path, errno);
  while (!err && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = core::PathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = core::PathError("close", path, errno);
  return err;
}

}  // namespace

core::Result<Range> dhcpRange(std::string_view subnet) {
  auto p = cellrules::ParsePrefix(subnet);
  if (!p) {
    return core::WrapMessage(fmt::format("dhcpd: invalid subnet {}: {}", Quote(subnet), p.error().message()), p.error());
  }
  if (!p->is4) return Error::New(fmt::format("dhcpd: subnet {} is not IPv4", Quote(subnet)));
  int host_bits = 32 - p->bits;
  if (host_bits < 2) return Error::New(fmt::format("dhcpd: subnet {} is too small to serve any DHCP range", Quote(subnet)));
  uint32_t net = p->Network4();
  uint32_t size = p->Size4();  // 0 stands for 2^32; the arithmetic wraps to the same answer
  uint32_t mask = host_bits == 32 ? 0 : ~((1u << host_bits) - 1);
  return Range{cellrules::FormatIPv4(net + 2), cellrules::FormatIPv4(net + size - 2), cellrules::FormatIPv4(mask)};
}

core::Result<std::string> RenderConfig(const std::vector<NetworkScope>& scopes) {
  // The later lease of an IP wins, as in the reserved map WriteAndReload prunes by.
  std::map<std::string, std::pair<size_t, size_t>> last;
  for (size_t i = 0; i < scopes.size(); ++i) {
    for (size_t j = 0; j < scopes[i].Leases.size(); ++j) last[scopes[i].Leases[j].IP] = {i, j};
  }
  std::string text =
      "# Managed by Varnel (internal/dhcpd) - do not edit by hand.\nport=0\nbind-interfaces\ndhcp-authoritative\n\n";
  for (size_t i = 0; i < scopes.size(); ++i) {
    const NetworkScope& s = scopes[i];
    if (Error e = CheckScope(s)) return e;
    auto range = dhcpRange(s.Subnet);
    if (!range) return range.error();
    text += "interface=" + s.Bridge + "\n";
    text += fmt::format("dhcp-range={},{},{},12h\n", range->first, range->last, range->netmask);
    if (!s.DNSServer.empty()) text += fmt::format("dhcp-option=tag:{},6,{}\n", s.Bridge, s.DNSServer);
    if (!s.Gateway.empty()) text += fmt::format("dhcp-option=tag:{},3,{}\n", s.Bridge, s.Gateway);
    for (size_t j = 0; j < s.Leases.size(); ++j) {
      const Lease& l = s.Leases[j];
      if (Error e = CheckLease(s.Bridge, l)) return e;
      if (last[l.IP] != std::make_pair(i, j)) continue;
      text += "dhcp-host=" + l.MAC + "," + l.IP;
      if (LegalHostname(l.Hostname)) text += "," + l.Hostname;
      text += "\n";
    }
    text += "\n";
  }
  return text;
}

std::string filterStaleLeases(std::string_view leases, const std::map<std::string, std::string>& reserved) {
  std::string out;
  for (const auto& line : core::Split(leases, "\n")) {
    if (core::TrimSpace(line).empty()) continue;
    auto f = core::Split(line, " ");
    std::erase(f, "");
    if (f.size() >= 3) {
      auto it = reserved.find(f[2]);
      if (it != reserved.end() && core::ToLower(it->second) != core::ToLower(f[1])) continue;
    }
    out += line + "\n";
  }
  return out;
}

core::Error Manager::WriteAndReload(const core::Context& ctx, const std::vector<NetworkScope>& scopes) {
  auto text = RenderConfig(scopes);
  if (!text) return text.error();
  if (Error e = WriteInPlace(configPath(), *text, true)) return e;
  std::map<std::string, std::string> reserved;
  for (const auto& s : scopes) {
    for (const auto& l : s.Leases) reserved[l.IP] = l.MAC;
  }
  auto current = core::ReadFile(leaseFilePath());
  if (!current && !core::IsNotExist(current.error())) return current.error();
  if (current) {
    std::string pruned = filterStaleLeases(*current, reserved);
    if (pruned != *current) {
      if (Error e = WriteInPlace(leaseFilePath(), pruned, false)) return e;
    }
  }
  // "onerestart" whatever rc.conf says: the installer leaves dnsmasq_enable NO.
  core::Command cmd{"service", {"dnsmasq", "onerestart"}};
  auto res = runner_.Run(ctx, cmd);
  if (!res) return res.error();
  if (res->exit_code != 0) return core::CommandError(cmd, *res);
  // rc.subr's refusals exit 0; the old configuration is still being served then.
  for (const std::string* out : {&res->out, &res->err}) {
    std::string_view said = core::TrimSpace(*out);
    if (core::StartsWith(said, "Cannot '") && said.find("' dnsmasq.") != std::string_view::npos) {
      return Error::New(cmd.Line() + ": " + std::string(said));
    }
  }
  return {};
}

}  // namespace varnel::dhcpd
