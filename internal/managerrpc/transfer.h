// The senders' side of the three client-streaming transfers (UploadISO, ReceiveJailTemplate,
// ReceiveVMSnapshot) and the opening of a console tunnel, over the typed streams of the client.
//
// A transfer sends the metadata frame first, then each read of a kChunkSize buffer as one chunk
// frame, in order, then ends the sending side and returns the receiver's one answer. When the
// receiver ends the call early, the call's own outcome is returned. When reading the content
// fails, the call is cancelled rather than half-closed, so the receiver never takes a cut-short
// transfer for a complete one, and the read error is returned wrapped: "reading transfer content:
// <cause>".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/managerrpc/client.h"

namespace varnel::managerrpc {

// The size of the read buffer whose every read becomes one chunk frame.
inline constexpr std::size_t kChunkSize = 262144;

// Reads up to buf.size() bytes of the content into buf and returns how many; 0 at its end.
using ChunkReader = std::function<core::Result<std::size_t>(std::span<char> buf)>;

// A reader of an open file descriptor (read(2), retried on EINTR); the caller keeps and closes fd.
// Its errors read "read: <errno text>".
ChunkReader ReadFD(int fd);

core::Result<rpc::v1::UploadISOResponse> SendUploadISO(ManagerServiceClient& client,
                                                       const core::Context& ctx,
                                                       const rpc::v1::ISOUploadMetadata& metadata,
                                                       const ChunkReader& content,
                                                       const CallOptions& options = {});

core::Result<rpc::v1::ReceiveJailTemplateResponse> SendJailTemplate(
    ManagerServiceClient& client, const core::Context& ctx,
    const rpc::v1::JailTemplateMetadata& metadata, const ChunkReader& content,
    const CallOptions& options = {});

core::Result<rpc::v1::ReceiveVMSnapshotResponse> SendVMSnapshot(
    ManagerServiceClient& client, const core::Context& ctx,
    const rpc::v1::VMSnapshotMetadata& metadata, const ChunkReader& content,
    const CallOptions& options = {});

// Opens ProxyVMConsole and sends the opening frame that names the VM; data frames then go both
// ways through the returned stream. A refused or failed open frame gives the call's outcome.
core::Result<std::unique_ptr<ProxyVMConsoleClient>> OpenVMConsole(
    ManagerServiceClient& client, const core::Context& ctx, const rpc::v1::VMConsoleTunnelOpen& open,
    const CallOptions& options = {});

}  // namespace varnel::managerrpc
