// varnelctl pin-trusted-peers: planning the pins from certificate files, and sending them one at a
// time through one member's keeperd.
//
// Planning reads every input and refuses the whole run at the first bad one, before anything is
// sent, so that one bad certificate leaves the replicated trust store exactly as it was. A plan is
// an ordered list of targets; the run pins them in that order and stops at the first failure or
// refusal. Texts returned here are shown after "varnelctl pin-trusted-peers: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/hostcert/hostcert.h"
#include "internal/managerrpc/client.h"
#include "internal/tlsdial/tlsdial.h"

namespace varnel::varnelctl {

// One certificate of a bundle, re-encoded alone without headers, and its place ("certificate 2 in
// the bundle").
struct pemCertificate {
  std::string pem;
  std::string source;
};

// One member to pin.
struct pinTarget {
  std::string nodeID;
  std::string combName;  // the common name, or the node id when the certificate has none
  std::string certPEM;
  std::string fingerprint;  // "SHA256:AA:BB:..."
  std::chrono::sys_seconds notAfter{};
  std::string caPEM;  // the issuing CA re-encoded; empty for a self-signed member
  std::string origin;  // where it came from, for the duplicate refusal ("certificate 2 in the bundle", "--node 1")
};

// The trust store as this Comb's tallyd holds it, keyed by node id.
using trustStore = std::map<std::string, internal::v1::TrustedPeer>;

// Bundle mode when bundle is not empty, explicit mode otherwise.
core::Result<std::vector<pinTarget>> planPins(const std::string& bundle, const std::vector<std::string>& nodes,
                                              const std::vector<std::string>& certs,
                                              const std::vector<std::string>& cas);
core::Result<std::vector<pemCertificate>> splitPEMCertificates(std::string_view data);
core::Result<std::string> onePEMCertificate(std::string_view data);
core::Result<std::string> subjectCommonName(std::string_view pem);
core::Result<std::string> deriveNodeID(const std::string& cn, const hostcert::Info& info);
bool dnsSANContains(const std::vector<std::string>& names, std::string_view name);
core::Error refuseDuplicateNodeIDs(const std::vector<pinTarget>& targets, std::string_view label);
core::Error refuseAgainstStore(const std::vector<pinTarget>& targets, const trustStore& store);
// "2026-03-01 12:00:00Z" (UTC); "an unknown date" for 0 or less.
std::string unixTime(int64_t seconds);

// How the run reaches the Colony. A refusal is keeperd's in-band answer; an error is a failure to
// get one.
class pinBackend {
 public:
  virtual ~pinBackend() = default;
  virtual core::Result<trustStore> ListTrustedPeers(const core::Context& ctx) = 0;
  struct Answer {
    rpc::v1::TrustedPeer peer;
    std::string refusal;
  };
  virtual core::Result<Answer> Pin(const core::Context& ctx, const rpc::v1::TrustedPeer& peer) = 0;
};

// The one backend: pins through a member's keeperd with the operator's key (VARNEL_MANAGER_API_KEY,
// possibly empty) and reads this Comb's own replica of the store through its tallyd. It owns the
// connection.
class keeperdBackend final : public pinBackend {
 public:
  keeperdBackend(std::unique_ptr<managerrpc::ManagerServiceClient> client, std::string api_key, std::string raft_cfg,
                 std::string transport, bool tls)
      : client_(std::move(client)),
        apiKey_(std::move(api_key)),
        raftCfg_(std::move(raft_cfg)),
        transport_(std::move(transport)),
        tls_(tls) {}
  core::Result<trustStore> ListTrustedPeers(const core::Context& ctx) override;
  core::Result<Answer> Pin(const core::Context& ctx, const rpc::v1::TrustedPeer& peer) override;
  const std::string& transport() const { return transport_; }

 private:
  std::unique_ptr<managerrpc::ManagerServiceClient> client_;
  std::string apiKey_, raftCfg_, transport_;
  bool tls_;
};

struct pinOutcome {
  pinTarget target;
  bool already = false;
  std::string refusal;
  core::Error err;
  bool ok() const { return refusal.empty() && !err; }
};

// The transport toward --target: the option, the description the banner shows, and whether it is
// TLS. default_peer_ca is the file used when --peer-ca is empty.
struct pinTransport {
  tlsdial::DialOption option;
  std::string description;
  bool tls = false;
};
core::Result<pinTransport> pinDialOption(const std::string& target, const std::string& peer_ca,
                                         const std::string& peer_name,
                                         const std::string& default_peer_ca = "/usr/local/etc/varnel/peer-ca.pem");

// The pass after the command line: plan, store read, store check, pins, report. Returns the status.
// The backend toward target, after checking that this Comb's tallyd answers.
core::Result<std::unique_ptr<keeperdBackend>> dialPinBackend(const core::Context& ctx, const std::string& target,
                                                             const std::string& tallyd_config,
                                                             const std::string& peer_ca,
                                                             const std::string& peer_name);

int pinTrustedPeers(const core::Context& ctx, pinBackend& backend, std::ostream& out, std::ostream& err,
                    const std::string& bundle, const std::vector<std::string>& nodes,
                    const std::vector<std::string>& certs, const std::vector<std::string>& cas);
pinOutcome pinOne(const core::Context& ctx, pinBackend& backend, const pinTarget& target);
int report(std::ostream& out, std::ostream& err, const std::vector<pinOutcome>& outcomes, size_t planned);

}  // namespace varnel::varnelctl
