// Small helpers for tests: fresh temporary directories and directory listings.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace varnel::core::testutil {

namespace detail {
// The directories TempDir made, removed when the test process ends (not when a forked child does).
struct MadeTempDirs {
  const pid_t owner = ::getpid();
  std::mutex mu;
  std::vector<std::string> dirs;
  ~MadeTempDirs() {
    if (::getpid() != owner) return;
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};
inline MadeTempDirs& madeTempDirs() {
  static MadeTempDirs made;
  return made;
}
}  // namespace detail

// A new empty directory under /tmp, named for the test's purpose; it goes when the process ends.
inline std::string TempDir(const std::string& purpose = "test") {
  std::string tmpl = "/tmp/varnel-" + purpose + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  auto& made = detail::madeTempDirs();
  std::lock_guard lock(made.mu);
  made.dirs.push_back(tmpl);
  return tmpl;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A test's peer server as a child process that prints "port N" as its first line once it listens
// (the Python stand-ins for outside services). Killed when the value goes.
class PortPeer {
 public:
  explicit PortPeer(std::vector<std::string> argv) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~PortPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;

  int port() const { return port_; }  // 0 when the peer did not start

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The Python interpreter the tests use (VARNEL_PYTHON, else /usr/bin/python3) and a file of the
// source tree (VARNEL_SOURCE_DIR).
inline std::string Python() {
  const char* py = ::getenv("VARNEL_PYTHON");
  return py != nullptr && *py != 0 ? py : "/usr/bin/python3";
}
inline std::string SourcePath(const std::string& rel) {
  const char* src = ::getenv("VARNEL_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/" + rel;
}

}  // namespace varnel::core::testutil
