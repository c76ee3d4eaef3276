// Controlled Colony updates: one single-flight operation at a time, held by one keeperd process
// (node id and incarnation) and proven by a fence whose token is the log index that minted it.
// Every change after the grant presents the fence; every step and the final verdict carry an
// outcome, a detail and, for the two strong outcomes, evidence.
//
// At most one record is active. After each grant and each settlement at most 32 settled records
// stay, those with the highest fence tokens.

#include <algorithm>
#include <array>

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

// Counts settled records only. With 33 of them holding tokens 10 to 42, the one with token 10 is
// dropped; the active update comes on top of the 32.
constexpr size_t kKeepSettled = 32;

// The refusal texts list the outcomes in this order. Code below also spells out "confirmed",
// "failed" and "unobserved", so renaming one means changing it there too.
constexpr std::array<std::string_view, 5> kOutcomes = {"confirmed", "failed", "blocked",
                                                       "unobserved", "unverified"};

// Compares exact text, so an empty outcome or "Confirmed" with a capital is not recognised.
bool RecognisedOutcome(std::string_view outcome) {
  return std::find(kOutcomes.begin(), kOutcomes.end(), outcome) != kOutcomes.end();
}

// The five outcomes as the texts list them: "\"confirmed\", \"failed\", ...".
std::string OutcomeList() {
  std::string out;
  for (std::string_view o : kOutcomes) {
    // out is still empty only before the first outcome, which keeps a separator from leading the
    // list.
    if (!out.empty()) out += ", ";
    out += Q(o);
  }
  return out;
}

// Written to sit in the middle of a refusal sentence: a step "drain" gives "at step drain".
std::string StepText(const v1::ColonyUpdate& u) {
  return u.step().empty() ? "no step recorded" : "at step " + u.step();
}

FSMApplyResult WithUpdate(uint64_t index, Record<v1::ColonyUpdate> u) {
  return Answer(index, &FSMApplyResult::ColonyUpdate, std::move(u));
}

// The handlers below change a clone and then put it in the table, so a command refused halfway
// leaves the stored record as it was, and the old values stay readable while the new record is
// built.
std::shared_ptr<v1::ColonyUpdate> cloneColonyUpdate(const v1::ColonyUpdate& u) { return Copy(u); }

using UpdateEntry = std::pair<std::string, Record<v1::ColonyUpdate>>;

// Settled records with their keys, highest fence token first; the key orders equal tokens, which
// only a state put together by hand can hold, so every node evicts the same records.
std::vector<UpdateEntry> settledColonyUpdates(const Table<v1::ColonyUpdate>& updates) {
  std::vector<UpdateEntry> settled;
  for (const auto& [key, u] : updates.all()) {
    if (!u->active()) settled.emplace_back(key, u);
  }
  // Stability is what keeps equal tokens in the order the table was walked. A plain sort could
  // order them differently from node to node, and the nodes would then evict different records.
  std::stable_sort(settled.begin(), settled.end(), [](const auto& a, const auto& b) {
    return a.second->fence_token() > b.second->fence_token();
  });
  return settled;
}

// By key: a record's operation_id names its key in every state this system writes, but a state
// restored from elsewhere may differ, and eviction must remove the record it judged, never another.
void evictSettledColonyUpdates(Table<v1::ColonyUpdate>& updates, size_t keep) {
  std::vector<UpdateEntry> settled = settledColonyUpdates(updates);
  // Starts past the records to keep, so nothing is erased while there are no more than keep. With
  // 34 settled and keep at 32, positions 32 and 33 go, the two with the lowest tokens.
  for (size_t i = keep; i < settled.size(); ++i) updates.Erase(settled[i].first);
}

// The active update with its key (an empty key and null when none is active). A changed copy goes
// back under that key, in the old record's place.
UpdateEntry ActiveEntry(const FSMStore& s) {
  for (const auto& [key, u] : s.colony_updates().all()) {
    if (u->active()) return {key, u};
  }
  return {};
}

// An empty error means the record is acceptable. The name is checked first, then outcome, detail
// and evidence, so each text can quote values that have already passed. The record's position is
// judged separately, by appendColonyUpdateStep.
core::Error validateColonyUpdateStep(const v1::ColonyUpdateStepRecord& step) {
  if (step.step().empty()) {
    return core::Error::New(
        "step record names no step, so its outcome cannot be attributed to anything");
  }
  if (!RecognisedOutcome(step.outcome())) {
    return core::Error::New(fmt::format(
        "step record for {} carries outcome {}, which is not one of the recognised outcomes ({})",
        Q(step.step()), Q(step.outcome()), OutcomeList()));
  }
  if (step.detail().empty()) {
    return core::Error::New(
        fmt::format("step record for {} carries outcome {} but no detail - an unbacked verdict is "
                    "not a record",
                    Q(step.step()), Q(step.outcome())));
  }
  // Only the two strong outcomes need evidence; "blocked", "unobserved" and "unverified" pass
  // without it. The flag also picks the verb, so a bare "failed" is told it must cite what proves
  // it.
  const bool confirmed = step.outcome() == "confirmed";
  if ((confirmed || step.outcome() == "failed") && step.evidence().empty()) {
    return core::Error::New(fmt::format(
        "step record for {} claims {} with no evidence - a {} must cite what {} it", Q(step.step()),
        Q(step.outcome()), Q(step.outcome()), confirmed ? "confirms" : "proves"));
  }
  return core::Error();
}

// Leaves out index, since the caller has already picked the recorded step by it, and
// recorded_at_unix, which the store sets itself, so a retry cannot be expected to carry the same
// value. The four-iterator std::equal also compares lengths, so a retry with one more piece of
// evidence is not the same step.
bool SameStep(const v1::ColonyUpdateStepRecord& a, const v1::ColonyUpdateStepRecord& b) {
  return a.step() == b.step() && a.outcome() == b.outcome() && a.detail() == b.detail() &&
         a.node_id() == b.node_id() &&
         std::equal(a.evidence().begin(), a.evidence().end(), b.evidence().begin(),
                    b.evidence().end());
}

// Call this only after appendColonyUpdateStep has returned false. That rules out an index equal to
// the number of steps, for which the lookup below would read past the end.
std::string colonyUpdateStepRefusal(const v1::ColonyUpdate& u,
                                    const v1::ColonyUpdateStepRecord& step) {
  const auto n = static_cast<uint32_t>(u.steps_size());
  // With 2 records written, positions 0 and 1 exist and 2 is next. Position 3 leaves a gap and is
  // refused here, while position 1 with other content falls through to the text that quotes both
  // versions.
  if (step.index() > n) {
    return fmt::format(
        "step position {} skips ahead of the {} step record(s) already written; steps are "
        "recorded in order so a reader can never be shown a gap it cannot explain",
        step.index(), n);
  }
  const v1::ColonyUpdateStepRecord& recorded = u.steps(static_cast<int>(step.index()));
  return fmt::format(
      "step position {} is already recorded as {} ({} on {}) and this request says {} ({} on {}); "
      "a step record is immutable once written, so a holder that has been superseded cannot "
      "rewrite one",
      step.index(), Q(recorded.step()), Q(recorded.outcome()), Q(recorded.node_id()),
      Q(step.step()), Q(step.outcome()), Q(step.node_id()));
}

// A faithful replay of a recorded step is accepted and appends nothing, so a holder that retries
// after a lost answer does not fail.
bool appendColonyUpdateStep(v1::ColonyUpdate& u, const v1::ColonyUpdateStepRecord& step) {
  const auto n = static_cast<uint32_t>(u.steps_size());
  if (step.index() == n) {
    v1::ColonyUpdateStepRecord* added = u.add_steps();
    *added = step;
    added->set_recorded_at_unix(u.updated_at_unix());
    return true;
  }
  if (step.index() < n) return SameStep(u.steps(static_cast<int>(step.index())), step);
  return false;
}

// Looks at the request alone, so it cannot tell whether the receiver already holds the update. The
// handler checks that against the current record.
core::Error validateColonyUpdateHandover(const v1::HandoverColonyUpdate& op) {
  if (op.to_node_id().empty()) {
    return core::Error::New(
        "no receiving node was named, so there is no coordinator to hand the operation to");
  }
  if (op.to_holder_incarnation().empty()) {
    return core::Error::New(
        "no receiving incarnation was named, so the incoming coordinator could not be told apart "
        "from the process it replaces");
  }
  if (op.reason().empty()) {
    return core::Error::New(
        "no reason was given - \"who gave this away, and why\" is the first question an operator "
        "asks when a sweep stops near its end, and the record has to answer it");
  }
  return core::Error();
}

// The active update, its key and the fence presented to it; a command whose fence does not match
// gets the fence refusal for its action.
struct Fenced {
  std::string key;
  Record<v1::ColonyUpdate> active;
  // When this is empty, active is not null, because a fence never matches a missing update. When
  // it is set, active may be null, so handlers must return the refusal before they touch active.
  std::optional<std::string> refusal;
};

// The common entrance of advance, release and handover. action is the phrase that completes
// "refusing to ..." in the text.
Fenced CheckFence(const FSMStore& s, std::string_view action, const v1::ColonyUpdateFence& fence) {
  auto [key, active] = ActiveEntry(s);
  Fenced f{std::move(key), std::move(active), std::nullopt};
  if (!fenceMatchesActive(&fence, f.active.get())) {
    f.refusal = fenceRefusal(action, fence, f.active.get());
  }
  return f;
}

}  // namespace

// Gives the record without its key. Code that writes a changed record back needs ActiveEntry,
// since the key may differ from the operation id.
Record<v1::ColonyUpdate> activeColonyUpdate(const FSMStore& s) { return ActiveEntry(s).second; }

bool fenceMatchesActive(const v1::ColonyUpdateFence* fence, const v1::ColonyUpdate* active) {
  if (fence == nullptr || active == nullptr) return false;
  // A fence with a blank part matches nothing, not even an active record with the same blank,
  // which a restored state could hold. Token 0 is the protobuf default and counts as not given.
  if (fence->operation_id().empty() || fence->holder_node_id().empty() ||
      fence->holder_incarnation().empty() || fence->fence_token() == 0) {
    return false;
  }
  // All four parts must agree. The incarnation tells a restarted process from its predecessor on
  // the same node, and the token shuts out a holder from before a handover: once 10 has become 25,
  // a fence with 10 fails.
  return fence->operation_id() == active->operation_id() &&
         fence->holder_node_id() == active->holder_node_id() &&
         fence->holder_incarnation() == active->holder_incarnation() &&
         fence->fence_token() == active->fence_token();
}

std::string fenceRefusal(std::string_view action, const v1::ColonyUpdateFence& fence,
                         const v1::ColonyUpdate* active) {
  if (active == nullptr) {
    return fmt::format(
        "refusing to {}: no controlled update is currently in progress, so the fence presented "
        "(operation {}, holder {}, incarnation {}, token {}) names nothing that exists",
        action, Q(fence.operation_id()), Q(fence.holder_node_id()), Q(fence.holder_incarnation()),
        fence.fence_token());
  }
  // Shows what is running next to what was presented, so a holder can see which part differs. With
  // no target the text says "nothing yet"; with target comb-3 it says "on comb-3".
  return fmt::format(
      "refusing to {}: the colony is running controlled update {}, held by {} (incarnation {}) at "
      "fence token {}, {}, {} - the fence presented (operation {}, holder {}, incarnation {}, "
      "token "
      "{}) does not match it",
      action, Q(active->operation_id()), Q(active->holder_node_id()),
      Q(active->holder_incarnation()), active->fence_token(),
      active->target_node_id().empty() ? "nothing yet" : "on " + active->target_node_id(),
      StepText(*active), Q(fence.operation_id()), Q(fence.holder_node_id()),
      Q(fence.holder_incarnation()), fence.fence_token());
}

// A takeover must be asked for: it settles the displaced update as "unobserved", since nobody has
// looked at what its holder had done, and fences that holder out.
FSMApplyResult applyAcquireColonyUpdate(FSMStore& s, uint64_t index, v1::AcquireColonyUpdate& op) {
  if (op.operation_id().empty()) {
    return Refuse(index,
                  "AcquireColonyUpdate: no operation id was given, so there is no operation to "
                  "run and nothing a later reader could name");
  }
  if (op.holder_node_id().empty()) {
    return Refuse(index,
                  "AcquireColonyUpdate: no holder node id was given, so the single-flight could "
                  "not record who holds it");
  }
  if (op.holder_incarnation().empty()) {
    return Refuse(index,
                  "AcquireColonyUpdate: no holder incarnation was given, so a replacement keeperd "
                  "could not be told apart from the process it replaced");
  }
  Table<v1::ColonyUpdate>& updates = s.colony_updates();
  // Checked before the single-flight rule, so asking again with the id of the running update is
  // refused as reuse even when takeover is set. Without this, the new record would overwrite the
  // old one under the same key.
  if (Record<v1::ColonyUpdate> used = updates.Get(op.operation_id())) {
    const std::string state = used->active()
                                  ? "still in progress"
                                  : fmt::format("already settled ({} at {})", Q(used->outcome()),
                                                used->settled_at_unix());
    return Refusef(index,
                   "AcquireColonyUpdate: operation id {} has already been used (granted at fence "
                   "token {}, {}); re-granting it would reset the fence and un-fence whatever its "
                   "previous holder still holds, so resume it with "
                   "AdvanceColonyUpdate/ReleaseColonyUpdate instead, or name a new operation id",
                   Q(op.operation_id()), used->fence_token(), state);
  }
  // The key is kept because the displaced record has to go back under it, which need not be its
  // operation id.
  auto [active_key, active] = ActiveEntry(s);
  if (active && !op.takeover()) {
    return Refusef(index,
                   "AcquireColonyUpdate: controlled update {} is already in progress, held by node "
                   "{} (incarnation {}) at fence token {}, {}; only one controlled update may "
                   "exist in the Colony at a time - this request was refused, and a takeover must "
                   "be an explicit, deliberate act by whoever takes responsibility",
                   Q(active->operation_id()), Q(active->holder_node_id()),
                   Q(active->holder_incarnation()), active->fence_token(), StepText(*active));
  }
  if (active) {
    // active keeps pointing at the old record after the table entry is replaced. The detail text
    // below reads the former holder from it, and the takeover flag is derived from it later.
    std::shared_ptr<v1::ColonyUpdate> displaced = cloneColonyUpdate(*active);
    displaced->set_active(false);
    displaced->set_outcome("unobserved");
    // Times come from the command and not from a local clock, so each node that applies this log
    // entry writes the same record.
    displaced->set_settled_at_unix(op.requested_at_unix());
    displaced->set_updated_at_unix(op.requested_at_unix());
    displaced->set_detail(fmt::format(
        "displaced by controlled update {}, granted to {} (incarnation {}) at fence token {}; this "
        "operation's fate is unobserved - its previous holder ({}, incarnation {}, fence token {}) "
        "is fenced out of both the update record and the restart-lease path, but nobody has "
        "looked at what it had already done, and it is not resumable",
        Q(op.operation_id()), Q(op.holder_node_id()), Q(op.holder_incarnation()), index,
        Q(active->holder_node_id()), Q(active->holder_incarnation()), active->fence_token()));
    // Settles the old update before the new one is stored, which keeps at most one active, and
    // before eviction, so that the displaced record is counted. If 32 were settled already, it
    // makes 33 and the lowest token goes.
    updates.Put(active_key, displaced);
  }
  auto granted = std::make_shared<v1::ColonyUpdate>();
  granted->set_operation_id(op.operation_id());
  granted->set_holder_node_id(op.holder_node_id());
  granted->set_holder_incarnation(op.holder_incarnation());
  // Log indexes only grow, so each new grant has a higher token than the earlier ones. Raft
  // numbers its entries from 1, which leaves 0 free to mean that no token was given.
  granted->set_fence_token(index);
  granted->set_granted_at_unix(op.requested_at_unix());
  granted->set_updated_at_unix(op.requested_at_unix());
  granted->set_active(true);
  // Records whether an update was really displaced, not what was asked for: a request with
  // takeover set while nothing was running is stored as false.
  granted->set_takeover(active != nullptr);
  updates.Put(granted->operation_id(), granted);
  evictSettledColonyUpdates(updates, kKeepSettled);
  return WithUpdate(index, std::move(granted));
}

// The fence comes first, then the step record, then the loose fields. All changes are made on a
// clone, so a step that is refused leaves no part of the command behind.
FSMApplyResult applyAdvanceColonyUpdate(FSMStore& s, uint64_t index, v1::AdvanceColonyUpdate& op) {
  Fenced f = CheckFence(s, "advance the controlled update", op.fence());
  if (f.refusal) return Refuse(index, std::move(*f.refusal));
  std::shared_ptr<v1::ColonyUpdate> next = cloneColonyUpdate(*f.active);
  if (op.has_step_record()) {
    // An error object tests true when it holds an error, so this branch is the refusal. The
    // content is checked before the position because an append would otherwise store a record with
    // no backing.
    if (core::Error err = validateColonyUpdateStep(op.step_record())) {
      return Refusef(index, "refusing to advance controlled update {}: {}", Q(next->operation_id()),
                     err.message());
    }
    // A repeated identical step counts as success and adds nothing, but the command carries on, so
    // its step, target and detail are still applied below.
    if (!appendColonyUpdateStep(*next, op.step_record())) {
      return Refusef(index, "refusing to advance controlled update {}: {}", Q(next->operation_id()),
                     colonyUpdateStepRefusal(*next, op.step_record()));
    }
  }
  // Empty means not given, and the earlier value stays. An advance can therefore replace these
  // three fields but cannot clear them.
  if (!op.step().empty()) next->set_step(op.step());
  if (!op.target_node_id().empty()) next->set_target_node_id(op.target_node_id());
  if (!op.detail().empty()) next->set_detail(op.detail());
  // Store first, then move. The other way round, next would already be null when it reached the
  // table.
  s.colony_updates().Put(f.key, next);
  return WithUpdate(index, std::move(next));
}

FSMApplyResult applyReleaseColonyUpdate(FSMStore& s, uint64_t index, v1::ReleaseColonyUpdate& op) {
  Fenced f = CheckFence(s, "settle the controlled update", op.fence());
  if (f.refusal) return Refuse(index, std::move(*f.refusal));
  // Refers into the old record, which f keeps alive until the handler returns.
  const std::string& id = f.active->operation_id();
  if (!RecognisedOutcome(op.outcome())) {
    return Refusef(index,
                   "refusing to settle controlled update {} with outcome {}, which is not one of "
                   "the recognised outcomes ({}); \"the update finished\" is a claim like any "
                   "other and is not the absence of one",
                   Q(id), Q(op.outcome()), OutcomeList());
  }
  if (op.detail().empty()) {
    return Refusef(index,
                   "refusing to settle controlled update {} as {} with no detail - an unbacked "
                   "verdict is not a record",
                   Q(id), Q(op.outcome()));
  }
  // The clone carries over the steps, handovers and fence of the running update, so the settled
  // record keeps its history. With active now false, the same fence sent again no longer matches,
  // and a repeated release is refused.
  std::shared_ptr<v1::ColonyUpdate> next = cloneColonyUpdate(*f.active);
  next->set_active(false);
  next->set_outcome(op.outcome());
  next->set_detail(op.detail());
  next->set_settled_at_unix(op.completed_at_unix());
  next->set_updated_at_unix(op.completed_at_unix());
  s.colony_updates().Put(f.key, next);
  // Must follow the Put, so that the update just settled counts towards the limit. A 33rd settled
  // record pushes out the one with the lowest token.
  evictSettledColonyUpdates(s.colony_updates(), kKeepSettled);
  return WithUpdate(index, std::move(next));
}

// Each handover mints a new fence token (this entry's index); from then on only the receiver's
// fence matches.
FSMApplyResult applyHandoverColonyUpdate(FSMStore& s, uint64_t index,
                                         v1::HandoverColonyUpdate& op) {
  Fenced f = CheckFence(s, "hand over the controlled update", op.from_fence());
  if (f.refusal) return Refuse(index, std::move(*f.refusal));
  const v1::ColonyUpdate& current = *f.active;
  if (core::Error err = validateColonyUpdateHandover(op)) {
    return Refusef(index, "refusing to hand over controlled update {}: {}",
                   Q(current.operation_id()), err.message());
  }
  // Both parts must be equal for this refusal. Handing over from incarnation 1 to incarnation 2 on
  // the same node is allowed, as that is a different process.
  if (op.to_node_id() == current.holder_node_id() &&
      op.to_holder_incarnation() == current.holder_incarnation()) {
    return Refusef(index,
                   "refusing to hand over controlled update {} to node {} (incarnation {}): that "
                   "is the coordinator that already holds it, so the handover would change nothing "
                   "while still minting a higher fence token and recording a change of holder "
                   "that did not happen",
                   Q(current.operation_id()), Q(op.to_node_id()), Q(op.to_holder_incarnation()));
  }
  // The update stays active and keeps its steps, so the receiver goes on at the next free step
  // position.
  std::shared_ptr<v1::ColonyUpdate> next = cloneColonyUpdate(current);
  v1::ColonyUpdateHandover* h = next->add_handovers();
  // The "from" side is read from the stored record, not from the request, and from current instead
  // of next, whose holder fields are overwritten further down.
  h->set_from_node_id(current.holder_node_id());
  h->set_from_incarnation(current.holder_incarnation());
  h->set_from_fence_token(current.fence_token());
  h->set_to_node_id(op.to_node_id());
  h->set_to_incarnation(op.to_holder_incarnation());
  // Equals the token the update itself gets below, so the history forms a chain. Granted at 10 and
  // handed over at entries 25 and 40, it reads 10 to 25, then 25 to 40.
  h->set_to_fence_token(index);
  h->set_reason(op.reason());
  h->set_handed_over_at_unix(op.requested_at_unix());
  next->set_holder_node_id(op.to_node_id());
  next->set_holder_incarnation(op.to_holder_incarnation());
  next->set_fence_token(index);
  next->set_updated_at_unix(op.requested_at_unix());
  s.colony_updates().Put(f.key, next);
  return WithUpdate(index, std::move(next));
}

// Copies the records out under a single lock, so the active update and the settled list belong to
// the same moment and stay valid after the lock is released. Settled updates come highest fence
// token first, and active stays empty when nothing is running.
ColonyUpdateStateAnswer FSM::ColonyUpdateState() const {
  std::lock_guard lock(mu_);
  ColonyUpdateStateAnswer out;
  if (Record<v1::ColonyUpdate> active = activeColonyUpdate(*store_)) out.active = *active;
  for (const UpdateEntry& u : settledColonyUpdates(store_->colony_updates())) {
    out.settled.push_back(*u.second);
  }
  return out;
}

// Looks up by table key and finds active and settled updates alike. An id that was never used and
// one whose record has been evicted both give nullopt.
std::optional<v1::ColonyUpdate> FSM::ColonyUpdateByID(std::string_view operation_id) const {
  std::lock_guard lock(mu_);
  Record<v1::ColonyUpdate> u = store_->colony_updates().Get(operation_id);
  return u ? std::optional<v1::ColonyUpdate>(*u) : std::nullopt;
}

}  // namespace varnel::raft
