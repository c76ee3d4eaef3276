/*
 * Keeps a note about a pending keeperd restart as a small JSON file, and starts the shell that
 * carries out the restart once the calling process is gone. The store's methods rely on the
 * restartplan file helpers and add their own error texts. ArrangeRestart turns a delay into a
 * sleep-then-restart script and passes it to an injected starter or to execStartSetsid, which
 * forks twice and learns of a failed exec through a pipe. Success therefore means that the shell
 * was started, not that the service has restarted.
 */
#include "internal/manager/keeperd_handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/restartplan/records.h"

namespace varnel::manager {

namespace {

constexpr char kPrefix[] = "keeperd handoff";

// A missing key and a JSON null both give the fallback, so a record lacking a field still loads. A
// string where a number belongs makes get throw, which Load turns into a parsing error.
template <class T>
T Field(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

}  // namespace

std::string EncodeKeeperdHandoff(const KeeperdHandoffRecord& r) {
  // ordered_json writes keys in the order they are assigned, where plain json would sort them, so
  // these lines fix the layout of the file.
  nlohmann::ordered_json j;
  j["operation_id"] = r.operation_id;
  j["node_id"] = r.node_id;
  j["step"] = r.step;
  j["service"] = r.service;
  j["lease_id"] = r.lease_id;
  j["expected_build"] = r.expected_build;
  j["scheduled_at_unix"] = r.scheduled_at_unix;
  return j.dump();
}

core::Error KeeperdHandoffStore::Save(const KeeperdHandoffRecord& record) const {
  return restartplan::WriteRecordFile({.dir = Dir,
                                       .name = kKeeperdHandoffFile,
                                       .temp_pattern = ".keeperd-restart-handoff-*.tmp",
                                       .dir_error = "keeperd handoff: creating state directory",
                                       .write_error = kPrefix,
                                       .sync = true},
                                      EncodeKeeperdHandoff(record));
}

core::Result<std::optional<KeeperdHandoffRecord>> KeeperdHandoffStore::Load() const {
  auto data = restartplan::ReadRecordFile(Path(), "keeperd handoff: reading record");
  if (!data) return data.error();
  if (!data->has_value()) return std::optional<KeeperdHandoffRecord>();
  try {
    nlohmann::json j = nlohmann::json::parse(**data);
    // parse accepts any JSON value, such as an array or a bare number. Throwing a json exception
    // sends this case through the same handler as a syntax error, which adds the path.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the record is not a JSON object", nullptr);
    KeeperdHandoffRecord r;
    r.operation_id = Field<std::string>(j, "operation_id", "");
    r.node_id = Field<std::string>(j, "node_id", "");
    r.step = Field<std::string>(j, "step", "");
    r.service = Field<std::string>(j, "service", "");
    r.lease_id = Field<uint64_t>(j, "lease_id", 0);
    r.expected_build = Field<std::string>(j, "expected_build", "");
    r.scheduled_at_unix = Field<int64_t>(j, "scheduled_at_unix", 0);
    return std::optional<KeeperdHandoffRecord>(std::move(r));
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New("keeperd handoff: parsing record at " + Path() + ": " + e.what());
  }
}

core::Error KeeperdHandoffStore::Clear() const {
  return restartplan::RemoveRecordFile(Path(), "keeperd handoff: removing record");
}

int64_t restartWaitSeconds(std::chrono::nanoseconds delay) {
  int64_t ns = delay.count();
  // The division drops the remainder, so any positive rest adds a second: 2,000,000,001 ns gives 2
  // + 1 = 3, and 500 ms gives 0 + 1 = 1. Zero and negative delays are lifted to 1 below.
  int64_t seconds = ns / 1'000'000'000 + (ns % 1'000'000'000 > 0 ? 1 : 0);
  return seconds < 1 ? 1 : seconds;
}

std::chrono::milliseconds keeperdRestartDelay(uint64_t delay_ms) {
  // Clamped as an integer: a huge value must not overflow on its way into a duration.
  if (delay_ms == 0) return std::chrono::milliseconds(2000);
  // 0 has already been taken as "not stated", so this raises 1 to 499.
  if (delay_ms < 500) return std::chrono::milliseconds(500);
  if (delay_ms > 30000) return std::chrono::milliseconds(30000);
  return std::chrono::milliseconds(static_cast<int64_t>(delay_ms));
}

core::Error setsidServiceRestarter::ArrangeRestart(const std::string& service, std::chrono::nanoseconds delay) {
  if (shell_.empty() || service_.empty()) {
    return core::Error::New("refusing to arrange a " + service + " restart: no restart command is configured on this node");
  }
  // With a delay of 2 s the script begins "sleep 2; exec", and exec lets the service command
  // replace the waiting shell.
  const std::string script =
      "sleep " + std::to_string(restartWaitSeconds(delay)) + "; exec " + service_ + " " + service + " restart";
  std::vector<std::string> args = {"-c", script};
  core::Error err = start_ ? start_(shell_, args) : execStartSetsid(shell_, args);
  if (err) return core::Wrap("arranging a " + service + " restart from a detached child", err);
  return core::Error();
}

core::Error execStartSetsid(const std::string& shell, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_text = {shell};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change from here until execv has used
  // them.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The exec failure of the grandchild comes back through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::Error::WithErrno(errno, "creating pipe: " + core::ErrnoText(errno));
  pid_t child = ::fork();
  if (child < 0) {
    // Saved first because the close calls may overwrite errno.
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return core::Error::WithErrno(e, "fork: " + core::ErrnoText(e));
  }
  if (child == 0) {
    // The middle process only forks again and leaves, so the shell is nobody's child but init's and
    // no zombie waits on keeperd.
    ::close(report[0]);
    pid_t grandchild = ::fork();
    // The parent reads this exit code as the result of the second fork. _exit skips the exit
    // handlers and stdio buffers copied from keeperd.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    // A blocked mask survives exec: keeperd's threads block the stop signals, and the replacement
    // that rc.d starts from this shell must not inherit that.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // exec resets caught signals by itself but keeps ignored ones ignored. The calls for SIGKILL
    // and SIGSTOP fail, which is expected, so results are dropped.
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Only the report pipe survives, at 3 and closed by the exec: an inherited listening socket
    // would keep the replacement keeperd off its port.
    if (report[1] != 3) {
      ::dup2(report[1], 3);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::closefrom(4);
    ::execv(argv[0], argv.data());
    // Reached only if execv failed, since it does not return on success.
    int e = errno;
    (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle process, which exits right after its fork, so this does not wait for the
  // shell.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  // Blocks until exec closes the last write end, giving 0 bytes, or until an errno arrives. The
  // parent had to close its own write end first, or end of file would not come.
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return core::Error::WithErrno(child_errno, "exec: " + core::Quote(shell) + ": " + core::ErrnoText(child_errno));
  }
  // Without an errno from the pipe, the exit code is what still reveals a failed second fork.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Error::New("fork: the detached child could not be started");
  return core::Error();
}

}  // namespace varnel::manager
