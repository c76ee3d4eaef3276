#include "cmd/tallyd/reset.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmd/tallyd/run.h"
#include "internal/core/atomic_file.h"
#include "internal/core/log.h"
#include "internal/core/text.h"

namespace varnel::tallyd {

namespace {

// The store's lock, held from the check until the directory has moved: a tallyd starting in
// between cannot take the old directory's store while it is being moved aside.
class StoreLock {
 public:
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Takes the exclusive lock that a running store holds (an flock on "raft.db" itself), without
  // waiting. A missing "raft.db" needs no lock.
  core::Error TryTake(const std::string& data_dir) {
    std::string db = data_dir + "/raft.db";
    fd_ = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      // No store (or a data directory that is a plain file): nothing can hold it.
      if (errno == ENOENT || errno == ENOTDIR) return core::Error();
      return core::Wrap("locking " + data_dir, core::PathError("open", db, errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e == EWOULDBLOCK) {
        return core::Error::New("refusing to reset " + data_dir +
                                ": raft.db is locked by another process - tallyd is most likely running; stop it first "
                                "(nothing was done)");
      }
      return core::Wrap("locking " + data_dir, core::PathError("flock", db, e));
    }
    return core::Error();
  }

 private:
  int fd_ = -1;
};

}  // namespace

core::Error resetDataDir(const std::string& value, const std::string& data_dir,
                         std::chrono::system_clock::time_point now) {
  if (value != kResetPhrase) {
    return core::Error::New("-reset value " + core::Quote(value) + " does not match the required confirmation phrase " +
                            core::Quote(kResetPhrase) + " - nothing was done");
  }
  const std::string backup =
      data_dir + ".reset-backup-" +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

  struct stat st;
  bool exists = ::stat(data_dir.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return core::Wrap("checking " + data_dir, core::PathError("stat", data_dir, errno));

  if (exists) {
    StoreLock lock;
    if (core::Error err = lock.TryTake(data_dir)) return err;
    if (::rename(data_dir.c_str(), backup.c_str()) != 0) {
      return core::Wrap("moving " + data_dir + " aside to " + backup, core::PathError("rename", data_dir, errno));
    }
    core::Logf("tallyd: moved existing raft state from {} to {}", data_dir, backup);
  }
  if (core::Error err = core::MakeDirs(data_dir, 0700)) return core::Wrap("recreating empty " + data_dir, err);
  core::Logf(
      "tallyd: reset complete - {} is now empty; the next normal start will bootstrap a fresh single-node cluster",
      data_dir);
  return core::Error();
}

}  // namespace varnel::tallyd
