// Test-only: an Issuer that signs each request's key with a throw-away CA of its own.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/hostcert/testcerts.h"
#include "internal/origincert/store.h"

namespace varnel::origincert::testing {

// Signs each request's key with a throw-away CA; fails for the names in fail_for.
class FakeIssuer final : public Issuer {
 public:
  // Compared with the first hostname of a request only.
  std::vector<std::string> fail_for;
  // Mutable, like the token list, because Issue is const. Refused calls count too.
  mutable std::atomic<int> calls{0};
  mutable std::vector<std::string> tokens;
  mutable std::mutex mu;

  core::Result<IssuedCertificate> Issue(const core::Context&, const std::string& token,
                                        const std::vector<std::string>& hostnames, int,
                                        const std::string& csr_pem) const override {
    // Serves as serial number and ID. A refused call uses a number up, so a success after one
    // refusal is "id-2".
    int n = ++calls;
    {
      // Issue may run on several threads, and a vector cannot be appended to concurrently.
      std::lock_guard<std::mutex> l(mu);
      tokens.push_back(token);
    }
    for (const auto& f : fail_for) {
      if (!hostnames.empty() && hostnames[0] == f) return core::Error::New("authority refused");
    }
    BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_PKEY* pub = X509_REQ_get_pubkey(req);
    X509_REQ_free(req);
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), n);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 90L * 86400);
    // The requester's public key goes in, so the result passes WritePair's check against the key
    // from NewCSR.
    X509_set_pubkey(cert, pub);
    X509_sign(cert, ca_key_.get(), EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(pub);
    // Ninety days matches notAfter above, whatever validity was asked for. It lies beyond the
    // 30-day limit, so a renewed entry is no longer due.
    return IssuedCertificate{"id-" + std::to_string(n), std::chrono::system_clock::now() + std::chrono::hours(90 * 24), pem};
  }

 private:
  hostcert::testcerts::Key ca_key_ = hostcert::testcerts::ECKey("P-256");
};

}  // namespace varnel::origincert::testing
