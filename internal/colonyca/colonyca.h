// The Colony's private certificate authority for tallyd's mutual-TLS Raft transport.
//
// One CA per Colony, made once on its first Comb (GenerateCA); it signs each Comb's Raft leaf
// (IssueLeaf), is named by its fingerprint (64 lower-case hex digits of the SHA-256 of its DER),
// and a joining Comb checks the CA and leaf it receives against the fingerprint its operator
// compared (VerifyCA, VerifyLeafAgainstCA). Trust material is never replaced: files are published
// by a hard link from a finished temporary file, so a target appears whole or not at all.
//
// Nothing here reads configuration or keeps state; only GenerateCA and PublishNew write files.
// Safe on any number of threads. Refusals begin "colonyca: "; times print in UTC as RFC 3339.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/core/error.h"

namespace varnel::colonyca {

inline constexpr std::string_view kCommonName = "Varnel Colony CA";
inline constexpr std::string_view kCertFile = "ca.pem";  // 0644
inline constexpr std::string_view kKeyFile = "ca.key";   // 0600, PKCS#8

// A new CA in dir (which must exist): a fresh P-256 key, CN "Varnel Colony CA" and nothing else,
// valid from now - 1h to now + 3650 days, key usage certificate and CRL signing, CA true with path
// length 0 written. Refuses when "ca.pem" or "ca.key" exists in any form (a dangling link too):
// "colonyca: refusing to overwrite existing CA file(s) %s". A failed certificate publish removes
// the key just published. Returns the new CA's fingerprint.
core::Result<std::string> GenerateCA(const std::string& dir, std::chrono::system_clock::time_point now);

struct Leaf {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"; a secret
};

// A Raft leaf signed by the CA pair: a fresh P-256 key, CN the first DNS name (else the first IP
// address's text), exactly the names and addresses given as subject alternative names, valid from
// now - 1h to now + lifetime (0: 365 days), key usage digital signature and key encipherment,
// extended key usage server and client authentication, CA false. Reads no file.
core::Result<Leaf> IssueLeaf(std::string_view ca_cert_pem, std::string_view ca_key_pem,
                             std::chrono::system_clock::time_point now, const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses, std::chrono::seconds lifetime);

// The fingerprint of the first PEM block, which must be a certificate.
core::Result<std::string> Fingerprint(std::string_view pem);

// The received CA is a CA, valid at now, and has the expected fingerprint (letter case ignored).
core::Error VerifyCA(std::string_view ca_pem, std::string_view expected_fingerprint,
                     std::chrono::system_clock::time_point now);

// The leaf chains to the CA alone at now (the current time when zero) for server or client
// authentication, without SHA-1, and carries each required DNS name exactly.
core::Error VerifyLeafAgainstCA(std::string_view leaf_pem, std::string_view ca_pem,
                                const std::vector<std::string>& required_dns_names,
                                std::chrono::system_clock::time_point now);

// Writes data to a new file at path with mode, never replacing anything that is there: a
// temporary ".colonyca-*.tmp" beside it, synced and given its mode, then link(2). The temporary
// name is gone on every way out. "colonyca: refusing to overwrite existing CA file %s".
core::Error PublishNew(const std::string& path, std::string_view data, mode_t mode);

// A uniform random serial number in 1 to 2^128, as big-endian bytes without leading zeros.
core::Result<std::string> NewSerial();

}  // namespace varnel::colonyca
