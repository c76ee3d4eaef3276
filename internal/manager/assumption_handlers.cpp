// Assumption results and the operators' claim register.
#include <chrono>
#include <map>

#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/assumptionregister/assumptionregister.h"
#include "internal/assumptions/assumptions.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

namespace api = ::varnel::rpc::v1;

// Both stores are optional on a node. A null pointer is answered with one of these texts in the
// response's error field, not with a failed gRPC status.
constexpr char kNoStore[] = "no assumptions store configured on this node";
constexpr char kNoRegister[] = "no assumption register configured on this node";

// Store texts and API numbers both ways; a text not in a table is 0, 0 or an unknown number "".
template <class Enum>
class Table {
 public:
  // Fills both directions from one list so that they agree. Each number and each text must appear
  // once: a repeated one would overwrite the earlier entry in one map only, and the two directions
  // would then differ.
  explicit Table(std::initializer_list<std::pair<Enum, const char*>> entries) {
    for (const auto& [number, text] : entries) {
      toText_[number] = text;
      toNumber_[text] = number;
    }
  }
  // The text must match byte for byte. Anything else, such as "" or a newer kind not yet listed,
  // gives Enum{}, which is 0.
  Enum Number(const std::string& text) const {
    auto it = toNumber_.find(text);
    return it == toNumber_.end() ? Enum{} : it->second;
  }
  std::string Text(Enum number) const {
    auto it = toText_.find(number);
    return it == toText_.end() ? std::string() : it->second;
  }

 private:
  std::map<Enum, std::string> toText_;
  std::map<std::string, Enum> toNumber_;
};

// The table is built on the first call, which C++ makes safe between threads, and is const from
// then on. A new kind needs its entry here, or its rows go out with kind 0. The same holds for the
// two tables below.
const Table<api::AssumptionKind>& Kinds() {
  static const Table<api::AssumptionKind> t{
      {api::ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED, "peer_manager_rpc_succeeded"},
      {api::ASSUMPTION_KIND_PEER_SECURITY_PATH_ACCEPTED, "peer_security_path_accepted"},
      {api::ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE, "nat_uplink_default_route"},
      {api::ASSUMPTION_KIND_REPLICA_BHYVE_CONFIGURED, "replica_bhyve_configured"},
      {api::ASSUMPTION_KIND_REPLICA_NETWORK_BRIDGE_UP, "replica_network_bridge_up"},
  };
  return t;
}

const Table<api::AssumptionSubjectKind>& SubjectKinds() {
  static const Table<api::AssumptionSubjectKind> t{
      {api::ASSUMPTION_SUBJECT_KIND_NODE, "node"},
      {api::ASSUMPTION_SUBJECT_KIND_VM, "vm"},
      {api::ASSUMPTION_SUBJECT_KIND_JAIL, "jail"},
  };
  return t;
}

const Table<api::AssumptionStatus>& Statuses() {
  static const Table<api::AssumptionStatus> t{
      {api::ASSUMPTION_STATUS_TRUE, "true"},
      {api::ASSUMPTION_STATUS_FALSE, "false"},
      {api::ASSUMPTION_STATUS_UNKNOWN, "unknown"},
      {api::ASSUMPTION_STATUS_NOT_APPLICABLE, "not_applicable"},
  };
  return t;
}

// 0 means no time was given.
assumptions::Time FromUnix(int64_t seconds) {
  if (seconds == 0) return {};
  return assumptions::Time(std::chrono::seconds(seconds));
}

// A kind or subject kind outside the tables goes out as 0, and FromAPIKey cannot turn 0 back into
// that text. A filter copied from such a row therefore does not find its history.
void ToAPIKey(const assumptions::Key& k, api::AssumptionKey* out) {
  out->set_kind(Kinds().Number(k.Kind));
  out->set_subject_kind(SubjectKinds().Number(k.SubjectKind));
  out->set_subject_id(k.SubjectID);
  out->set_dependency_id(k.DependencyID);
  out->set_qualifier(k.Qualifier);
  out->set_observed_by_node_id(k.ObservedByNodeID);
}

// The values are matched to the fields of Key by position. They are all texts, so a swapped pair
// would still compile and filters would quietly stop matching.
assumptions::Key FromAPIKey(const api::AssumptionKey& k) {
  return {Kinds().Text(k.kind()),  SubjectKinds().Text(k.subject_kind()), k.subject_id(), k.dependency_id(),
          k.qualifier(),           k.observed_by_node_id()};
}

// The state and its detail are worked out for the given moment rather than copied from the claim,
// so the same claim can be answered differently as time passes.
void ToAPIClaim(const assumptionregister::Claim& c, assumptionregister::Time now, api::AssumptionClaim* out) {
  out->set_id(c.ID);
  out->set_statement(c.Statement);
  out->set_owner(c.Owner);
  out->set_scope(c.Scope);
  out->set_evidence(c.Evidence);
  out->set_verification_method(c.VerificationMethod);
  out->set_consequence_if_false(c.ConsequenceIfFalse);
  out->set_evidence_status(c.EvidenceStatus);
  out->set_expires_at_unix(core::UnixSeconds(c.ExpiresAt));
  out->set_created_at_unix(core::UnixSeconds(c.CreatedAt));
  out->set_updated_at_unix(core::UnixSeconds(c.UpdatedAt));
  // A claim that was never verified holds the default time and is sent as 0, which FromUnix reads
  // back as no time when a client saves the claim again.
  out->set_last_verified_unix(c.LastVerified == assumptionregister::Time{} ? 0 : core::UnixSeconds(c.LastVerified));
  assumptionregister::Evaluation e = c.Evaluate(now);
  out->set_state(e.State);
  out->set_state_detail(e.Reason);
}

}  // namespace

// Sends the latest row for each key, adds history only when a filter names a key, and closes with
// the store's own condition. If the store cannot be loaded, the answer holds the error alone,
// without rows or the degraded fields.
grpc::Status Server::ListAssumptionResults(const managerrpc::CallContext& /*call*/,
                                           const api::ListAssumptionResultsRequest& request,
                                           api::ListAssumptionResultsResponse* response) {
  if (assumptions_ == nullptr) {
    response->set_error(kNoStore);
    return grpc::Status::OK;
  }
  auto loaded = assumptions_->Load();
  if (!loaded.ok()) {
    response->set_error(loaded.error().message());
    return grpc::Status::OK;
  }
  // Read once, so that all rows of one answer are judged against the same moment.
  const assumptions::Time now = clock_->Now();
  for (const assumptions::Result& row : assumptions::LatestPerKey(loaded->snapshot)) {
    api::AssumptionResult* out = response->add_latest();
    ToAPIKey(row.Key, out->mutable_key());
    const api::AssumptionStatus observed = Statuses().Number(row.ObservedStatus);
    // The limit itself still counts as fresh: with 180 s, a row seen 180 s ago is fresh and one
    // seen 181 s ago is stale. A limit of zero or less turns the check off.
    const bool stale = assumptionStaleAfter_.count() > 0 && now - row.LastObservedAt > assumptionStaleAfter_;
    // A stale row keeps what was last seen beside the judged status. A "false" seen 181 s ago
    // under a 180 s limit goes out as observed FALSE, stale, with status UNKNOWN.
    out->set_observed_status(observed);
    out->set_stale(stale);
    out->set_status(stale ? api::ASSUMPTION_STATUS_UNKNOWN : observed);
    out->set_reason_code(row.ReasonCode);
    out->set_detail(row.Detail);
    out->set_last_observed_at_unix(core::UnixSeconds(row.LastObservedAt));
  }
  if (request.has_filter()) {
    // A filter names one key: all six fields must equal the stored row's.
    const assumptions::Key want = FromAPIKey(request.filter());
    for (const assumptions::HistoryEntry& row : loaded->history) {
      // Keys are compared as store texts. A filter number outside the tables becomes "", which
      // equals no kind that the tables know.
      if (!(row.Key == want)) continue;
      api::AssumptionHistoryEntry* out = response->add_history();
      ToAPIKey(row.Key, out->mutable_key());
      out->set_observed_status(Statuses().Number(row.ObservedStatus));
      out->set_reason_code(row.ReasonCode);
      out->set_detail(row.Detail);
      out->set_recorded_at_unix(core::UnixSeconds(row.RecordedAt));
    }
  }
  // A degraded store does not hold rows back: a file with too wide a mode is still listed, and the
  // flag and its detail go out beside the rows.
  auto [degraded, detail] = assumptions_->Degraded();
  response->set_storage_degraded(degraded);
  response->set_storage_degraded_detail(detail);
  return grpc::Status::OK;
}

// Hands the store the same limit and clock that the listing uses. The limit is passed on as it is,
// so what zero means here is up to PurgeStale.
grpc::Status Server::PurgeStaleAssumptionResults(const managerrpc::CallContext& /*call*/,
                                                 const api::PurgeStaleAssumptionResultsRequest& /*request*/,
                                                 api::PurgeStaleAssumptionResultsResponse* response) {
  if (assumptions_ == nullptr) {
    response->set_error(kNoStore);
    return grpc::Status::OK;
  }
  auto removed = assumptions_->PurgeStale(assumptionStaleAfter_, clock_->Now());
  if (!removed.ok()) {
    response->set_error(removed.error().message());
    return grpc::Status::OK;
  }
  response->set_removed_count(static_cast<uint32_t>(*removed));
  return grpc::Status::OK;
}

grpc::Status Server::ListAssumptionClaims(const managerrpc::CallContext& /*call*/,
                                          const api::ListAssumptionClaimsRequest& /*request*/,
                                          api::ListAssumptionClaimsResponse* response) {
  if (register_ == nullptr) {
    response->set_error(kNoRegister);
    return grpc::Status::OK;
  }
  auto claims = register_->List();
  if (!claims.ok()) {
    response->set_error(claims.error().message());
    return grpc::Status::OK;
  }
  // One moment for the whole list, so that two claims with the same expiry cannot be judged
  // differently within one answer.
  const assumptionregister::Time now = clock_->Now();
  for (const assumptionregister::Claim& c : *claims) ToAPIClaim(c, now, response->add_claims());
  return grpc::Status::OK;
}

// Copies only what an operator may state. Creation and update times, state and state detail in the
// request are ignored, since the register keeps the times and ToAPIClaim works out the state.
// Apart from the claim being present, the rules are checked by the register.
grpc::Status Server::SaveAssumptionClaim(const managerrpc::CallContext& /*call*/,
                                         const api::SaveAssumptionClaimRequest& request,
                                         api::SaveAssumptionClaimResponse* response) {
  if (register_ == nullptr) {
    response->set_error(kNoRegister);
    return grpc::Status::OK;
  }
  // Reading an absent claim would give an empty one, and the register would then complain about a
  // field instead of the missing claim.
  if (!request.has_claim()) {
    response->set_error("claim is required");
    return grpc::Status::OK;
  }
  const api::AssumptionClaim& in = request.claim();
  assumptionregister::Claim c;
  c.ID = in.id();
  c.Statement = in.statement();
  c.Owner = in.owner();
  c.Scope = in.scope();
  c.Evidence = in.evidence();
  c.VerificationMethod = in.verification_method();
  c.ConsequenceIfFalse = in.consequence_if_false();
  c.EvidenceStatus = in.evidence_status();
  // An expiry of 0 becomes the default time, which the register refuses as missing. A last
  // verification of 0 is accepted and means that there was none.
  c.ExpiresAt = FromUnix(in.expires_at_unix());
  c.LastVerified = FromUnix(in.last_verified_unix());
  // The error tests as true on failure; after a successful save the response's error stays empty.
  if (core::Error err = register_->Save(c, clock_->Now())) response->set_error(err.message());
  return grpc::Status::OK;
}

grpc::Status Server::DeleteAssumptionClaim(const managerrpc::CallContext& /*call*/,
                                           const api::DeleteAssumptionClaimRequest& request,
                                           api::DeleteAssumptionClaimResponse* response) {
  if (register_ == nullptr) {
    response->set_error(kNoRegister);
    return grpc::Status::OK;
  }
  if (core::Error err = register_->Delete(request.id())) response->set_error(err.message());
  return grpc::Status::OK;
}

// Picks the claims that bear on one node: those for the whole colony and those for that node by
// name. A missing or unreadable register gives an empty list, so a caller cannot tell that from
// having no claims; ListAssumptionClaims does report it.
std::vector<api::AssumptionClaim> Server::relevantRegisterClaims(const std::string& node_id,
                                                                 std::chrono::system_clock::time_point now) {
  std::vector<api::AssumptionClaim> out;
  if (register_ == nullptr) return out;
  auto claims = register_->List();
  if (!claims.ok()) return out;
  for (const assumptionregister::Claim& c : *claims) {
    // The whole scope is compared, not a prefix. For node "a", "colony" and "hive:a" pass while
    // "hive:b" and "hive:" are skipped.
    if (c.Scope != "colony" && c.Scope != "hive:" + node_id) continue;
    // The pointer into the vector is used up within this call, so it does not matter that a later
    // emplace_back may move the elements.
    ToAPIClaim(c, now, &out.emplace_back());
  }
  return out;
}

}  // namespace varnel::manager
