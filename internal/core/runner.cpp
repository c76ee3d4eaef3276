/*
 * Runs child processes on posix_spawn and, for tests, answers commands from a script. Spawn starts
 * a child with its pipes; PosixRunner::Run then moves input, output and error in a single poll
 * loop, while PosixRunner::Start hands the child to a PosixProcess, whose Read and Wait do that
 * work on the caller's demand. Both use ExitWatch to notice the exit, and its exited flag decides
 * whether the pid may still be signalled. ScriptedRunner records each call under its mutex, picks
 * an expectation with Match and shapes its output as the command asks.
 */
#include "internal/core/runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/text.h"

extern char** environ;

namespace varnel::core {

// Arguments are joined without quoting, so the text suits messages only: one argument "a b" reads
// like two.
std::string Command::Line() const {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  return line;
}

// Undoes the folding done by ExitCode: 137 is 128 + 9, so the text names signal 9, while 3 gives
// "exit status 3".
std::string ExitText(const ExitResult& res) {
  if (res.exit_code > 128) return "signal: " + std::string(strsignal(res.exit_code - 128));
  return "exit status " + std::to_string(res.exit_code);
}

Error CommandError(const Command& cmd, const ExitResult& res) {
  std::string_view err = TrimSpace(res.err);
  return Error::New(cmd.Line() + ": " + (err.empty() ? ExitText(res) : std::string(err)));
}

Result<std::string> RunOutput(Runner& runner, const Context& ctx, const Command& cmd) {
  auto res = runner.Run(ctx, cmd);
  if (!res) return res.error();
  if (res->exit_code != 0) return CommandError(cmd, *res);
  return std::move(res->out);
}

namespace {

// Owns both descriptors, with -1 for an end that is closed or was never opened. It must not be
// copied, or two destructors would close the same numbers.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // The -1 keeps the destructor from closing a number that may by then belong to another file,
    // and tells the poll loops that this end is finished.
    fd[i] = -1;
  }
};

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Resolves a command name the way a shell does, so a missing tool is reported before spawning.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return Executable(name) ? std::optional<std::string>(name) : std::nullopt;
  const char* path = ::getenv("PATH");
  // An empty entry in PATH stands for the current directory.
  for (const auto& dir : Split(path ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A spawned child with the parent's ends of its pipes (-1 where there is none).
struct Child {
  pid_t pid = -1;
  Pipe in, out, err;
};

// The child's group, and the child itself unless it has been reaped: a reaped child's pid may
// already be another process's. The group's id stays taken while any member lives.
void KillGroup(pid_t pid, bool reaped = false) {
  ::kill(-pid, SIGKILL);
  if (!reaped) ::kill(pid, SIGKILL);
}

// A normal exit keeps its code; death by a signal becomes 128 plus its number, so SIGKILL (9)
// gives 137.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

int Reap(pid_t pid) {
  int status = 0;
  // A signal handler can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitCode(status);
}

// Starts the command with pipes for standard input, output and (unless merged) error.
Result<std::unique_ptr<Child>> Spawn(const Command& cmd) {
  // A tool that stops reading its input early makes the next write to it fail with EPIPE, which
  // the writers handle; the signal's default action would end this whole program instead. The
  // children get the default action back below.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto resolved = LookPath(cmd.name);
  if (!resolved) {
    return Error::WithErrno(ENOENT, "exec: " + Quote(cmd.name) + ": executable file not found in $PATH");
  }
  // The Child owns the pipes from here on, so each early return below closes whatever was opened.
  auto c = std::make_unique<Child>();
  Pipe& in = c->in;
  Pipe& out = c->out;
  Pipe& err = c->err;
  // Close-on-exec keeps these descriptors out of other children started at the same time; a stray
  // copy of a write end would hold back end of file. The dup2 copies made below do not carry the
  // flag and so survive the exec.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      (!cmd.merge_stderr && ::pipe2(err.fd, O_CLOEXEC) != 0)) {
    return Error::WithErrno(errno, cmd.Line() + ": creating pipes: " + ErrnoText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  // When merged, descriptors 1 and 2 share one pipe, which keeps the tool's own order of writes;
  // the err pipe then stays at -1.
  posix_spawn_file_actions_adddup2(&fa, cmd.merge_stderr ? out.fd[1] : err.fd[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  // The signal mask is inherited through exec, so without an empty one a signal blocked in the
  // calling thread would stay blocked in the tool.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own, so cancellation reaches the tool's own children too (a shell's
  // grandchild would otherwise keep the output pipes open after the shell is killed).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_s{cmd.name};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // The pointers are taken only after argv_s is complete, since growing the vector could move its
  // strings. Both string vectors must live until posix_spawn returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
  for (const auto& extra : cmd.env) {
    // The key includes the '=', so "PATH=/x" replaces the inherited "PATH=..." but leaves a
    // variable such as PATH_INFO alone.
    auto key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_s, [&](const std::string& s) { return StartsWith(s, key); });
    env_s.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The resolved path is what runs, while argv[0] stays the name as the caller gave it. Failure
  // comes back as the return value, not in errno.
  int rc = ::posix_spawn(&c->pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::WithErrno(rc, "exec: " + Quote(cmd.name) + ": " + ErrnoText(rc));
  // The parent must drop the child's ends: while it held a write end of the output, reading would
  // never reach end of file, and while it held the input's read end, writing to a dead tool would
  // never fail with EPIPE.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  return c;
}

// Called only after the context was seen to be done, so ctx.Err() has a reason to put into the
// message.
Error Ended(const Command& cmd, const Context& ctx) {
  Error why = ctx.Err();
  return WrapMessage(cmd.Line() + ": " + why.message(), why);
}

// Reads what is there into sink (or the stream callback); closes the end at EOF or on a failure.
void Drain(Pipe& p, std::string& sink, const std::function<void(std::string_view)>& stream) {
  char buf[65536];
  // One read per call, made after poll has reported the end ready, so it does not stall the
  // caller's loop. EINTR and EAGAIN leave the end open for the next round.
  ssize_t r = ::read(p.fd[0], buf, sizeof buf);
  if (r > 0) {
    if (stream) {
      stream(std::string_view(buf, static_cast<size_t>(r)));
    } else {
      sink.append(buf, static_cast<size_t>(r));
    }
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    p.CloseEnd(0);
  }
}

// The wait delay's clock: it starts when the child is seen to have exited.
struct ExitWatch {
  pid_t pid;
  std::chrono::nanoseconds delay;
  bool exited = false;
  int code = 0;
  std::chrono::steady_clock::time_point since;

  // True once the delay has passed since the child exited (never without a delay).
  bool Expired() {
    // Without a delay the child is never checked here, exited stays false and Reaped does a
    // blocking wait.
    if (delay <= std::chrono::nanoseconds::zero()) return false;
    if (!exited) {
      int status = 0;
      // WNOHANG returns 0 while the child runs. A match reaps it, so from then on the pid must not
      // be signalled; callers pass exited to KillGroup for that.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        code = ExitCode(status);
        since = std::chrono::steady_clock::now();
      }
      // The call that first sees the exit still answers false. With a delay of 2 s and an exit
      // seen at 10 s, the first call at 12 s or later answers true.
      return false;
    }
    return std::chrono::steady_clock::now() - since >= delay;
  }
  // A child can be reaped only once, so a code already fetched by Expired is reused.
  int Reaped() { return exited ? code : Reap(pid); }
};

// Read and Wait share the pipes, the collected stderr and the exit watch without a lock. The
// normal order is Read until 0, then Wait once.
class PosixProcess final : public Process {
 public:
  PosixProcess(Context ctx, Command cmd, std::unique_ptr<Child> child)
      : ctx_(std::move(ctx)), cmd_(std::move(cmd)), child_(std::move(child)),
        watch_{child_->pid, cmd_.wait_delay} {}
  ~PosixProcess() override {
    if (!waited_) {
      // Killing comes first so that the blocking reap after it can finish; the reap keeps a zombie
      // from being left behind.
      KillGroup(child_->pid, watch_.exited);
      (void)watch_.Reaped();
    }
  }

  Result<size_t> Read(char* buf, size_t n) override {
    Pipe& out = child_->out;
    Pipe& err = child_->err;
    while (out.fd[0] >= 0) {
      if (ctx_.Done()) return Kill();
      pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
      // The 50 ms limit brings the loop back to the context check even when the child is silent.
      // Only the first entry is polled once stderr is closed or merged.
      int pr = ::poll(fds, err.fd[0] >= 0 ? 2 : 1, 50);
      if (pr < 0 && errno != EINTR) return Error::WithErrno(errno, cmd_.Line() + ": poll: " + ErrnoText(errno));
      if (pr <= 0) continue;
      // Stderr is emptied while stdout is being read, because a child blocked on a full stderr
      // pipe would write no more output.
      if (err.fd[0] >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain(err, stderr_, cmd_.on_stderr);
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(out.fd[0], buf, n);
        if (r > 0) return static_cast<size_t>(r);
        // End of file closes the end, so this call and later ones return 0 without polling.
        if (r == 0) {
          out.CloseEnd(0);
          break;
        }
        if (errno != EINTR && errno != EAGAIN) {
          // errno is saved first, because building the message may change it.
          int e = errno;
          return Error::WithErrno(e, cmd_.Line() + ": reading output: " + ErrnoText(e));
        }
      }
    }
    return size_t{0};
  }

  Result<ExitResult> Wait() override {
    // Set before anything else, so the destructor does not signal or reap a child that Wait has
    // dealt with.
    waited_ = true;
    Pipe& err = child_->err;
    // With no reader left, a child blocked on a full output pipe gets a failed write instead of
    // blocking forever.
    child_->out.CloseEnd(0);
    bool killed = false;
    while (err.fd[0] >= 0) {
      if (ctx_.Done()) {
        KillGroup(child_->pid, watch_.exited);
        killed = true;
        break;
      }
      if (watch_.Expired()) {
        // The child itself has exited and been reaped; what is killed here is the rest of its
        // group, which still holds stderr open.
        KillGroup(child_->pid, true);
        break;
      }
      pollfd fd{err.fd[0], POLLIN, 0};
      int pr = ::poll(&fd, 1, 50);
      if (pr > 0) Drain(err, stderr_, cmd_.on_stderr);
    }
    err.CloseEnd(0);
    // With merged stderr the loop above never runs, so this is where the exit is first looked for.
    if (watch_.delay > std::chrono::nanoseconds::zero() && !watch_.exited && !killed) {
      // Stderr closed but the child lingers: give it the delay, then kill it.
      auto until = std::chrono::steady_clock::now() + watch_.delay;
      while (!watch_.exited && std::chrono::steady_clock::now() < until && !ctx_.Done()) {
        (void)watch_.Expired();
        // A poll without descriptors is just a 10 ms sleep between checks.
        if (!watch_.exited) ::poll(nullptr, 0, 10);
      }
      if (!watch_.exited) KillGroup(child_->pid);
    }
    ExitResult res;
    res.exit_code = watch_.Reaped();
    res.err = std::move(stderr_);
    // A child that still managed to exit 0 keeps its result although the context has ended; a
    // non-zero exit by then is reported as the context's end.
    if (killed || (ctx_.Done() && res.exit_code != 0)) return Ended(cmd_, ctx_);
    return res;
  }

 private:
  // Does not reap: Wait or the destructor still has to. With the output end closed, a later Read
  // returns 0.
  Error Kill() {
    KillGroup(child_->pid, watch_.exited);
    child_->out.CloseEnd(0);
    return Ended(cmd_, ctx_);
  }

  Context ctx_;
  Command cmd_;
  std::unique_ptr<Child> child_;
  ExitWatch watch_;
  std::string stderr_;
  bool waited_ = false;
};

}  // namespace

// The default for runners that offer only Run; a runner that can stream overrides it.
Result<std::unique_ptr<Process>> Runner::Start(const Context&, const Command& cmd) {
  return Error::New(cmd.Line() + ": this runner cannot start a command as a stream");
}

Result<std::unique_ptr<Process>> PosixRunner::Start(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return WrapMessage(cmd.Line() + ": " + e.message(), e);
  auto child = Spawn(cmd);
  if (!child) return child.error();
  (*child)->in.CloseEnd(1);
  // The process outlives this call, so it keeps its own copy of the command, without the pointer
  // to the caller's input source and without the unused output callback.
  Command kept = cmd;
  kept.stdin_source = nullptr;
  kept.on_stdout = nullptr;
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(ctx, std::move(kept), std::move(*child)));
}

// All three pipes are served by one loop on the calling thread. Writing all the input first could
// deadlock: a tool that echoes its input fills its output pipe, stops reading, and both sides then
// wait for each other.
Result<ExitResult> PosixRunner::Run(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return WrapMessage(cmd.Line() + ": " + e.message(), e);
  auto spawned = Spawn(cmd);
  if (!spawned) return spawned.error();
  Child& child = **spawned;
  Pipe& in = child.in;
  Pipe& out = child.out;
  Pipe& err = child.err;
  pid_t pid = child.pid;

  ExitResult res;
  // What goes to standard input: the whole stdin_data, or the pieces pulled from the source.
  std::string pending;
  // A view of the bytes still to be written, later pointing into pending; pending may therefore be
  // refilled only when this is empty.
  std::string_view left = cmd.stdin_data;
  // With nothing to send, the child sees the end of its input at once.
  if (cmd.stdin_source == nullptr && cmd.stdin_data.empty()) in.CloseEnd(1);
  // POLLOUT promises only some room, so a blocking write of a large text could stall the loop
  // while the child waits for its output to be read.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  ExitWatch watch{pid, cmd.wait_delay};
  bool killed = false;
  // Only the output ends keep the loop going; input not yet taken when both have closed is
  // dropped.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Positions shift as ends close: with stderr gone, the input sits at fds[1] instead of fds[2].
    // -1 marks an end that is not polled.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) { fds[n] = {out.fd[0], POLLIN, 0}; idx_out = n++; }
    if (err.fd[0] >= 0) { fds[n] = {err.fd[0], POLLIN, 0}; idx_err = n++; }
    if (in.fd[1] >= 0) { fds[n] = {in.fd[1], POLLOUT, 0}; idx_in = n++; }
    int pr = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (!killed && ctx.Done()) {
      KillGroup(pid, watch.exited);
      killed = true;
      // Whatever still holds the pipes has been killed or escaped the group; stop reading.
      out.CloseEnd(0);
      err.CloseEnd(0);
      break;
    }
    // Called on each round also for its side effect of noticing the exit, which starts the delay.
    if (watch.Expired()) {
      KillGroup(pid, true);  // what is left of its group still holds the pipes
      break;
    }
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up can arrive with bytes still in the pipe, so it counts as readable and Drain closes
    // the end only when read returns 0.
    auto ready = [&](int idx) { return idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)); };
    if (ready(idx_out)) Drain(out, res.out, cmd.on_stdout);
    if (ready(idx_err)) Drain(err, res.err, cmd.on_stderr);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (left.empty() && cmd.stdin_source != nullptr) {
        pending.resize(65536);
        auto got = cmd.stdin_source->Read(pending.data(), pending.size());
        if (!got) {
          // A failing source does not fail the run: the child sees its input end early and its
          // output is still collected.
          res.input_error = got.error();
          in.CloseEnd(1);
          continue;
        }
        pending.resize(*got);
        left = pending;
        if (left.empty()) {
          in.CloseEnd(1);
          continue;
        }
      }
      ssize_t w = ::write(in.fd[1], left.data(), left.size());
      // A write may take only part: of 65536 bytes, 4096 written leaves 61440 for the next round.
      if (w > 0) left.remove_prefix(static_cast<size_t>(w));
      // For a source, an empty view only means that the next piece is due; its end is found by the
      // read above. A write error such as EPIPE just closes the input, since a tool may stop
      // reading early.
      bool done = left.empty() && cmd.stdin_source == nullptr;
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || done) in.CloseEnd(1);
    }
  }
  out.CloseEnd(0);
  err.CloseEnd(0);
  // Must come before the wait below: a child still reading its input would otherwise never see it
  // end.
  in.CloseEnd(1);
  if (watch.delay > std::chrono::nanoseconds::zero() && !watch.exited && !killed) {
    // The pipes closed but the child has not ended: it gets the delay, then it is killed.
    auto until = std::chrono::steady_clock::now() + watch.delay;
    // Expired is called here only to notice the exit; the time limit is kept by until.
    while (!watch.exited && std::chrono::steady_clock::now() < until && !ctx.Done()) {
      (void)watch.Expired();
      if (!watch.exited) ::poll(nullptr, 0, 10);
    }
    if (!watch.exited) KillGroup(pid);
  }
  res.exit_code = watch.Reaped();
  if (killed) return Ended(cmd, ctx);
  return res;
}

ScriptedRunner& ScriptedRunner::Expect(std::vector<std::string> argv, ExitResult result, bool repeat) {
  Expectation e;
  e.argv = std::move(argv);
  e.result = std::move(result);
  e.repeat = repeat;
  return Add(std::move(e));
}

ScriptedRunner& ScriptedRunner::ExpectError(std::vector<std::string> argv, Error start_error) {
  Expectation e;
  e.argv = std::move(argv);
  e.start_error = std::move(start_error);
  return Add(std::move(e));
}

ScriptedRunner& ScriptedRunner::Add(Expectation e) {
  std::lock_guard<std::mutex> lock(mu_);
  expectations_.push_back(std::move(e));
  // used_ runs parallel to expectations_, so both grow together under the lock.
  used_.push_back(false);
  return *this;
}

namespace {

bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& argv) {
  if (!pattern.empty() && pattern.back() == "*") {
    // {"tar", "*"} matches "tar" alone as well as "tar -x f". The size check is needed because
    // std::equal reads as many elements of argv as the pattern has before the "*".
    if (argv.size() < pattern.size() - 1) return false;
    return std::equal(pattern.begin(), pattern.end() - 1, argv.begin());
  }
  return pattern == argv;
}

}  // namespace

std::optional<ScriptedRunner::Expectation> ScriptedRunner::Match(const Command& cmd, std::string stdin_data,
                                                                   bool started) {
  std::vector<std::string> argv{cmd.name};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before matching, so a call that nothing expects still shows up in Calls.
  calls_.push_back({argv, stdin_data, started});
  for (size_t i = 0; i < expectations_.size(); ++i) {
    const Expectation& e = expectations_[i];
    // Two equal expectations without repeat thus answer the first and the second call in turn.
    if ((used_[i] && !e.repeat) || !Matches(e.argv, argv)) continue;
    // Other input leaves the expectation unused and the search goes on.
    if (!e.want_stdin.empty() && e.want_stdin != stdin_data) continue;
    used_[i] = true;
    // Returned as a copy, because a later Add may move the vector's elements once the lock is
    // released.
    return e;
  }
  return std::nullopt;
}

namespace {

// Output as the command asked for it: merged into standard output, or handed to the callbacks.
ExitResult Shape(const Command& cmd, ExitResult r) {
  // Merging comes first, so on_stderr gets nothing when both are asked for. The error text is
  // appended after all the output, not interleaved.
  if (cmd.merge_stderr) {
    r.out += r.err;
    r.err.clear();
  }
  if (cmd.on_stdout && !r.out.empty()) {
    cmd.on_stdout(r.out);
    r.out.clear();
  }
  if (cmd.on_stderr && !r.err.empty()) {
    cmd.on_stderr(r.err);
    r.err.clear();
  }
  return r;
}

// Serves the scripted output as a stream; the result it receives has already been through Shape.
class ScriptedProcess final : public Process {
 public:
  ScriptedProcess(Context ctx, std::string line, ExitResult result, std::optional<Error> read_error)
      : ctx_(std::move(ctx)), line_(std::move(line)), result_(std::move(result)), read_error_(std::move(read_error)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (Error e = ctx_.Err()) return WrapMessage(line_ + ": " + e.message(), e);
    // At the end of the output the scripted error, if there is one, is returned on every further
    // call in place of 0.
    if (pos_ == result_.out.size()) {
      if (read_error_) return *read_error_;
      return size_t{0};
    }
    size_t k = std::min(n, result_.out.size() - pos_);
    std::memcpy(buf, result_.out.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Result<ExitResult> Wait() override {
    ExitResult r = result_;
    r.out.clear();
    return r;
  }

 private:
  Context ctx_;
  std::string line_;
  ExitResult result_;
  std::optional<Error> read_error_;
  size_t pos_ = 0;
};

}  // namespace

Result<ExitResult> ScriptedRunner::Run(const Context& ctx, const Command& cmd) {
  // Input is collected before matching, since an expectation may compare it. After a failed
  // source, the part read so far is what gets recorded and compared.
  std::string input = cmd.stdin_data;
  Error input_error;
  if (cmd.stdin_source != nullptr) {
    input.clear();
    char buf[65536];
    for (;;) {
      auto got = cmd.stdin_source->Read(buf, sizeof buf);
      if (!got) {
        input_error = got.error();
        break;
      }
      if (*got == 0) break;
      input.append(buf, *got);
    }
  }
  auto e = Match(cmd, std::move(input), false);
  // Checked after Match, so a call with an ended context is still recorded and uses up its
  // expectation.
  if (Error err = ctx.Err()) return WrapMessage(cmd.Line() + ": " + err.message(), err);
  if (!e) return Error::New("unexpected command: " + cmd.Line());
  if (e->start_error) return *e->start_error;
  ExitResult r = Shape(cmd, e->result);
  r.input_error = input_error;
  return r;
}

Result<std::unique_ptr<Process>> ScriptedRunner::Start(const Context& ctx, const Command& cmd) {
  // A started command is matched with empty input, so an expectation that sets want_stdin never
  // answers it.
  auto e = Match(cmd, "", true);
  if (Error err = ctx.Err()) return WrapMessage(cmd.Line() + ": " + err.message(), err);
  if (!e) return Error::New("unexpected command: " + cmd.Line());
  if (e->start_error) return *e->start_error;
  Command shaped = cmd;
  // Without the callback, Shape leaves the output in the result for Read to serve. Stderr goes to
  // on_stderr right here, before the first Read.
  shaped.on_stdout = nullptr;
  return std::unique_ptr<Process>(
      std::make_unique<ScriptedProcess>(ctx, cmd.Line(), Shape(shaped, e->result), e->read_error));
}

std::vector<ScriptedRunner::Call> ScriptedRunner::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedRunner::CallLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(Join(c.argv, " "));
  return out;
}

std::vector<std::string> ScriptedRunner::Unused() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < expectations_.size(); ++i) {
    // Repeatable expectations are left out, as they may go without a call.
    if (!used_[i] && !expectations_[i].repeat) out.push_back(Join(expectations_[i].argv, " "));
  }
  return out;
}

}  // namespace varnel::core
