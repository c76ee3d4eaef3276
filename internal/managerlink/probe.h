// Private to this package: the steps Detect and the Checker are built of, open to the tests.
#pragma once

#include <string>
#include <vector>

#include "internal/managerlink/managerlink.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace varnel::managerlink {

// The peer's first bytes are not a TLS record header (OpenSSL's wrong-version, packet-length and
// HTTP-request reasons): "tls: first record does not look like a TLS handshake".
const core::Error& ErrRecordHeader();

// The served certificate names no host the check asked for; carried by the handshake error.
struct HostnameMismatch {
  std::string Host;
  std::vector<std::string> DNSNames;  // in certificate order
  std::vector<std::string> IPs;       // in certificate order, textual
};

// The deadline of a probe connection: now + timeout, or ctx's deadline when that is earlier.
core::Error setDeadline(const core::Context& ctx, Conn& conn, std::chrono::nanoseconds timeout);

Detection detectPreface(const core::Context& ctx, const std::string& address, const DialFunc& dial,
                        std::chrono::nanoseconds timeout);
Detection detectClientHello(const core::Context& ctx, const std::string& address, const DialFunc& dial,
                            std::chrono::nanoseconds timeout);
// No error: "tls"; a record-header error along the chain: "plaintext"; otherwise "unknown" with it.
Detection classifyHandshake(const core::Error& err);

// The client side of a TLS handshake on conn under ctx. sni empty sends none. With verifyName
// set, the certificate must name it (a DNS name, or an IP address when it is an IP literal);
// a mismatch carries HostnameMismatch.
core::Error Handshake(const core::Context& ctx, Conn& conn, SSL_CTX* tls, const std::string& sni,
                      const std::string& verifyName);

// One verified TLS handshake with the CA file (else the system roots) and the server name (else
// the host of address). Errors: ManagerTLSConfig's, unchanged; "splitting %s into host and port
// to verify keeperd's certificate: <cause>" before any connection; the dial's or handshake's.
core::Error verifyTrust(const core::Context& ctx, const std::string& address, const std::string& caFile,
                        const std::string& serverName);

// The served certificate's DNS names, then its IP addresses, when err is or wraps a host-name
// mismatch; found is false when the list is empty.
std::vector<std::string> servedCertificateNames(const core::Error& err, bool* found);

}  // namespace varnel::managerlink
