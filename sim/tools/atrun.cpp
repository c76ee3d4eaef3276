// atrun(8): runs the queued jobs that are due (with /bin/sh, their output kept in the simulator's
// "at/<job>.out") and takes them off the queue, as cron's run of /usr/libexec/atrun does. A test
// runs jobs as if due by setting VARNEL_SIM_NOW to a later time.
#include <fcntl.h>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "sim/tools/atjobs.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

extern char** environ;

namespace varnel::sim {

int RunAtrun(Invocation& inv) {
  std::vector<AtJob> due;
  const int64_t now = AtNow();
  int code = WithHost(inv, [&](HostState& host) {
    for (const auto& j : host.at_jobs) {
      if (j.when <= now) due.push_back(j);
    }
    std::erase_if(host.at_jobs, [&](const AtJob& j) { return j.when <= now; });
    return 0;
  });
  if (code != 0) return code;
  (void)core::MakeDirs(inv.env.state_dir + "/at", 0755);
  for (const auto& j : due) {
    const std::string out = inv.env.state_dir + "/at/" + std::to_string(j.id) + ".out";
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      const char* argv[] = {"sh", "-c", j.script.c_str(), nullptr};
      std::string path = "PATH=" + inv.env.Path(), state = "VARNEL_SIM_STATE=" + inv.env.state_dir;
      const char* envp[] = {path.c_str(), state.c_str(), "HOME=/root", "SHELL=/bin/sh", nullptr};
      ::execve("/bin/sh", const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace varnel::sim
