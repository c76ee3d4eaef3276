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

// What a delivery is bound to and carries of the reservation.
struct Reservation {
  std::string reservation_id;
  std::string fqdn;
  std::string fingerprint;  // "SHA256:" form, as recorded
  std::string certificate_pem;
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

}  // namespace varnel::certreservation
