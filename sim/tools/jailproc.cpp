/*
 * Finds a jail's processes by scanning the process directory for environments that hold the jail's
 * marker, and keeps the titles that replace their command lines. The two sides meet in one file
 * per pid under proctitle in the state directory: SetProcTitle writes the process's start time and
 * title there, and JailProcesses uses the title only while that start time matches. A title left
 * by an earlier process with the same pid is thus ignored.
 */
#include "sim/tools/jailproc.h"

#include <algorithm>
#include <dirent.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"

namespace varnel::sim {
namespace {

// An unreadable file reads as empty, so a process that ends during the scan raises no error.
std::string ReadProc(const std::string& path) {
  auto r = core::ReadFile(path);
  return r.ok() ? *r : "";
}

std::vector<std::string> NulFields(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\0') {
      out.push_back(s.substr(start, k - start));
      start = k + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::vector<JailProcess> JailProcesses(const ToolEnv& env, const std::string& jail) {
  std::vector<JailProcess> out;
  const std::string marker = "VARNEL_SIM_JAIL=" + jail;
  DIR* d = ::opendir(env.proc_dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = env.proc_dir + "/" + name;
    auto environ = NulFields(ReadProc(base + "/environ"));
    // Whole entries are compared, so jail web does not pick up the processes of web2.
    if (std::find(environ.begin(), environ.end(), marker) == environ.end()) continue;
    int pid = std::atoi(name.c_str());
    unsigned long long start = ProcessStartTime(env.proc_dir, pid);
    if (start == 0) continue;
    JailProcess p;
    p.pid = pid;
    p.comm = std::string(core::TrimSpace(ReadProc(base + "/comm")));
    std::string stat = ReadProc(base + "/stat");
    // The name in parentheses may itself hold blanks or a ')', so fields count from the last one:
    // "42 (a) b) S 7" leaves S and then 7, the parent pid.
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      auto f = core::Fields(std::string_view(stat).substr(close + 1));
      if (f.size() > 1) p.ppid = std::atoi(f[1].c_str());
    }
    p.args = core::Join(NulFields(ReadProc(base + "/cmdline")), " ");
    auto title = core::Fields(ReadProc(env.state_dir + "/proctitle/" + name));
    if (title.size() > 1 && title[0] == std::to_string(start)) {
      std::string t = ReadProc(env.state_dir + "/proctitle/" + name);
      // With comm dhclient, a file holding "8812 dhclient: em0" gives "dhclient: em0 (dhclient)".
      p.args = std::string(core::TrimSpace(t.substr(t.find(' ') + 1))) + " (" + p.comm + ")";
    }
    out.push_back(p);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const JailProcess& a, const JailProcess& b) { return a.pid < b.pid; });
  return out;
}

void SetProcTitle(const ToolEnv& env, const std::string& title) {
  (void)core::MakeDirs(env.state_dir + "/proctitle", 0755);
  int pid = ::getpid();
  (void)core::WriteFileAtomic(env.state_dir + "/proctitle/" + std::to_string(pid),
                        std::to_string(ProcessStartTime(env.proc_dir, pid)) + " " + title + "\n", 0644,
                        {.temp_pattern = "", .sync = false});
}

}  // namespace varnel::sim
