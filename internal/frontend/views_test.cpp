/*
 * Checks the conversions, word tables, sorts and peer-address rules by feeding in hand-built
 * records and comparing the exact values that come out. Table-driven tests stream the input into
 * each check, so a failure names its row. The sorting tests mark records whose keys are equal to
 * see that input order survives. The peer tests take a host table from a Status answer through the
 * cache to the dialled address, including an answer that fails and one without members. One test
 * changes the process-wide TZ variable and has to put it back before it ends.
 */
#include "internal/frontend/views.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/rpc/manager.pb.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;

// Fills the record with a distinct value per text and number, so two fields swapped in the
// conversion would show.
TEST(FromRPCVM, CopiesFieldsAndWords) {
  api::VMDefinition vm;
  vm.set_id("vm-1");
  vm.set_name("web");
  vm.set_vcpus(2);
  vm.set_memory_mb(4096);
  vm.set_node_id("comb1");
  vm.set_desired_state(api::VM_STATE_RUNNING);
  vm.set_phase(api::VM_PHASE_READY);
  vm.set_phase_error("none");
  vm.set_iso_name("debian.iso");
  vm.set_network_id("net-1");
  vm.set_ip_address("10.0.0.5");
  vm.set_mac_address("58:9c:fc:00:00:01");
  vm.set_replica_node_id("comb2");
  vm.set_base_image_name("base");
  vm.set_firewall_paused(true);
  vm.set_cloudflare_hostname("web.example");
  vm.set_cloudflare_port(8443);
  // VMView has no counterpart for the disk size; a record that carries one must still convert.
  vm.set_disk_size_mb(99);
  for (auto [dir, act, proto, ports, prio] : {std::tuple{"in", "pass", "tcp", "22", 10},
                                              std::tuple{"out", "block", "", "", -1},
                                              std::tuple{"in", "pass", "udp", "8000-9000", 3}}) {
    auto* r = vm.add_firewall_rules();
    r->set_direction(dir);
    r->set_action(act);
    r->set_protocol(proto);
    r->set_port_range(ports);
    r->set_priority(prio);
  }
  VMView v = fromRPCVM(&vm);
  EXPECT_EQ(v.ID, "vm-1");
  EXPECT_EQ(v.Name, "web");
  EXPECT_EQ(v.VCPUs, 2u);
  EXPECT_EQ(v.MemoryMB, 4096u);
  EXPECT_EQ(v.NodeID, "comb1");
  EXPECT_EQ(v.DesiredState, "running");
  EXPECT_EQ(v.Phase, "ready");
  EXPECT_EQ(v.PhaseError, "none");
  EXPECT_EQ(v.ObservedAtUnix, 0);
  EXPECT_EQ(v.ISOName, "debian.iso");
  EXPECT_EQ(v.NetworkID, "net-1");
  EXPECT_EQ(v.IPAddress, "10.0.0.5");
  EXPECT_EQ(v.MACAddress, "58:9c:fc:00:00:01");
  EXPECT_EQ(v.ReplicaNodeID, "comb2");
  EXPECT_EQ(v.BaseImageName, "base");
  EXPECT_TRUE(v.FirewallPaused);
  EXPECT_EQ(v.CloudflareHostname, "web.example");
  EXPECT_EQ(v.CloudflarePort, 8443u);
  ASSERT_EQ(v.FirewallRules.size(), 3u);
  EXPECT_EQ(v.FirewallRules[0].PortRange, "22");
  EXPECT_EQ(v.FirewallRules[1].Action, "block");
  EXPECT_EQ(v.FirewallRules[1].Protocol, "");
  EXPECT_EQ(v.FirewallRules[1].Priority, -1);
  EXPECT_EQ(v.FirewallRules[2].PortRange, "8000-9000");
  // The view owns its texts.
  vm.set_name("changed");
  // Changing a nested rule as well as a plain field shows that the rule list was copied and not
  // referenced.
  vm.mutable_firewall_rules(0)->set_port_range("23");
  EXPECT_EQ(v.Name, "web");
  EXPECT_EQ(v.FirewallRules[0].PortRange, "22");
}

// One number drives both word tables for VMs and jails, which shows that the two record kinds
// share their words while the two numberings differ.
TEST(FromRPC, WordsAndMissingRecords) {
  struct Case {
    int value;
    std::string desired, phase;
  } cases[] = {{0, "", "pending"},       {1, "stopped", "creating"}, {2, "running", "ready"},
               {3, "deleting", "deleting"}, {4, "restarting", "error"}, {5, "", "stopped"},
               {9, "", "pending"}};
  for (const auto& c : cases) {
    api::VMDefinition vm;
    // The casts let in numbers without a word of their own: 0 and 9 match no case and land on the
    // defaults, and 5 does so for the desired state only.
    vm.set_desired_state(static_cast<api::VMState>(c.value));
    vm.set_phase(static_cast<api::VMPhase>(c.value));
    EXPECT_EQ(fromRPCVM(&vm).DesiredState, c.desired) << c.value;
    EXPECT_EQ(fromRPCVM(&vm).Phase, c.phase) << c.value;
    api::JailDefinition jail;
    jail.set_desired_state(static_cast<api::JailState>(c.value));
    jail.set_phase(static_cast<api::JailPhase>(c.value));
    EXPECT_EQ(fromRPCJail(&jail).DesiredState, c.desired) << c.value;
    EXPECT_EQ(fromRPCJail(&jail).Phase, c.phase) << c.value;
  }
  EXPECT_EQ(fromRPCVM(nullptr).Phase, "");
  EXPECT_EQ(fromRPCJail(nullptr).Phase, "");
  EXPECT_TRUE(fromRPCVM(nullptr).FirewallRules.empty());
  EXPECT_EQ(fromRPCNetwork(nullptr).VLANID, 0u);
  EXPECT_EQ(fromRPCAPIKey(nullptr).ID, "");
}

TEST(FromRPCJailAndNetwork, CopyTheirFields) {
  api::JailDefinition jail;
  jail.set_id("j1");
  jail.set_name("db");
  jail.set_hostname("db.local");
  jail.set_node_id("comb1");
  jail.set_replica_node_id("comb2");
  jail.set_vnet(true);
  jail.set_network_id("net-1");
  jail.set_ip_address("10.0.0.9");
  jail.set_phase_error("e");
  jail.add_firewall_rules()->set_direction("in");
  JailView j = fromRPCJail(&jail);
  EXPECT_EQ(j.ID, "j1");
  EXPECT_EQ(j.Name, "db");
  EXPECT_EQ(j.Hostname, "db.local");
  EXPECT_EQ(j.ReplicaNodeID, "comb2");
  EXPECT_TRUE(j.VNET);
  EXPECT_EQ(j.NetworkID, "net-1");
  EXPECT_EQ(j.IPAddress, "10.0.0.9");
  EXPECT_EQ(j.PhaseError, "e");
  ASSERT_EQ(j.FirewallRules.size(), 1u);

  api::NetworkDefinition net;
  net.set_id("n1");
  net.set_name("lan");
  net.set_vlan_id(42);
  net.set_subnet("10.0.0.0/24");
  net.set_bridge_name("bridge42");
  net.set_external_gateway("10.0.0.1");
  net.set_bridge_status("up");
  net.set_uplink_bridged(true);
  NetworkView n = fromRPCNetwork(&net);
  EXPECT_EQ(n.ID, "n1");
  EXPECT_EQ(n.Name, "lan");
  EXPECT_EQ(n.VLANID, 42u);
  EXPECT_EQ(n.Subnet, "10.0.0.0/24");
  EXPECT_EQ(n.BridgeName, "bridge42");
  EXPECT_EQ(n.ExternalGateway, "10.0.0.1");
  EXPECT_EQ(n.BridgeStatus, "up");
  EXPECT_TRUE(n.BridgeStatuses.empty());
}

TEST(FromRPCAPIKey, CreatedInTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has run;
  // old then only tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
  ::tzset();
  api::APIKeyInfo key;
  key.set_id("k1");
  key.set_name("ops");
  key.set_role("admin");
  key.set_created_unix(1741352709);  // 2025-03-07 13:05:09 UTC
  APIKeyView v = fromRPCAPIKey(&key);
  EXPECT_EQ(v.ID, "k1");
  EXPECT_EQ(v.Name, "ops");
  EXPECT_EQ(v.Role, "admin");
  EXPECT_EQ(v.Created, "2025-03-07 14:05:09");
  // Unix time 0 is midnight UTC, so one hour east it shows 01:00:00; a missing record must give
  // that same text.
  key.set_created_unix(0);
  EXPECT_EQ(fromRPCAPIKey(&key).Created, "1970-01-01 01:00:00");
  EXPECT_EQ(fromRPCAPIKey(nullptr).Created, "1970-01-01 01:00:00");
  // An unset variable is removed again, since an empty one is a different state. The checks above
  // are non-fatal, so this runs even when one fails; a fatal one would leave later tests in the
  // wrong zone.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(FromRPCStats, ConvertsAndClampsTheUsedShare) {
  EXPECT_EQ(fromRPCStats(nullptr).MemTotal, "0 B");
  EXPECT_EQ(fromRPCStats(nullptr).MemFree, "0 B");
  api::HostStatsResponse empty;
  StatsView z = fromRPCStats(&empty);
  EXPECT_EQ(z.MemUsedPct, 0);
  EXPECT_EQ(z.MemTotal, "0 B");
  EXPECT_EQ(z.Cores, 0);
  EXPECT_FALSE(z.PF.Enabled);

  struct Case {
    uint64_t total, free;
    double used;
  } cases[] = {{0, 0, 0}, {0, 5, 0}, {8ull << 30, 2ull << 30, 75}, {4ull << 30, 6ull << 30, 0}, {100, 100, 0}};
  // Only the row with 8 GiB total and 2 GiB free reaches the division: 6 / 8 * 100 = 75. A total
  // of 0 would divide by zero, 4 GiB with 6 GiB free would wrap, and 100 of 100 keeps the default
  // 0.
  for (const auto& c : cases) {
    api::HostStatsResponse s;
    s.mutable_mem()->set_total_bytes(c.total);
    s.mutable_mem()->set_free_bytes(c.free);
    EXPECT_DOUBLE_EQ(fromRPCStats(&s).MemUsedPct, c.used) << c.total << " " << c.free;
  }

  api::HostStatsResponse s;
  s.set_node_id("comb1");
  s.mutable_cpu()->set_cores(8);
  s.mutable_cpu()->set_load_avg_5(1.5);
  s.mutable_mem()->set_total_bytes(8ull << 30);
  s.mutable_mem()->set_free_bytes(1536);
  auto* p = s.add_pools();
  p->set_name("zroot");
  p->set_size_bytes(1048576);
  p->set_capacity_pct(40);
  p->set_health("ONLINE");
  s.add_pools();  // an empty entry still makes a row
  s.add_disks()->set_name("ada0");
  auto* n = s.add_net();
  n->set_name("em0");
  n->set_rx_bytes(1023);
  n->set_up(true);
  s.mutable_pf()->set_enabled(true);
  s.mutable_pf()->set_matches(7);
  s.add_errors("zpool: broken");
  StatsView v = fromRPCStats(&s);
  EXPECT_EQ(v.NodeID, "comb1");
  EXPECT_EQ(v.Cores, 8);
  EXPECT_EQ(v.LoadAvg5, 1.5);
  EXPECT_EQ(v.MemTotal, "8.00 GB");
  EXPECT_EQ(v.MemFree, "1.50 KB");
  EXPECT_EQ(v.MemTotalBytes, 8ull << 30);
  ASSERT_EQ(v.Pools.size(), 2u);
  EXPECT_EQ(v.Pools[0].Size, "1.00 MB");
  EXPECT_EQ(v.Pools[0].Alloc, "0 B");
  EXPECT_EQ(v.Pools[0].CapacityPct, 40u);
  EXPECT_EQ(v.Pools[1].Name, "");
  EXPECT_EQ(v.Pools[1].Free, "0 B");
  ASSERT_EQ(v.Disks.size(), 1u);
  ASSERT_EQ(v.Net.size(), 1u);
  EXPECT_EQ(v.Net[0].Rx, "1023 B");
  EXPECT_TRUE(v.Net[0].Up);
  EXPECT_TRUE(v.PF.Enabled);
  EXPECT_EQ(v.PF.Matches, 7u);
  EXPECT_EQ(v.Errors, std::vector<std::string>{"zpool: broken"});
}

TEST(FormatBytes, Table) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.00 KB"},
               {1536, "1.50 KB"},
               {1048575, "1024.00 KB"},
               {1048576, "1.00 MB"},
               {5ull << 30, "5.00 GB"},
               {3ull << 40, "3.00 TB"},
               {1ull << 50, "1.00 PB"},
               {1ull << 60, "1024.00 PB"},
               {UINT64_MAX, "16384.00 PB"}};
  // The last two rows run past the end of the unit table: 2^60 / 2^50 is 1024, and the largest
  // count becomes 2^64 as a double, giving 2^64 / 2^50 = 16384.
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST(CellListOrder, LowerCasesPerCodePoint) {
  // The last sigma becomes σ and not the word-final ς, because each code point is mapped without
  // looking at its neighbours. The non-ASCII part needs a UTF-8 locale on the machine running the
  // test.
  EXPECT_EQ(lowerUnicode("ÄÖÜ ΣΑΣ Ж ÉCOLE"), "äöü σασ ж école");
  // The literal is split after \xff because B is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ(lowerUnicode(std::string("A\xff" "B")), std::string("a\xff" "b"));
  // node b after node A; web and Web by id; non-ASCII names by their lower case, not by the
  // upper-case letters' smaller bytes.
  EXPECT_TRUE(cellListOrder("A", "x", "1", "b", "x", "0"));
  EXPECT_FALSE(cellListOrder("b", "x", "0", "A", "x", "1"));
  EXPECT_TRUE(cellListOrder("n", "web", "1", "n", "Web", "2"));
  EXPECT_TRUE(cellListOrder("n", "Web", "1", "n", "web", "2"));
  EXPECT_TRUE(cellListOrder("n", "Äpfel", "1", "n", "äquator", "2"));  // "äpfel" < "äquator"
  EXPECT_FALSE(cellListOrder("n", "x", "1", "n", "X", "1"));           // equal is not before
}

std::vector<std::string> IDs(const std::vector<VMView>& vms) {
  std::vector<std::string> out;
  for (const auto& v : vms) out.push_back(v.ID);
  return out;
}

TEST(SortVMs, DefaultOrderAndColumns) {
  auto vm = [](std::string id, std::string node, std::string name, std::string phase) {
    VMView v;
    v.ID = std::move(id);
    v.NodeID = std::move(node);
    v.Name = std::move(name);
    v.Phase = std::move(phase);
    return v;
  };
  std::vector<VMView> vms = {vm("3", "b", "web", "ready"),   vm("2", "A", "web", "stopped"),
                             vm("1", "A", "Web", "pending"), vm("5", "A", "db", "error"),
                             vm("4", "a", "db", "deleting"), vm("6", "c", "x", "creating")};
  // Equal in all three keys: input order kept.
  vms.push_back(vm("7", "c", "y", "ready"));
  vms.push_back(vm("7", "C", "Y", "ready"));
  // Both of these records show id 7 in the id lists compared below, so the later one carries a
  // mark to tell them apart.
  vms.back().MACAddress = "second";
  auto sorted = vms;
  // Passing "desc" shows that an empty key ignores it. Within node a the names put db (4, 5)
  // before web (1, 2), and ids decide the rest.
  sortVMs(sorted, "", "desc");
  EXPECT_EQ(IDs(sorted), (std::vector<std::string>{"4", "5", "1", "2", "3", "6", "7", "7"}));
  EXPECT_EQ(sorted.back().MACAddress, "second");

  sorted = vms;
  // Runs from "stopped" back to "creating"; the three "ready" ones come as 7, 7, 3 because the id
  // tie-break is reversed too.
  sortVMs(sorted, "state", "desc");
  EXPECT_EQ(IDs(sorted), (std::vector<std::string>{"2", "7", "7", "3", "1", "5", "4", "6"}));
  sorted = vms;
  sortVMs(sorted, "state", "asc");
  EXPECT_EQ(IDs(sorted), (std::vector<std::string>{"6", "4", "5", "1", "3", "7", "7", "2"}));
  sorted = vms;
  // An empty direction means ascending. Names play no part here, so node a lists 1, 2, 4, 5
  // instead of putting db before web as the default order does.
  sortVMs(sorted, "node", "");
  EXPECT_EQ(IDs(sorted), (std::vector<std::string>{"1", "2", "4", "5", "3", "6", "7", "7"}));
  sorted = vms;
  sortVMs(sorted, "id", "desc");
  EXPECT_EQ(IDs(sorted), (std::vector<std::string>{"7", "7", "6", "5", "4", "3", "2", "1"}));
  // Descending order must not flip equal records: the marked 7 came second in the input and stays
  // second.
  EXPECT_EQ(sorted[1].MACAddress, "second") << "stable for equal keys";
}

TEST(SortJails, DefaultOrderStable) {
  auto jail = [](std::string id, std::string node, std::string name, std::string host) {
    JailView j;
    j.ID = std::move(id);
    j.NodeID = std::move(node);
    j.Name = std::move(name);
    j.Hostname = std::move(host);
    return j;
  };
  // Three jails differ in node and name by case only, so their ids order them, and the two with id
  // 1 keep input order, told apart by host name. Id 9 leads because node a precedes b.
  std::vector<JailView> jails = {jail("2", "b", "a", ""), jail("1", "B", "A", "first"), jail("1", "b", "a", "second"),
                                 jail("9", "a", "z", "")};
  sortJails(jails);
  ASSERT_EQ(jails.size(), 4u);
  EXPECT_EQ(jails[0].ID, "9");
  EXPECT_EQ(jails[1].Hostname, "first");
  EXPECT_EQ(jails[2].Hostname, "second");
  EXPECT_EQ(jails[3].ID, "2");
}

TEST(PeerAddr, SuffixCacheAndIPv6) {
  PeerHostCache cache;
  EXPECT_EQ(peerAddr("comb2", "", "17700", cache), "comb2:17700");
  // The empty host of comb4 must count as not cached.
  cache.replace({{"comb2", "10.0.0.2"}, {"comb3", "fd00::3"}, {"comb4", ""}});
  EXPECT_EQ(peerAddr("comb2", "", "17700", cache), "10.0.0.2:17700");
  EXPECT_EQ(peerAddr("comb3", "", "17700", cache), "[fd00::3]:17700");
  EXPECT_EQ(peerAddr("comb4", "", "17700", cache), "comb4:17700");
  EXPECT_EQ(peerAddr("comb2", ".colony.example", "17701", cache), "comb2.colony.example:17701");
  // A node id used as the host is bracketed like a cached one when it holds colons.
  EXPECT_EQ(peerAddr("fd00::9", "", "17700", cache), "[fd00::9]:17700");
}

TEST(PeerHostsFromStatus, MembersAndRaftErrors) {
  api::StatusResponse st;
  st.set_raft_reachable(true);
  auto add = [&](std::string id, std::string addr) {
    auto* m = st.add_members();
    m->set_node_id(std::move(id));
    m->set_address(std::move(addr));
  };
  add("comb1", "10.0.0.1:17600");
  add("comb2", "10.0.0.2");  // no port: left out
  add("comb3", ":17600");    // no host: left out
  // The brackets belong to the address form only; the table holds the bare host, and peerAddr adds
  // them again.
  add("comb4", "[fd00::4]:17600");
  add("comb1", "10.0.0.11:17600");  // later entry wins
  auto hosts = peerHostsFromStatus(st);
  ASSERT_TRUE(hosts.ok()) << hosts.error().message();
  EXPECT_EQ(*hosts, (PeerHosts{{"comb1", "10.0.0.11"}, {"comb4", "fd00::4"}}));

  PeerHostCache cache;
  cache.replace(*hosts);
  api::StatusResponse down;
  down.set_raft_error("dial unix /var/run/varnel/tallyd.sock: connect: no such file or directory");
  auto err = peerHostsFromStatus(down);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(),
            "frontend: local keeperd's raft is unreachable: dial unix /var/run/varnel/tallyd.sock: connect: no such "
            "file or directory");
  // The error carries no table, so nothing was replaced and comb1 still resolves to the later of
  // its two addresses.
  EXPECT_EQ(peerAddr("comb1", "", "17700", cache), "10.0.0.11:17700") << "the last good table stays";

  // Reachable without members is a success, unlike the error above: the empty table replaces the
  // old one and comb1 falls back to its node id.
  api::StatusResponse none;
  none.set_raft_reachable(true);
  auto empty = peerHostsFromStatus(none);
  ASSERT_TRUE(empty.ok());
  cache.replace(*empty);
  EXPECT_EQ(peerAddr("comb1", "", "17700", cache), "comb1:17700");
}

TEST(ExplainPeerLinkError, HintOnlyForTheTLSMismatch) {
  // The phrase sits inside a longer RPC text, and the whole original must stay in front of the
  // hint.
  auto tls = core::Error::New(
      "rpc error: code = Unavailable desc = connection error: desc = \"error reading server preface: EOF\"");
  EXPECT_EQ(explainPeerLinkError(tls),
            tls.message() +
                " - this means a plaintext client dialed a TLS-only keeperd. Check peer_tls in both keeperd.json and "
                "frontend.json on the host reporting this error, and peer_tls/tls_cert/tls_key on the host being "
                "dialed: all must agree on whether peer traffic uses TLS (see docs/add-node-to-colony.md)");
  // Shares the RPC prefix with the first error but lacks the preface phrase, so it comes back word
  // for word.
  auto refused = core::Error::New("rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(explainPeerLinkError(refused), refused.message());
}

}  // namespace
}  // namespace varnel::frontend
