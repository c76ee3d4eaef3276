#include "internal/core/runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/text.h"

extern char** environ;

namespace varnel::core {

std::string Command::Line() const {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  return line;
}

Error CommandError(const Command& cmd, const ExitResult& res) {
  std::string_view err = TrimSpace(res.err);
  std::string text = cmd.Line() + ": ";
  if (err.empty()) {
    if (res.exit_code > 128) {
      text += "signal: " + std::string(strsignal(res.exit_code - 128));
    } else {
      text += "exit status " + std::to_string(res.exit_code);
    }
  } else {
    text += std::string(err);
  }
  return Error::New(std::move(text));
}

Result<std::string> RunOutput(Runner& runner, const Context& ctx, const Command& cmd) {
  auto res = runner.Run(ctx, cmd);
  if (!res) return res.error();
  if (res->exit_code != 0) return CommandError(cmd, *res);
  return std::move(res->out);
}

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Resolves a command name the way a shell does, so a missing tool is reported before spawning.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return Executable(name) ? std::optional<std::string>(name) : std::nullopt;
  const char* path = ::getenv("PATH");
  for (const auto& dir : Split(path ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<ExitResult> PosixRunner::Run(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return WrapMessage(cmd.Line() + ": " + e.message(), e);
  auto resolved = LookPath(cmd.name);
  if (!resolved) {
    return Error::WithErrno(ENOENT, "exec: " + Quote(cmd.name) + ": executable file not found in $PATH");
  }
  Pipe in, out, err;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return Error::WithErrno(errno, cmd.Line() + ": creating pipes: " + ErrnoText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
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
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
  for (const auto& extra : cmd.env) {
    auto key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_s, [&](const std::string& s) { return StartsWith(s, key); });
    env_s.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::WithErrno(rc, "exec: " + Quote(cmd.name) + ": " + ErrnoText(rc));
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  ExitResult res;
  size_t written = 0;
  if (cmd.stdin_data.empty()) in.CloseEnd(1);
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  bool killed = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) { fds[n] = {out.fd[0], POLLIN, 0}; idx_out = n++; }
    if (err.fd[0] >= 0) { fds[n] = {err.fd[0], POLLIN, 0}; idx_err = n++; }
    if (in.fd[1] >= 0) { fds[n] = {in.fd[1], POLLOUT, 0}; idx_in = n++; }
    int pr = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (!killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      // Whatever still holds the pipes has been killed or escaped the group; stop reading.
      out.CloseEnd(0);
      err.CloseEnd(0);
      break;
    }
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink, const std::function<void(std::string_view)>& stream) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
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
    };
    drain(idx_out, out, res.out, cmd.on_stdout);
    drain(idx_err, err, res.err, cmd.on_stderr);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], cmd.stdin_data.data() + written, cmd.stdin_data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.stdin_data.size()) in.CloseEnd(1);
    }
  }
  in.CloseEnd(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = 128 + WTERMSIG(status);
  }
  if (killed) {
    Error why = ctx.Err();
    return WrapMessage(cmd.Line() + ": " + why.message(), why);
  }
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
  used_.push_back(false);
  return *this;
}

namespace {

bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& argv) {
  if (!pattern.empty() && pattern.back() == "*") {
    if (argv.size() < pattern.size() - 1) return false;
    return std::equal(pattern.begin(), pattern.end() - 1, argv.begin());
  }
  return pattern == argv;
}

}  // namespace

Result<ExitResult> ScriptedRunner::Run(const Context& ctx, const Command& cmd) {
  std::vector<std::string> argv{cmd.name};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({argv, cmd.stdin_data});
  if (Error e = ctx.Err()) return WrapMessage(cmd.Line() + ": " + e.message(), e);
  for (size_t i = 0; i < expectations_.size(); ++i) {
    const Expectation& e = expectations_[i];
    if ((used_[i] && !e.repeat) || !Matches(e.argv, argv)) continue;
    if (!e.want_stdin.empty() && e.want_stdin != cmd.stdin_data) continue;
    used_[i] = true;
    if (e.start_error) return *e.start_error;
    ExitResult r = e.result;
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
  return Error::New("unexpected command: " + cmd.Line());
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
    if (!used_[i] && !expectations_[i].repeat) out.push_back(Join(expectations_[i].argv, " "));
  }
  return out;
}

}  // namespace varnel::core
