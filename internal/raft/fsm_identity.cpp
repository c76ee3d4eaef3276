// The Colony's identity (set once), its epoch (set to 1 once, then advanced by one at a time) and
// its join window (the bounded span during which join requests are accepted).
//
// These singletons are handed out as copies, in results and reads alike.

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

template <class T>
Record<T> CopyOf(const Record<T>& stored) {
  // A fresh record, so a caller that keeps a result shares nothing with the store; null stays
  // null.
  return stored ? std::make_shared<const T>(*stored) : nullptr;
}

// A recorded identity with an empty id, or a recorded epoch of 0, counts as none.
const v1::ColonyIdentity* RecordedIdentity(const FSMStore& s) {
  // The returned pointer borrows from the record in the store. Use it only under the FSM's lock
  // and before a new record is set; the public reads copy the value out first.
  const Record<v1::ColonyIdentity>& id = s.colony_identity();
  return id && !id->colony_id().empty() ? id.get() : nullptr;
}

const v1::ColonyEpoch* RecordedEpoch(const FSMStore& s) {
  const Record<v1::ColonyEpoch>& epoch = s.colony_epoch();
  return epoch && epoch->epoch() != 0 ? epoch.get() : nullptr;
}

}  // namespace

// For callers that already hold the FSM's lock, as the handlers do; FSM::ColonyEpoch takes the
// lock and then calls this.
uint64_t colonyEpochLocked(const FSMStore& s) {
  const v1::ColonyEpoch* epoch = RecordedEpoch(s);
  return epoch ? epoch->epoch() : 0;
}

// Accepts one non-empty id for the life of the log. The id, its setter and its creation time are
// all taken from the command, so every node that applies the entry stores the same record.
FSMApplyResult applySetColonyIdentity(FSMStore& s, uint64_t index, v1::SetColonyIdentity& op) {
  if (op.colony_id().empty()) {
    return Refuse(index,
                  "SetColonyIdentity: refusing an empty colony_id; there is exactly one way to say "
                  "\"no Colony identity recorded\" and it is the absence of any SetColonyIdentity "
                  "in this Colony's log, so an empty ID is not an unset marker");
  }
  // Also when both are equal: an identity is set by one entry of the log, never by two.
  if (const v1::ColonyIdentity* recorded = RecordedIdentity(s)) {
    return Refusef(index,
                   "SetColonyIdentity: refusing to change this Colony's identity from {} to {} "
                   "because a Colony identity is set exactly once and can never be rewritten; a "
                   "node that wants a different identity is forming a new Colony, not joining "
                   "this one",
                   Q(recorded->colony_id()), Q(op.colony_id()));
  }
  auto next = std::make_shared<v1::ColonyIdentity>();
  next->set_colony_id(op.colony_id());
  next->set_set_by(op.set_by());
  next->set_created_unix(op.created_unix());
  s.set_colony_identity(next);
  return Answer(index, &FSMApplyResult::ColonyIdentity, CopyOf<v1::ColonyIdentity>(next));
}

// Establishes epoch 1 and accepts no other value. The order of the checks decides which refusal is
// given: 0 gets its own text, and 2 is told to use AdvanceColonyEpoch even when an epoch is
// already recorded.
FSMApplyResult applySetColonyEpoch(FSMStore& s, uint64_t index, v1::SetColonyEpoch& op) {
  constexpr uint64_t kFirstEpoch = 1;
  if (op.epoch() == 0) {
    return Refuse(index,
                  "SetColonyEpoch: refusing an epoch of 0; there is exactly one way to say \"no "
                  "Colony epoch recorded\" and it is the absence of any SetColonyEpoch in this "
                  "Colony's log, so 0 is not an unset marker");
  }
  if (op.epoch() != kFirstEpoch) {
    return Refusef(index,
                   "SetColonyEpoch: refusing to establish epoch {} because a Colony's epoch is "
                   "initialised to {} (ADR-0156's Decision 3: there is nothing in the existing "
                   "state from which a generation count could be recovered, so 1 is the only "
                   "consistent starting value); use AdvanceColonyEpoch to move past it",
                   op.epoch(), kFirstEpoch);
  }
  if (const v1::ColonyEpoch* recorded = RecordedEpoch(s)) {
    return Refusef(index,
                   "SetColonyEpoch: refusing to re-establish this Colony's epoch at {} because it "
                   "is already at {}, and an epoch is set exactly once and only ever advances from "
                   "there; a Colony that wants a different generation is advancing, not "
                   "re-establishing",
                   kFirstEpoch, recorded->epoch());
  }
  auto next = std::make_shared<v1::ColonyEpoch>();
  next->set_epoch(kFirstEpoch);
  next->set_previous_epoch(0);
  next->set_set_by(op.set_by());
  next->set_set_at_unix(op.set_at_unix());
  s.set_colony_epoch(next);
  return Answer(index, &FSMApplyResult::ColonyEpoch, CopyOf<v1::ColonyEpoch>(next));
}

// By exactly one: the sequence of epochs in the log is the sequence of generations there were.
FSMApplyResult applyAdvanceColonyEpoch(FSMStore& s, uint64_t index, v1::AdvanceColonyEpoch& op) {
  const v1::ColonyEpoch* recorded = RecordedEpoch(s);
  // Has to come before the arithmetic check: with "none" read as 0, a command for epoch 1 would
  // pass as 0 + 1 and establish the epoch without SetColonyEpoch.
  if (!recorded) {
    return Refusef(index,
                   "AdvanceColonyEpoch: refusing to advance to epoch {} because this Colony has no "
                   "epoch recorded yet; \"advance from nothing\" has no defined answer, and the "
                   "epoch must be established by SetColonyEpoch first",
                   op.epoch());
  }
  // Taken by value, because recorded points into the record that set_colony_epoch replaces below.
  const uint64_t current = recorded->epoch();
  // The command names its target instead of asking for "the next one", so an entry applied twice
  // cannot advance twice. At epoch 1 only 2 is accepted: a second command for 2 then finds current
  // at 2, expects 3 and is refused.
  if (op.epoch() != current + 1) {
    return Refusef(index,
                   "AdvanceColonyEpoch: refusing to advance this Colony's epoch from {} to {}; an "
                   "epoch advances by exactly one, so the only valid target is {}. A jump leaves a "
                   "hole in the sequence, and the sequence in this log IS the sequence of "
                   "generations that existed",
                   current, op.epoch(), current + 1);
  }
  auto next = std::make_shared<v1::ColonyEpoch>();
  next->set_epoch(op.epoch());
  next->set_previous_epoch(current);
  next->set_set_by(op.set_by());
  next->set_set_at_unix(op.set_at_unix());
  s.set_colony_epoch(next);
  return Answer(index, &FSMApplyResult::ColonyEpoch, CopyOf<v1::ColonyEpoch>(next));
}

// A window is never extended in place: a different window means closing this one and opening
// another, two visible entries.
FSMApplyResult applyOpenColonyJoinWindow(FSMStore& s, uint64_t index,
                                         v1::OpenColonyJoinWindow& op) {
  // The ceiling travels in the command, so the decision rests on the log entry and not on each
  // node's own configuration. It is checked before the duration, so that a ceiling of 0 is
  // reported as missing and not as a limit of 0 seconds.
  if (op.max_duration_seconds() <= 0) {
    return Refusef(index,
                   "OpenColonyJoinWindow: refusing to open a window with no configured ceiling "
                   "(max_duration_seconds is {}); the leader's colony_join_window_seconds is what "
                   "bounds this, and a window with no bound is not a bounded window",
                   op.max_duration_seconds());
  }
  if (op.duration_seconds() <= 0) {
    return Refusef(index, "OpenColonyJoinWindow: duration_seconds must be positive, got {}",
                   op.duration_seconds());
  }
  // The ceiling itself is allowed: with a ceiling of 3600, a window of 3600 seconds opens and one
  // of 3601 is refused.
  if (op.duration_seconds() > op.max_duration_seconds()) {
    return Refusef(index,
                   "OpenColonyJoinWindow: refusing a {}-second window because this Colony's "
                   "configured ceiling is {} seconds (colony_join_window_seconds in keeperd.json "
                   "on the leader); close the current window and open a new one if that is what "
                   "you want",
                   op.duration_seconds(), op.max_duration_seconds());
  }
  const Record<v1::ColonyJoinWindow>& window = s.colony_join_window();
  // The end is exclusive and is measured against the command's time, not a local clock, so
  // replaying the log gives the same answer. A window that ends at 1700003600 blocks a command
  // stamped 1700003599, with 1 second left, but not one stamped 1700003600. An expired window may
  // still have enabled set; it counts as over and is replaced without a close.
  if (window && window->enabled() && op.now_unix() < window->expires_at_unix()) {
    return Refusef(index,
                   "OpenColonyJoinWindow: a join window is already open on this Colony until {} "
                   "({} seconds from now); close it first if you want a different one, because "
                   "extending a window in place is exactly what a join window must not do",
                   window->expires_at_unix(), WrapSub(window->expires_at_unix(), op.now_unix()));
  }
  auto next = std::make_shared<v1::ColonyJoinWindow>();
  next->set_enabled(true);
  next->set_opened_by(op.opened_by());
  next->set_opened_by_key(op.opened_by_key());
  next->set_opened_at_unix(op.now_unix());
  // Wraps for a time near the top of the range; the end then lies before the opening, and the
  // check above treats the window as already over.
  next->set_expires_at_unix(WrapAdd(op.now_unix(), op.duration_seconds()));
  s.set_colony_join_window(next);
  return Answer(index, &FSMApplyResult::ColonyJoinWindow, CopyOf<v1::ColonyJoinWindow>(next));
}

// Never refused: closing what is not open answers success with no record.
FSMApplyResult applyCloseColonyJoinWindow(FSMStore& s, uint64_t index,
                                          v1::CloseColonyJoinWindow& op) {
  // A reference to the store's own record, so it is read in full, through the copy below, before
  // the new record is set.
  const Record<v1::ColonyJoinWindow>& window = s.colony_join_window();
  if (!window || !window->enabled())
    return Answer(index, &FSMApplyResult::ColonyJoinWindow, nullptr);
  // Editing a copy keeps who opened the window and when. Only the flag and the end change: a
  // window opened at 1700003600 for 60 seconds and closed at 1700003610 ends at 1700003610 instead
  // of 1700003660.
  std::shared_ptr<v1::ColonyJoinWindow> next = Copy(*window);
  next->set_enabled(false);
  next->set_expires_at_unix(op.now_unix());
  s.set_colony_join_window(next);
  return Answer(index, &FSMApplyResult::ColonyJoinWindow, CopyOf<v1::ColonyJoinWindow>(next));
}

// In this and the other reads below, the return value is built before the lock guard is destroyed,
// so the copy is complete before another thread can replace the record.
std::optional<v1::ColonyIdentity> FSM::ColonyIdentityState() const {
  std::lock_guard lock(mu_);
  const v1::ColonyIdentity* id = RecordedIdentity(*store_);
  return id ? std::optional<v1::ColonyIdentity>(*id) : std::nullopt;
}

// Returns the empty string when no identity is recorded. That is unambiguous, because
// applySetColonyIdentity refuses an empty id.
std::string FSM::ColonyID() const {
  std::lock_guard lock(mu_);
  const v1::ColonyIdentity* id = RecordedIdentity(*store_);
  return id ? id->colony_id() : std::string();
}

std::optional<v1::ColonyEpoch> FSM::ColonyEpochState() const {
  std::lock_guard lock(mu_);
  const v1::ColonyEpoch* epoch = RecordedEpoch(*store_);
  return epoch ? std::optional<v1::ColonyEpoch>(*epoch) : std::nullopt;
}

uint64_t FSM::ColonyEpoch() const {
  std::lock_guard lock(mu_);
  return colonyEpochLocked(*store_);
}

// Returns the stored window even when it is closed or expired; nullopt means only that none is
// stored. A caller that wants to know whether joining is open has to check both enabled and the
// end against its own time.
std::optional<v1::ColonyJoinWindow> FSM::ColonyJoinWindowState() const {
  std::lock_guard lock(mu_);
  const Record<v1::ColonyJoinWindow>& window = store_->colony_join_window();
  return window ? std::optional<v1::ColonyJoinWindow>(*window) : std::nullopt;
}

// Draws a random version 4 UUID in lower-case text. Each call gives a different answer, so it must
// not run inside a handler, where every node would store its own id. The id has to be chosen once
// and carried in a SetColonyIdentity command.
core::Result<std::string> newColonyID() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char cause[256] = "RAND_bytes failed";
    // ERR_get_error takes the oldest queued error and returns 0 when there is none, in which case
    // the default text stands. The clear below drops what is left in this thread's queue, so that
    // a later OpenSSL call does not report it as its own.
    if (unsigned long code = ERR_get_error(); code != 0)
      ERR_error_string_n(code, cause, sizeof cause);
    ERR_clear_error();
    return core::Error::New(std::string("reading random bytes for a Colony identity: ") + cause);
  }
  // Keeps the low four bits and fixes the high ones, so 0xab becomes 0x4b and the third group
  // starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf and the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace varnel::raft
