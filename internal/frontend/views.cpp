/*
 * Converts ManagerService records into the flat views that templates print, orders those views for
 * the list pages, and works out the address a peer keeperd is dialled at. A conversion answers a
 * null record with a fixed empty view and builds the rest through shared helpers for words, byte
 * texts, local times and firewall rules. Both sorts lean on lowerUnicode, which rebuilds a text
 * one code point at a time. For peers, a Status answer becomes a host table, a caller installs
 * that table whole in PeerHostCache, and peerAddr reads it from there.
 */
#include "internal/frontend/views.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "api/rpc/manager.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/core/utf8.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Shared by VMs and jails. The braces fill FirewallRuleView by position and its first four fields
// are all strings, so a swapped order would still compile.
template <class Rules>
std::vector<FirewallRuleView> fromRPCRules(const Rules& rules) {
  std::vector<FirewallRuleView> out;
  out.reserve(static_cast<size_t>(rules.size()));
  for (const auto& r : rules) out.push_back({r.direction(), r.action(), r.protocol(), r.port_range(), r.priority()});
  return out;
}

std::string localDateTime(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The Unicode case tables of the C library, independent of the process's own locale; null where
// the system has no UTF-8 locale, and then only ASCII letters are lowered.
locale_t utf8Locale() {
  // Built once on first use, with concurrent first callers waiting for it, and kept for the life
  // of the process. Only the character-type category is loaded, since case mapping needs nothing
  // else.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

uint32_t lowerRune(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  locale_t loc = utf8Locale();
  // Handing a null locale to towlower_l is undefined, so the character is passed through instead.
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(c), loc));
}

// Tie-breaker for sortVMs. Descending order uses a strict greater-than rather than negating the
// ascending result, because negation would make two equal ids each come before the other, which a
// standard sort does not allow.
bool idLess(const VMView& a, const VMView& b, bool desc) {
  const std::string ia = lowerUnicode(a.ID), ib = lowerUnicode(b.ID);
  return desc ? ia > ib : ia < ib;
}

}  // namespace

std::string desiredStateWord(int state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "running";
    case 3:
      return "deleting";
    case 4:
      return "restarting";
    default:
      return "";
  }
}

// The numbering is separate from the desired-state one: 1 is "creating" here but "stopped" there,
// and 5 has a word only here.
std::string phaseWord(int phase) {
  switch (phase) {
    case 1:
      return "creating";
    case 2:
      return "ready";
    case 3:
      return "deleting";
    case 4:
      return "error";
    case 5:
      return "stopped";
    default:
      return "pending";
  }
}

VMView fromRPCVM(const api::VMDefinition* vm) {
  // Returning before phaseWord runs is what leaves the phase empty; a record with phase 0 would
  // read "pending".
  if (vm == nullptr) return {};
  VMView v;
  v.ID = vm->id();
  v.Name = vm->name();
  v.VCPUs = vm->vcpus();
  v.MemoryMB = vm->memory_mb();
  v.NodeID = vm->node_id();
  v.DesiredState = desiredStateWord(vm->desired_state());
  v.Phase = phaseWord(vm->phase());
  v.PhaseError = vm->phase_error();
  v.ISOName = vm->iso_name();
  v.NetworkID = vm->network_id();
  v.IPAddress = vm->ip_address();
  v.MACAddress = vm->mac_address();
  v.ReplicaNodeID = vm->replica_node_id();
  v.BaseImageName = vm->base_image_name();
  v.FirewallRules = fromRPCRules(vm->firewall_rules());
  v.FirewallPaused = vm->firewall_paused();
  v.CloudflareHostname = vm->cloudflare_hostname();
  v.CloudflarePort = vm->cloudflare_port();
  return v;
}

JailView fromRPCJail(const api::JailDefinition* jail) {
  if (jail == nullptr) return {};
  JailView j;
  j.ID = jail->id();
  j.Name = jail->name();
  j.Hostname = jail->hostname();
  j.NodeID = jail->node_id();
  j.DesiredState = desiredStateWord(jail->desired_state());
  j.Phase = phaseWord(jail->phase());
  j.PhaseError = jail->phase_error();
  j.ReplicaNodeID = jail->replica_node_id();
  j.FirewallRules = fromRPCRules(jail->firewall_rules());
  j.VNET = jail->vnet();
  j.NetworkID = jail->network_id();
  j.IPAddress = jail->ip_address();
  return j;
}

// Filled by position in the declaration order of NetworkView; the closing empty braces are its
// per-node bridge list.
NetworkView fromRPCNetwork(const api::NetworkDefinition* network) {
  if (network == nullptr) return {};
  return {network->id(),         network->name(),           network->vlan_id(),       network->subnet(),
          network->bridge_name(), network->external_gateway(), network->bridge_status(), {}};
}

APIKeyView fromRPCAPIKey(const api::APIKeyInfo* key) {
  if (key == nullptr) return {"", "", "", localDateTime(0)};
  return {key->id(), key->name(), key->role(), localDateTime(key->created_unix())};
}

StatsView fromRPCStats(const api::HostStatsResponse* stats) {
  StatsView s;
  if (stats == nullptr) return s;
  // An absent sub-message reads as its default instance: zeros throughout.
  const auto& cpu = stats->cpu();
  const auto& mem = stats->mem();
  s.NodeID = stats->node_id();
  s.Cores = cpu.cores();
  s.LoadAvg1 = cpu.load_avg_1();
  s.LoadAvg5 = cpu.load_avg_5();
  s.LoadAvg15 = cpu.load_avg_15();
  s.MemTotalBytes = mem.total_bytes();
  s.MemFreeBytes = mem.free_bytes();
  s.MemTotal = formatBytes(s.MemTotalBytes);
  s.MemFree = formatBytes(s.MemFreeBytes);
  // A host may report more free than total (counters read at different moments); the unsigned
  // difference would wrap into an enormous percentage.
  if (s.MemTotalBytes > 0 && s.MemFreeBytes < s.MemTotalBytes) {
    // With 8 GiB total and 2 GiB free this is 6 / 8 * 100 = 75. When free equals total the default
    // 0 stands.
    s.MemUsedPct = static_cast<double>(s.MemTotalBytes - s.MemFreeBytes) / static_cast<double>(s.MemTotalBytes) * 100;
  }
  s.Pools.reserve(static_cast<size_t>(stats->pools_size()));
  for (const auto& p : stats->pools()) {
    s.Pools.push_back({p.name(), formatBytes(p.size_bytes()), formatBytes(p.alloc_bytes()), formatBytes(p.free_bytes()),
                       p.capacity_pct(), p.health()});
  }
  s.Disks.reserve(static_cast<size_t>(stats->disks_size()));
  for (const auto& d : stats->disks()) s.Disks.push_back({d.name(), d.model(), d.serial(), d.healthy(), d.error()});
  s.Net.reserve(static_cast<size_t>(stats->net_size()));
  for (const auto& n : stats->net()) s.Net.push_back({n.name(), formatBytes(n.rx_bytes()), formatBytes(n.tx_bytes()), n.up()});
  s.PF = {stats->pf().enabled(), stats->pf().current_states(), stats->pf().matches()};
  s.Errors.assign(stats->errors().begin(), stats->errors().end());
  return s;
}

std::string formatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  constexpr uint64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  // exp indexes kUnits, with 0 for KB. For 1048575 the first division gives 1023, so the loop body
  // does not run and the count prints as "1024.00 KB"; one byte more gives 1024 and moves on to
  // MB.
  size_t exp = 0;
  // The unit is chosen on the exact count; rounding to two decimals comes after. Beyond PB the
  // count stays in PB.
  for (uint64_t n = bytes / kUnit; n >= kUnit && exp + 1 < std::size(kUnits); n /= kUnit) ++exp;
  // One factor of 1024 more than exp, because the table starts at KB: exp 1 gives 1048576.
  double div = 1;
  for (size_t i = 0; i <= exp; ++i) div *= kUnit;
  return fmt::format("{:.2f} {}", static_cast<double>(bytes) / div, kUnits[exp]);
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = core::DecodeUTF8(s, i, &rune);
    if (len == 0) {
      // Zero length marks a byte that does not decode. Copying just that byte keeps the loop
      // moving and lets decoding resume at the very next one.
      out += s[i++];
      continue;
    }
    core::AppendUTF8(out, lowerRune(rune));
    i += len;
  }
  return out;
}

bool cellListOrder(std::string_view nodeA, std::string_view nameA, std::string_view idA, std::string_view nodeB,
                   std::string_view nameB, std::string_view idB) {
  if (auto a = lowerUnicode(nodeA), b = lowerUnicode(nodeB); a != b) return a < b;
  if (auto a = lowerUnicode(nameA), b = lowerUnicode(nameB); a != b) return a < b;
  return lowerUnicode(idA) < lowerUnicode(idB);
}

void sortVMs(std::vector<VMView>& vms, std::string_view key, std::string_view direction) {
  if (key.empty()) {
    std::stable_sort(vms.begin(), vms.end(), [](const VMView& a, const VMView& b) {
      return cellListOrder(a.NodeID, a.Name, a.ID, b.NodeID, b.Name, b.ID);
    });
    return;
  }
  const bool desc = direction == "desc";
  auto keyText = [key](const VMView& v) {
    if (key == "node") return lowerUnicode(v.NodeID);
    if (key == "state") return lowerUnicode(v.Phase);
    return lowerUnicode(v.ID);
  };
  std::stable_sort(vms.begin(), vms.end(), [&](const VMView& a, const VMView& b) {
    const std::string ka = keyText(a), kb = keyText(b);
    if (ka != kb) return desc ? ka > kb : ka < kb;
    // Ties follow the direction as well: two "ready" machines 3 and 7 come out as 7, 3 under
    // "desc".
    return idLess(a, b, desc);
  });
}

void sortJails(std::vector<JailView>& jails) {
  std::stable_sort(jails.begin(), jails.end(), [](const JailView& a, const JailView& b) {
    return cellListOrder(a.NodeID, a.Name, a.ID, b.NodeID, b.Name, b.ID);
  });
}

core::Result<PeerHosts> peerHostsFromStatus(const api::StatusResponse& status) {
  if (!status.raft_reachable()) {
    // Failing here, instead of returning an empty table, lets a caller tell an outage from an
    // answer without members and keep the table it already has.
    return core::Error::New("frontend: local keeperd's raft is unreachable: " + status.raft_error());
  }
  PeerHosts hosts;
  for (const auto& m : status.members()) {
    auto hp = addrpolicy::SplitHostPort(m.address());
    if (!hp.ok() || hp->host.empty()) continue;
    // Assignment through the index overwrites an earlier entry of the same node; insert would keep
    // the first.
    hosts[m.node_id()] = hp->host;
  }
  return hosts;
}

std::optional<std::string> PeerHostCache::get(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  // No null check is needed: hosts_ starts as an empty table and replace installs a newly made
  // one.
  auto it = hosts_->find(nodeID);
  if (it == hosts_->end()) return std::nullopt;
  // Returned as a copy, so the text outlives both the lock and the table.
  return it->second;
}

void PeerHostCache::replace(PeerHosts hosts) {
  // The new table is allocated before the lock is taken, so readers wait only for the pointer
  // change and the release of the old table.
  auto fresh = std::make_shared<const PeerHosts>(std::move(hosts));
  std::unique_lock lock(mu_);
  hosts_ = std::move(fresh);
}

std::string peerAddr(std::string_view nodeID, std::string_view suffix, std::string_view port,
                     const PeerHostCache& cache) {
  if (!suffix.empty()) return addrpolicy::JoinHostPort(std::string(nodeID) + std::string(suffix), port);
  // An empty cached host counts as no entry; otherwise the address would be just a colon and the
  // port.
  if (auto host = cache.get(std::string(nodeID)); host && !host->empty()) return addrpolicy::JoinHostPort(*host, port);
  return addrpolicy::JoinHostPort(nodeID, port);
}

std::string explainPeerLinkError(const core::Error& err) {
  const std::string& text = err.message();
  if (text.find("error reading server preface: EOF") == std::string::npos) return text;
  return text +
         " - this means a plaintext client dialed a TLS-only keeperd. Check peer_tls in both keeperd.json and "
         "frontend.json on the host reporting this error, and peer_tls/tls_cert/tls_key on the host being dialed: "
         "all must agree on whether peer traffic uses TLS (see docs/add-node-to-colony.md)";
}

}  // namespace varnel::frontend
