/*
 * Builds the sealed delivery of a prepared certificate and its private key. SealDelivery checks
 * its inputs, gathers them into a Bundle, encodes that as JSON and seals it to the recipient's
 * certificate. The five identifying values go in twice: inside the encrypted bundle and in the
 * additional data the seal is bound to.
 */
#include "internal/certreservation/certreservation.h"

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"

namespace varnel::certreservation {
namespace {

core::Error Fail(std::string text) { return core::Error::New("certreservation: " + std::move(text)); }

}  // namespace

// The ordered JSON type keeps members in the order of assignment, where the default type would
// sort them by name, so moving a line here changes the output.
core::Result<std::string> MarshalBundle(const Bundle& b) {
  nlohmann::ordered_json j;
  j["version"] = b.version;
  j["reservation_id"] = b.reservation_id;
  j["request_id"] = b.request_id;
  j["node_id"] = b.node_id;
  j["fqdn"] = b.fqdn;
  j["certificate_pem"] = b.certificate_pem;
  j["private_key_pem"] = b.private_key_pem;
  j["fingerprint"] = b.fingerprint;
  j["issued_at_unix"] = b.issued_at_unix;
  // dump throws when a string is not valid UTF-8; the exception is turned into an error here so
  // that callers see only results.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(e.what());
  }
}

// The order of the list is part of the binding: sealing and opening must pass the same values in
// the same order.
std::string AdditionalData(std::string_view reservation_id, std::string_view request_id, std::string_view node_id,
                           std::string_view fingerprint, std::string_view fqdn) {
  return joincredential::AdditionalData(joincredential::kCertificateReservationLabel,
                                        {reservation_id, request_id, node_id, fingerprint, fqdn});
}

core::Result<std::string> SealDelivery(const Reservation* r, std::string_view request_id, std::string_view node_id,
                                       std::string_view recipient_cert_pem, std::string_view private_key_pem,
                                       std::chrono::system_clock::time_point now) {
  if (r == nullptr) return Fail("the reservation is required");
  // Trimming only detects blank input; the certificate and key are passed on exactly as given.
  if (core::TrimSpace(recipient_cert_pem).empty()) return Fail("the recipient's certificate is required");
  if (core::TrimSpace(private_key_pem).empty()) return Fail("the bootstrap private key is required");
  if (r->fingerprint.empty()) return Fail("the reservation carries no fingerprint to bind the delivery to");
  // The version isn't named, so it keeps its default of 1. Request and node id come from the
  // arguments, not from the reservation's fields of the same name, which sealing doesn't read.
  Bundle b{.reservation_id = r->reservation_id,
           .request_id = std::string(request_id),
           .node_id = std::string(node_id),
           .fqdn = r->fqdn,
           .certificate_pem = r->certificate_pem,
           .private_key_pem = std::string(private_key_pem),
           .fingerprint = r->fingerprint,
           .issued_at_unix = core::UnixSeconds(now)};
  auto plain = MarshalBundle(b);
  if (!plain.ok()) return Fail("encoding the delivery bundle: " + plain.error().message());
  // These must remain the values put into the bundle above, or the delivery would be bound to
  // something other than what it says.
  auto sealed = joincredential::Seal(recipient_cert_pem, *plain,
                                     AdditionalData(r->reservation_id, request_id, node_id, r->fingerprint, r->fqdn));
  if (!sealed.ok()) return Fail("sealing the delivery: " + sealed.error().message());
  return sealed;
}

}  // namespace varnel::certreservation
