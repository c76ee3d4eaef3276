// tallyd -export: the live state of the running tallyd, fetched over its own socket, written as a
// portable archive (one encoded ConfigArchive, nothing around it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/core/error.h"

namespace varnel::internalrpc {
class RaftInternalClient;
}

namespace varnel::tallyd {

inline constexpr std::uint32_t kArchiveFormatVersion = 1;

// The 32 raw bytes of the SHA-256 of the archived state's bytes.
std::string ArchiveChecksum(std::string_view state_bytes);

// The archive of one ExportState answer: format_version 1, exported_unix, and node_id,
// applied_index and the state bytes as the answer carries them, with their checksum.
internal::v1::ConfigArchive BuildConfigArchive(const internal::v1::ExportStateResponse& answer,
                                               std::int64_t exported_unix);

// Asks the tallyd on socket_path (no transport security, the internal token as bearer
// credentials when not empty) for ExportState within 10 s and writes the archive to out_path as a
// new file of mode 0600 (a temporary file in the same directory, synced and renamed over the
// target), since the archive holds key hashes and trust material. Errors: "dialing %s: %w"; the
// call's error unchanged; the answer's error, as "%s (leader hint: %s)" with a hint (a follower
// answers "raft: this node is not the leader" and the leader's Raft address); "marshaling archive:
// %w"; "writing %s: %w". Logs "tallyd: exported live state (node-id=%s, applied-index=%d) to %s".
core::Error exportLiveState(const std::string& out_path, const std::string& socket_path, const std::string& token);

// The same over a client the caller made.
core::Error exportLiveStateWith(internalrpc::RaftInternalClient& client, const std::string& out_path,
                                const std::string& token,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace varnel::tallyd
