/*
 * Pins down which node settings are accepted and, word for word, how the others are refused.
 * RunCases puts each change into a default record and runs validate on it. The two heartbeat URL
 * checks are also called directly with tables of URLs. As validate reports just its first refusal,
 * a case relies on the rest of the record being acceptable.
 */
#include "internal/nodeconfig/validate.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnel::nodeconfig {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::string error;  // empty: accepted
};

// Each case starts from a fresh default Config, so no change leaks into the next case and a
// refusal can only come from what this one set.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Config cfg;
    c.change(cfg);
    core::Error err = validate(cfg);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      // ASSERT leaves RunCases if a bad value got through, so message() is read just from a real
      // refusal; the rest of that table is then not run.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.error) << c.name;
    }
  }
}

// The tables below stand on this: were a default record refused, accepted cases would fail and
// refused ones could name the wrong field.
TEST(ValidateTest, EmptyRecordPasses) { EXPECT_FALSE(validate(Config{})); }

// Both sides of the limit: 15 characters pass, 16 do not. A dot is refused, so "em0.100" fails
// where "vlan-10" passes.
TEST(ValidateTest, InterfaceNames) {
  const std::string iface = ": must be a plain interface name (alphanumerics and '-', max 15 chars)";
  RunCases({
      {"15 letters", [](Config& c) { c.Uplink = std::string(15, 'a'); }, ""},
      {"16 letters", [](Config& c) { c.Uplink = std::string(16, 'a'); },
       "nodeconfig: invalid uplink \"aaaaaaaaaaaaaaaa\"" + iface},
      {"dot", [](Config& c) { c.NATUplink = "em0.100"; }, "nodeconfig: invalid nat_uplink \"em0.100\"" + iface},
      {"hyphen", [](Config& c) { c.BhyveBridge = "vlan-10"; }, ""},
      {"bridge blank", [](Config& c) { c.BhyveBridge = "bridge 0"; },
       "nodeconfig: invalid bhyve_bridge \"bridge 0\"" + iface},
  });
}

TEST(ValidateTest, DHCPDNSServer) {
  const std::string plain = ": must be a plain IP address";
  RunCases({
      {"v4", [](Config& c) { c.DHCPDNSServer = "10.0.0.53"; }, ""},
      {"v6", [](Config& c) { c.DHCPDNSServer = "fd00::53"; }, ""},
      {"port", [](Config& c) { c.DHCPDNSServer = "10.0.0.53:53"; },
       "nodeconfig: invalid dhcp_dns_server \"10.0.0.53:53\"" + plain},
      {"brackets", [](Config& c) { c.DHCPDNSServer = "[fd00::53]"; },
       "nodeconfig: invalid dhcp_dns_server \"[fd00::53]\"" + plain},
      {"zone", [](Config& c) { c.DHCPDNSServer = "fe80::1%em0"; },
       "nodeconfig: invalid dhcp_dns_server \"fe80::1%em0\"" + plain},
  });
}

// Both \n and \r count as line breaks, and the message leaves the value out, so the break does not
// end up in the error text. The last case puts a newline in two fields at once; only bhyve_bootrom
// is named, which fixes the order of the rules.
TEST(ValidateTest, PathsAndIdentityHoldNoLineBreak) {
  RunCases({
      {"iso_dir", [](Config& c) { c.ISODir = "/x\n"; }, "nodeconfig: invalid iso_dir: must not contain newlines"},
      {"acme key", [](Config& c) { c.ACMEAccountKeyFile = "a\rb"; },
       "nodeconfig: invalid acme_account_key_file: must not contain newlines"},
      {"relative is fine", [](Config& c) { c.TLSCert = "cert.pem"; }, ""},
      {"node_id", [](Config& c) { c.NodeID = "n\n"; }, "nodeconfig: invalid node_id: must not contain newlines"},
      {"rpc_addr is not an address check", [](Config& c) { c.RPCAddr = "nonsense"; }, ""},
      {"tallyd_socket", [](Config& c) { c.TallydSocket = "\n"; },
       "nodeconfig: invalid tallyd_socket: must not contain newlines"},
      {"order: bootrom before tls_cert", [](Config& c) { c.BhyveBootrom = c.TLSCert = "\n"; },
       "nodeconfig: invalid bhyve_bootrom: must not contain newlines"},
  });
}

// At 129 characters the message gives the limit and drops the value, while a bad character such as
// '$' has the value quoted. The zone identifier goes by the dataset rule, down to the wording.
TEST(ValidateTest, DatasetsPrefixesAndIdentifiers) {
  RunCases({
      {"zfs_base", [](Config& c) { c.ZFSBase = "zroot/varnel"; }, ""},
      {"blank inside", [](Config& c) { c.ZFSBase = "zroot/var nel"; },
       "nodeconfig: invalid zfs_base \"zroot/var nel\": must be alphanumerics, '-', '_', '.', or '/'"},
      {"129 chars", [](Config& c) { c.ZFSBase = std::string(129, 'a'); },
       "nodeconfig: invalid zfs_base: too long (max 128 chars)"},
      {"128 chars", [](Config& c) { c.ZFSBase = std::string(128, 'a'); }, ""},
      {"zone id", [](Config& c) { c.CloudflareZoneID = "abc$"; },
       "nodeconfig: invalid cloudflare_zone_id \"abc$\": must be alphanumerics, '-', '_', '.', or '/'"},
      {"zone id long", [](Config& c) { c.CloudflareZoneID = std::string(129, '0'); },
       "nodeconfig: invalid cloudflare_zone_id: too long (max 128 chars)"},
  });
}

TEST(ValidateTest, PeerTLSHostnameMap) {
  RunCases({
      {"one", [](Config& c) { c.PeerTLSHostnameMap = "10.0.0.2=comb2"; }, ""},
      {"two", [](Config& c) { c.PeerTLSHostnameMap = "10.0.0.2=comb2,fd00::3=comb3"; }, ""},
      {"trailing comma", [](Config& c) { c.PeerTLSHostnameMap = "10.0.0.2=comb2,"; },
       "nodeconfig: invalid peer_tls_hostname_map entry \"\": want \"ip=hostname\""},
      {"blank in front", [](Config& c) { c.PeerTLSHostnameMap = " 10.0.0.2=comb2"; },
       "nodeconfig: invalid peer_tls_hostname_map entry \" 10.0.0.2=comb2\": \" 10.0.0.2\" is not a plain IP address"},
      {"reversed", [](Config& c) { c.PeerTLSHostnameMap = "comb2=10.0.0.2"; },
       "nodeconfig: invalid peer_tls_hostname_map entry \"comb2=10.0.0.2\": \"comb2\" is not a plain IP address"},
      {"no name", [](Config& c) { c.PeerTLSHostnameMap = "10.0.0.2="; },
       "nodeconfig: invalid peer_tls_hostname_map entry \"10.0.0.2=\": want \"ip=hostname\""},
  });
}

// More lenient than the hostname map: the blank before comb2 is trimmed and the empty entry after
// the last comma skipped. Trimming comes before the message is built, so " comb1 " is quoted as
// "comb1".
TEST(ValidateTest, HASTTunnelAddresses) {
  RunCases({
      {"tolerant", [](Config& c) { c.HASTTunnelAddresses = "comb1=10.1.0.1:8870, comb2=10.1.0.2:8870,"; }, ""},
      {"no port", [](Config& c) { c.HASTTunnelAddresses = "comb1=10.1.0.1"; },
       "nodeconfig: invalid hast_tunnel_addresses entry \"comb1=10.1.0.1\": \"10.1.0.1\" is not host:port: address "
       "10.1.0.1: missing port in address"},
      {"leading equals", [](Config& c) { c.HASTTunnelAddresses = "=10.1.0.1:8870"; },
       "nodeconfig: invalid hast_tunnel_addresses entry \"=10.1.0.1:8870\": want \"nodeid=host:port\""},
      {"no equals", [](Config& c) { c.HASTTunnelAddresses = " comb1 "; },
       "nodeconfig: invalid hast_tunnel_addresses entry \"comb1\": want \"nodeid=host:port\""},
  });
}

// Twenty nines are more than 64 bits can hold, yet must be reported as out of range, so an
// overflow in the conversion may not pass for malformed text. Blanks are not trimmed: "17700 " is
// refused.
TEST(ValidateTest, PeerKeeperdPort) {
  const std::string prefix = "nodeconfig: invalid peer_keeperd_port ";
  RunCases({
      {"17700", [](Config& c) { c.PeerKeeperdPort = "17700"; }, ""},
      {"0", [](Config& c) { c.PeerKeeperdPort = "0"; }, prefix + "\"0\": must be between 1 and 65535"},
      {"65536", [](Config& c) { c.PeerKeeperdPort = "65536"; }, prefix + "\"65536\": must be between 1 and 65535"},
      {"hex", [](Config& c) { c.PeerKeeperdPort = "0x10"; }, prefix + "\"0x10\": must be a plain port number"},
      {"blank", [](Config& c) { c.PeerKeeperdPort = "17700 "; }, prefix + "\"17700 \": must be a plain port number"},
      {"twenty digits", [](Config& c) { c.PeerKeeperdPort = std::string(20, '9'); },
       prefix + "\"" + std::string(20, '9') + "\": must be between 1 and 65535"},
  });
}

// Spans are printed by unit: -90s reads "-1m30s" and -1h reads "-1h0m0s". Zero is fine for a span
// but not for the join window. As a default record passes, an unset window must stay distinct from
// 0.
TEST(ValidateTest, SpansAndCounts) {
  RunCases({
      {"minus 90s", [](Config& c) { c.ReconcileInterval = -90s; },
       "nodeconfig: invalid reconcile_interval \"-1m30s\": must not be negative"},
      {"zero", [](Config& c) { c.AssumptionStaleAfter = 0s; }, ""},
      {"sub-second", [](Config& c) { c.AssumptionRunDeadline = -250ms; },
       "nodeconfig: invalid assumption_run_deadline \"-250ms\": must not be negative"},
      {"join window 0", [](Config& c) { c.ColonyJoinWindowSeconds = 0; },
       "nodeconfig: invalid colony_join_window_seconds 0: must be positive; a window whose length is silently wrong "
       "is a window nobody can reason about, so a present but non-positive value is refused at startup rather than "
       "replaced with the default"},
      {"join window 900", [](Config& c) { c.ColonyJoinWindowSeconds = 900; }, ""},
      {"history limit", [](Config& c) { c.AssumptionHistoryLimit = -1; },
       "nodeconfig: invalid assumption_history_limit -1: must not be negative"},
      {"renewal", [](Config& c) { c.OriginCARenewalCheckInterval = -1h; },
       "nodeconfig: invalid origin_ca_renewal_check_interval \"-1h0m0s\": must not be negative"},
      {"pulsekite timeout", [](Config& c) { c.PulsekiteTimeout = -1s; },
       "nodeconfig: invalid pulsekite_timeout \"-1s\": must not be negative"},
  });
}

const char kUUIDPath[] = "https://ping.example/ping/0f8fad5b-d9cb-469f-a165-70867728950e";

// The endpoint is examined just when the feature is on, so "garbage" passes in a default record.
// Once it is on, an endpoint is required and 12s is the shortest interval that passes, 11s being
// refused.
TEST(ValidateTest, PulsekiteEnabled) {
  RunCases({
      {"disabled needs nothing", [](Config& c) { c.PulsekiteEndpoint = "garbage"; }, ""},
      {"no endpoint", [](Config& c) { c.PulsekiteEnabled = true; },
       "nodeconfig: pulsekite_endpoint must be set when pulsekite_enabled is true"},
      {"interval 0",
       [](Config& c) {
         // The interval stays at the record's default here, and the 12s floor must let that
         // through.
         c.PulsekiteEnabled = true;
         c.PulsekiteEndpoint = kUUIDPath;
       },
       ""},
      {"interval 11s",
       [](Config& c) {
         c.PulsekiteEnabled = true;
         c.PulsekiteEndpoint = kUUIDPath;
         c.PulsekiteInterval = 11s;
       },
       "nodeconfig: pulsekite_interval must be at least 12s to stay within Pulsekite's ping rate limit"},
      {"interval 12s",
       [](Config& c) {
         c.PulsekiteEnabled = true;
         c.PulsekiteEndpoint = kUUIDPath;
         c.PulsekiteInterval = 12s;
       },
       ""},
  });
}

// Text that does not parse, such as "%zz", gets the first message, a wrong path the second. UUIDs
// may be upper case, slugs may not. One refused UUID keeps its 36 characters but has a hyphen
// moved one place, "0f8fad5bd-9cb" for "0f8fad5b-d9cb", so checking length and characters alone is
// not enough.
TEST(ValidatePulsekiteEndpointTest, Forms) {
  const std::string first = "nodeconfig: pulsekite_endpoint must be an HTTPS ping URL without user info or fragment";
  const std::string path = "nodeconfig: pulsekite_endpoint must use a Pulsekite UUID or slug ping path";
  struct C {
    std::string url;
    std::string error;
  } cases[] = {
      {kUUIDPath, ""},
      {std::string(kUUIDPath) + "?rid=1", ""},
      {"https://ping.example:8443/ping/0F8FAD5B-D9CB-469F-A165-70867728950E/", ""},
      {"HTTPS://ping.example/ping/0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"https://ping.example/ping/k3y/my-check_1", ""},
      {"https://ping.example/ping/k3y/My-Check", path},
      {"https://ping.example/ping/0f8fad5bd-9cb-469f-a165-70867728950e", path},
      {"https://ping.example/ping", path},
      {"https://ping.example/pong/0f8fad5b-d9cb-469f-a165-70867728950e", path},
      {"http://ping.example/ping/0f8fad5b-d9cb-469f-a165-70867728950e", first},
      {"https://u:p@ping.example/ping/0f8fad5b-d9cb-469f-a165-70867728950e", first},
      {std::string(kUUIDPath) + "#x", first},
      {"https:///ping/0f8fad5b-d9cb-469f-a165-70867728950e", first},
      {"https://ping.example/ping/%zz", first},
      {"://x", first},
  };
  for (const C& c : cases) {
    core::Error err = validatePulsekiteEndpoint(c.url);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.url;
  }
}

// Stricter than the endpoint: a query is refused, and so is a port, even 443, the https default.
// Check and token may not be empty, and nothing may follow the .svg segment.
TEST(ValidatePulsekiteBadgeURLTest, Forms) {
  const std::string first =
      "nodeconfig: pulsekite_badge_url must be an HTTPS Pulsekite badge URL without query, user info, or fragment";
  const std::string path = "nodeconfig: pulsekite_badge_url must use the /badge/<check>/<token>.svg path";
  // The substr(5) in the table cuts "https" off this, leaving "://" and the host, so "http" in
  // front gives the same host with the wrong scheme.
  const std::string host = std::string("https://") + kPulsekiteBadgeHost;
  struct C {
    std::string url;
    std::string error;
  } cases[] = {
      {host + "/badge/check-1/tok_en.svg", ""},
      {host + ":443/badge/check-1/token.svg", first},
      {"https://other.example/badge/check-1/token.svg", first},
      {host + "/badge/check-1/token.svg?x=1", first},
      {host + "/badge/check-1/token.svg#f", first},
      {"https://me@" + std::string(kPulsekiteBadgeHost) + "/badge/c/t.svg", first},
      {"http" + host.substr(5) + "/badge/c/t.svg", first},
      {host + "/badge/check-1/token.svg/extra", path},
      {host + "/badge/check-1/.svg", path},
      {host + "/badge//token.svg", path},
      {host + "/badge/check.1/token.svg", path},
      {host + "/badges/c/t.svg", path},
      {host + "/badge/c/t.png", path},
  };
  for (const C& c : cases) {
    core::Error err = validatePulsekiteBadgeURL(c.url);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.url;
  }
  // The badge rule applies even with PulsekiteEnabled left off, unlike the endpoint rule, and
  // validate passes its message on unchanged.
  Config cfg;
  cfg.PulsekiteBadgeURL = host + "/badge/c/t.svg?q";
  EXPECT_EQ(validate(cfg).message(), first);
}

}  // namespace
}  // namespace varnel::nodeconfig
