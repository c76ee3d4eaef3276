// The member restart-guardrail credential: the leader seals the Colony's restart-guardrail token
// to a voter's pinned serving certificate, bound to additional data that both sides rebuild.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::manager {

// The 31-byte purpose label at the head of the additional data: 30 printable characters and a
// zero byte.
inline constexpr char kMemberRestartCredentialLabelText[] = "varnel member restart token v1";
inline constexpr std::string_view kMemberRestartCredentialLabel{kMemberRestartCredentialLabelText,
                                                                sizeof kMemberRestartCredentialLabelText};
static_assert(kMemberRestartCredentialLabel.size() == 31);

// label, node id, 0, certificate fingerprint, 0, challenge.
std::string memberRestartCredentialAAD(std::string_view node_id, std::string_view fingerprint,
                                       std::string_view challenge);

// {"version":1,"node_id":...,"challenge":...,"token":...}, compact.
std::string memberRestartCredentialPayload(const std::string& node_id, const std::string& challenge,
                                           const std::string& token);

// Seals plaintext to the recipient certificate (PEM), bound to the additional data.
using CredentialSealer = std::function<core::Result<std::string>(const std::string& recipient_pem,
                                                                 const std::string& plaintext,
                                                                 const std::string& additional_data)>;

}  // namespace varnel::manager
