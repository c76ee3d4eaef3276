// The recovery handbook page's records and its pure helpers: which Combs matter to recovering a
// lost one and why, the view of each one's embedded evidence, and the edition's fingerprint with
// the canonical JSON it is computed over. No I/O; safe from any thread. The Server's handler and
// gatherers are declared in server.h under "why-not, replication and the recovery handbook".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/frontend/simulate_views.h"
#include "internal/health/health.h"
#include "internal/recovery/recovery.h"

namespace varnel::rpc::v1 {
class QuorumImpact;
class SimulateNodeFailureResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// ---- View records

// A step as the page shows it: field for field the step it was built as.
using recoveryStepView = recovery::Step;

// One Raft member as the local Status lists it.
struct recoveryMemberView {
  std::string NodeID;
  std::string Suffrage;
};

// The concern as the handbook's steps package records it; the page shows it field for field.
using recoveryAssumptionConcernView = recovery::AssumptionConcern;

struct recoveryNodeContextView {
  std::string NodeID;
  std::string Reason;
  bool EvidenceLimitReached = false;
  std::string HealthStatus;
  std::string HealthExplanation;
  std::vector<health::Observation> HealthObservations;
  std::string AssumptionsFetchError;
  std::vector<recoveryAssumptionConcernView> Assumptions;
  bool StorageDegraded = false;
  std::string StorageDegradedDetail;
};

// Everything "GET /recovery-handbook" shows. Generated is set once an edition was built; without
// it, a non-empty RecoveryError is the banner that stands in its place.
struct recoveryHandbookPageView {
  std::vector<std::string> RecoveryNodes;  // the Comb choices
  std::string RecoveryTargetNodeID;        // the asked id, as given
  std::string RecoveryError;
  bool MembersRead = false;
  std::vector<recoveryMemberView> RecoveryMembers;  // keeperd's order
  bool Generated = false;
  std::string RecoveryGeneratedAt;
  std::string RecoveryFingerprint;
  std::string RecoveryEvidenceStart;
  std::string RecoveryEvidenceEnd;
  std::vector<recoveryStepView> RecoverySteps;
  std::vector<recoveryNodeContextView> RecoveryNodeContext;
  quorumImpactView RecoveryQuorum;
  std::vector<resourceImpactView> RecoveryOwnedResources;
  std::vector<replicaBackedImpactView> RecoveryReplicaBacked;
  std::vector<imageAvailabilityImpactView> RecoveryImageAvailability;
};

recoveryNodeContextView fromRecoveryNodeContext(const recovery::NodeContextFact& fact);

// ---- The simulation's answer as handbook facts

// The text every refusal of the page starts with.
inline constexpr char kHandbookErrorPrefix[] = "Handbook could not be generated: ";
// The refusal of a quorum record that cannot describe a real Raft configuration.
extern const char kHandbookInconsistentQuorumText[];

// The quorum record describes a real configuration: present, a quorum size that is not zero and
// is a majority of total_voters (total/2+1), remaining voters at least the reachable plus the
// unknown ones, and a loss of at most one voter. Unsigned arithmetic throughout, so no sum wraps
// into a pass.
bool recoveryQuorumConsistent(const rpc::v1::QuorumImpact* quorum);

// The facts of the handbook from a simulation answer, in its orders (TargetNodeID and
// IsCurrentLeader are left to the caller): Kind "jail" for the jail kind, "vm" for any other;
// ReplicaConfigured for the four replica verdicts; image verdicts "available", "unavailable",
// else "unknown".
recovery::HandbookInput recoveryFactsFromSimulation(const rpc::v1::SimulateNodeFailureResponse& answer);

// ---- The Combs relevant to a recovery

// The non-empty replica ids of the owned Cells (replica configured or not) and owner ids of the
// replica-backed ones, distinct, in byte order.
std::vector<std::string> recoveryContextNodeIDs(const std::vector<recovery::ResourceFact>& owned,
                                                const std::vector<recovery::ReplicaBackedFact>& backed);
// Why nodeID matters: "replica target for <kind> <%q name>" per owned Cell it replicates, then
// "owner of replica-backed <kind> <%q name>" per backed Cell it owns, input order, joined by "; ".
std::string recoveryContextReason(const std::string& nodeID, const std::vector<recovery::ResourceFact>& owned,
                                  const std::vector<recovery::ReplicaBackedFact>& backed);

// ---- The edition's fingerprint

// What the fingerprint covers, in its key order. Times, node context, the quorum verdict and the
// simulator's other texts are left out on purpose: the fingerprint tells whether a printed copy
// says what would be generated now, so only what the edition states goes in.
struct recoveryFingerprintEnvelope {
  std::string FormatVersion = "v1";
  std::string TargetNodeID;
  bool IsCurrentLeader = false;
  recovery::QuorumFact Quorum;
  std::vector<recovery::ResourceFact> OwnedResources;
  std::vector<recovery::ReplicaBackedFact> ReplicaBacked;
  std::vector<recovery::ImageFact> Images;
  std::vector<recovery::Step> Steps;
  std::vector<recoveryMemberView> RaftMembers;  // sorted by NodeID
};

// A JSON string literal in the fingerprint's canonical form: " and \ escaped, \b \f \n \r \t, the
// other characters below U+0020 as \u00xx (lower-case hex), <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, each byte that does not begin a well-formed
// UTF-8 sequence (overlong forms, surrogates and code points past U+10FFFF included) as one U+FFFD,
// and every other character as its UTF-8 bytes.
std::string canonicalJSONString(std::string_view s);

// The envelope as compact JSON: keys in declaration order, no white space, an empty list as null.
std::string encodeRecoveryFingerprintEnvelope(const recoveryFingerprintEnvelope& envelope);

// The first 16 lower-case hex digits of SHA-256 over the encoded envelope built from the steps, a
// copy of the members sorted by NodeID (byte order) and the input. The encoder cannot fail, so
// the text is never empty.
std::string computeRecoveryFingerprint(const std::vector<recovery::Step>& steps,
                                       const std::vector<recoveryMemberView>& members,
                                       const recovery::HandbookInput& input);

}  // namespace varnel::frontend
