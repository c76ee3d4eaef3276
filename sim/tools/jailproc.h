// The processes of a simulated jail: those started through jexec carry VARNEL_SIM_JAIL=<name> in
// their environment, which their children inherit, so a jail's processes are found by it. A
// process may also record the title FreeBSD's setproctitle(3) would show for it (dhclient's
// "dhclient: epair0b [priv]"), which the jail's ps prints in place of its arguments.
#pragma once

#include <string>
#include <vector>

#include "sim/tools/tool.h"

namespace varnel::sim {

struct JailProcess {
  int pid = 0;
  int ppid = 0;
  std::string comm;
  std::string args;  // the title when one is recorded, else the command line joined by blanks
};

// The live processes of a jail, in pid order.
std::vector<JailProcess> JailProcesses(const ToolEnv& env, const std::string& jail);

// Records the calling process's title.
void SetProcTitle(const ToolEnv& env, const std::string& title);

}  // namespace varnel::sim
