// The Raft transport leaf a joining Comb receives from the Comb that holds the Colony CA key.
//
// Issue signs a leaf for the joiner's node id and Raft bind address with the CA in a directory and
// seals it, with its private key, to the joiner's own serving certificate under the join
// credentials label; the joiner opens it with the same request id, node id and certificate (Open).
// Every call reads the CA afresh; nothing keeps state. Refusals begin "colonyleaf: ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::colonyleaf {

struct IssueRequest {
  std::string ca_dir;  // holds "ca.pem" and "ca.key"
  std::string node_id;
  std::string raft_bind_address;
  std::string request_id;
  std::string expected_ca_fingerprint;
  std::string recipient_cert_pem;
  std::chrono::system_clock::time_point now{};  // zero: the current time
};

struct Issued {
  std::string sealed_leaf;  // the envelope JSON
  std::string ca_fingerprint;
};

// The checks of the request itself, before any file is read: CA directory, node id (after
// trimming), request id and recipient certificate present.
core::Error CheckRequest(const IssueRequest& request);

// CheckRequest, the CA read and matched against the expected fingerprint (letter case ignored),
// the leaf for leafNames issued for 365 days, then sealed to the recipient.
core::Result<Issued> Issue(const IssueRequest& request);

struct CAFiles {
  std::string cert_pem;
  std::string key_pem;
};
core::Result<CAFiles> ReadCA(const std::string& ca_dir);

struct Names {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
// The node id as given, then the bind address's host: an IP address becomes the one address, any
// other host a second DNS name. An empty host, with nothing added, is refused.
core::Result<Names> LeafNames(std::string_view node_id, std::string_view raft_bind_address);

// The "SHA256:" serving-certificate fingerprint of the recipient's first PEM block, which must be
// a certificate.
core::Result<std::string> RecipientFingerprint(std::string_view cert_pem);

// The join credentials label, request id, node id and recipient fingerprint, ids as they came.
std::string AdditionalData(std::string_view request_id, std::string_view node_id, std::string_view fingerprint);

// The sealed plaintext.
struct Leaf {
  std::string certificate_pem;
  std::string private_key_pem;
  std::string ca_fingerprint;
};
core::Result<std::string> MarshalLeaf(const Leaf& leaf);

// What the joiner does: opens the sealed leaf for its request, node and certificate.
core::Result<Leaf> Open(std::string_view envelope, std::string_view recipient_cert_pem,
                        std::string_view recipient_key_pem, std::string_view request_id, std::string_view node_id);

}  // namespace varnel::colonyleaf
