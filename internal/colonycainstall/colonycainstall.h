// The Colony CA certificate a joining Comb receives in its join credentials, installed as "ca.pem"
// in the CA directory: the single trust anchor of tallyd's Raft transport. A certificate identical
// to the one already there is accepted without a write; anything else there is refused. The CA's
// private key never reaches a joining Comb.
//
// Nothing here keeps state; one installing process at a time is expected (the operator's).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::joincredential {
struct ColonyCA;
}  // namespace varnel::joincredential

namespace varnel::colonycainstall {

inline constexpr char kDefaultDir[] = "/usr/local/etc/varnel/ca";
inline constexpr char kCertFile[] = "ca.pem";

// Whether two PEM texts hold the same certificate: the DER of the first block of each, compared
// whole (headers, line breaks and trailing text ignored); false when either has no block.
bool sameCertificate(std::string_view a, std::string_view b);

// Everything Install checks, without writing: "the join credential bundle carries a Colony CA with
// no certificate"; VerifyCA's refusals (a CA, valid at now, fingerprinting as pinned, letter case
// ignored) unchanged; "the join credential bundle's Colony CA fingerprint is %s but its own
// certificate fingerprints as %s" (a non-empty "fingerprint" differing, letter case ignored);
// "this Comb already holds a different Colony CA at %s; a Colony has one trust anchor, and
// replacing it would invalidate every leaf the Colony holds. Remove it by hand only if this Comb
// is being rebuilt"; "reading the existing Colony CA at %s: %w". On success *present (when given)
// tells whether an identical certificate is already installed. dir empty: kDefaultDir.
core::Error Check(const joincredential::ColonyCA& section, std::string_view pinned_fingerprint,
                  const std::string& dir, std::chrono::system_clock::time_point now, bool* present = nullptr);

// Check, then, when nothing is there, the directory (0755, with parents; "creating %s: %w") and
// "ca.pem" with the PEM exactly as received, mode 0644, published whole by a link from a finished
// temporary: "refusing to overwrite %s" (something appeared meanwhile), "creating %s: %w",
// "writing %s: %w". No section: nothing to do.
core::Error Install(const joincredential::ColonyCA* section, std::string_view pinned_fingerprint,
                    const std::string& dir, std::chrono::system_clock::time_point now);

}  // namespace varnel::colonycainstall
