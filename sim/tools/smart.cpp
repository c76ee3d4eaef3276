// smart(8) for the disks that sysctl kern.disks names: `smart -i /dev/DISK` the identity lines
// ("Device<TAB>model", "Serial<TAB>..."), `smart -d /dev/DISK` the attributes with "SMART
// Status<TAB>0" for a healthy disk. A test makes a disk fail by writing "<disk>.status" (the
// status number) into the simulator's "smart/" directory.
#include <algorithm>
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunSmart(Invocation& inv) {
  if (inv.args.size() != 2 || (inv.args[0] != "-i" && inv.args[0] != "-d" && inv.args[0] != "-a")) {
    inv.err << "usage: smart [-i | -d | -a] device\n";
    return 1;
  }
  const std::string& dev = inv.args[1];
  std::string disks = "ada0";
  auto sys = ReadFileOrEmpty(inv.env.state_dir + "/sysctl");
  for (const auto& line : core::Split(sys.ok() ? *sys : "", "\n")) {
    if (core::StartsWith(line, "kern.disks=")) disks = line.substr(11);
  }
  std::string disk = core::StartsWith(dev, "/dev/") ? dev.substr(5) : dev;
  auto names = core::Fields(disks);
  if (std::find(names.begin(), names.end(), disk) == names.end()) {
    inv.err << "smart: " << dev << ": No such file or directory\n";
    return 1;
  }
  if (inv.args[0] == "-i" || inv.args[0] == "-a") {
    inv.out << "Device\tSimulated SSD 512GB\n"
            << "Serial\tSIM" << Sha256Hex(disk).substr(0, 12) << "\n"
            << "Firmware\t1.0\n"
            << "Capacity\t512110190592\n";
  }
  if (inv.args[0] == "-d" || inv.args[0] == "-a") {
    auto status = ReadFileOrEmpty(inv.env.state_dir + "/smart/" + disk + ".status");
    std::string s(core::TrimSpace(status.ok() ? *status : ""));
    inv.out << "SMART Status\t" << (s.empty() ? "0" : s) << "\n"
            << "Temperature\t34\n"
            << "Power On Hours\t1234\n"
            << "Reallocated Sectors\t0\n";
  }
  return 0;
}

}  // namespace varnel::sim
