/*
 * Saves the state of a running server, fetched over its unix socket, as a checksummed archive
 * file. exportLiveState opens the channel and hands a client to exportLiveStateWith, which makes
 * one ExportState call, wraps the answer with BuildConfigArchive and writes it out. Each failure
 * is returned as an error, and the success line is logged only after the write.
 */
#include "cmd/tallyd/export.h"

#include <openssl/sha.h>

#include <grpcpp/grpcpp.h>

#include "internal/core/atomic_file.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/token.h"

namespace varnel::tallyd {

namespace {
constexpr auto kExportCallLimit = std::chrono::seconds(10);
}

// Returns the 32 raw digest bytes, not hex. The length is passed explicitly because a digest may
// contain zero bytes.
std::string ArchiveChecksum(std::string_view state_bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(state_bytes.data()), state_bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// The checksum covers the state bytes alone; a changed node ID or index would not show in it.
internal::v1::ConfigArchive BuildConfigArchive(const internal::v1::ExportStateResponse& answer,
                                               std::int64_t exported_unix) {
  internal::v1::ConfigArchive archive;
  archive.set_format_version(kArchiveFormatVersion);
  archive.set_exported_unix(exported_unix);
  archive.set_node_id(answer.node_id());
  archive.set_applied_index(answer.applied_index());
  archive.set_fsm_snapshot_state(answer.fsm_snapshot_state());
  archive.set_checksum(ArchiveChecksum(answer.fsm_snapshot_state()));
  return archive;
}

// The time is fixed before the call goes out, so exported_unix can be slightly older than the
// state.
core::Error exportLiveStateWith(internalrpc::RaftInternalClient& client, const std::string& out_path,
                                const std::string& token, std::chrono::system_clock::time_point now) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), kExportCallLimit);
  auto answer = client.ExportState(ctx, internal::v1::ExportStateRequest(), raft::TokenCredentials{token}.CallOptions());
  cancel();
  if (!answer.ok()) return answer.error();
  // A call can succeed and still carry a refusal; without this check the refusal would be archived
  // as a state.
  if (!answer->error().empty()) {
    if (!answer->leader_hint().empty()) {
      return core::Error::New(answer->error() + " (leader hint: " + answer->leader_hint() + ")");
    }
    return core::Error::New(answer->error());
  }
  auto archive =
      BuildConfigArchive(*answer, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string bytes;
  // Protobuf refuses to serialize messages over 2 GiB, for one.
  if (!archive.SerializeToString(&bytes)) {
    return core::Wrap("marshaling archive", core::Error::New("the archive record could not be serialized"));
  }
  if (core::Error err = core::WriteFileAtomic(out_path, bytes, 0600)) return core::Wrap("writing " + out_path, err);
  core::Logf("tallyd: exported live state (node-id={}, applied-index={}) to {}", answer->node_id(),
             answer->applied_index(), out_path);
  return core::Error();
}

core::Error exportLiveState(const std::string& out_path, const std::string& socket_path, const std::string& token) {
  if (socket_path.empty()) return core::Wrap("dialing " + socket_path, core::Error::New("no socket path is set"));
  // An exported state can be far larger than gRPC's default limit for an answer.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("unix://" + socket_path, grpc::InsecureChannelCredentials(), args);
  if (channel == nullptr) return core::Wrap("dialing " + socket_path, core::Error::New("the target cannot be used"));
  auto client = internalrpc::NewRaftInternalClient(channel);
  return exportLiveStateWith(*client, out_path, token);
}

}  // namespace varnel::tallyd
