/*
 * Turns a list of trusted peers into one PEM bundle and puts it on disk in a single step. Write
 * asks Render for the whole text before it touches the file system, so a refusal changes nothing
 * there. The bytes then go to a temporary file that is written, synced, closed, given its mode and
 * renamed over the target, in that order, so the path holds complete content at any moment.
 * Failures travel back as values, and a default core::Error means success.
 */
#include "internal/peerca/peerca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/internalpb/state.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::peerca {

namespace {

// Takes the number as an argument so that a value saved before a cleanup call can still be
// reported.
core::Error Errno(int errnum) { return core::Error::WithErrno(errnum, std::string(std::strerror(errnum))); }

// Writes all of data to fd, retrying short writes and interruptions.
int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so done is still right and the same range is
      // tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

const core::Error& ErrEmptyTrustStore() {
  // Built on the first call and kept for the whole process, which gives IsEmptyTrustStore one
  // fixed value to compare with.
  static const core::Error err = core::Error::Sentinel(
      "peerca: the peer trust store is empty; an empty bundle is not a trust set, so it is not published over a "
      "file that has one - pin the members' certificates to backfill this Colony");
  return err;
}

bool IsEmptyTrustStore(const core::Error& err) { return core::Is(err, ErrEmptyTrustStore()); }

void writePEM(std::string& bundle, const std::string& text) {
  bundle += text;
  // The empty test must come first, because back() on an empty string is undefined.
  if (text.empty() || text.back() != '\n') bundle += '\n';
}

core::Result<std::string> Render(const std::vector<internal::v1::TrustedPeer>& peers) {
  if (peers.empty()) return ErrEmptyTrustStore();
  std::vector<const internal::v1::TrustedPeer*> sorted;
  sorted.reserve(peers.size());
  for (const auto& p : peers) sorted.push_back(&p);
  // The sort moves pointers into peers, not the messages. Equal node ids keep the caller's order,
  // and "B" sorts before "a" because its byte is smaller.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->node_id() < b->node_id(); });
  std::string bundle;
  for (const auto* p : sorted) {
    if (p->cert_pem().empty()) {
      return core::Error::New("peerca: the pin for node_id " + core::Quote(p->node_id()) +
                              " carries no certificate; the trust store and this file must not disagree");
    }
    writePEM(bundle, p->ca_pem().empty() ? p->cert_pem() : p->ca_pem());
    if (!p->has_next()) continue;
    if (p->next().cert_pem().empty()) {
      return core::Error::New("peerca: the staged certificate for node_id " + core::Quote(p->node_id()) +
                              " carries no certificate; the trust store and this file must not disagree");
    }
    writePEM(bundle, p->next().cert_pem());
  }
  return bundle;
}

core::Error Write(const std::string& path, const std::vector<internal::v1::TrustedPeer>& peers) {
  auto bundle = Render(peers);
  if (!bundle.ok()) return bundle.error();
  const std::string dir = core::DirOf(path);
  if (core::Error err = core::MakeDirs(dir, 0700)) return core::Wrap("peerca: creating " + dir, err);
  std::string tmpl = dir + "/.peer-ca-XXXXXX.tmp";
  // The 4 is the length of ".tmp". mkstemps fills in the X's in place, so the name is final only
  // after this call.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return core::Wrap("peerca: creating temp file in " + dir, Errno(errno));
  const std::string tmp = tmpl;
  // Every way out from here removes the temporary file by name; after the rename it is gone and
  // the removal's failure means nothing.
  struct RemoveTemp {
    const std::string& name;
    ~RemoveTemp() { ::unlink(name.c_str()); }
  } remove_temp{tmp};
  if (int e = WriteAll(fd, *bundle)) {
    ::close(fd);
    return core::Wrap("peerca: writing temp file for " + path, Errno(e));
  }
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the cause of the failed sync is saved first.
    int e = errno;
    ::close(fd);
    return core::Wrap("peerca: syncing temp file for " + path, Errno(e));
  }
  if (::close(fd) != 0) return core::Wrap("peerca: closing temp file for " + path, Errno(errno));
  if (::chmod(tmp.c_str(), 0600) != 0) return core::Wrap("peerca: setting permissions on " + path, Errno(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return core::Wrap("peerca: renaming into place at " + path, Errno(errno));
  }
  return core::Error();
}

}  // namespace varnel::peerca
