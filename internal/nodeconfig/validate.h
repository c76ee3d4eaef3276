// The checks that every save of "keeperd.json" runs before writing. Refusals explain what is
// wrong; nothing is corrected. Pure: no file, no clock, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/core/error.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::nodeconfig {

// The heartbeat service's public host, the only host a badge URL may name.
inline constexpr char kPulsekiteBadgeHost[] = "pulsekite.io";

// The whole record, the first refusal in the order of the rules.
core::Error validate(const Config& cfg);

// "nodeconfig: invalid <key>: must not contain newlines".
core::Error validatePathField(std::string_view key, std::string_view value);
// At most 128 bytes of ASCII letters, digits, '-', '_', '.', '/'.
core::Error validateDatasetOrPrefix(std::string_view key, std::string_view value);
// Not negative: "nodeconfig: invalid <key> \"-1m30s\": must not be negative".
core::Error validateDurationField(std::string_view key, std::chrono::nanoseconds value);
// Comma-separated ip=hostname entries; nothing trimmed, empty entries refused.
core::Error validatePeerTLSHostnameMap(std::string_view value);
// Comma-separated nodeid=host:port entries; blanks trimmed, empty entries skipped.
core::Error validateHASTTunnelAddresses(std::string_view value);
// A decimal port from 1 to 65535: "must be a plain port number" or "must be between 1 and 65535".
core::Result<uint16_t> parsePort(std::string_view value);
// https, any host, no user info or fragment; path ping/<uuid> or ping/<key>/<slug>.
core::Error validatePulsekiteEndpoint(std::string_view value);
// https://<badge host>/badge/<check>/<token>.svg without port, query, user info or fragment.
core::Error validatePulsekiteBadgeURL(std::string_view value);

}  // namespace varnel::nodeconfig
