// The front-end driver (frontend-driver) as a child process, and curl and shell helpers for the
// process tests that read its pages.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::e2e {

// Starts the front-end driver as a child process and runs shell commands, returning their output
// as a string. Driver's constructor blocks until the child prints ready or closes its stdout,
// filling the address and session map from which url() and cookie() later build curl arguments.
// The destructor stops the child, so a Driver must outlive the requests made to it.
inline std::string binDir() {
  const char* b = std::getenv("VARNEL_BINARY_DIR");
  return b ? b : ".";
}

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The driver as a child process; its stdout lines name the address and the sessions.
class Driver {
 public:
  explicit Driver(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<std::string> argv = {binDir() + "/tests/e2e/frontend-driver"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("listening ", 0) == 0) addr_ = l.substr(10);
      if (l.rfind("session ", 0) == 0) {
        // The role starts at index 8: in "session admin abc" the second space is at 13, so the
        // role is the 5 characters from 8 and the value is abc.
        auto sp = l.find(' ', 8);
        sessions_[l.substr(8, sp - 8)] = l.substr(sp + 1);
      }
      // Ends the wait while the child keeps running. If the child exits first, as with 127 after a
      // failed exec, end of file ends the loop instead.
      if (l == "ready") break;
    }
    std::fclose(f);
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "http://" + addr_ + path; }
  std::string cookie(const std::string& role) { return "varnel_session=" + sessions_[role]; }
  const std::string& addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  std::string addr_;
  std::map<std::string, std::string> sessions_;
};

inline std::string curl(const std::string& args) { return run("curl -si --max-time 60 " + args + " 2>&1"); }

}  // namespace varnel::e2e
