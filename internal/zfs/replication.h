// Generation-fenced replication: a dataset goes from one Comb to another by numbered replication
// snapshots ("varnel-repl-00000042" is generation 42), each stream guarded by a fence so that a
// destination only ever moves strictly forward; an interrupted receive is resumed only with the
// destination's own resume token; and every answer zfs did not give in a usable form is reported
// as unobserved (UnobservedError) rather than guessed.
//
// Three kinds of failure stay apart so a caller can act on each, all findable with core::As<T>
// along a chain of wraps: refusals by the fence or the resume rules (FenceError,
// ResumableDestError, the sentinels below), zfs's own answers (plain "zfs <args>: <stderr>"), and
// undetermined outcomes (UnobservedError: cancelled, not executable, not started, stream cut short,
// state not observable, an unrecognised token). Nothing is retried; nothing here keeps state.
//
// The runs go through the Manager's Runner, zfs being killed when the context ends and the wait
// on its pipes bounded by 20 s after it exits or the context ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/zfs/zfs.h"

namespace varnel::zfs {

inline constexpr uint32_t kMaxGeneration = 99999999;
inline constexpr std::string_view kReplPrefix = "varnel-repl-";

// SendKind
inline constexpr std::string_view kSendFull = "full";
inline constexpr std::string_view kSendResume = "resume";
inline constexpr std::string_view kSendIncremental = "incremental";
inline constexpr std::string_view kSendFullIncremental = "full_incremental";
// FenceReason (any other value prints as it is)
inline constexpr std::string_view kRefuseStale = "refuse_stale";
inline constexpr std::string_view kRefuseNoGeneration = "refuse_no_generation";
inline constexpr std::string_view kRefuseNoResyncOrigin = "refuse_no_resync_origin";
inline constexpr std::string_view kRefuseIncrementalSourceMissing = "refuse_incremental_source_missing";
// ResumeTokenState
inline constexpr std::string_view kTokenLive = "live";
inline constexpr std::string_view kTokenNone = "none";
inline constexpr std::string_view kTokenStale = "stale";
inline constexpr std::string_view kTokenUnknown = "unknown";

// Sentinels, compared with core::Is.
const Error& ErrGenerationFenceRefused();  // "zfs: generation fence refused the send"
const Error& ErrDestinationResumable();    // "zfs: destination has a live receive resume token"
// "zfs: the supplied resume token is stale: the destination reports no receive in progress"
const Error& ErrStaleResumeToken();
const Error& ErrAckRollback();          // "zfs: refusing to roll the acked generation backwards"
const Error& ErrGenerationExhausted();  // "zfs: replication generation counter exhausted"

// The snapshot part of generation g: "varnel-repl-" and eight digits.
std::string ReplSnapshotPart(uint32_t g);
// The generation of a replication snapshot part (white space around it allowed), else nullopt.
std::optional<uint32_t> ParseReplSnapshotName(std::string_view part);
// 1 to 4096 characters from "!" to "~", and not "-", "none", "null", "(null)", "unknown" or
// "unavailable" in any case.
bool IsPlausibleToken(std::string_view token);

struct SourceState {
  std::string Dataset;
  uint32_t LastAckedGeneration = 0;
  bool HaveLastAcked = false;
  std::string LastAckedSnapshot;
  bool LastAckedSnapshotPresent = false;
  std::string FallbackFromSnapshot;  // the resync origin, or empty
};

// The durable ack state of one replication policy; it only ever moves forward.
struct LastAcked {
  std::string PolicyID;
  std::string Dataset;  // relative source dataset
  uint32_t Generation = 0;
  bool HaveGeneration = false;
  std::string Snapshot;  // relative snapshot name of Generation

  std::string ReplSnapshot(uint32_t g) const;  // Dataset + "@" + ReplSnapshotPart(g)
  // 1 with nothing acked, else Generation + 1; past kMaxGeneration: ErrGenerationExhausted.
  Result<uint32_t> NextGeneration() const;
  // A new record at g; refused (ErrAckRollback, 0 with nothing acked, beyond kMaxGeneration).
  Result<LastAcked> RecordAck(uint32_t g) const;
  // A FenceError "refuse_stale" unless nothing is acked or g is above Generation.
  Error FenceCheck(uint32_t g) const;
  // (Generation - g, true) when something is acked, known is set and g <= Generation.
  std::pair<uint32_t, bool> Lag(uint32_t g, bool known) const;
  SourceState ToSourceState(bool present) const;
};

struct SendPlan {
  std::string Kind;
  std::string Fence;
  std::string Dataset;
  uint32_t ToGeneration = 0;
  std::string ToSnapshot;
  std::string FromSnapshot;
  std::string Token;
  bool ResumedFromToken = false;
  bool EscalatedFromIncremental = false;
  std::string Note;
  std::vector<std::string> Args;  // names a failed stream in Pump's error
};

struct ReceiveOptions {
  bool NoMount = false;
  bool Force = false;
  std::string ResumeToken;  // the token the caller expects the destination to hold
  bool SkipResumeCheck = false;
};

struct ResumeTokenObservation {
  std::string Dataset;  // relative, as the caller gave it
  std::string State;
  std::string Token;
  std::string Raw;  // what zfs printed, trimmed
  std::string Detail;
  bool Live() const { return State == kTokenLive; }
  bool Observed() const { return State == kTokenLive || State == kTokenNone || State == kTokenStale; }
};

struct TokenRecord {
  std::string PolicyID;
  std::string State;
  std::string Token;
  int64_t SavedUnix = 0;
};

struct CombinedTokenObservation {
  std::string PolicyID;
  std::string State;
  std::string Token;
  ResumeTokenObservation Live;
  TokenRecord Stored;
  std::string Detail;
  bool Usable() const { return State == kTokenLive; }
};

// The caller's durable store of resume tokens; only Load is used here.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Error Delete(std::string_view policy_id) = 0;
  virtual Result<TokenRecord> Load(std::string_view policy_id) = 0;
  virtual Error Save(std::string_view policy_id, std::string_view token) = 0;
};

// Combines the destination's live state with the stored record; the live token always wins.
CombinedTokenObservation ObserveToken(std::string_view policy_id, const TokenRecord& stored,
                                      const ResumeTokenObservation& live);

// Error records. Each is carried by an Error (ToError) whose text is Message().
struct FenceError {  // wraps ErrGenerationFenceRefused
  std::string Reason;
  uint32_t Requested = 0;
  uint32_t LastAcked = 0;
  bool LastAckedValid = false;
  std::string Dataset;
  std::string Detail;
  std::string Message() const;
  Error ToError() const;
};

struct ResumableDestError {  // wraps ErrDestinationResumable
  std::string Dataset;
  std::string State;
  std::string Detail;
  std::string Message() const;  // "<sentinel>: DATASET is mid-receive; resume it ... with -F"
  Error ToError() const;
};

struct UnobservedError {  // wraps Err
  std::string Op;  // the zfs arguments joined by blanks
  std::string Detail;
  Error Err;
  std::string Message() const;  // "zfs: no usable answer from %q[: Detail]"
  Error ToError() const;
};

}  // namespace varnel::zfs
