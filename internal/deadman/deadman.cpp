/*
 * Queues, tracks and cancels the job that takes a tap back out of a bridge. Manager holds the
 * logic and reaches the queue only through AtRunner; ExecAtRunner carries that out by running at,
 * atq and atrm and turning their output into job numbers or errors. What links one call to the
 * next is the record file: ArmTapRevert writes the job number there, and a later ArmTapRevert or
 * ConfirmBridgeHealthy reads it back through ReadJob. Names are checked before they reach a path
 * or a script.
 */
#include "internal/deadman/deadman.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::deadman {
namespace {

using namespace std::chrono_literals;

// The names go unquoted into a shell script and into a file name, so blanks, shell characters and
// '/' must not pass. A leading '-' would let ifconfig take the name for an option.
bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 15 || s[0] == '-') return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

core::Error CheckNames(const std::string& bridge, const std::string& tap) {
  // A default-constructed Error means success and tests false, which is what the "if (auto err =
  // ...)" checks below rely on.
  if (ValidName(bridge) && ValidName(tap)) return core::Error();
  return core::Error::New("deadman: refusing invalid interface name (bridge " + core::Quote(bridge) + ", tap " +
                          core::Quote(tap) +
                          "): each must be at most 15 characters of letters, digits, '.', '_' or '-', not starting "
                          "with '-'");
}

class ExecAtRunner final : public AtRunner {
 public:
  explicit ExecAtRunner(core::Runner& runner) : runner_(runner) {}

  core::Result<int64_t> At(const core::Context& ctx, const std::string& script,
                           std::chrono::nanoseconds delay) override {
    core::Command cmd{"at", {"now", "+", std::to_string(DelayMinutes(delay)), "minutes"}};
    cmd.stdin_data = script;
    auto r = runner_.Run(ctx, cmd);
    // Two kinds of failure are kept apart: the command could not be run at all, or it ran and
    // exited with a nonzero status.
    if (!r.ok()) return core::Error::New("at: " + r.error().message());
    const std::string err(core::TrimSpace(r->err));
    if (r->exit_code != 0) return core::Error::New("at: " + (err.empty() ? core::ExitText(*r) : err));
    // at confirms on standard error ("job 12 at Wed Jan 10 12:39:00 2024").
    static const RE2 job("(?i)job\\s+(\\d+)");
    std::string digits;
    // The pattern ignores case and may match anywhere in standard error, so "job 12 at ..." and
    // "Job 13 will be ..." both give their number.
    if (!RE2::PartialMatch(r->err, job, &digits)) {
      return core::Error::New("at: could not parse job id from output: " + core::Quote(r->err));
    }
    // strtoll reports overflow only through errno, and a successful call doesn't clear it, so an
    // old ERANGE would otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') {
      return core::Error::New("at: invalid job id " + core::Quote(digits) + ": strconv.Atoi: parsing " +
                              core::Quote(digits) + ": value out of range");
    }
    return static_cast<int64_t>(n);
  }

  core::Result<std::string> Atq(const core::Context& ctx) override {
    auto out = Run(ctx, "atq", {});
    if (!out.ok()) return out.error();
    return std::string(core::TrimSpace(*out));
  }

  core::Error Atrm(const core::Context& ctx, int64_t job) override {
    auto out = Run(ctx, "atrm", {std::to_string(job)});
    return out.ok() ? core::Error() : out.error();
  }

 private:
  // Standard output, or "<tool> <args joined by blanks>: <trimmed stderr, else the run's own
  // error>" — with the blank after the tool even when there are no arguments ("atq : ...").
  core::Result<std::string> Run(const core::Context& ctx, const std::string& tool, std::vector<std::string> args) {
    // Built before the args are moved into the command below; afterwards they could no longer be
    // joined.
    const std::string line = tool + " " + core::Join(args, " ") + ": ";
    auto r = runner_.Run(ctx, core::Command{tool, std::move(args)});
    if (!r.ok()) return core::Error::New(line + r.error().message());
    if (r->exit_code != 0) {
      const std::string err(core::TrimSpace(r->err));
      return core::Error::New(line + (err.empty() ? core::ExitText(*r) : err));
    }
    return r->out;
  }

  // Not owned; it must outlive this object.
  core::Runner& runner_;
};

}  // namespace

std::unique_ptr<AtRunner> NewExecAtRunner(core::Runner& runner) { return std::make_unique<ExecAtRunner>(runner); }

// For example, 90s is 1.5 and rounds to 2, while 29s rounds to 0 and is raised to 1.
int64_t DelayMinutes(std::chrono::nanoseconds delay) {
  const double minutes = std::round(std::chrono::duration<double>(delay).count() / 60.0);
  return std::max<int64_t>(1, static_cast<int64_t>(minutes));
}

// A zero or negative delay, including the default argument, means 5 minutes.
Manager::Manager(std::string state_dir, AtRunner* at, std::chrono::nanoseconds delay)
    : state_dir_(std::move(state_dir)), at_(at), delay_(delay <= std::chrono::nanoseconds::zero() ? 5min : delay) {}

std::string Manager::RecordPath(const std::string& bridge, const std::string& tap) const {
  return state_dir_ + "/deadman-" + bridge + "-" + tap + ".json";
}

// Gives 0 for "no job on record", both when the file is absent and when it has no job_id. Any
// other trouble is an error, so that an unreadable record isn't mistaken for an unarmed pair.
core::Result<int64_t> Manager::ReadJob(const std::string& bridge, const std::string& tap) const {
  const std::string pair = bridge + "/" + tap;
  auto data = core::ReadFile(RecordPath(bridge, tap));
  if (!data.ok()) {
    if (core::IsNotExist(data.error())) return int64_t{0};
    return core::Wrap("reading deadman state for " + pair, data.error());
  }
  // Both parse, on malformed or empty text, and get, on a value that isn't a number, throw; the
  // handler below turns that into an Error.
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return core::Error::New("parsing deadman state for " + pair + ": not a JSON object");
    auto it = j.find("job_id");
    if (it == j.end()) return int64_t{0};
    return it->get<int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New("parsing deadman state for " + pair + ": " + e.what());
  }
}

core::Error Manager::ArmTapRevert(const core::Context& ctx, const std::string& bridge, const std::string& tap) {
  if (state_dir_.empty()) return core::Error::New("deadman: StateDir must be set");
  if (auto err = CheckNames(bridge, tap)) return err;
  auto job = ReadJob(bridge, tap);
  if (!job.ok()) return job.error();
  // A recorded job may have run already, so the record alone doesn't prove that a revert is
  // pending; the queue is asked. If the number is no longer listed, a new job is queued below and
  // its record replaces the old one.
  if (*job != 0) {
    auto queue = at_->Atq(ctx);
    if (!queue.ok()) return core::Wrap("checking pending revert job " + std::to_string(*job), queue.error());
    const std::string wanted = std::to_string(*job);
    for (const auto& line : core::Split(*queue, "\n")) {
      // The whole last field is compared, so job 2 doesn't match a line for job 12, and times or
      // dates in the line don't count.
      auto fields = core::Fields(line);
      // The earlier deadline stands.
      if (!fields.empty() && fields.back() == wanted) return core::Error();
    }
  }
  // The job is queued before the record is written because its number is known only then. "||
  // true" lets the script succeed even if the tap has already left the bridge.
  auto queued = at_->At(ctx, "ifconfig " + bridge + " deletem " + tap + " || true\n", delay_);
  if (!queued.ok()) return core::Wrap("scheduling revert of " + tap + " from " + bridge, queued.error());
  const std::string record = nlohmann::json{{"job_id", *queued}}.dump();
  // A torn or empty record would fail every later arm and confirm of the pair: write it whole.
  if (auto err = core::WriteFileAtomic(RecordPath(bridge, tap), record, 0600)) {
    return core::Wrap("writing deadman state for " + bridge + "/" + tap, err);
  }
  return core::Error();
}

core::Error Manager::ConfirmBridgeHealthy(const core::Context& ctx, const std::string& bridge,
                                          const std::string& tap) {
  if (auto err = CheckNames(bridge, tap)) return err;
  auto job = ReadJob(bridge, tap);
  if (!job.ok()) return job.error();
  if (*job == 0) return core::Error();
  // The job is cancelled before its record is removed: if atrm fails, the number is still on disk
  // and the next call can try again.
  if (auto err = at_->Atrm(ctx, *job)) {
    // The message is lowered first, so "No such job" matches too. Such a job has already left the
    // queue, and only the record remains to be removed.
    if (core::ToLower(err.message()).find("no such job") == std::string::npos) {
      return core::Wrap("cancelling revert job " + std::to_string(*job) + " for " + bridge + "/" + tap, err);
    }
  }
  const std::string path = RecordPath(bridge, tap);
  // A record that has vanished in the meantime is as good as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::PathError("remove", path, errno);
  return core::Error();
}

}  // namespace varnel::deadman
