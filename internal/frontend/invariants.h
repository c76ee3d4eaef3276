// The runtime invariants page's records: what the gatherers ask other Combs for HAST state, the
// replicated Cells as HAST resources, and the page's views of the evaluations.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/invariant/invariant.h"

namespace varnel::rpc::v1 {
class GetLocalHASTResourceStatusResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// Another Comb's own hastd view of one resource, asked of the keeperd at address (peerAddr). Safe
// for any number of calls at once.
class peerHASTStatusClient {
 public:
  virtual ~peerHASTStatusClient() = default;
  virtual core::Result<rpc::v1::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context& ctx, const std::string& address, const std::string& resourceName) = 0;
};

// A replicated Cell as a HAST resource: ID is "vm-<id>" or "jail-<id>".
struct hastResource {
  std::string ID;
  std::string Name;
  std::string Kind;  // "vm" or "jail"
  std::string OwnerNodeID;
  std::string ReplicaNodeID;
};

// What the HAST gathering gives: one "hast-dual-primary" evaluation per resource (the examined
// ones in name order, then "not queried" ones), the HAST half of "cell-recoverability", and the
// facts it built, whose ReplicaSync the recoverability gathering reuses.
struct hastInvariants {
  std::vector<invariant::Evaluation> DualPrimary;
  std::vector<invariant::Evaluation> Recoverability;
  std::vector<invariant::ResourceFact> Facts;
};

// The gatherers' caps: at most this many HAST resources, probed voters, replica Combs and
// bridge-status calls per gathering.
inline constexpr size_t kInvariantEvidenceCap = 10;

// A keeperd HAST answer (or the call's error; null response: none) as the observation the caller
// started: a failure, a missing answer or an in-band error is "asked, nothing usable".
invariant::HASTObservation observationFromResponse(const rpc::v1::GetLocalHASTResourceStatusResponse* response,
                                                   const core::Error& err, invariant::HASTObservation started);

struct invariantEvidenceView {
  std::string Source;
  std::string Detail;
  std::string ObservedAt;  // local "YYYY-MM-DD HH:MM:SS ZONE"; empty when never observed
  bool NeverObserved = false;
};

struct invariantEvaluationView {
  std::string Name, Scope, Result, Explanation;
  std::vector<invariantEvidenceView> Evidence;
};

invariantEvaluationView fromInvariantEvaluation(const invariant::Evaluation& e);

// The fixed statement of what holds by construction rather than by observation.
invariant::Evaluation ownershipGatedDeletion();

}  // namespace varnel::frontend
