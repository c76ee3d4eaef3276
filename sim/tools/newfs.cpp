// newfs(8): `newfs [-U] [-j] DEVICE` puts a UFS2 file system on the device (a file, or a link to
// one such as "/dev/hast/RES"): its superblock goes into the device's bytes, and the file system
// starts empty. Prints FreeBSD's summary of the new file system.
#include <cstdio>
#include <ostream>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "sim/tools/fstree.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"
#include "sim/tools/ufs.h"

namespace varnel::sim {

int RunNewfs(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "EJNUjlntL:O:S:a:b:c:d:e:f:g:h:i:k:m:o:p:r:s:", &o) || o.operands.size() != 1) {
    inv.err << "usage: newfs [ -fsoptions ] special-device\n";
    return 1;
  }
  const std::string& dev = o.operands[0];
  struct stat st;
  if (::stat(inv.env.At(dev).c_str(), &st) != 0) {
    inv.err << "newfs: " << dev << ": No such file or directory\n";
    return 1;
  }
  if (st.st_size < 4 << 20) {
    inv.err << "newfs: " << dev << ": file system too small\n";
    return 1;
  }
  return WithHost(inv, [&](HostState& host) {
    for (const auto& m : host.mounts) {
      if (m.device == dev) {
        inv.err << "newfs: " << dev << ": Device busy\n";
        return 1;
      }
    }
    if (auto old = ReadSuperblock(inv.env.At(dev))) (void)RemoveTree(UfsStore(inv.env, *old));
    auto id = WriteSuperblock(inv.env.At(dev), NewGuid(host));
    if (!id.ok()) {
      inv.err << "newfs: " << dev << ": " << id.error().message() << "\n";
      return 1;
    }
    (void)core::MakeDirs(UfsStore(inv.env, *id), 0755);
    double mb = static_cast<double>(st.st_size) / 1048576.0;
    long long sectors = static_cast<long long>(st.st_size / 512);
    char line[256];
    std::snprintf(line, sizeof line, "%s: %.1fMB (%lld sectors) block size 32768, fragment size 4096\n", dev.c_str(), mb,
                  sectors);
    inv.out << line;
    std::snprintf(line, sizeof line, "\tusing 4 cylinder groups of %.2fMB, %lld blks, %lld inodes.\n", mb / 4,
                  sectors / 32, sectors / 64);
    inv.out << line << "super-block backups (for fsck_ffs -b #) at:\n 192, " << sectors / 4 << ", " << sectors / 2
            << ", " << sectors * 3 / 4 << "\n";
    return 0;
  });
}

}  // namespace varnel::sim
