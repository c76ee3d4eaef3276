/*
 * Makes random tokens and puts complete files in place. Both writers first stage a finished
 * temporary file in the target's own directory, since neither rename nor link can cross file
 * systems. They differ in the last step: one replaces whatever holds the name, the other fails if
 * the name is taken. A scope guard removes the temporary name on the way out.
 */
#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/base64.h"
#include "internal/hostinstall/hostinstall.h"

namespace varnel::hostinstall {

namespace {

core::Error Fail(const std::string& what, int errnum) {
  return core::Error::WithErrno(errnum, "hostinstall: " + what + ": " + core::ErrnoText(errnum));
}

// A finished temporary file beside path: written, synced, closed and given its mode. The caller
// places it and removes the name on every way out.
core::Error Stage(const std::string& path, std::string_view bytes, mode_t mode, std::string& tmp) {
  const std::string dir = core::DirOf(path);
  std::string pattern = dir + "/.hostinstall-XXXXXX.tmp";
  // The 4 is the length of ".tmp", which mkstemps keeps while it writes the chosen name over the
  // X's in place.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) {
    int e = errno;
    return core::Error::WithErrno(e, "hostinstall: creating temp file in " + dir + ": open " + pattern + ": " +
                                         core::ErrnoText(e));
  }
  // Handed to the caller before the first write, so that its guard also removes the file when a
  // step below fails.
  tmp = pattern;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail("writing temp file for " + path, e);
    }
    // A write may take only part of the data, so the loop goes on from the count reached.
    done += static_cast<size_t>(n);
  }
  // Synced before the file gets its final name; otherwise a crash could leave that name on missing
  // or partial data.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("syncing temp file for " + path, e);
  }
  if (::close(fd) != 0) return Fail("closing temp file for " + path, errno);
  // Explicitly, so that the creation mask of whoever runs the install has no say.
  if (::chmod(tmp.c_str(), mode) != 0) return Fail("setting permissions on " + path, errno);
  return core::Error();
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Fails outright when RAND_bytes does not report success, so a token is never built from an
// unfilled buffer.
core::Result<std::string> GenerateToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return core::Error::New("hostinstall: generating a random token: the random source failed");
  }
  return core::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), core::Base64Alphabet::kURL,
                            false);
}

core::Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  RemoveOnExit tmp;
  if (core::Error err = Stage(path, bytes, mode, tmp.path)) return err;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return Fail("renaming into place at " + path, errno);
  // The rename has used up the temporary name, so the guard must not unlink it.
  tmp.path.clear();
  return core::Error();
}

core::Error PublishNew(const std::string& path, std::string_view bytes, mode_t mode) {
  RemoveOnExit tmp;
  if (core::Error err = Stage(path, bytes, mode, tmp.path)) return err;
  int rc;
  do {
    // link checks and creates in one step: if another process takes the name first, this fails
    // with EEXIST and that file stays untouched.
    rc = ::link(tmp.path.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    if (e == EEXIST) {
      return core::Error::WithErrno(EEXIST,
                                    "hostinstall: " + path + " appeared while the install ran and was left as it is");
    }
    return Fail("linking into place at " + path, e);
  }
  // The guard now drops the temporary name, and the data lives on under path, its second link.
  return core::Error();
}

}  // namespace varnel::hostinstall
