/*
 * Starts and receives zfs replication streams, and tracks which generation a policy has acked and
 * what resume token a destination holds. LastAcked gives the next generation number and refuses
 * steps backwards, while ObserveSource compares its record with the snapshots that zfs lists. The
 * Manager methods build zfs arguments and pass them to ReplRun, ReplStart or ReplReceive, which
 * keep a refusal by zfs apart from a run without a usable answer (UnobservedError). A stream that
 * was started has to be closed, since only Close learns how zfs exited.
 */
#include "internal/zfs/replication.h"

#include <chrono>
#include <fmt/format.h>
#include <regex>
#include <set>

#include "internal/core/text.h"
#include "internal/zfs/parse.h"

namespace varnel::zfs {

using core::Quote;
using core::TrimSpace;

// Like the sentinels below, a function-local static: it is built on first use and each call
// returns the same object.
const Error& ErrGenerationFenceRefused() {
  static const Error e = Error::Sentinel("zfs: generation fence refused the send");
  return e;
}
const Error& ErrDestinationResumable() {
  static const Error e = Error::Sentinel("zfs: destination has a live receive resume token");
  return e;
}
const Error& ErrStaleResumeToken() {
  static const Error e =
      Error::Sentinel("zfs: the supplied resume token is stale: the destination reports no receive in progress");
  return e;
}
const Error& ErrAckRollback() {
  static const Error e = Error::Sentinel("zfs: refusing to roll the acked generation backwards");
  return e;
}
const Error& ErrGenerationExhausted() {
  static const Error e = Error::Sentinel("zfs: replication generation counter exhausted");
  return e;
}

// The width 08 is a minimum: 42 becomes "00000042", but 100000000 would take nine digits and
// ParseReplSnapshotName would no longer recognise it. RecordAck therefore refuses generations
// above kMaxGeneration.
std::string ReplSnapshotPart(uint32_t g) { return fmt::format("{}{:08d}", kReplPrefix, g); }

// Expects the bare part after "@", so a full "dataset@snapshot" name gives nullopt, as do
// snapshots made under other names.
std::optional<uint32_t> ParseReplSnapshotName(std::string_view part) {
  static const std::regex kPattern("^varnel-repl-([0-9]{8})$");
  std::string s(TrimSpace(part));
  std::smatch m;
  if (!std::regex_match(s, m, kPattern)) return std::nullopt;
  // The pattern admits exactly eight digits, at most 99999999, so stoul cannot throw and the cast
  // loses nothing.
  return static_cast<uint32_t>(std::stoul(m[1].str()));
}

// Judges the form only: printable ASCII without blanks, up to 4096 characters. Whether the
// destination would accept the token is not decided here.
bool IsPlausibleToken(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  for (char c : token) {
    if (c < '!' || c > '~') return false;
  }
  std::string lower = core::ToLower(token);
  // Placeholder words count only as the whole text and in any case: "NONE" is refused, "none1"
  // passes.
  for (std::string_view word : {"-", "none", "null", "(null)", "unknown", "unavailable"}) {
    if (lower == word) return false;
  }
  return true;
}

// ---- LastAcked ----

std::string LastAcked::ReplSnapshot(uint32_t g) const { return Dataset + "@" + ReplSnapshotPart(g); }

// Numbering starts at 1 because 0 means that nothing was acked. At the largest generation this
// fails rather than wrapping or making a name that cannot be read back.
Result<uint32_t> LastAcked::NextGeneration() const {
  if (!HaveGeneration) return uint32_t{1};
  if (Generation < kMaxGeneration) return Generation + 1;
  return core::WrapMessage(
      fmt::format("{}: policy {} is at generation {}, and generation {} is the largest the {} snapshot convention "
                  "can represent",
                  ErrGenerationExhausted().message(), PolicyID, Generation, kMaxGeneration,
                  Quote(ReplSnapshotPart(0))),
      ErrGenerationExhausted());
}

// Returns a new record and leaves this one as it was, so the ack takes effect only where the
// caller keeps the result. After generation 5, both 5 and 4 are refused, while 6 and also 9 are
// accepted: gaps are allowed.
Result<LastAcked> LastAcked::RecordAck(uint32_t g) const {
  if (HaveGeneration && g <= Generation) {
    return core::WrapMessage(fmt::format("{}: policy {} has acked generation {} and was asked to record {}",
                                         ErrAckRollback().message(), PolicyID, Generation, g),
                             ErrAckRollback());
  }
  // With something acked, 0 has already failed the comparison above, so only the first ack needs
  // this check.
  if (!HaveGeneration && g == 0) {
    return Error::New(fmt::format(
        "zfs: policy {}: generation 0 is not a valid acked generation (it is the 'nothing acked' sentinel)", PolicyID));
  }
  if (g > kMaxGeneration) {
    return Error::New(fmt::format(
        "zfs: policy {}: generation {} has no representable {} snapshot name, so acking it would record a point this "
        "package can never find again",
        PolicyID, g, Quote(kReplPrefix)));
  }
  LastAcked next{PolicyID, Dataset, g, true, ReplSnapshot(g)};
  return next;
}

// An empty Error means the send may go ahead. With 7 acked, 8 passes and 7 is refused, since
// resending the same generation would not move the target forward. With nothing acked, any
// generation passes.
Error LastAcked::FenceCheck(uint32_t g) const {
  if (!HaveGeneration || g > Generation) return Error();
  return FenceError{std::string(kRefuseStale), g, Generation, true, Dataset, ""}.ToError();
}

// With 7 acked and g 5 the lag is 2. The second value is false when there is nothing to compare or
// g is ahead of the ack, where the unsigned subtraction would wrap; the 0 then does not mean "in
// step".
std::pair<uint32_t, bool> LastAcked::Lag(uint32_t g, bool known) const {
  if (HaveGeneration && known && g <= Generation) return {Generation - g, true};
  return {0, false};
}

// The flag says whether the acked snapshot was seen on the source. ObserveSource starts with false
// and sets it after reading the listing.
SourceState LastAcked::ToSourceState(bool present) const {
  return SourceState{Dataset, Generation, HaveGeneration, Snapshot, present, ""};
}

// ---- error records ----

std::string FenceError::Message() const {
  // Inside this record LastAcked is a generation number, not the class of that name. A reason
  // without a branch of its own ends in the general text at the bottom.
  if (Reason == kRefuseStale) {
    if (LastAckedValid) {
      return fmt::format(
          "zfs: generation fence refused {} at generation {}: last acked generation is already {}, and a stream must "
          "move the target strictly forward",
          Dataset, Requested, LastAcked);
    }
    return fmt::format("zfs: generation fence refused {}: requested generation {} is not a valid starting point",
                       Dataset, Requested);
  }
  if (Reason == kRefuseNoGeneration) {
    if (!Detail.empty()) return fmt::format("zfs: generation fence refused {} at generation {}: {}", Dataset, Requested, Detail);
    return fmt::format(
        "zfs: generation fence refused {} at generation {}: that generation cannot be represented as a replication "
        "snapshot name",
        Dataset, Requested);
  }
  if (Reason == kRefuseNoResyncOrigin) {
    return fmt::format(
        "zfs: {} cannot be sent incrementally: the last acked generation is {} but this source holds no replication "
        "snapshot at or before it, so the only remaining stream is a full send from origin that a destination holding "
        "a snapshot will reject, and it must not be forced",
        Dataset, LastAcked);
  }
  if (Reason == kRefuseIncrementalSourceMissing) {
    return fmt::format(
        "zfs: {} cannot be sent incrementally: last acked generation {} has no usable snapshot on this source, so a "
        "full send is required",
        Dataset, LastAcked);
  }
  return fmt::format("zfs: generation fence refused {}: {}", Dataset, Reason);
}

// The record travels with the error next to the sentinel, so that the reason and the generations
// stay available as fields and not just as text.
Error FenceError::ToError() const { return Error::WithRecord(Message(), *this, ErrGenerationFenceRefused()); }

std::string ResumableDestError::Message() const {
  return ErrDestinationResumable().message() + ": " + Dataset +
         " is mid-receive; resume it with its token or overwrite it with -F";
}

Error ResumableDestError::ToError() const { return Error::WithRecord(Message(), *this, ErrDestinationResumable()); }

std::string UnobservedError::Message() const {
  std::string text = "zfs: no usable answer from " + Quote(Op);
  if (!Detail.empty()) text += ": " + Detail;
  return text;
}

// Wraps the underlying failure instead of a sentinel. Err may be empty: ResumeToken passes none
// when zfs did answer but the answer was not understood.
Error UnobservedError::ToError() const { return Error::WithRecord(Message(), *this, Err); }

// ---- token observation ----

CombinedTokenObservation ObserveToken(std::string_view policy_id, const TokenRecord& stored,
                                      const ResumeTokenObservation& live) {
  CombinedTokenObservation c;
  c.PolicyID = std::string(policy_id);
  c.Live = live;
  c.Stored = stored;
  // Unknown on either side is settled first, because the branches below read anything that is not
  // live as "no token", and a failed look must not pass for that.
  if (live.State == kTokenUnknown || stored.State == kTokenUnknown) {
    c.State = kTokenUnknown;
    std::string why = live.Detail;
    if (why.empty()) {
      why = stored.State == kTokenLive ? "this node holds a stored token, whose validity could not be checked"
                                       : "this node's store could not be read";
    }
    c.Detail = "the resume state of this destination could not be established, so it is unknown whether a receive "
               "is in progress: " + why;
    return c;
  }
  // The destination's token decides, because the partial receive it continues lies there. The
  // stored token only changes the explanation, not the result.
  if (live.State == kTokenLive) {
    c.State = kTokenLive;
    c.Token = live.Token;
    if (stored.State == kTokenLive && stored.Token == live.Token) {
      c.Detail = "the destination reports a live receive_resume_token, matching the token this node stored";
    } else if (stored.State != kTokenLive) {
      c.Detail = "the destination reports a live receive_resume_token that this node had not stored; the "
                 "destination's own token wins";
    } else {
      c.Detail = "the destination reports a live receive_resume_token that differs from the token this node stored; "
                 "the destination's own token wins";
    }
    return c;
  }
  // From here on the destination reports no receive in progress, so only the stored side is left
  // to tell "none" from "stale".
  if (stored.State != kTokenLive) {
    c.State = kTokenNone;
    c.Detail = "the destination reports no receive in progress and this node has no stored token: there is nothing "
               "to resume";
    return c;
  }
  c.State = kTokenStale;
  // The stale token is still handed back, so callers have to look at State before they use Token.
  c.Token = stored.Token;
  c.Detail = "this node stored a resume token but the destination now reports no receive in progress (" +
             (live.Detail.empty() ? std::string("zfs reported -") : live.Detail) +
             "): the token is stale and must not be used";
  return c;
}

// ---- the runs ----

namespace {

constexpr std::chrono::seconds kWaitDelay{20};

core::Command ZfsCommand(const std::vector<std::string>& args) {
  core::Command cmd{"zfs", args};
  cmd.wait_delay = kWaitDelay;
  return cmd;
}

// A run that gave no usable answer (commandFailure): cancelled, or zfs not executable.
Error NoAnswer(const Context& ctx, const std::vector<std::string>& args, const Error& failure) {
  std::string op = core::Join(args, " ");
  // Cancellation is checked first, since a run that was stopped also shows up as a failure and
  // would otherwise be reported as zfs not being executable.
  if (ctx.Done()) {
    return UnobservedError{op, "zfs was terminated before it could answer: " + ctx.Err().message(), failure}.ToError();
  }
  return UnobservedError{op, "zfs could not be executed: " + failure.message(), failure}.ToError();
}

// zfs's own answer to a failed run: "zfs <args>: <trimmed stderr or the exit's text>".
Error Answered(const Context& ctx, const std::vector<std::string>& args, const core::ExitResult& res) {
  // A zfs that was stopped by cancellation can also exit with a failure. Its exit must not pass
  // for an answer, because callers search that text for "dataset does not exist" and act on it.
  if (ctx.Done()) {
    return NoAnswer(ctx, args, Error::New(core::ExitText(res)));
  }
  std::string_view err = TrimSpace(res.err);
  // DetailOf relies on this shape, the leading "zfs " and the ": " after the arguments, to get
  // back to the bare message. Change the two together.
  return Error::New("zfs " + core::Join(args, " ") + ": " + (err.empty() ? core::ExitText(res) : std::string(err)));
}

// Owns the running zfs process and reads from it. The end of the data does not show that the
// stream is whole: zfs may have failed part way, and only Close waits for the exit and reports it.
// The context and arguments are kept so that Close can tell cancellation from a refusal and name
// the command.
class ReplStream final : public Stream {
 public:
  ReplStream(Context ctx, std::vector<std::string> args, std::unique_ptr<core::Process> p)
      : ctx_(std::move(ctx)), args_(std::move(args)), p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  Error Close() override {
    auto res = p_->Wait();
    if (!res) return NoAnswer(ctx_, args_, res.error());
    if (res->exit_code != 0) return Answered(ctx_, args_, *res);
    return Error();
  }

 private:
  Context ctx_;
  std::vector<std::string> args_;
  std::unique_ptr<core::Process> p_;
};

}  // namespace

// Gives trimmed output, so an empty listing is an empty string and not an error. A failure is
// either an UnobservedError, when zfs gave no answer, or plain "zfs ..." text holding zfs's own
// message.
Result<std::string> Manager::ReplRun(const Context& ctx, std::vector<std::string> args) {
  auto res = runner_->Run(ctx, ZfsCommand(args));
  if (!res) return NoAnswer(ctx, args, res.error());
  if (res->exit_code != 0) return Answered(ctx, args, *res);
  return std::string(TrimSpace(res->out));
}

// Success only means that the process was started. A failure of zfs itself, such as a missing
// snapshot, comes later through the stream's Close.
Result<std::unique_ptr<Stream>> Manager::ReplStart(const Context& ctx, std::vector<std::string> args) {
  auto p = runner_->Start(ctx, ZfsCommand(args));
  if (!p) {
    std::string op = core::Join(args, " ");
    return UnobservedError{op, DetailOf(p.error()), p.error()}.ToError();
  }
  // The arguments were copied into the command above, so they can be moved into the stream, which
  // needs them for its error texts.
  return std::unique_ptr<Stream>(std::make_unique<ReplStream>(ctx, std::move(args), std::move(*p)));
}

Error Manager::ReplReceive(const Context& ctx, std::vector<std::string> args, core::Reader& stream) {
  core::Command cmd = ZfsCommand(args);
  // The reader is only borrowed by pointer and has to stay alive until Run returns.
  cmd.stdin_source = &stream;
  auto res = runner_->Run(ctx, cmd);
  if (!res) return NoAnswer(ctx, args, res.error());
  if (res->exit_code != 0) return Answered(ctx, args, *res);
  // Zfs can exit with 0 although its input broke off, so a zero exit alone does not prove that the
  // stream arrived. This comes after the exit code, so zfs's own complaint wins when both went
  // wrong.
  if (res->input_error) {
    return UnobservedError{core::Join(args, " "),
                           "the stream failed while zfs received it: " + res->input_error.message(), res->input_error}
        .ToError();
  }
  return Error();
}

// Reports what the source holds for the acked generation: the acked snapshot itself, an older one
// to resync from, or neither. It decides nothing about the send, and it fails when the listing
// cannot be had, rather than describing an empty source.
Result<SourceState> Manager::ObserveSource(const Context& ctx, const LastAcked& acked) {
  if (acked.Dataset.empty()) return Error::New("zfs: cannot observe a replication source with no dataset");
  auto full = DatasetPath(base_, acked.Dataset);
  if (!full) return full.error();
  SourceState st = acked.ToSourceState(false);
  std::vector<std::string> args{"list", "-H", "-o", "name", "-t", "snapshot", *full};
  auto out = ReplRun(ctx, args);
  if (!out) {
    std::string detail = DetailOf(out.error());
    // A missing dataset is a real answer: no snapshot is present, so the state goes back with the
    // flag still false.
    if (detail.find("dataset does not exist") != std::string::npos) return st;
    return UnobservedError{core::Join(args, " "),
                           "the source's own snapshot list could not be observed, so the generation fence cannot "
                           "decide what this run may send: " + detail,
                           out.error()}
        .ToError();
  }
  std::vector<std::string> parts = ParseSnapshotList(*full, *out);
  std::set<std::string> have(parts.begin(), parts.end());
  std::string acked_part = st.LastAckedSnapshot;
  // The recorded name starts with the relative dataset while the listing was cut down to snapshot
  // parts, so only what follows "@" can be compared.
  if (size_t at = acked_part.find('@'); at != std::string::npos) {
    acked_part = acked_part.substr(at + 1);
    st.LastAckedSnapshotPresent = have.count(acked_part) > 0;
  }
  // A fallback is sought only if something was acked and its snapshot is gone; otherwise there is
  // nothing to replace.
  if (st.LastAckedSnapshotPresent || !st.HaveLastAcked) return st;
  // The resync origin: the newest replication snapshot at or before the acked generation.
  std::optional<uint32_t> best;
  for (const auto& part : have) {
    auto g = ParseReplSnapshotName(part);
    // With 7 acked but gone and 3, 5 and 9 on the source, 5 is chosen: 9 lies beyond what was
    // acked, so the destination is not known to hold it.
    if (!g || *g > st.LastAckedGeneration || part == acked_part) continue;
    if (!best || *g > *best) best = *g;
  }
  if (best) st.FallbackFromSnapshot = st.Dataset + "@" + ReplSnapshotPart(*best);
  return st;
}

// Snapshot names in the plan are relative and get the base here. ToSnapshot is checked before the
// kind is looked at, so even a resume plan needs a valid one, although its command uses only the
// token.
Result<std::unique_ptr<Stream>> Manager::Open(const Context& ctx, const SendPlan& plan) {
  auto to = SnapshotPath(base_, plan.ToSnapshot);
  if (!to) return to.error();
  if (plan.Kind == kSendFull) return ReplStart(ctx, {"send", *to});
  if (plan.Kind == kSendResume) {
    std::string token(TrimSpace(plan.Token));
    if (token.empty()) return Error::New("zfs: resume plan for " + plan.Dataset + " has an empty token");
    return ReplStart(ctx, {"send", "-t", token});
  }
  if (plan.Kind == kSendIncremental || plan.Kind == kSendFullIncremental) {
    auto from = SnapshotPath(base_, plan.FromSnapshot);
    if (!from) return from.error();
    // With "-i" zfs sends the one difference between the two snapshots, with "-I" also the
    // snapshots in between.
    return ReplStart(ctx, {"send", plan.Kind == kSendIncremental ? "-i" : "-I", *from, *to});
  }
  return Error::New("zfs: unknown send kind " + Quote(plan.Kind));
}

Error Manager::Pump(const Context& ctx, const SendPlan& plan, const std::function<Error(std::string_view)>& write) {
  auto s = Open(ctx, plan);
  if (!s) return s.error();
  Error copy = core::Pump(**s, write);
  // Close is called even after a failed copy, so that the process is waited for. Its result counts
  // only if the copy went through: once reading has stopped early, zfs may fail for that reason
  // alone, and its exit says nothing about the send.
  Error closed = (*s)->Close();
  if (!copy) return closed;
  std::string detail = ctx.Done() ? "the replication stream was interrupted before zfs could finish it: " +
                                        ctx.Err().message()
                                  : "the replication stream was not delivered in full, so whether zfs send succeeded "
                                    "is undetermined: " + copy.message();
  return UnobservedError{core::Join(plan.Args, " "), detail, copy}.ToError();
}

// Both names are checked before zfs is started, so a refused name costs no process. The stream
// holds only the step between the two; SendAllIncremental includes the snapshots in between.
Result<std::unique_ptr<Stream>> Manager::SendIncremental(const Context& ctx, std::string_view from,
                                                         std::string_view to) {
  auto f = SnapshotPath(base_, from);
  if (!f) return f.error();
  auto t = SnapshotPath(base_, to);
  if (!t) return t.error();
  return ReplStart(ctx, {"send", "-i", *f, *t});
}

Result<std::unique_ptr<Stream>> Manager::SendAllIncremental(const Context& ctx, std::string_view from,
                                                            std::string_view to) {
  auto f = SnapshotPath(base_, from);
  if (!f) return f.error();
  auto t = SnapshotPath(base_, to);
  if (!t) return t.error();
  return ReplStart(ctx, {"send", "-I", *f, *t});
}

// Same as SendAllIncremental, so the stream includes intermediate snapshots.
Result<std::unique_ptr<Stream>> Manager::SendFrom(const Context& ctx, std::string_view from, std::string_view to) {
  return SendAllIncremental(ctx, from, to);
}

// No dataset is named because the token itself tells zfs what to send and where to go on.
Result<std::unique_ptr<Stream>> Manager::SendResume(const Context& ctx, std::string_view token) {
  std::string t(TrimSpace(token));
  if (t.empty()) return Error::New("zfs: resume token must not be empty");
  return ReplStart(ctx, {"send", "-t", t});
}

// The observation is meant to be read even beside an error: ReceiveInto quotes its Detail, and
// ObserveTokenFor passes it on to ObserveToken.
std::pair<ResumeTokenObservation, Error> Manager::ResumeToken(const Context& ctx, std::string_view name) {
  ResumeTokenObservation obs;
  auto full = DatasetPath(base_, name);
  if (!full) return {obs, full.error()};
  obs.Dataset = std::string(name);
  std::vector<std::string> args{"get", "-H", "-o", "value", "receive_resume_token", *full};
  std::string op = core::Join(args, " ");
  auto out = ReplRun(ctx, args);
  if (!out) {
    std::string detail = DetailOf(out.error());
    // A destination that does not exist yet, as before a first full receive, has nothing to
    // resume. It counts as "none" without an error, and Raw gets the "-" that zfs prints for an
    // unset property.
    if (detail.find("dataset does not exist") != std::string::npos) {
      obs.State = kTokenNone;
      obs.Raw = "-";
      obs.Detail = "destination dataset does not exist, so no receive is in progress";
      return {obs, Error()};
    }
    // Other failures give "unknown" and not "none", since "none" would let ReceiveInto go ahead
    // over a partial receive.
    obs.State = kTokenUnknown;
    obs.Detail = "zfs get receive_resume_token could not be answered: " + detail;
    return {obs, UnobservedError{op, obs.Detail, out.error()}.ToError()};
  }
  obs.Raw = *out;
  if (out->empty() || *out == "-") {
    obs.State = kTokenNone;
    obs.Detail = "zfs reports no receive_resume_token: this destination is not in a resumable receive state";
    return {obs, Error()};
  }
  if (IsPlausibleToken(*out)) {
    obs.State = kTokenLive;
    obs.Token = *out;
    obs.Detail = "a receive on this destination was interrupted and is resumable";
    return {obs, Error()};
  }
  obs.State = kTokenUnknown;
  obs.Detail = "zfs reported a receive_resume_token this code does not recognise, so the destination's resume state "
               "is undetermined";
  return {obs, UnobservedError{op, obs.Detail, Error()}.ToError()};
}

// Receives a stream after checking the destination's resume state against the options. No token
// goes with no receive in progress, a token has to equal the live one, and a live receive without
// a token needs Force. An unreadable state stops the receive, even with Force, unless
// SkipResumeCheck is set.
Error Manager::ReceiveInto(const Context& ctx, std::string_view name, core::Reader& stream,
                           const ReceiveOptions& opts) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  std::string token(TrimSpace(opts.ResumeToken));
  // Force overwrites the partial receive that a token is meant to continue. This check holds even
  // when SkipResumeCheck is set.
  if (!token.empty() && opts.Force) {
    return Error::New("zfs receive " + *full + ": opts.Force and opts.ResumeToken are mutually exclusive");
  }
  if (!opts.SkipResumeCheck) {
    auto [obs, err] = ResumeToken(ctx, name);
    if (err) {
      return UnobservedError{"receive " + *full,
                             "refusing to receive into " + *full + ": its receive_resume_token could not be observed (" +
                                 obs.Detail + ")",
                             err}
          .ToError();
    }
    // A stream made from this token continues a receive that no longer exists, so it is refused
    // before zfs reads any of it.
    if (obs.State == kTokenNone && !token.empty()) {
      return core::WrapMessage(ErrStaleResumeToken().message() + ": " + *full, ErrStaleResumeToken());
    }
    if (obs.State == kTokenLive && !token.empty() && token != obs.Token) {
      return Error::New("zfs receive " + *full +
                        ": the supplied resume token does not match the destination's live receive_resume_token");
    }
    // With Force a live token is no obstacle, as overwriting the partial receive is then what the
    // caller asked for.
    if (obs.State == kTokenLive && token.empty() && !opts.Force) {
      return ResumableDestError{std::string(name), obs.State, obs.Detail}.ToError();
    }
  }
  // Always resumable, so that a cut stream leaves a token to continue from; the continuing stream
  // is the one SendResume starts from the destination's token, and receive itself takes no token.
  std::vector<std::string> args{"receive", "-s"};
  if (opts.NoMount) args.push_back("-u");
  if (opts.Force) args.push_back("-F");
  args.push_back(*full);
  return ReplReceive(ctx, std::move(args), stream);
}

// Joins the destination's view with this node's stored token. Without a store the stored side
// counts as "none", so the destination alone decides.
std::pair<CombinedTokenObservation, Error> Manager::ObserveTokenFor(const Context& ctx, TokenStore* store,
                                                                    std::string_view policy_id,
                                                                    std::string_view name) {
  auto [live, live_err] = ResumeToken(ctx, name);
  TokenRecord stored{std::string(policy_id), std::string(kTokenNone), "", 0};
  Error store_err;
  if (store != nullptr) {
    auto loaded = store->Load(policy_id);
    if (loaded) {
      stored = *loaded;
    } else {
      store_err = loaded.error();
      // An unreadable store is not an empty one. ObserveToken turns this into "unknown", even if
      // the destination reports a live token.
      stored.State = kTokenUnknown;
    }
  }
  CombinedTokenObservation c = ObserveToken(policy_id, stored, live);
  // If both lookups failed, the destination's error is returned and the store's is dropped. The
  // combined observation is filled in either way.
  return {c, live_err ? live_err : store_err};
}

}  // namespace varnel::zfs
