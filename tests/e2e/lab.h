// A test harness over the simulated Comb launcher (sim/): a lab of Combs that a test starts, runs
// commands and daemons in, reads and cuts off, and that is gone again when the Lab object is
// destroyed (also when the test fails; if the test process dies, the lab supervisor sees its
// standard input end and its parent die, and takes the Combs down).
//
//   std::string err;
//   auto lab = e2e::Lab::Start({.combs = {"comb1", "comb2"}}, &err);
//   ASSERT_TRUE(lab) << err;
//   auto r = lab->Exec("comb1", {"hostname"});            // r.exit, r.out, r.err
//   auto d = lab->Spawn("comb2", {"/path/to/daemon"});   // output in d->Log()
//   ASSERT_TRUE(lab->WaitPort("comb2", 17700, 30s, &err)) << err;
//   lab->Cut("comb2", &err); ... lab->Mend("comb2", &err);
//
// The programs come from the build tree: varnel-sim (VARNEL_SIM, else
// $VARNEL_BINARY_DIR/sim/varnel-sim), which finds varnel-simtool beside itself. Needs root.
// Set VARNEL_E2E_KEEP=1 to keep the lab directory for a look after the test, VARNEL_E2E_DIR to
// put labs somewhere else than /tmp. Create and use a Lab on the thread that runs the test: the
// lab supervisor ends when the thread that started it does.
//
// A test case can also run inside a Comb itself (VARNEL_RUN_IN_COMB() as its first statement), so
// that a driver under test meets the Comb's files and tools as on a FreeBSD host; and
// Lab::RunAtJobs runs a Comb's queued at(1) jobs as if they were due.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <climits>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <string>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/layout.h"
#include "sim/tools/tool.h"

namespace varnel::e2e {

using namespace std::chrono_literals;

// The bound of a test's wait: a generous deadline instead of a count of tries, so that a machine
// busy with the whole suite slows a wait down without failing it.
//   for (Patience p; p.More();) { if (Done()) break; std::this_thread::sleep_for(100ms); }
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds limit = 60s) : until_(std::chrono::steady_clock::now() + limit) {}
  bool More() const { return std::chrono::steady_clock::now() < until_; }

 private:
  std::chrono::steady_clock::time_point until_;
};

// How a command in a Comb ended. `error` is set when it could not be run or did not end in time.
struct RunResult {
  int exit = -1;
  std::string out, err;
  std::string error;
  bool ok() const { return error.empty() && exit == 0; }
};

// One record of a Comb's command log: a call of a simulated (or missing) tool.
struct CommandRecord {
  std::vector<std::string> argv;  // the tool's name first
  int exit = 0;
  bool fault = false;         // answered by a fault rule
  std::string stdin_sha256;   // for tools that read standard input
  bool start = false;         // a long-lived tool's record of its start (its end comes later)
  std::string jail;           // the jail it ran in (through jexec), empty on the host
  int pid = 0;
};

// A service definition of a Comb (see sim/tools/service.cpp): with a command it is a daemon that
// `service NAME start` runs; without one, a switch that start and stop turn on and off.
struct ServiceDefinition {
  std::string name;
  std::string command;  // sh syntax, run through exec
  std::string output;   // appended; empty: /dev/null
  std::vector<std::string> env;
  std::string dir = "/usr/local/etc/rc.d";
  bool own_tmp = false;  // the daemon's /tmp is the Comb's own rather than the host's
};

// How Spawn starts a process: own_tmp gives it the Comb's own /tmp rather than the host's, for a
// program that keeps scratch files there under its process id (pam_wrapper; sim/tools/owntmp.h).
struct SpawnOptions {
  bool own_tmp = false;
};

struct LabOptions {
  std::vector<std::string> combs;  // their names are their host names
  // Each Comb in a network namespace of its own, linked through a lab bridge (Cut and Mend work,
  // and every Comb has its own 127.0.0.1). Without it the Combs share the host's network and
  // each binds its own 127.x.y.N.
  bool netns = true;
  std::string dir;  // empty: a fresh directory (see detail::LabBase), removed at the end
  std::chrono::milliseconds grace = 5s;
  bool keep = false;
};

namespace detail {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Where labs go: VARNEL_E2E_DIR, else /tmp, unless /tmp is an overlay file system (a container's),
// which cannot hold a Comb's overlay layers; then /dev/shm.
inline std::string LabBase() {
  std::string base = Env("VARNEL_E2E_DIR");
  if (!base.empty()) return base;
  struct statfs fs;
  if (::statfs("/tmp", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x794c7630) return "/dev/shm";
  return "/tmp";
}

inline std::string SimBinary() {
  std::string s = Env("VARNEL_SIM");
  return s.empty() ? Env("VARNEL_BINARY_DIR") + "/sim/varnel-sim" : s;
}

// Starts argv with the given descriptors as its standard ones; the child dies with its parent.
inline pid_t Start(const std::vector<std::string>& argv, int in, int out, int err, int deathsig) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, deathsig);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv to its end with stdin_data as its input, collecting its output.
inline RunResult Capture(const std::vector<std::string>& argv, const std::string& stdin_data,
                         std::chrono::milliseconds timeout) {
  RunResult res;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    res.error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  pid_t pid = Start(argv, in[0], out[1], err[1], SIGKILL);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (stdin_data.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_out = 2;
  while (open_out > 0 || in[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      res.error = "timed out after " + std::to_string(timeout.count()) + "ms";
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    ::poll(fds, 3, static_cast<int>(left.count()));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_out;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], stdin_data.data() + written, stdin_data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = stdin_data.size();
      if (written == stdin_data.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit = ExitCode(status);
  return res;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace detail

// A process started in a Comb that runs until stopped, its output going to a log file.
class Daemon {
 public:
  Daemon(pid_t pid, std::string log_path) : pid_(pid), log_path_(std::move(log_path)) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // Whether it still runs.
  bool Running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      exit_ = detail::ExitCode(status);
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Sends SIGTERM (passed on to the process in the Comb), waits up to timeout, then kills; returns
  // the exit status.
  int Stop(std::chrono::milliseconds timeout = 10s) {
    if (!Running()) return exit_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        exit_ = detail::ExitCode(status);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return exit_;
  }
  std::string Log() const { return detail::ReadAll(log_path_); }
  const std::string& LogPath() const { return log_path_; }

 private:
  pid_t pid_;
  int exit_ = -1;
  std::string log_path_;
};

// A long-lived peer program that answers requests one JSON line at a time ({"id", "argv"} in,
// {"id", "out"} or {"id", "error"} back), such as tests/e2e/manager_client.py serve: one
// interpreter serves a whole test instead of one starting per call. Started on first use and
// again after it died or overran a call's deadline; calls from several threads take turns.
class LineClient {
 public:
  LineClient(std::vector<std::string> argv, std::string log_path)
      : argv_(std::move(argv)), log_path_(std::move(log_path)) {}
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() { Close(); }

  // One request; `out` is what the peer answered, exit 1 with `err` when it failed the request.
  RunResult Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 120s) {
    std::lock_guard lock(mu_);
    RunResult res;
    if (fd_ < 0 && !Open(&res.error)) return res;
    const long id = ++next_id_;
    std::string line = nlohmann::json{{"id", id}, {"argv", args}}.dump() + "\n";
    for (size_t sent = 0; sent < line.size();) {
      ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Broken(res, std::string("sending: ") + std::strerror(errno));
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        auto answer = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!answer.is_object() || answer.value("id", 0L) != id) continue;  // a late answer of a dropped call
        if (answer.contains("error")) {
          res.exit = 1;
          res.err = answer.value("error", "");
        } else {
          res.exit = 0;
          res.out = answer.value("out", "");
        }
        return res;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Broken(res, "no answer within " + std::to_string(timeout.count()) + "ms");
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Broken(res, "the peer ended");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);  // end of input: the peer ends by itself
    if (pid_ > 0) {
      auto deadline = std::chrono::steady_clock::now() + 5s;
      int status;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

 private:
  bool Open(std::string* error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      *error = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = detail::Start(argv_, sv[1], sv[1], log >= 0 ? log : sv[1], SIGKILL);
    ::close(sv[1]);
    if (log >= 0) ::close(log);
    fd_ = sv[0];
    return true;
  }
  RunResult& Broken(RunResult& res, const std::string& why) {
    Close();
    res.error = why + "; its log " + log_path_ + ":\n" + detail::ReadAll(log_path_);
    return res;
  }

  std::vector<std::string> argv_;
  std::string log_path_;
  std::mutex mu_;
  int fd_ = -1;
  pid_t pid_ = -1;
  long next_id_ = 0;
  std::string buf_;
};

class Lab {
 public:
  // Starts the lab and returns once every Comb runs; nullptr with *error set when it cannot.
  static std::unique_ptr<Lab> Start(LabOptions opts, std::string* error) {
    std::unique_ptr<Lab> lab(new Lab(std::move(opts)));
    if (std::string err = lab->Boot(); !err.empty()) {
      if (error) *error = err;
      return nullptr;
    }
    return lab;
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab() { Stop(); }

  // Stops every Comb (their processes get SIGTERM and the grace period) and removes the lab's
  // directory unless it is to be kept. Safe to call twice.
  void Stop() {
    if (supervisor_ > 0) {
      if (stdin_w_ >= 0) ::close(stdin_w_);
      stdin_w_ = -1;
      ::kill(supervisor_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + opts_.grace + 20s;
      int status;
      while (::waitpid(supervisor_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(supervisor_, SIGKILL);
          ::waitpid(supervisor_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      supervisor_ = -1;
    }
    if (!dir_.empty() && !opts_.keep && detail::Env("VARNEL_E2E_KEEP").empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& Dir() const { return dir_; }
  const std::vector<std::string>& Combs() const { return opts_.combs; }
  std::string StateDir(const std::string& comb) const { return dir_ + "/" + comb; }
  std::string Address(const std::string& comb) const {
    for (const auto& c : combs_) {
      if (c.name == comb) return c.address;
    }
    return "";
  }
  // The host pid of the Comb's init, 0 when it does not run.
  int InitPid(const std::string& comb) const { return sim::ReadLivePid(sim::CombLayout{StateDir(comb)}.InitPid()); }

  // Where a path inside the Comb is on the host, for the directories the Comb gets from its state
  // directory (read and written live); empty for every other path.
  std::string HostPath(const std::string& comb, const std::string& path) const {
    for (const auto& d : sim::BoundDirs()) {
      std::string dir(d);
      if (path == dir || path.rfind(dir + "/", 0) == 0) return sim::CombLayout{StateDir(comb)}.Root() + path;
    }
    std::string simdir(sim::kCombStateDir);
    if (path == simdir || path.rfind(simdir + "/", 0) == 0) {
      return sim::CombLayout{StateDir(comb)}.Sim() + path.substr(simdir.size());
    }
    return "";
  }

  // Runs a command in the Comb as one of its processes and waits for it.
  RunResult Exec(const std::string& comb, const std::vector<std::string>& argv, const std::string& stdin_data = "",
                 const std::vector<std::string>& env = {}, std::chrono::milliseconds timeout = 60s) const {
    return detail::Capture(ExecArgv(comb, argv, env), stdin_data, timeout);
  }
  RunResult Shell(const std::string& comb, const std::string& script) const { return Exec(comb, {"sh", "-c", script}); }
  // Exec with the Comb's own /tmp rather than the host's (sim/tools/owntmp.h).
  RunResult ExecOwnTmp(const std::string& comb, const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = 60s) const {
    return detail::Capture(ExecArgv(comb, argv, {}, true), "", timeout);
  }

  // Starts a long-running process in the Comb; stop it with Daemon::Stop or by destroying it.
  std::unique_ptr<Daemon> Spawn(const std::string& comb, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {}, const SpawnOptions& opts = {}) {
    std::string base = argv[0].substr(argv[0].rfind('/') + 1);
    std::string log = dir_ + "/logs/" + comb + "-" + base + "-" + std::to_string(++spawned_) + ".log";
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = detail::Start(ExecArgv(comb, argv, env, opts.own_tmp), in, out, out, SIGKILL);
    ::close(out);
    ::close(in);
    return std::make_unique<Daemon>(pid, log);
  }

  // A LineClient running argv in the Comb, its standard error in the lab's logs.
  std::unique_ptr<LineClient> Serve(const std::string& comb, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {}) {
    std::string base = argv.size() > 1 ? argv[1].substr(argv[1].rfind('/') + 1) : argv[0];
    return std::make_unique<LineClient>(ExecArgv(comb, argv, env),
                                        dir_ + "/logs/" + comb + "-" + base + "-" + std::to_string(++spawned_) + ".log");
  }

  // Waits until a process of the Comb listens on the TCP port (on any address, or on addr).
  bool WaitPort(const std::string& comb, int port, std::chrono::milliseconds timeout, std::string* error = nullptr,
                const std::string& addr = "") const {
    std::vector<std::string> argv{detail::SimBinary(), "wait", "-lab", dir_, "-comb", comb, "-port",
                                  std::to_string(port), "-timeout", std::to_string(timeout.count()) + "ms"};
    if (!addr.empty()) argv.insert(argv.end(), {"-addr", addr});
    return Wait(argv, timeout, error);
  }
  // Waits until a unix socket at the path inside the Comb accepts connections.
  bool WaitSocket(const std::string& comb, const std::string& path, std::chrono::milliseconds timeout,
                  std::string* error = nullptr) const {
    return Wait({detail::SimBinary(), "wait", "-lab", dir_, "-comb", comb, "-socket", path, "-timeout",
                 std::to_string(timeout.count()) + "ms"},
                timeout, error);
  }
  // Waits until the path exists inside the Comb.
  bool WaitFile(const std::string& comb, const std::string& path, std::chrono::milliseconds timeout,
                std::string* error = nullptr) const {
    return Wait({detail::SimBinary(), "wait", "-lab", dir_, "-comb", comb, "-file", path, "-timeout",
                 std::to_string(timeout.count()) + "ms"},
                timeout, error);
  }

  // A file of the Comb, as its processes see it ("" when it cannot be read).
  std::string ReadFile(const std::string& comb, const std::string& path) const {
    std::string host = HostPath(comb, path);
    if (!host.empty()) return detail::ReadAll(host);
    auto r = Exec(comb, {"cat", path});
    return r.ok() ? r.out : "";
  }
  // Writes a file of the Comb as its processes would (through its overlays for /etc and the
  // like); mode is an octal text.
  bool WriteFile(const std::string& comb, const std::string& path, const std::string& data,
                 const std::string& mode = "0644", std::string* error = nullptr) const {
    std::string host = HostPath(comb, path);
    if (!host.empty()) {
      std::filesystem::create_directories(std::filesystem::path(host).parent_path());
      std::ofstream f(host, std::ios::binary | std::ios::trunc);
      f << data;
      f.close();
      if (f && ::chmod(host.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))) == 0) return true;
      if (error) *error = "writing " + host;
      return false;
    }
    auto r = Exec(comb, {"sh", "-c", "mkdir -p \"${1%/*}\" && cat > \"$1\" && chmod \"$2\" \"$1\"", "sh", path, mode}, data);
    if (!r.ok() && error) *error = r.error.empty() ? r.err : r.error;
    return r.ok();
  }

  // Puts a program of the build tree at a path of the Comb ("/usr/local/libexec/varnel/tallyd",
  // "/usr/local/sbin/varnelctl"): a link in the directories the Comb gets from its state
  // directory, a copy elsewhere.
  bool InstallProgram(const std::string& comb, const std::string& path, const std::string& binary,
                      std::string* error = nullptr) const {
    std::string host = HostPath(comb, path);
    if (!host.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
      std::filesystem::remove(host, ec);
      std::filesystem::create_symlink(binary, host, ec);
      if (ec && error) *error = "linking " + host + ": " + ec.message();
      return !ec;
    }
    return WriteFile(comb, path, detail::ReadAll(binary), "0755", error);
  }

  // The Comb's command log so far, oldest first.
  std::vector<CommandRecord> Commands(const std::string& comb) const {
    std::vector<CommandRecord> out;
    std::istringstream in(detail::ReadAll(sim::CombLayout{StateDir(comb)}.Sim() + "/commands.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      CommandRecord rec;
      rec.argv = j.value("argv", std::vector<std::string>{});
      rec.exit = j.value("exit", 0);
      rec.fault = j.value("fault", false);
      rec.stdin_sha256 = j.value("stdin_sha256", "");
      rec.start = j.value("start", false);
      rec.jail = j.value("jail", "");
      rec.pid = j.value("pid", 0);
      out.push_back(std::move(rec));
    }
    return out;
  }
  // The log's calls of one tool.
  std::vector<CommandRecord> Commands(const std::string& comb, const std::string& tool) const {
    std::vector<CommandRecord> out;
    for (auto& r : Commands(comb)) {
      if (!r.argv.empty() && r.argv[0] == tool) out.push_back(std::move(r));
    }
    return out;
  }

  // Adds a fault rule (one JSON object, see sim/tools/faults.h) to the Comb's rules.
  void AddFault(const std::string& comb, const nlohmann::json& rule) const {
    std::ofstream f(sim::CombLayout{StateDir(comb)}.Sim() + "/faults", std::ios::app);
    f << rule.dump() << "\n";
  }
  void ClearFaults(const std::string& comb) const {
    std::filesystem::remove(sim::CombLayout{StateDir(comb)}.Sim() + "/faults");
  }

  void DefineService(const std::string& comb, const ServiceDefinition& def) const {
    std::ofstream f(sim::CombLayout{StateDir(comb)}.Sim() + "/rc.d/" + def.name, std::ios::trunc);
    if (!def.command.empty()) f << "command=" << def.command << "\n";
    if (!def.output.empty()) f << "output=" << def.output << "\n";
    f << "dir=" << def.dir << "\n";
    for (const auto& e : def.env) f << "env=" << e << "\n";
    if (def.own_tmp) f << "tmp=own\n";
  }

  // Runs the Comb's queued at(1) jobs now, as if each were due: atrun with the clock moved ahead.
  RunResult RunAtJobs(const std::string& comb) const {
    return Exec(comb, {"atrun"}, "", {"VARNEL_SIM_NOW=" + std::to_string(::time(nullptr) + 10LL * 365 * 86400)});
  }

  // Cuts the Comb off the lab network (its link goes down) and lets it back.
  bool Cut(const std::string& comb, std::string* error = nullptr) const { return Link("cut", comb, error); }
  bool Mend(const std::string& comb, std::string* error = nullptr) const { return Link("mend", comb, error); }
  // Cuts one direction only, the link staying up: what goes to the Comb (to_comb) or what it
  // sends is dropped. Mend lets both through again.
  bool CutOneWay(const std::string& comb, bool to_comb, std::string* error = nullptr) const {
    auto r = detail::Capture({detail::SimBinary(), "cut", "-only", to_comb ? "in" : "out", "-lab", dir_, comb}, "", 30s);
    if (r.ok()) return true;
    if (error) *error = r.error.empty() ? r.err : r.error;
    return false;
  }

 private:
  explicit Lab(LabOptions opts) : opts_(std::move(opts)) {}

  std::vector<std::string> ExecArgv(const std::string& comb, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, bool own_tmp = false) const {
    std::vector<std::string> full{detail::SimBinary(), "exec", "-lab", dir_, "-comb", comb};
    if (own_tmp) full.push_back("-own-tmp");
    for (const auto& e : env) full.insert(full.end(), {"-env", e});
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  bool Wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* error) const {
    auto r = detail::Capture(argv, "", timeout + 10s);
    if (r.ok()) return true;
    if (error) *error = r.error.empty() ? r.err : r.error;
    return false;
  }

  bool Link(const std::string& what, const std::string& comb, std::string* error) const {
    auto r = detail::Capture({detail::SimBinary(), what, "-lab", dir_, comb}, "", 30s);
    if (r.ok()) return true;
    if (error) *error = r.error.empty() ? r.err : r.error;
    return false;
  }

  std::string Boot() {
    if (opts_.combs.empty()) return "a lab needs at least one Comb";
    if (opts_.dir.empty()) {
      std::string tmpl = detail::LabBase() + "/varnel-lab-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
      opts_.dir = tmpl;
    }
    dir_ = opts_.dir;
    std::filesystem::create_directories(dir_ + "/logs");
    std::vector<std::string> argv{detail::SimBinary(), "lab", "-dir", dir_, "-stdin",
                                  "-grace", std::to_string(opts_.grace.count()) + "ms"};
    if (opts_.netns) {
      argv.push_back("-netns");
    } else {
      // Labs of parallel tests share the host's loopback; each takes a /24 of its own.
      unsigned n = static_cast<unsigned>(::getpid()) * 2654435761u;
      argv.insert(argv.end(), {"-subnet", "127." + std::to_string(1 + (n >> 8) % 254) + "." + std::to_string(1 + n % 254)});
    }
    argv.insert(argv.end(), opts_.combs.begin(), opts_.combs.end());

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const std::string log = dir_ + "/logs/supervisor.log";
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    supervisor_ = detail::Start(argv, in[0], out[1], err, SIGTERM);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    stdin_w_ = in[1];

    // "comb NAME ADDR STATE PID" lines, then "ready".
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "ready") break;
        std::istringstream ls(line);
        std::string word;
        sim::CombSpec spec;
        ls >> word >> spec.name >> spec.address >> spec.state_dir;
        if (word == "comb") combs_.push_back(spec);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      char chunk[4096];
      ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1 ? ::read(out[0], chunk, sizeof chunk) : -1;
      if (n <= 0) {
        ::close(out[0]);
        std::string why = detail::ReadAll(log);
        Stop();
        return "the lab did not start: " + why;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(out[0]);
    return "";
  }

  LabOptions opts_;
  std::string dir_;
  std::vector<sim::CombSpec> combs_;
  pid_t supervisor_ = -1;
  int stdin_w_ = -1;
  int spawned_ = 0;
};

// Whether this process runs inside a simulated Comb.
inline bool InsideComb() { return !detail::Env("VARNEL_SIM_STATE").empty(); }

// Runs one test case of this test binary again inside a one-shot Comb of its own (the filter
// names it, "Suite.Name"), so that code under test sees the Comb's /dev, /var, /etc and tools as
// on a FreeBSD host. Its output comes back in the result; the Comb and its state go afterwards.
inline RunResult RunTestInComb(const std::string& filter, std::chrono::milliseconds timeout = 120s) {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string tmpl = detail::LabBase() + "/varnel-case-XXXXXX";
  if (n <= 0 || ::mkdtemp(tmpl.data()) == nullptr) return RunResult{-1, "", "", "cannot prepare a Comb"};
  auto r = detail::Capture({detail::SimBinary(), "run", "-state", tmpl + "/comb", "-net", "isolated", "-grace", "2s",
                            "--", std::string(self, static_cast<size_t>(n)), "--gtest_filter=" + filter},
                           "", timeout);
  if (detail::Env("VARNEL_E2E_KEEP").empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  }
  return r;
}

}  // namespace varnel::e2e

// The first statement of a test that must run inside a Comb: outside one it re-runs the test
// there and passes or fails with it.
#define VARNEL_RUN_IN_COMB()                                                                            \
  do {                                                                                                \
    if (!::varnel::e2e::InsideComb()) {                                                               \
      const auto* info_ = ::testing::UnitTest::GetInstance()->current_test_info();                    \
      auto r_ = ::varnel::e2e::RunTestInComb(std::string(info_->test_suite_name()) + "." + info_->name()); \
      ASSERT_EQ(r_.exit, 0) << r_.error << "\n" << r_.out << r_.err;                                   \
      return;                                                                                         \
    }                                                                                                 \
  } while (0)
