#include "internal/addrpolicy/addrpolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "internal/core/text.h"

namespace varnel::addrpolicy {

namespace {

using core::Error;
using core::Quote;

constexpr std::string_view kExample = "for example 127.0.0.1:17700";

Error AddrError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text.append(address).append(": ").append(why);
  return Error::New(std::move(text));
}

std::string Prefix(std::string_view field, std::string_view address) {
  std::string text = "addrpolicy: invalid ";
  text.append(field).append(" ").append(Quote(address)).append(": ");
  return text;
}

// Decimal with an optional sign and leading zeros, as strconv-style integer parsing accepts it.
bool ValidPort(std::string_view port) {
  size_t i = 0;
  bool negative = false;
  if (i < port.size() && (port[i] == '+' || port[i] == '-')) {
    negative = port[i] == '-';
    ++i;
  }
  if (i == port.size()) return false;
  long value = 0;
  for (; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return false;
    value = value * 10 + (port[i] - '0');
    if (value > 65535) return false;  // stop before any overflow; nothing larger can pass
  }
  if (negative) return false;
  return value >= 1;
}

// True for 0.0.0.0, the all-zero IPv6 address in any spelling and the IPv4-mapped ::ffff:0.0.0.0.
// Zoned forms are not IP addresses here and pass as host names.
bool IsUnspecifiedIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const unsigned char* b = v6.s6_addr;
  bool zero_tail = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  if (!zero_tail) return false;
  static const unsigned char kZero[12] = {};
  return std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kMappedPrefix, 12) == 0;
}

// The checks both rules share; on success leaves the split host in *host.
Error CheckSplitAndPort(std::string_view field, std::string_view address, std::string* host) {
  std::string_view trimmed = core::TrimSpace(address);
  auto split = SplitHostPort(trimmed);
  if (!split.ok()) {
    std::string text = Prefix(field, trimmed);
    text.append(split.error().message())
        .append(" - an address must be host:port, for example 127.0.0.1:17700 or <node>.<domain>:17700");
    return core::WrapMessage(std::move(text), split.error());
  }
  if (split->port.empty()) {
    std::string text = Prefix(field, address);
    text.append("no port - every address here needs one, ").append(kExample);
    return Error::New(std::move(text));
  }
  if (!ValidPort(split->port)) {
    std::string text = Prefix(field, address);
    text.append("invalid port ").append(Quote(split->port)).append(" - it must be a number from 1 to 65535");
    return Error::New(std::move(text));
  }
  *host = std::move(split->host);
  return Error();
}

}  // namespace

core::Result<HostPort> SplitHostPort(std::string_view address) {
  size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return AddrError(address, "missing port in address");
  size_t host_begin = 0;  // no '[' may stand at or after this position
  size_t host_end_scan = 0;  // no ']' may stand at or after this position
  std::string_view host;
  if (address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return AddrError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddrError(address, "missing port in address");
    if (close + 1 != last_colon) {
      if (address[close + 1] == ':') return AddrError(address, "too many colons in address");
      return AddrError(address, "missing port in address");
    }
    host = address.substr(1, close - 1);
    host_begin = 1;
    host_end_scan = close + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return AddrError(address, "too many colons in address");
  }
  if (address.find('[', host_begin) != std::string_view::npos) {
    return AddrError(address, "unexpected '[' in address");
  }
  if (address.find(']', host_end_scan) != std::string_view::npos) {
    return AddrError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(last_colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::optional<bool> IsLoopbackIP(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return std::nullopt;
}

bool IsLoopbackHost(std::string_view host) {
  if (core::ToLower(std::string(host)) == "localhost") return true;
  return IsLoopbackIP(host).value_or(false);
}

Error ValidateBindAddress(std::string_view field, std::string_view address) {
  std::string host;
  return CheckSplitAndPort(field, address, &host);
}

Error ValidateDialTarget(std::string_view field, std::string_view address) {
  std::string host;
  if (Error err = CheckSplitAndPort(field, address, &host)) return err;
  if (host.empty()) {
    std::string text = Prefix(field, address);
    text.append(
            "no host - an address with an empty host is the wildcard, which is a valid thing to LISTEN on and "
            "never a valid thing to CONNECT to; dialing it is connection-refused (FreeBSD: dial tcp ")
        .append(address)
        .append(
            ": connect: connection refused). Dial an address that names the host explicitly: 127.0.0.1 for this "
            "node alone, or a resolvable name such as <node>.<domain> whose certificate carries a matching DNS SAN");
    return Error::New(std::move(text));
  }
  if (IsUnspecifiedIP(host)) {
    std::string text = Prefix(field, address);
    text.append(host)
        .append(
            " is the unspecified (wildcard) address - listen(2) accepts it to mean \"every interface\", but "
            "dialing it is connection-refused (FreeBSD: dial tcp ")
        .append(address)
        .append(": connect: connection refused), which is exactly how a live node lost keeperd: cannot reach keeperd at ")
        .append(address)
        .append(
            ". Use an address that names the host: 127.0.0.1 for this node alone, or a resolvable name such as "
            "<node>.<domain> whose certificate carries a matching DNS SAN");
    return Error::New(std::move(text));
  }
  return Error();
}

}  // namespace varnel::addrpolicy
