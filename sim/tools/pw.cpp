// pw(8), the one form the front end runs: `pw usermod NAME -h 0` reads the new password from the
// first line of standard input and sets it for an account of the Comb's /etc/passwd. The Comb
// keeps the SHA-256 of each account's password, one "name digest" line per account, in
// pw/passwords of its simulator directory, so a test can tell which password was set without the
// password itself being stored. An account missing from /etc/passwd is refused as FreeBSD's pw
// refuses it (exit 67, EX_NOUSER); other forms are a usage error (exit 64).
#include <ostream>
#include <sstream>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr int kUsage = 64;   // EX_USAGE
constexpr int kNoUser = 67;  // EX_NOUSER
constexpr int kIOErr = 74;   // EX_IOERR

bool HasAccount(const std::string& passwd, const std::string& name) {
  std::istringstream in(passwd);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, line.find(':')) == name) return true;
  }
  return false;
}

}  // namespace

int RunPw(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() != 4 || a[0] != "usermod" || a[2] != "-h" || a[3] != "0") {
    inv.err << "usage: pw usermod [name|id] -h fd\n";
    return kUsage;
  }
  const std::string& name = a[1];
  auto passwd = ReadFileOrEmpty(inv.env.etc_dir + "/passwd");
  if (!passwd.ok() || !HasAccount(*passwd, name)) {
    inv.err << "pw: no such user `" << name << "'\n";
    return kNoUser;
  }
  std::string line = inv.stdin_data.substr(0, inv.stdin_data.find('\n'));
  const std::string dir = inv.env.state_dir + "/pw";
  if (auto err = core::MakeDirs(dir, 0700)) {
    inv.err << "pw: " << err.message() << "\n";
    return kIOErr;
  }
  auto lock = FileLock::Acquire(dir + "/lock");
  if (!lock.ok()) {
    inv.err << "pw: " << lock.error().message() << "\n";
    return kIOErr;
  }
  auto old = ReadFileOrEmpty(dir + "/passwords");
  std::string next;
  std::istringstream in(old.ok() ? *old : "");
  for (std::string entry; std::getline(in, entry);) {
    if (!entry.empty() && entry.substr(0, entry.rfind(' ')) != name) next += entry + "\n";
  }
  next += name + " " + Sha256Hex(line) + "\n";
  if (auto err = core::WriteFileAtomic(dir + "/passwords", next, 0600)) {
    inv.err << "pw: " << err.message() << "\n";
    return kIOErr;
  }
  return 0;
}

}  // namespace varnel::sim
