// dumpfs(8): `dumpfs DEVICE` prints the superblock of a UFS file system (its first line names
// the "magic"), or "no usable known superblock found" for a device without one.
#include <ostream>
#include <sys/stat.h>

#include "sim/tools/tool.h"
#include "sim/tools/ufs.h"

namespace varnel::sim {

int RunDumpfs(Invocation& inv) {
  std::vector<std::string> operands;
  for (const auto& a : inv.args) {
    if (a == "-f" || a == "-l" || a == "-m") continue;
    if (!a.empty() && a[0] == '-') {
      inv.err << "usage: dumpfs [-flm] filesys | device\n";
      return 1;
    }
    operands.push_back(a);
  }
  if (operands.size() != 1) {
    inv.err << "usage: dumpfs [-flm] filesys | device\n";
    return 1;
  }
  const std::string& dev = operands[0];
  struct stat st;
  if (::stat(inv.env.At(dev).c_str(), &st) != 0) {
    inv.err << "dumpfs: " << dev << ": could not find special device\n";
    return 1;
  }
  auto id = ReadSuperblock(inv.env.At(dev));
  if (!id) {
    inv.err << "dumpfs: " << dev << ": no usable known superblock found\n";
    return 1;
  }
  inv.out << "magic\t19540119 (UFS2)\n"
          << "superblock location\t65536\tid\t[ " << id->substr(0, 8) << " " << id->substr(8) << " ]\n"
          << "ncg\t4\tsize\t" << st.st_size / 4096 << "\tblocks\t" << st.st_size / 4096 << "\n"
          << "bsize\t32768\tshift\t15\tmask\t0xffff8000\n"
          << "fsize\t4096\tshift\t12\tmask\t0xfffff000\n"
          << "flags\tsoft-updates+journal\n";
  return 0;
}

}  // namespace varnel::sim
