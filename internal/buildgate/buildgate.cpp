/*
 * Produces one verdict per daemon by setting the id its installed program prints against the id
 * its log last recorded. Confirm walks the names and Check does the comparing: it asks OnDiskBuild
 * first and opens the log through RunningBuild once the program has given an id without an error.
 * Both readers extract ids with BuildID and hand failures back as values, which Check turns into a
 * status, a reason and a detail. Nothing is kept from one daemon to the next.
 */
#include "internal/buildgate/buildgate.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace varnel::buildgate {

namespace {

// Bounds the memory held for one line: 1048576 bytes are accepted, and one byte more makes
// RunningBuild fail.
constexpr size_t kMaxLogLine = 1 << 20;
constexpr size_t kLogChunk = 64 << 10;
// A grandchild that keeps the pipes open must not hold the run after the program itself ended.
constexpr std::chrono::seconds kPipeGrace{1};

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool UndefinedFlag(std::string_view text) {
  return Contains(text, "flag provided but not defined") || Contains(text, "not defined: -version");
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// An empty dir gives the bare name, and a trailing slash is not doubled: "/var/log/varnel/" and
// "tallyd.log" give "/var/log/varnel/tallyd.log".
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string OrNone(const std::string& id) { return id.empty() ? "none recorded" : id; }

std::string Tail(const std::string& running, const std::string& on_disk) {
  return "(running " + OrNone(running) + ", on disk " + OrNone(on_disk) + ")";
}

Service Check(const core::Context& ctx, core::Runner& runner, std::string_view name, const Paths& paths) {
  Service s;
  s.Name = std::string(name);
  const std::string program = JoinPath(paths.LibexecDir, name);
  const std::string log = JoinPath(paths.LogDir, std::string(name) + ".log");
  Evidence disk = OnDiskBuild(ctx, runner, program);
  s.OnDisk = disk.id;
  // The error decides, not the id. A program that answers "unknown" sets both, and without this
  // early exit "unknown" would be compared with the log as if it were a real id.
  if (disk.err) {
    s.Status = kUnobserved;
    s.EvidenceErr = disk.err;
    // These are whole-string comparisons, so OnDiskBuild has to return the two messages unwrapped;
    // with any prefix they would fall through to the last branch.
    if (disk.err.message() == kNoVersionFlag) {
      s.Reason = "the binary has no -version flag; it predates build stamping";
      s.Detail = s.Name + "'s binary at " + program +
                 " has no -version flag; it was built before build stamping existed, so it cannot report what it is";
    } else if (disk.err.message() == kNoBuildID) {
      s.Reason = "the binary printed no build id; it was built without -ldflags";
      s.Detail = s.Name + "'s binary at " + program + " answered -version with no build id; it was built without -ldflags";
    } else if (core::IsNotExist(disk.err)) {
      s.Reason = "the daemon is not installed in the libexec directory";
      s.Detail = s.Name + " is not installed at " + program;
    } else {
      s.Reason = "the daemon's binary could not be read for a build id";
      s.Detail = s.Name + "'s binary at " + program +
                 " could not be read for a build id, so nothing on this Comb can be compared against it";
    }
    return s;
  }
  auto running = RunningBuild(log, name);
  if (!running.ok()) {
    s.EvidenceErr = running.error();
    if (core::IsNotExist(running.error())) {
      s.Status = kNotRunning;
      s.Reason = "the daemon's log file does not exist";
      s.Detail = s.Name + " has no log at " + log + ", so it is not running; " + Tail("", s.OnDisk);
    } else {
      s.Status = kUnobserved;
      s.Reason = "the daemon's log file could not be read";
      s.Detail = s.Name + "'s log at " + log + " could not be read, so its running build is unknown; " + Tail("", s.OnDisk);
    }
    return s;
  }
  s.Running = *running;
  // OnDisk cannot be empty from here on, because OnDiskBuild sets an error whenever it finds no
  // id. With this branch taken first, the equality below compares two real ids.
  if (s.Running.empty()) {
    s.Status = kUnobserved;
    s.Reason = "the running build predates build stamping, so it states no build id";
    s.Detail = s.Name +
               " is running, but the most recent startup line carries no build id, so it predates build stamping and "
               "cannot say what it is; " +
               Tail(s.Running, s.OnDisk);
  } else if (s.Running == s.OnDisk) {
    const std::string_view dirty = "-dirty";
    // The size test keeps the unsigned subtraction from wrapping on a short id. For "v1-dirty" the
    // offset is 8 - 6 = 2, and the six characters from there match.
    if (s.Running.size() >= dirty.size() && s.Running.compare(s.Running.size() - dirty.size(), dirty.size(), dirty) == 0) {
      s.Status = kDirtyIDMatch;
      s.Reason = "both build ids are -dirty, so they describe source and not bytes";
      s.Detail = s.Name +
                 " reports the same commit as the binary on disk, but both ids are -dirty, so the commit does not "
                 "describe the bytes and two dirty builds can share one id; " +
                 Tail(s.Running, s.OnDisk) + " - compare sha256 to compare the artifacts";
    } else {
      s.Status = kTookEffect;
      s.Detail = s.Name + " is running the build on disk (" + s.Running + ")";
    }
  } else {
    // Reached by two non-empty ids that differ in any way; they are tested for equality, not
    // ordered.
    s.Status = kRunningStale;
    s.Detail = s.Name + " is running an older build than the binary on disk; " + Tail(s.Running, s.OnDisk) +
               " - the process predates this file, so it was installed but not restarted";
  }
  return s;
}

}  // namespace

bool Confirms(std::string_view status) { return status == kTookEffect; }

std::string BuildID(std::string_view text) {
  // An empty value does not end the search. In "build= build=v2" the match at 0 is followed by a
  // space, so the search resumes at 1, finds the marker at 7 and returns "v2".
  for (size_t at = text.find("build="); at != std::string_view::npos; at = text.find("build=", at + 1)) {
    size_t start = at + 6;
    size_t end = start;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    if (end > start) return std::string(text.substr(start, end - start));
  }
  return "";
}

Evidence OnDiskBuild(const core::Context& ctx, core::Runner& runner, const std::string& program) {
  core::Command cmd;
  cmd.name = program;
  cmd.args = {"-version"};
  cmd.merge_stderr = true;
  cmd.wait_delay = kPipeGrace;
  // A program that never exits would otherwise hold every caller of the gate.
  auto [bounded, cancel] = core::WithTimeout(ctx, kVersionRunLimit);
  auto res = runner.Run(bounded, cmd);
  cancel();
  std::string text;
  core::Error run_err;
  if (!res.ok()) {
    run_err = core::Wrap("running " + cmd.Line(), res.error());
  } else {
    text = res->out + res->err;
    // A failing exit is noted but not returned yet, since the output may still hold an id or the
    // flag message.
    if (res->exit_code != 0) {
      run_err = core::Wrap("running " + cmd.Line(), core::Error::New(core::ExitText(*res)));
    }
  }
  Evidence out;
  // The id is looked for before any run error counts: a program that prints build=v3 and then
  // exits with 1 yields v3 and no error.
  std::string id = BuildID(text);
  if (!id.empty()) {
    out.id = id;
    if (id == "unknown") out.err = core::Error::New(kNoBuildID);
    return out;
  }
  if (UndefinedFlag(text)) {
    out.err = core::Error::New(kNoVersionFlag);
  } else if (!run_err) {
    out.err = core::Error::New(kNoBuildID);
  } else if (UndefinedFlag(run_err.message())) {
    out.err = core::Error::New(kNoVersionFlag);
  } else {
    out.err = run_err;
  }
  return out;
}

// Streams the whole log and lets later matches overwrite earlier ones, so the last stamped line
// wins. A log without such a line is a success with an empty string, which Check treats
// differently from an error.
core::Result<std::string> RunningBuild(const std::string& path, std::string_view name) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return core::PathError("open", path, errno);
  const std::string marker = std::string(name) + ":";
  std::string remembered;
  std::string line;
  // Judges one finished line, then clears it for the next. A start-up line without an id leaves
  // the remembered one in place, so a stamped v1 followed by an unstamped start still gives v1.
  auto count = [&] {
    if (Contains(line, marker) && Contains(line, "listening on")) {
      std::string id = BuildID(line);
      if (!id.empty()) remembered = std::move(id);
    }
    line.clear();
  };
  std::string chunk(kLogChunk, '\0');
  for (;;) {
    // A line may straddle two reads, because the partial text stays in line while chunk is
    // refilled.
    size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        count();
        continue;
      }
      // Tested before the append, so the limit itself is allowed. The return also drops an id
      // found earlier in the file.
      if (line.size() >= kMaxLogLine) {
        return core::Error::New("reading " + path + ": a line is longer than 1 MiB");
      }
      line.push_back(chunk[i]);
    }
    // A short read means either end of file or a failure, and ferror tells them apart.
    if (n < chunk.size()) {
      if (std::ferror(f.get())) return core::PathError("read", path, errno);
      break;
    }
  }
  // The last line may lack its newline and still has to be judged.
  if (!line.empty()) count();
  return remembered;
}

Report Confirm(const core::Context& ctx, core::Runner& runner, const std::string& node_id, const Paths& paths) {
  Report r;
  r.NodeID = node_id;
  r.paths = paths;
  for (std::string_view name : Services) r.services.push_back(Check(ctx, runner, name, paths));
  return r;
}

}  // namespace varnel::buildgate
