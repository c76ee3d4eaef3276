// The purpose labels of sealed payloads and derived keys, shared by every sealer and opener.
//
// A label names its purpose and a version and ends in one zero byte, so the first binding field
// follows it directly. Changing a label's bytes makes every envelope sealed under it unopenable and
// every key derived under it different: a new format takes a new label, never an edited one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::joincredential {

// The join credential bundle and the Colony Raft leaf: request id, node id, recipient fingerprint.
inline constexpr std::string_view kJoinCredentialsLabel{"varnel-join-credentials-v1\0", 27};
// A prepared certificate delivery: reservation id, request id, node id, fingerprint, fqdn.
inline constexpr std::string_view kCertificateReservationLabel{"varnel-certificate-reservation-v2\0", 34};
// The Colony-wide peer key, derived from the restart-guardrail token alone.
inline constexpr std::string_view kColonyPeerKeyLabel{"varnel-colony-peer-key-v1\0", 26};
// The per-join peer key: request id, node id.
inline constexpr std::string_view kJoinPeerKeyLabel{"varnel-join-peer-key-v1\0", 24};

// label, then the fields with one zero byte between consecutive ones and none after the last.
std::string AdditionalData(std::string_view label, const std::vector<std::string_view>& fields);

}  // namespace varnel::joincredential
