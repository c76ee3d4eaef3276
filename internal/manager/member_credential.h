// The member restart-guardrail credential: the leader seals the Colony's restart-guardrail token
// to a voter's pinned serving certificate, bound to additional data that both sides rebuild.
#pragma once

#include <string>
#include <string_view>

namespace varnel::manager {

// The label, node id, 0, certificate fingerprint, 0, challenge.
std::string memberRestartCredentialAAD(std::string_view node_id, std::string_view fingerprint,
                                       std::string_view challenge);

// {"version":1,"node_id":...,"challenge":...,"token":...}, compact.
std::string memberRestartCredentialPayload(const std::string& node_id, const std::string& challenge,
                                           const std::string& token);

}  // namespace varnel::manager
