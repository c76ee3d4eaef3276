// The settings area's views and the read-modify-write rule of its forms.
#include "internal/frontend/settings.h"

#include <gtest/gtest.h>

#include <regex>

#include <google/protobuf/util/message_differencer.h>

#include "api/rpc/manager.pb.h"
#include "internal/httpserver/httpserver.h"
#include "internal/rpcmeta/clear_flags.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using std::chrono::system_clock;

// A node configuration with every setting holding a value of its own.
api::GetNodeConfigResponse fullAnswer() {
  // peer_tls is left unset, so the tests also meet the third state beside true and false.
  api::GetNodeConfigResponse a;
  a.set_uplink("em0");
  a.set_nat_uplink("em1");
  a.set_dhcp_dns_server("9.9.9.9");
  a.set_jail_enabled(true);
  a.set_zfs_base("tank/varnel");
  a.set_bhyve_prefix("vm-");
  a.set_iso_dir("/var/db/varnel/isos");
  a.set_jail_prefix("j-");
  a.set_jail_mount_base("/jails");
  a.set_reconcile_interval("30s");
  a.set_assumption_check_interval("1m0s");
  a.set_assumption_heartbeat_interval("1h0m0s");
  a.set_assumption_stale_after("3m0s");
  a.set_assumption_run_deadline("20s");
  a.set_assumption_history_max_age("720h0m0s");
  a.set_assumption_history_limit(200);
  a.set_bhyve_bootrom("/usr/local/share/uefi-firmware/BHYVE_UEFI.fd");
  a.set_bhyve_bridge("bridge0");
  a.set_disk_size_mb(20480);
  a.set_jail_disk_size_mb(4096);
  // An explicit false, which has to come back as a present false and not as unset.
  a.set_hast_enabled(false);
  a.set_peer_keeperd_port("17701");
  a.set_peer_tls_hostname_map("10.0.0.5=comb1.example, 10.9.9.9=other.example");
  a.set_peer_tls_ca("/usr/local/etc/varnel/peer-ca.pem");
  a.set_known_peer_addresses("10.0.0.6:17700");
  // Secrets appear in the read only as flags that say whether one is stored.
  a.set_peer_api_key_set(true);
  a.set_tallyd_token_set(true);
  a.set_tls_cert("/usr/local/etc/varnel/tls/keeperd.crt");
  a.set_tls_key("/usr/local/etc/varnel/tls/keeperd.key");
  a.set_pam_service("varnel");
  a.set_cloudflare_token_file("/usr/local/etc/varnel/cf.token");
  a.set_cloudflare_zone_id("zone");
  a.set_cloudflare_tunnel_id("tunnel");
  a.set_cloudflare_tunnel_credentials_file("/usr/local/etc/varnel/tunnel.json");
  a.set_origin_ca_token_file("/usr/local/etc/varnel/oca.token");
  a.set_origin_ca_directory("/usr/local/etc/varnel/origin-ca");
  a.set_origin_ca_renewal_check_interval("1h0m0s");
  a.set_acme_directory("/usr/local/etc/varnel/acme");
  a.set_acme_account_key_file("/usr/local/etc/varnel/acme/account.key");
  a.set_acme_directory_url("https://acme.example/dir");
  a.set_acme_email("ops@example.org");
  a.set_pulsekite_enabled(true);
  a.set_pulsekite_endpoint_set(true);
  a.set_pulsekite_interval("5m0s");
  a.set_pulsekite_timeout("10s");
  a.set_pulsekite_badge_url("https://badge.example/b.svg");
  a.set_rpc_addr("comb1.example:17700");
  auto* em0 = a.add_available_interfaces();
  em0->set_name("em0");
  em0->set_up(true);
  em0->add_addresses("10.0.0.5/24");
  // Not in canonical form; the host suggestions are expected to show it as fe80::1.
  em0->add_addresses("fe80:0:0::1/64");
  auto* em1 = a.add_available_interfaces();
  em1->set_name("em1");
  // Does not parse as an address: the interface label shows it as it is, the host suggestions
  // leave it out. em1 is not marked up, so its label says down.
  em1->add_addresses("garbage");
  return a;
}

httpserver::Values formOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  httpserver::Values v;
  // Add keeps earlier values of a repeated key, in order. The checkbox cases depend on that, as
  // they post "true" and then "false" under one key.
  for (const auto& [k, val] : kv) v.Add(k, val);
  return v;
}

// The real clock does no harm here because fullAnswer has no change history, the part whose age is
// judged against the time passed in.
nodeConfigView currentView() { return fromRPCNodeConfig(fullAnswer(), "comb1", system_clock::now()); }

// What a request built from an empty form must hold: every setting as read, nothing else.
api::UpdateNodeConfigRequest unchangedRequest() {
  // The baseline for the single-key tests. It goes through the code under test itself, so the test
  // below pins its values one by one.
  auto req = nodeConfigUpdateFromForm(currentView(), httpserver::Values());
  EXPECT_TRUE(req.ok());
  return *req;
}

TEST(NodeConfigUpdate, AnEmptyFormKeepsEverySettingAndSendsNoSecret) {
  auto req = unchangedRequest();
  EXPECT_EQ(req.uplink(), "em0");
  EXPECT_EQ(req.nat_uplink(), "em1");
  EXPECT_TRUE(req.has_jail_enabled() && req.jail_enabled());
  EXPECT_TRUE(req.has_hast_enabled() && !req.hast_enabled());
  // Unset in the read and unset in the request: the save does not turn "no override" into false.
  EXPECT_FALSE(req.has_peer_tls());
  EXPECT_EQ(req.assumption_history_limit(), 200);
  EXPECT_EQ(req.disk_size_mb(), 20480u);
  EXPECT_EQ(req.jail_disk_size_mb(), 4096u);
  EXPECT_EQ(req.pulsekite_badge_url(), "https://badge.example/b.svg");
  EXPECT_EQ(req.acme_email(), "ops@example.org");
  EXPECT_EQ(req.origin_ca_renewal_check_interval(), "1h0m0s");
  // An empty secret means keep the stored one. Removing it takes a separate clear flag, and those
  // are checked to be off below.
  EXPECT_EQ(req.peer_api_key(), "");
  EXPECT_EQ(req.tallyd_token(), "");
  EXPECT_EQ(req.pulsekite_endpoint(), "");
  // The read has it switched on, but it is sent only when the form carries it.
  EXPECT_FALSE(req.has_pulsekite_enabled());
  EXPECT_FALSE(rpcmeta::ClearPeerAPIKeyFlag(req));
  EXPECT_FALSE(rpcmeta::ClearTallydTokenFlag(req));
  EXPECT_FALSE(rpcmeta::ClearPulsekiteEndpointFlag(req));
  EXPECT_FALSE(rpcmeta::ClearPulsekiteBadgeURLFlag(req));
  EXPECT_EQ(req.annotate_field(), "");
}

// Every text key, carried with a value of its own and carried empty: only its field changes, and
// the empty value is sent as empty (present means carried).
TEST(NodeConfigUpdate, EveryCarriedTextKeyChangesOnlyItsField) {
  const char* keys[] = {"uplink", "nat_uplink", "dhcp_dns_server", "zfs_base", "bhyve_prefix", "iso_dir",
                        "jail_prefix", "jail_mount_base", "reconcile_interval", "assumption_check_interval",
                        "assumption_heartbeat_interval", "assumption_stale_after", "assumption_run_deadline",
                        "assumption_history_max_age", "bhyve_bootrom", "bhyve_bridge", "peer_keeperd_port",
                        "peer_tls_hostname_map", "peer_tls_ca", "known_peer_addresses", "peer_api_key",
                        "tallyd_token", "tls_cert", "tls_key", "pam_service", "cloudflare_token_file",
                        "cloudflare_zone_id", "cloudflare_tunnel_id", "cloudflare_tunnel_credentials_file",
                        "origin_ca_token_file", "origin_ca_directory", "acme_directory", "acme_account_key_file",
                        "acme_directory_url", "acme_email", "pulsekite_endpoint", "pulsekite_interval",
                        "pulsekite_timeout", "pulsekite_badge_url"};
  const auto base = unchangedRequest();
  const auto* desc = api::UpdateNodeConfigRequest::descriptor();
  // Each form key is also the name of its field in the request message, so reflection can check
  // them all in one loop.
  const auto* refl = api::UpdateNodeConfigRequest::GetReflection();
  for (const char* key : keys) {
    // The blanks around the first value show which keys are trimmed; the empty value shows that a
    // carried key is not mistaken for a missing one.
    for (std::string value : {std::string(" new value "), std::string()}) {
      auto req = nodeConfigUpdateFromForm(currentView(), formOf({{key, value}}));
      ASSERT_TRUE(req.ok()) << key;
      const auto* field = desc->FindFieldByName(key);
      ASSERT_NE(field, nullptr) << key;
      // Only the pulsekite keys are trimmed; the others keep " new value " with its blanks.
      bool trims = std::string_view(key).starts_with("pulsekite_");
      EXPECT_EQ(refl->GetString(*req, field), trims && !value.empty() ? "new value" : value) << key;
      auto expect = base;
      // Patches the one field into a copy of the baseline and compares whole messages, so a key
      // that also touches another field fails. The value is taken from the request because the
      // check above has already judged it.
      refl->SetString(&expect, field, refl->GetString(*req, field));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(expect, *req)) << key;
    }
  }
  // The renewal interval is not a form key: carrying it changes nothing.
  auto req = nodeConfigUpdateFromForm(currentView(), formOf({{"origin_ca_renewal_check_interval", "5m"}}));
  EXPECT_EQ(req->origin_ca_renewal_check_interval(), "1h0m0s");
  EXPECT_FALSE(formOf({}).Has("rpc_addr"));
}

TEST(NodeConfigUpdate, SwitchesNumbersAndFlags) {
  struct Case {
    std::string key, value;
    std::function<void(const api::UpdateNodeConfigRequest&)> check;
  };
  // Switches know only the exact words "enabled" and "disabled"; anything else, "ENABLED"
  // included, leaves the field unset. For pulsekite_enabled anything but "true", such as "1", is
  // an explicit false, and clear flags need exactly "true". An empty number keeps the stored one,
  // while "0" is a value of its own. 18446744073709551615 is the largest 64-bit unsigned number
  // and must survive unchanged.
  std::vector<Case> cases = {
      {"jail_enabled", "disabled", [](auto& r) { EXPECT_TRUE(r.has_jail_enabled() && !r.jail_enabled()); }},
      {"jail_enabled", "default", [](auto& r) { EXPECT_FALSE(r.has_jail_enabled()); }},
      {"jail_enabled", "ENABLED", [](auto& r) { EXPECT_FALSE(r.has_jail_enabled()); }},
      {"hast_enabled", "enabled", [](auto& r) { EXPECT_TRUE(r.has_hast_enabled() && r.hast_enabled()); }},
      {"peer_tls", "enabled", [](auto& r) { EXPECT_TRUE(r.has_peer_tls() && r.peer_tls()); }},
      {"peer_tls", "", [](auto& r) { EXPECT_FALSE(r.has_peer_tls()); }},
      {"pulsekite_enabled", "true", [](auto& r) { EXPECT_TRUE(r.has_pulsekite_enabled() && r.pulsekite_enabled()); }},
      {"pulsekite_enabled", "1", [](auto& r) { EXPECT_TRUE(r.has_pulsekite_enabled() && !r.pulsekite_enabled()); }},
      {"disk_size_mb", "0", [](auto& r) { EXPECT_EQ(r.disk_size_mb(), 0u); }},
      {"disk_size_mb", "", [](auto& r) { EXPECT_EQ(r.disk_size_mb(), 20480u); }},
      {"jail_disk_size_mb", "18446744073709551615",
       [](auto& r) { EXPECT_EQ(r.jail_disk_size_mb(), 18446744073709551615u); }},
      {"assumption_history_limit", "-5", [](auto& r) { EXPECT_EQ(r.assumption_history_limit(), -5); }},
      {"assumption_history_limit", "", [](auto& r) { EXPECT_EQ(r.assumption_history_limit(), 200); }},
      {"clear_peer_api_key", "true", [](auto& r) { EXPECT_TRUE(rpcmeta::ClearPeerAPIKeyFlag(r)); }},
      {"clear_peer_api_key", "on", [](auto& r) { EXPECT_FALSE(rpcmeta::ClearPeerAPIKeyFlag(r)); }},
      {"clear_tallyd_token", "true", [](auto& r) { EXPECT_TRUE(rpcmeta::ClearTallydTokenFlag(r)); }},
      {"clear_pulsekite_endpoint", "true", [](auto& r) { EXPECT_TRUE(rpcmeta::ClearPulsekiteEndpointFlag(r)); }},
      {"clear_pulsekite_badge_url", "True", [](auto& r) { EXPECT_FALSE(rpcmeta::ClearPulsekiteBadgeURLFlag(r)); }},
      {"change_origin", " incident ", [](auto& r) { EXPECT_EQ(r.change_origin(), " incident "); }},
      {"change_rationale", "  why  ", [](auto& r) { EXPECT_EQ(r.change_rationale(), "why"); }},
      {"change_evidence", "\tADR-1\n", [](auto& r) { EXPECT_EQ(r.change_evidence(), "ADR-1"); }},
  };
  for (const auto& c : cases) {
    auto req = nodeConfigUpdateFromForm(currentView(), formOf({{c.key, c.value}}));
    ASSERT_TRUE(req.ok()) << c.key << "=" << c.value << ": " << req.error().message();
    // Names the case in failures raised inside the check, whose own text does not say which key
    // was posted.
    SCOPED_TRACE(c.key + "=" + c.value);
    c.check(*req);
  }
  // A cleared key together with a new one: the clear flag travels, keeperd removes the key.
  auto both = nodeConfigUpdateFromForm(currentView(), formOf({{"peer_api_key", "k"}, {"clear_peer_api_key", "true"}}));
  EXPECT_TRUE(rpcmeta::ClearPeerAPIKeyFlag(*both));
}

TEST(NodeConfigUpdate, ANumberThatDoesNotReadIsRefusedNotDropped) {
  // 2147483648 is one more than a signed 32-bit number holds, and 18446744073709551616 one more
  // than an unsigned 64-bit one. " 5" shows that numbers are not trimmed, "1e3" that only plain
  // digits are read.
  const std::pair<const char*, const char*> bad[] = {
      {"disk_size_mb", "abc"},       {"disk_size_mb", "-1"},         {"disk_size_mb", " 5"},
      {"jail_disk_size_mb", "1e3"},  {"assumption_history_limit", "2147483648"},
      {"assumption_history_limit", "x"}, {"disk_size_mb", "18446744073709551616"},
  };
  for (auto [key, value] : bad) {
    auto req = nodeConfigUpdateFromForm(currentView(), formOf({{key, value}}));
    ASSERT_FALSE(req.ok()) << key << "=" << value;
    // The message quotes the key and the value exactly as posted.
    EXPECT_EQ(req.error().message(), std::string("invalid ") + key + ": " + value);
  }
}

TEST(NodeConfigView, WordsOptionsAndHostSuggestions) {
  auto a = fullAnswer();
  a.set_uplink("em9");  // saved, but the host no longer has it
  a.clear_nat_uplink();
  a.clear_peer_tls();
  // The host name is passed with blanks around it and must appear trimmed among the suggestions.
  auto v = fromRPCNodeConfig(a, "  comb1  ", system_clock::now());
  EXPECT_EQ(v.JailEnabledMode, "enabled");
  EXPECT_EQ(v.HASTEnabledMode, "disabled");
  EXPECT_EQ(v.HASTEnabledStatus, "disabled");
  // An unset switch is a mode of its own, with its own status text.
  EXPECT_EQ(v.PeerTLSMode, "default");
  EXPECT_EQ(v.PeerTLSStatus, "uses startup flag");
  // The host's two interfaces, then the saved em9 added at the end. Without that entry the select
  // could not show the saved uplink as chosen.
  ASSERT_EQ(v.UplinkOptions.size(), 3u);
  EXPECT_EQ(v.UplinkOptions[0].Label, "em0 (up) - 10.0.0.5/24, fe80:0:0::1/64");
  EXPECT_FALSE(v.UplinkOptions[0].Selected);
  EXPECT_EQ(v.UplinkOptions[1].Label, "em1 (down) - garbage");
  EXPECT_EQ(v.UplinkOptions[2].Name, "em9");
  EXPECT_EQ(v.UplinkOptions[2].Label, "em9 (saved, unavailable)");
  EXPECT_TRUE(v.UplinkOptions[2].Selected);
  EXPECT_EQ(v.NATUplinkOptions.size(), 2u);  // no NAT uplink saved: nothing added
  // Canonical addresses, the two fixed hosts, the host's own names (the map entry of a local
  // address only), the RPC host; sorted, no repeats.
  std::vector<std::string> hosts = {"0.0.0.0", "10.0.0.5", "127.0.0.1", "comb1", "comb1.example", "fe80::1"};
  EXPECT_EQ(v.HostOptions, hosts);
  EXPECT_TRUE(v.PeerAPIKeySet);
}

TEST(NodeConfigView, HistoryEntriesAgeAndRationale) {
  api::GetNodeConfigResponse a;
  // A fixed clock passed to the view, so that the one-second boundary below is exact.
  const int64_t now = 1'800'000'000;
  const int64_t year = int64_t{365} * 24 * 3600;
  auto add = [&](int64_t at, const char* rationale) {
    auto* c = a.add_config_changes();
    c->set_field("uplink");
    c->set_changed_at_unix(at);
    c->set_rationale(rationale);
  };
  // Exactly 365 days old is still fresh; one second more, in the next entry, is stale.
  add(now - year, "kept");
  // A rationale of nothing but whitespace counts as missing.
  add(now - year - 1, " \t ");
  auto v = fromRPCNodeConfig(a, "", system_clock::time_point(std::chrono::seconds(now)));
  ASSERT_EQ(v.ConfigChanges.size(), 2u);
  EXPECT_FALSE(v.ConfigChanges[0].Stale);
  EXPECT_FALSE(v.ConfigChanges[0].MissingRationale);
  EXPECT_TRUE(v.ConfigChanges[1].Stale);
  EXPECT_TRUE(v.ConfigChanges[1].MissingRationale);
  // Checks the shape only: date, time to the minute, and one more word without blanks.
  EXPECT_TRUE(std::regex_match(v.ConfigChanges[0].ChangedAt, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d \S+)")))
      << v.ConfigChanges[0].ChangedAt;
  // Without a host name or map, the fixed hosts and the default RPC host are all there is.
  EXPECT_EQ(v.HostOptions, (std::vector<std::string>{"0.0.0.0", "127.0.0.1"}));
}

TEST(OwnHostNames, MapEntriesOfLocalAddressesOnly) {
  std::vector<std::string> local = {"10.0.0.5", "fd00::5"};
  EXPECT_EQ(ownHostNames(" 10.0.0.5 = a.example ,10.0.0.6=b.example, fd00::5=c.example, noeq, =x, 10.0.0.5=", local,
                         "host"),
            (std::vector<std::string>{"host", "a.example", "c.example"}));
  // A blank host name is dropped too, not returned as an empty entry.
  EXPECT_EQ(ownHostNames("", local, "  "), std::vector<std::string>{});
}

TEST(AddressRules, HostOnlyWithFixedPortAndLoopback) {
  // Text that does not split into host and port is returned whole, as with "a:b:c" and the bare
  // "::1". ":8080" does split, and its host is empty.
  const std::pair<const char*, const char*> hosts[] = {
      {"", ""}, {"10.0.0.1:17700", "10.0.0.1"}, {"[::1]:80", "::1"}, {"comb1", "comb1"}, {"::1", "::1"},
      {"a:b:c", "a:b:c"}, {":8080", ""},
  };
  for (auto [in, out] : hosts) EXPECT_EQ(hostOnly(in), out) << in;

  // Any typed port is replaced by the fixed one, and IPv6 hosts get brackets. Blank input stays
  // empty instead of becoming ":17700", so an address can still be cleared.
  const std::pair<const char*, const char*> fixed[] = {
      {"  10.0.0.1:9999 ", "10.0.0.1:17700"}, {"fd00::1", "[fd00::1]:17700"}, {"[fd00::1]:5", "[fd00::1]:17700"},
      {"   ", ""}, {"comb1.example", "comb1.example:17700"}, {"0.0.0.0", "0.0.0.0:17700"},
  };
  for (auto [in, out] : fixed) EXPECT_EQ(withFixedPort(in, "17700"), out) << in;

  const std::pair<const char*, bool> loopback[] = {
      {"127.0.0.1:17600", true}, {"127.9.9.9:1", true}, {"[::1]:17600", true}, {"localhost:17600", false},
      {"127.0.0.1", false},      {"10.0.0.1:17600", false}, {"", false},
  };
  for (auto [in, out] : loopback) EXPECT_EQ(raftBindIsLoopback(in), out) << in;
}

TEST(DaemonViews, TallydLoopbackWarningAndFrontendRequest) {
  api::GetTallydConfigResponse t;
  t.set_raft_bind("127.0.0.1:17600");
  EXPECT_EQ(fromRPCTallydConfig(t).LoopbackWarning,
            "raft_bind (127.0.0.1:17600) is a loopback address - another host can never reach this Comb at it, and "
            "the first voter added to this cluster will strand it permanently unable to win an election. Set "
            "raft_bind to a routable hostname or address, or set \"single_node\": true in tallyd.json if this Comb "
            "will never have peers.");
  // A declared single node has no peers to strand, so the same address gives no warning.
  t.set_single_node(true);
  EXPECT_EQ(fromRPCTallydConfig(t).LoopbackWarning, "");
  t.set_single_node(false);
  t.set_raft_bind("localhost:17600");
  EXPECT_EQ(fromRPCTallydConfig(t).LoopbackWarning, "");

  api::GetFrontendConfigResponse f;
  f.set_manager_addr("127.0.0.1:17700");
  f.set_http_addr("0.0.0.0:8080");
  f.set_manager_tls(true);
  // Present and false, which the view shows as "disabled" and not as "default".
  f.set_peer_tls(false);
  f.set_manager_api_key_set(true);
  auto view = fromRPCFrontendConfig(f);
  EXPECT_EQ(view.PeerTLSMode, "disabled");
  // Nothing carried: as read, the key kept (empty), peer_tls as read.
  auto same = frontendConfigUpdateFromForm(view, formOf({}));
  EXPECT_EQ(same.manager_addr(), "127.0.0.1:17700");
  EXPECT_TRUE(same.manager_tls());
  EXPECT_TRUE(same.has_peer_tls() && !same.peer_tls());
  EXPECT_EQ(same.manager_api_key(), "");
  // The unticked box posts "false" alone; a ticked one "true" first.
  auto off = frontendConfigUpdateFromForm(view, formOf({{"manager_tls", "false"}, {"http_host", " fd00::2:1 "},
                                                        {"manager_host", "comb1:1"}, {"peer_tls", "default"},
                                                        {"clear_manager_api_key", "true"}, {"manager_api_key", "k"}}));
  // The key is in the form, so its "false" replaces the true from the read.
  EXPECT_FALSE(off.manager_tls());
  EXPECT_EQ(off.http_addr(), "[fd00::2:1]:8080");  // not a host:port: the whole text is the host
  // The typed port 1 gives way to the 17700 of the address as read.
  EXPECT_EQ(off.manager_addr(), "comb1:17700");
  EXPECT_FALSE(off.has_peer_tls());
  // The clear flag and the new key are both passed on; the form code does not choose between them.
  EXPECT_TRUE(rpcmeta::ClearManagerAPIKeyFlag(off));
  EXPECT_EQ(off.manager_api_key(), "k");
  // The first value under the key decides, so the trailing "false" changes nothing.
  auto on = frontendConfigUpdateFromForm(view, formOf({{"manager_tls", "true"}, {"manager_tls", "false"}}));
  EXPECT_TRUE(on.manager_tls());

  api::GetFerrydConfigResponse fy;
  fy.set_http_addr("127.0.0.1:8081");
  auto ferry = ferrydConfigUpdateFromForm(fromRPCFerrydConfig(fy), formOf({{"http_host", "::"}, {"manager_host", ""}}));
  // The unspecified IPv6 address is bracketed before the port from the read is added.
  EXPECT_EQ(ferry.http_addr(), "[::]:8081");
  // The read had no manager address and the form carries an empty host, so no port is made up for
  // it.
  EXPECT_EQ(ferry.manager_addr(), "");
}

TEST(ServicesAndCertificates, RankOrderAndExpiryWords) {
  api::ListNodeServicesResponse s;
  // Mixed on purpose between known and unknown names, so that keeping the input order would fail.
  for (auto name : {"varnel_tallyd", "zeta", "varnel_keeperd", "alpha", "varnel_frontend", "varnel_ferryd"})
    s.add_services()->set_name(name);
  std::vector<std::string> names;
  for (const auto& v : fromRPCNodeServices(s)) names.push_back(v.Name);
  // The four known daemons come first in their fixed rank; names without a rank follow
  // alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"varnel_keeperd", "varnel_frontend", "varnel_ferryd", "varnel_tallyd",
                                             "alpha", "zeta"}));

  const auto now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const int64_t day = 24 * 3600;
  // Offsets in seconds from now. A certificate that expires this very second is already expired.
  // One second short of 30 days is still soon, and 31 days is ok.
  const std::pair<int64_t, const char*> expiries[] = {
      {0, "expired"}, {-1, "expired"}, {29 * day, "soon"}, {30 * day - 1, "soon"}, {31 * day, "ok"}};
  for (auto [offset, word] : expiries) {
    api::OriginCertificateInfo c;
    c.set_expires_at_unix(1'800'000'000 + offset);
    c.add_hostnames("a.example");
    c.add_hostnames("b.example");
    auto v = fromRPCOriginCertificate(c, now);
    EXPECT_EQ(v.Expiry, word) << offset;
    // Names are joined in the order given, not sorted.
    EXPECT_EQ(v.Hostnames, "a.example, b.example");
  }
}

}  // namespace
}  // namespace varnel::frontend
