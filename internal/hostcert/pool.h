// The trust anchors of a CA file: its certificates, as the clients of keeperd and of peers read
// one. No state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::hostcert {

// Every "CERTIFICATE" block without headers whose contents parse as X.509, in order and
// re-encoded, so that keys, comments and broken blocks in the same file are left out. count() is
// 0 when none qualifies.
struct CertificatePool {
  std::string pem;
  std::vector<std::string> der;
  int count() const { return static_cast<int>(der.size()); }
};
CertificatePool ParsableCertificates(std::string_view pem_text);

}  // namespace varnel::hostcert
