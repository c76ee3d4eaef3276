// Test fixtures of "keeperd.json": a record with every key set, and its written form.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/commonconfig/testing.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::nodeconfig::testdata {

// Reads a file from the testdata directory beside the sources. VARNEL_SOURCE_DIR names the source
// root when set; otherwise the directory comes from __FILE__, so
// "/src/internal/nodeconfig/testdata.h" gives "/src/internal/nodeconfig". If the compiler was
// given a relative path, that fallback depends on the directory the test runs in.
inline std::string Fixture(const std::string& name) {
  // Called while kFullConfigText is initialised, so the variable has to be in the environment when
  // the test program starts.
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/internal/nodeconfig"
                        : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
  return commonconfig::testing::ReadAll(dir + "/testdata/" + name);
}

// The written form of FullConfig(), byte for byte.
inline const std::string kFullConfigText = Fixture("keeperd-full.json");

// Gives each key a value that is written, and has to change together with keeperd-full.json. The
// values must also keep passing validate, since the tests save this record.
inline Config FullConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.NodeID = "comb1";
  c.RPCAddr = "10.0.0.1:17700";
  c.TallydSocket = "/var/run/varnel/tallyd.sock";
  c.Uplink = "em0";
  c.NATUplink = "em1";
  c.DHCPDNSServer = "10.0.0.53";
  c.ZFSBase = "tank/varnel";
  c.ReconcileInterval = 45s;
  c.BhyvePrefix = "vm-";
  c.BhyveBootrom = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";
  c.BhyveBridge = "bridge0";
  c.AllowUplinkBridging = "no";
  c.DiskSizeMB = 10240;
  c.ISODir = "/var/db/varnel/isos";
  c.HASTEnabled = true;
  // False still counts as set, because the member is an optional.
  c.JailEnabled = false;
  c.JailPrefix = "jail-";
  c.JailMountBase = "/varnel-jails";
  c.JailDiskSizeMB = 2048;
  c.PeerAPIKey = "vk_peer";
  c.PeerKeeperdPort = "17700";
  c.PeerTLS = true;
  c.PeerTLSHostnameMap = "10.0.0.2=comb2.example";
  c.HASTTunnelEnabled = true;
  c.HASTTunnelAddresses = "comb1=10.1.0.1:8870,comb2=10.1.0.2:8870";
  c.PeerTLSCA = "/usr/local/etc/varnel/tls/ca.pem";
  c.KnownPeerAddresses = "10.0.0.2:17700";
  c.ColonyJoinWindowSeconds = 900;
  c.AssumptionCheckInterval = 60s;
  c.AssumptionHeartbeatInterval = 1h;
  c.AssumptionStaleAfter = 180s;
  c.AssumptionRunDeadline = 20s;
  c.AssumptionHistoryLimit = 200;
  c.AssumptionHistoryMaxAge = 720h;
  c.TLSCert = "/usr/local/etc/varnel/tls/cert.pem";
  c.TLSKey = "/usr/local/etc/varnel/tls/key.pem";
  c.PAMService = "varnel";
  c.CloudflareTokenFile = "/usr/local/etc/varnel/certs/cloudflare-token";
  c.CloudflareZoneID = "0123456789abcdef";
  c.CloudflareTunnelID = "tunnel-1";
  c.CloudflareTunnelCredentialsFile = "/usr/local/etc/varnel/tunnel.json";
  c.OriginCATokenFile = "/usr/local/etc/varnel/origin-ca-token";
  c.OriginCADirectory = "/var/db/varnel/origin-ca";
  c.OriginCARenewalCheckInterval = 1h;
  c.ACMEDirectory = "/var/db/varnel/acme";
  c.ACMEAccountKeyFile = "/var/db/varnel/acme/account.key";
  c.ACMEDirectoryURL = "https://acme.example/directory";
  c.ACMEEmail = "ops@example.com";
  c.PreparedCertificateSuffix = ".colony.example";
  c.PulsekiteEnabled = true;
  c.PulsekiteEndpoint = "https://ping.example/ping/0f8fad5b-d9cb-469f-a165-70867728950e";
  // With PulsekiteEnabled true, a non-zero interval has to be at least 12 s; 300 s is.
  c.PulsekiteInterval = 300s;
  c.PulsekiteTimeout = 10s;
  // The path splits into badge, comb1 and tok.svg, the three parts the badge check asks for.
  c.PulsekiteBadgeURL = "https://pulsekite.io/badge/comb1/tok.svg";
  c.TallydToken = "tt";
  return c;
}

}  // namespace varnel::nodeconfig::testdata
