/*
 * Makes keys and signing requests and puts certificate pairs and inventories on disk. NewCSR
 * returns a key and its request as text; once an authority has signed, WritePair checks that
 * certificate and key match, stages both through writeTemp and renames them into place, undoing
 * the first rename if the second fails. SaveInventory takes the same staged path for its one file.
 * No state is kept between calls, so callers must order the writers of one store themselves.
 */
#include "internal/origincert/store.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/openssl.h"
#include "internal/hostcert/pem.h"

namespace varnel::origincert {
namespace {

using hostcert::OpenSSLReason;
using hostcert::Owned;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Req = Owned<X509_REQ, X509_REQ_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

// Copies the text out, since the memory stays the BIO's and goes when it is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

core::Error MakeRequest(EVP_PKEY* key, const std::vector<std::string>& hostnames, std::string* pem) {
  Req req(X509_REQ_new());
  // Version 0 is how a PKCS #10 request encodes v1. The subject is left unset, so the names travel
  // in the extension alone.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) {
    return core::Error::New(OpenSSLReason("building request"));
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& h : hostnames) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, h.data(), static_cast<int>(h.size()));
    // set0 hands the string to gn, and the push below hands gn to the list, so freeing the list
    // frees all of them.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gn);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The names are encoded into the extension here, so the list can be freed at once, whether this
  // worked or not. The 0 marks the extension as not critical.
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  if (san == nullptr) {
    sk_X509_EXTENSION_free(exts);
    return core::Error::New(OpenSSLReason("encoding subject alternative names"));
  }
  sk_X509_EXTENSION_push(exts, san);
  // The request takes its own encoded copy, so the stack is freed before the result is looked at
  // and no path leaks it.
  int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the key and the names. It returns the
  // signature's length, so zero or less is the failure.
  if (added != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return core::Error::New(OpenSSLReason("signing request"));
  }
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return core::Error::New(OpenSSLReason("encoding request"));
  *pem = BioText(bio.get());
  return {};
}

// The pair must be usable together by a TLS server: a certificate first, a private key, and the
// certificate's public key belonging to it.
core::Error ValidatePair(const std::string& cert_pem, const std::string& key_pem) {
  auto blocks = hostcert::DecodeAllPEM(cert_pem);
  // Points into blocks, which has to live as long as this is used. Blocks of other types ahead of
  // the certificate are passed over, and later chain certificates are not examined.
  const hostcert::PEMBlock* first = nullptr;
  for (const auto& b : blocks) {
    if (b.Type == "CERTIFICATE") {
      first = &b;
      break;
    }
  }
  if (first == nullptr) return core::Error::New("failed to find any PEM data in certificate input");
  // d2i_X509 moves the pointer it is given past what it read, hence a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(first->Bytes.data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(first->Bytes.size())));
  if (!cert) return core::Error::New("parsing certificate: " + OpenSSLReason("malformed certificate"));
  Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Error::New("failed to find a readable private key in key input: " + OpenSSLReason("no key"));
  // Only 1 means equal: a mismatch gives 0, and differing key types or an unsupported comparison
  // give negative values.
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
    // Drops anything the comparison queued, so that a later OpenSSL failure on this thread is not
    // reported with a stale reason.
    ERR_clear_error();
    return core::Error::New("private key does not match public key");
  }
  return {};
}

bool Exists(const std::string& path) {
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A hard link to the installed certificate, so that it can be put back should the key fail to follow.
std::string LinkAside(const std::string& dir, const std::string& path) {
  // With no certificate installed there is nothing to keep, and the empty path makes WritePair's
  // rollback remove the new certificate instead.
  if (!Exists(path)) return "";
  for (int i = 0; i < 10; ++i) {
    // writeTemp is used here to find a free name. link refuses an existing target, so the file is
    // removed again first; should the name be taken in between, another is tried, up to ten times.
    auto temp = writeTemp(dir, "", 0600);
    if (!temp.ok()) return "";
    ::unlink(temp->c_str());
    if (::link(path.c_str(), temp->c_str()) == 0) return *temp;
  }
  return "";
}

}  // namespace

core::Result<CSR> NewCSR(const std::vector<std::string>& hostnames) {
  if (hostnames.empty()) return core::Error::New("at least one hostname is required");
  for (const auto& h : hostnames) {
    // Only the check uses the trimmed form: " a.example" passes and goes into the request with its
    // blank, while "a b" is refused.
    std::string_view t = core::TrimSpace(h);
    if (t.empty() || t.find_first_of(" /@") != std::string_view::npos) {
      return core::Error::New("invalid hostname " + core::Quote(t));
    }
  }
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return core::Error::New("generating private key: " + OpenSSLReason("key generation failed"));
  CSR out;
  if (core::Error e = MakeRequest(key.get(), hostnames, &out.csr_pem)) {
    return core::Wrap("creating certificate request", e);
  }
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key text is unencrypted; WritePair's 0600 mode is what guards it on
  // disk.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Error::New("encoding private key: " + OpenSSLReason("encoding failed"));
  }
  out.key_pem = BioText(bio.get());
  return out;
}

core::Result<std::string> writeTemp(const std::string& dir, const std::string& data, mode_t mode) {
  std::string path = dir + "/.varnel-origin-ca-XXXXXX";
  // mkstemp replaces the six X's in place, so from here on path is the real file name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return core::PathError("open", path, errno);
  // The error number comes in by value, read before close and unlink can change errno.
  auto fail = [&](const char* op, int err) -> core::Error {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return core::PathError(op, path, err);
  };
  // mkstemp creates the file as 0600. fchmod is not subject to the umask, so a certificate gets
  // exactly 0644.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  // A write may take less than it was offered: if 4 of 10 bytes go out, the next round offers the
  // 6 from offset 4.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  // Synced before the caller renames it, so that a crash does not leave the final name on
  // unwritten data.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  // Cleared before the result is checked, so fail does not close the same descriptor again.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  return path;
}

core::Result<PairPaths> WritePair(const std::string& dir, const std::string& name, const std::string& cert_pem,
                                  const std::string& key_pem) {
  // The name becomes part of a file name, so a separator in it could lead out of the directory.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    return core::Error::New("invalid certificate name " + core::Quote(name));
  }
  if (core::Error e = ValidatePair(cert_pem, key_pem)) return core::Wrap("validating certificate and key", e);
  if (core::Error e = core::MakeDirs(dir, 0700)) return core::Wrap("creating certificate directory", e);
  PairPaths paths{std::filesystem::path(dir + "/" + name + ".crt").lexically_normal().string(),
                  std::filesystem::path(dir + "/" + name + ".key").lexically_normal().string()};
  // Staged in the target's own directory, since rename cannot cross file systems.
  auto staged_cert = writeTemp(core::DirOf(paths.cert_path), cert_pem, 0644);
  if (!staged_cert.ok()) return core::Wrap("staging certificate", staged_cert.error());
  auto staged_key = writeTemp(core::DirOf(paths.key_path), key_pem, 0600);
  if (!staged_key.ok()) {
    ::unlink(staged_cert->c_str());
    return core::Wrap("staging private key", staged_key.error());
  }
  // Has to come before the first rename, which takes the old certificate's name away.
  const std::string aside = LinkAside(core::DirOf(paths.cert_path), paths.cert_path);
  auto cleanup = [&] {
    // A staged file already renamed is no longer under its old name, so its unlink just fails
    // harmlessly. That lets one cleanup serve success and failure alike.
    for (const std::string* p : std::array<const std::string*, 3>{&staged_cert.value(), &staged_key.value(), &aside}) {
      if (!p->empty()) ::unlink(p->c_str());
    }
  };
  if (::rename(staged_cert->c_str(), paths.cert_path.c_str()) != 0) {
    core::Error e = core::PathError("rename", paths.cert_path, errno);
    cleanup();
    return core::Wrap("installing certificate", e);
  }
  if (::rename(staged_key->c_str(), paths.key_path.c_str()) != 0) {
    core::Error e = core::PathError("rename", paths.key_path, errno);
    // Put the previous certificate back beside the previous key, so the pair on disk stays one pair.
    if (!aside.empty()) {
      (void)::rename(aside.c_str(), paths.cert_path.c_str());
    } else {
      ::unlink(paths.cert_path.c_str());
    }
    cleanup();
    return core::Wrap("installing private key", e);
  }
  cleanup();
  return paths;
}

core::Error SaveInventory(const std::string& dir, const std::vector<InventoryEntry>& entries) {
  std::string data = EncodeInventory(entries);
  auto staged = writeTemp(dir, data, 0600);
  if (!staged.ok()) return core::Wrap("staging certificate inventory", staged.error());
  const std::string target = dir + "/inventory.json";
  // rename swaps the file in one step; on failure the old inventory stands and the staged copy is
  // removed.
  if (::rename(staged->c_str(), target.c_str()) != 0) {
    core::Error e = core::PathError("rename", target, errno);
    ::unlink(staged->c_str());
    return core::Wrap("installing certificate inventory", e);
  }
  return {};
}

}  // namespace varnel::origincert
