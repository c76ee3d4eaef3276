// The Raft transport leaf a joining Comb receives from the Colony CA's holder: the certificate
// and key written as "raft.pem" (0644) and "raft.key" (0600), never over anything that exists,
// and tallyd.json pointed at them and at the Colony CA when it names no Raft certificate yet.
// tallyd reads them at its next start; nothing here restarts it.
//
// Nothing here keeps state; one installing process at a time is expected (the operator's).
// Refusals begin "colonyleafinstall: ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::colonyleaf {
struct Leaf;
}  // namespace varnel::colonyleaf

namespace varnel::colonyleafinstall {

inline constexpr char kDefaultCertPath[] = "/usr/local/etc/varnel/raft.pem";
inline constexpr char kDefaultKeyPath[] = "/usr/local/etc/varnel/raft.key";
inline constexpr char kDefaultTallydPath[] = "/usr/local/etc/varnel/tallyd.json";

// "colonyleafinstall: %s already exists, and an existing raft transport certificate is never
// replaced; remove it by hand only if this Comb is being rebuilt" for the first of the two paths
// (empty: the defaults) at which anything, a dangling link included, exists.
core::Error CheckAbsent(const std::string& cert_path, const std::string& key_path);

// The leaf checked against a CA certificate in hand, writing nothing: "colonyleafinstall: the
// joining Comb's node id is required; the leaf's names are checked against it" (blank node id);
// VerifyLeafAgainstCA's refusals unchanged (chains to the CA alone at now (zero: the current
// time), server or client authentication, the node id among its DNS names byte for byte);
// "colonyleafinstall: fingerprinting the Colony CA: %w"; "colonyleafinstall: the leaf claims it
// was issued by CA %s but the CA this Comb holds fingerprints as %s" (a non-empty ca_fingerprint
// differing, letter case ignored).
core::Error CheckLeaf(const colonyleaf::Leaf& leaf, std::string_view node_id, std::string_view ca_pem,
                      std::chrono::system_clock::time_point now);

// No leaf: "colonyleafinstall: there is no leaf to install". Reads "ca.pem" in ca_dir
// ("colonyleafinstall: reading the Colony CA certificate: %w"), CheckLeaf, CheckAbsent, then
// publishes the certificate and then the key, each whole by a link from a finished temporary:
// the "already exists" text above when something appeared meanwhile, "colonyleafinstall: creating
// %s: %w", "colonyleafinstall: writing %s: %w". When the key cannot be written, the certificate
// this call published is removed again, so that a retry finds neither.
core::Error Install(const colonyleaf::Leaf* leaf, std::string_view node_id, const std::string& cert_path,
                    const std::string& key_path, const std::string& ca_dir, std::chrono::system_clock::time_point now);

// Points tallyd.json (empty: the default) at the leaf and the CA: when its raft_tls_cert is blank,
// raft_tls_enabled true, raft_tls_cert and raft_tls_key the two paths (empty: the defaults) and
// raft_tls_ca "ca.pem" in ca_dir, every other setting as loaded; a file that already names a Raft
// certificate is not touched. "colonyleafinstall: reading tallyd's configuration: %w",
// "colonyleafinstall: saving tallyd's configuration: %w".
core::Error PointTallydAtTheCA(const std::string& tallyd_path, const std::string& ca_dir, const std::string& cert_path,
                               const std::string& key_path);

}  // namespace varnel::colonyleafinstall
