/*
 * Decides whether a configured listen address can be used on this host. validateLocalBindAddress
 * splits off the port and checks it, then treats the host as an IP literal if it parses as one and
 * as a DNS name otherwise. Literals are compared as 16-byte strings, so the way an address is
 * written does not matter.
 */
#include "internal/manager/bind_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"

namespace varnel::manager {
namespace {

// An IP literal as 16 bytes, IPv4 in its IPv4-mapped form, so that the two forms compare equal.
std::optional<std::string> IPBytes(const std::string& text) {
  unsigned char buf[16] = {0};
  if (::inet_pton(AF_INET, text.c_str(), buf + 12) == 1) {
    buf[10] = buf[11] = 0xff;
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

bool Unspecified(const std::string& b) {
  static const std::string mapped_zero = std::string(10, '\0') + "\xff\xff" + std::string(4, '\0');
  return b == std::string(16, '\0') || b == mapped_zero;
}

bool Loopback(const std::string& b) {
  static const std::string v6 = std::string(15, '\0') + "\x01";
  return b == v6 || (b.compare(0, 12, std::string(10, '\0') + "\xff\xff") == 0 && b[12] == 127);
}

}  // namespace

bool validBindHostname(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  const std::vector<std::string> labels = core::Split(host, ".");
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
  }
  return labels.back().find_first_not_of("0123456789") != std::string::npos;
}

core::Error validateLocalBindAddress(const std::string& address, const InterfaceLister& interfaces) {
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok() || hp->host.empty()) {
    return core::Error::New(
        "rpc_addr must be an address and port, such as 10.90.0.12:17700, 127.0.0.1:17700, or <node>.<domain>:17700");
  }
  const std::string& port = hp->port;
  // Limiting the text to five digits first means std::stol cannot throw; 99999 gets through to the
  // range check and fails there.
  bool port_ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (port_ok) {
    const long n = std::stol(port);
    port_ok = n >= 1 && n <= 65535;
  }
  if (!port_ok) return core::Error::New("rpc_addr has invalid port " + core::Quote(port));
  const std::string& host = hp->host;
  if (auto ip = IPBytes(host)) {
    if (Unspecified(*ip) || Loopback(*ip)) return core::Error();
    if (!interfaces) return core::Error::New("cannot validate rpc_addr against this Comb's interface inventory");
    auto list = interfaces();
    if (!list.ok()) return core::Wrap("cannot validate rpc_addr against this Comb's interface inventory", list.error());
    for (const auto& iface : *list) {
      for (const auto& a : iface.Addresses) {
        // Drops a prefix length such as "/24" if there is one. An entry that does not parse gives
        // nullopt, which never equals ip.
        if (IPBytes(a.substr(0, a.find('/'))) == ip) return core::Error();
      }
    }
    return core::Error::New("rpc_addr host " + core::Quote(host) + " is not assigned to this Comb");
  }
  if (validBindHostname(host)) return core::Error();
  return core::Error::New("rpc_addr host " + core::Quote(host) +
                          " is neither an IP address nor a DNS hostname, such as 10.90.0.12, 127.0.0.1, or "
                          "<node>.<domain>");
}

}  // namespace varnel::manager
