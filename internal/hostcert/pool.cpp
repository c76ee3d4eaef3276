#include "internal/hostcert/pool.h"

#include "internal/hostcert/certificate.h"
#include "internal/hostcert/pem.h"

namespace varnel::hostcert {

CertificatePool ParsableCertificates(std::string_view pem_text) {
  CertificatePool pool;
  for (auto& block : DecodeAllPEM(pem_text)) {
    if (block.Type != "CERTIFICATE" || !block.Headers.empty()) continue;
    if (!detail::ParseCertificate(block.Bytes).ok()) continue;
    pool.pem += EncodePEM("CERTIFICATE", block.Bytes);
    pool.der.push_back(std::move(block.Bytes));
  }
  return pool;
}

}  // namespace varnel::hostcert
