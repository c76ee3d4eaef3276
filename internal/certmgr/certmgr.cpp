// Reading a certificate file with OpenSSL's own PEM and DER readers.
#include "internal/certmgr/certmgr.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/openssl.h"

namespace varnel::certmgr {
namespace {

using hostcert::Owned;

// The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time, which
// would pass for a real validity date. The broken-down time is in UTC, so timegm converts it;
// mktime would shift it by the local time zone.
core::Result<Time> fromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return core::Error::New("unreadable validity time");
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// OPENSSL_free as a function the owner template can name.
void freeBytes(unsigned char* p) { OPENSSL_free(p); }
void freeText(char* p) { OPENSSL_free(p); }

}  // namespace

core::Result<CertificateInspection> Inspect(const std::string& path) {
  if (path.empty()) return core::Error::New("no certificate file path is recorded for this certificate");
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Wrap("reading certificate file", data.error());

  hostcert::ErrorQueueGuard guard;
  // The BIO reads straight from data's buffer without copying it, so data must stay alive and
  // unchanged as long as the BIO is used.
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  if (!bio) return core::Error::New("reading certificate file: out of memory");
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawBytes = nullptr;
  long length = 0;
  // Only the first block: a chain or a key after the leaf says nothing about the leaf's validity.
  int read = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawBytes, &length);
  // Ownership is taken before the result is tested, so every return below frees the three buffers.
  Owned<char, freeText> name(rawName), header(rawHeader);
  Owned<unsigned char, freeBytes> bytes(rawBytes);
  if (read != 1) return core::Error::New("certificate file contains no PEM block");
  // Safe to read as a string only after the check above, since name stays null when no block was
  // found.
  if (std::string_view(name.get()) != "CERTIFICATE") {
    return core::Error::New("certificate file's first PEM block is " + core::Quote(name.get()) + ", not CERTIFICATE");
  }

  const unsigned char* p = bytes.get();
  const unsigned char* end = p + length;
  std::vector<Owned<X509, X509_free>> certs;
  // d2i_X509 moves p past the certificate it parsed, so the loop ends when the block is used up.
  // Every certificate in the block must parse: stray bytes after a good first one fail the whole
  // inspection.
  while (p < end) {
    X509* cert = d2i_X509(nullptr, &p, end - p);
    if (cert == nullptr) return core::Error::New("parsing certificate: " + hostcert::OpenSSLReason("malformed DER"));
    certs.emplace_back(cert);
  }
  // Guards the front() calls below, since a block with an empty body never enters the loop.
  if (certs.empty()) return core::Error::New("certificate file parsed to zero certificates");
  auto notBefore = fromASN1(X509_get0_notBefore(certs.front().get()));
  auto notAfter = fromASN1(X509_get0_notAfter(certs.front().get()));
  if (!notBefore.ok()) return core::Wrap("parsing certificate", notBefore.error());
  if (!notAfter.ok()) return core::Wrap("parsing certificate", notAfter.error());
  return CertificateInspection{*notBefore, *notAfter};
}

// The zero time is tested first so that it is never compared with now as if it were a date. The
// window's far end is exclusive: with 720 hours, an expiry exactly 720 hours away is "ok" and one
// second less is "soon".
std::string Classify(Time expiry, Time now) {
  if (expiry == kZeroTime) return kUnknown;
  if (expiry <= now) return kExpired;
  if (expiry < now + kExpiryWindow) return kSoon;
  return kOK;
}

CertificateObservation Observe(Time now, const origincert::InventoryEntry& entry) {
  CertificateObservation o;
  o.Name = entry.name;
  o.Service = entry.service;
  o.Hostnames = entry.hostnames;
  o.ObservedAt = now;
  // Only the path is taken from the entry for the verdict; its recorded expiry is not consulted.
  // On failure the status and both times keep their defaults, "unknown" and the zero time.
  auto inspected = Inspect(entry.cert_path);
  if (!inspected.ok()) {
    o.Error = inspected.error().message();
    return o;
  }
  o.NotBefore = inspected->NotBefore;
  o.NotAfter = inspected->NotAfter;
  o.Status = Classify(o.NotAfter, now);
  return o;
}

}  // namespace varnel::certmgr
