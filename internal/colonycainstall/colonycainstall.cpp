#include "internal/colonycainstall/colonycainstall.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/colonyca/colonyca.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"
#include "internal/newfile/newfile.h"

namespace varnel::colonycainstall {

namespace {

std::string DirOrDefault(const std::string& dir) { return dir.empty() ? kDefaultDir : dir; }

core::Error writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
  newfile::Step step = newfile::Step::kNone;
  core::Error e = newfile::Publish(path, bytes, mode, {.prefix = ".colonycainstall-", .suffix = ".tmp"}, &step);
  if (!e) return e;
  if (step == newfile::Step::kLink && e.Errno() == EEXIST) {
    return core::Error::WithErrno(EEXIST, "refusing to overwrite " + path);
  }
  if (step == newfile::Step::kCreate) return core::Wrap("creating " + path, e);
  return core::Wrap("writing " + path, e);
}

}  // namespace

bool sameCertificate(std::string_view a, std::string_view b) {
  auto x = hostcert::DecodePEM(a);
  auto y = hostcert::DecodePEM(b);
  return x && y && x->Bytes == y->Bytes;
}

core::Error Check(const joincredential::ColonyCA& section, std::string_view pinned_fingerprint,
                  const std::string& dir, std::chrono::system_clock::time_point now, bool* present) {
  if (present != nullptr) *present = false;
  if (section.certificate_pem.empty()) {
    return core::Error::New("the join credential bundle carries a Colony CA with no certificate");
  }
  if (core::Error e = colonyca::VerifyCA(section.certificate_pem, pinned_fingerprint, now)) return e;
  if (!section.fingerprint.empty()) {
    auto own = colonyca::Fingerprint(section.certificate_pem);
    if (!own.ok()) return own.error();
    if (core::ToLower(section.fingerprint) != core::ToLower(*own)) {
      return core::Error::New("the join credential bundle's Colony CA fingerprint is " + section.fingerprint +
                              " but its own certificate fingerprints as " + *own);
    }
  }
  const std::string path = DirOrDefault(dir) + "/" + kCertFile;
  auto existing = core::ReadFile(path);
  if (!existing.ok()) {
    if (core::IsNotExist(existing.error())) return core::Error();
    return core::Wrap("reading the existing Colony CA at " + path, existing.error());
  }
  if (!sameCertificate(*existing, section.certificate_pem)) {
    return core::Error::New("this Comb already holds a different Colony CA at " + path +
                            "; a Colony has one trust anchor, and replacing it would invalidate every leaf the "
                            "Colony holds. Remove it by hand only if this Comb is being rebuilt");
  }
  if (present != nullptr) *present = true;
  return core::Error();
}

core::Error Install(const joincredential::ColonyCA* section, std::string_view pinned_fingerprint,
                    const std::string& dir, std::chrono::system_clock::time_point now) {
  if (section == nullptr) return core::Error();
  bool present = false;
  if (core::Error e = Check(*section, pinned_fingerprint, dir, now, &present)) return e;
  if (present) return core::Error();
  const std::string d = DirOrDefault(dir);
  if (core::Error e = core::MakeDirs(d, 0755)) return core::Wrap("creating " + d, e);
  return writeNewFile(d + "/" + kCertFile, section->certificate_pem, 0644);
}

}  // namespace varnel::colonycainstall
