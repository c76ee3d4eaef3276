// The prepared-certificate delivery: the certificate and private key a Colony prepared for a Comb
// that had not joined yet, sealed to that Comb's serving certificate and bound to the reservation,
// the join request, the node, the reserved fingerprint and the reserved name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::certreservation {

// What a delivery is bound to and carries of the reservation. The sealing side fills the first
// four; the opening side names the delivery it expects with reservation id, fqdn, fingerprint,
// node id and request id.
struct Reservation {
  std::string reservation_id;
  std::string fqdn;
  std::string fingerprint;  // "SHA256:" form, as recorded
  std::string certificate_pem;
  std::string node_id;     // opening only
  std::string request_id;  // opening only
};

// The delivery plaintext.
struct Bundle {
  int64_t version = 1;
  std::string reservation_id;
  std::string request_id;
  std::string node_id;
  std::string fqdn;
  std::string certificate_pem;
  std::string private_key_pem;
  std::string fingerprint;
  int64_t issued_at_unix = 0;
};

// Compact JSON with the members in the order of Bundle.
core::Result<std::string> MarshalBundle(const Bundle& bundle);

// The certificate-reservation label, then reservation id, request id, node id, fingerprint, fqdn.
std::string AdditionalData(std::string_view reservation_id, std::string_view request_id, std::string_view node_id,
                           std::string_view fingerprint, std::string_view fqdn);

// The envelope; reservation null is refused ("certreservation: the reservation is required").
core::Result<std::string> SealDelivery(const Reservation* reservation, std::string_view request_id,
                                       std::string_view node_id, std::string_view recipient_cert_pem,
                                       std::string_view private_key_pem, std::chrono::system_clock::time_point now);

// The joining Comb's half: opens the delivery sealed to its certificate and checks it is the one
// expected, in this order, the first failure ending it:
//   "certreservation: opening the delivery: %w" (joincredential's Open, with the additional data
//     of the expected reservation id, request id, node id, fingerprint and fqdn);
//   "certreservation: decoding the delivery bundle: %w";
//   "certreservation: unsupported delivery bundle version %d" (only 1 is read);
//   "certreservation: the delivery is for reservation %q, not %q", "... for join request %q, not
//     %q", "... for node %q, not %q" (delivered value first, expected second, byte for byte);
//   "certreservation: the delivered certificate could not be read: %w" (CertificateFingerprint);
//   "certreservation: the delivered certificate's fingerprint (%s) is not the one reserved (%s)"
//     (compared byte for byte, letter case included);
//   "certreservation: the certificate does not cover the reserved name: %q" (no DNS name equals
//     the fqdn ignoring letter case);
//   CheckKeyMatchesCertificate's error, unchanged.
// The bundle is read leniently: unknown keys ignored, key names in any letter case.
core::Result<Bundle> OpenDelivery(std::string_view sealed, std::string_view recipient_cert_pem,
                                  std::string_view recipient_key_pem, const Reservation& expected);

// Whether the private key belongs to the certificate. "certreservation: reading the certificate:
// %w" (parseLeaf); every other failure is "certreservation: the private key does not match the
// certificate: " and a detail: "the private key is not PEM-encoded", "unsupported private key type
// %q" (a PEM block other than "PRIVATE KEY" (PKCS#8), "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE
// KEY" (PKCS#1)), "reading the private key: %v", "the certificate is ECDSA and the private key is
// not", "the ECDSA private key does not match the certificate", "unsupported private key type %s"
// (a parsed key of another kind) or "the private key does not match the certificate".
core::Error CheckKeyMatchesCertificate(std::string_view certificate_pem, std::string_view private_key_pem);

// The "SHA256:" fingerprint of the first PEM block, which must be a certificate:
// "certreservation: the certificate is not PEM-encoded", "certreservation: parsing the
// certificate: %w".
core::Result<std::string> CertificateFingerprint(std::string_view certificate_pem);

}  // namespace varnel::certreservation
