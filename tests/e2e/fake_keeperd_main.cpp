// The scriptable fake keeperd as a process of its own, for tests that run a real front end beside
// it in a Comb:
//
//   fake-keeperd -listen 127.0.0.1:17700 [-script file] [-calllog file]
//
// Prints "listening <addr>" once it serves; stops on SIGTERM or SIGINT.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/e2e/fake_keeperd.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:17700", script, calllog;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "-listen") listen = v, ++i;
    else if (a == "-script") script = v, ++i;
    else if (a == "-calllog") calllog = v, ++i;
    else {
      std::cerr << "fake-keeperd: unknown flag " << a << "\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = varnel::e2e::FakeKeeperd::Start(listen);
  if (!fake.ok()) {
    std::cerr << fake.error().message() << "\n";
    return 1;
  }
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto err = (*fake)->LoadScript(ss.str())) {
      std::cerr << err.message() << "\n";
      return 1;
    }
  }
  if (!calllog.empty()) (*fake)->LogTo(calllog);
  std::cout << "listening " << (*fake)->Address() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
