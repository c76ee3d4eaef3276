/*
 * Streams a metadata message and then content chunks over a client-streaming call, and opens the
 * bidirectional console tunnel by sending its first frame. The three upload functions differ in
 * the client method that opens the call; one shared template does the rest, pulling bytes from a
 * reader until it reports zero. A send that fails with end of stream doesn't say why the call
 * ended, so both paths then receive to learn the outcome.
 */
#include "internal/managerrpc/transfer.h"

#include <cerrno>
#include <unistd.h>

#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/managerrpc/errors.h"

namespace varnel::managerrpc {

namespace v1 = rpc::v1;

// The reader holds the bare descriptor number and doesn't close it, so the caller keeps it open
// until the transfer is over.
ChunkReader ReadFD(int fd) {
  return [fd](std::span<char> buf) -> core::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // Short reads are passed on as they are, and 0 means end of file; buf must not be empty, or
      // its zero-length read would look like the end.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        // Saved first, because building the message may change errno.
        const int e = errno;
        return core::Error::WithErrno(e, "read: " + core::ErrnoText(e));
      }
    }
  };
}

namespace {

// Sends frame; true when it went. When the call has already ended, *outcome holds what the call
// came to and false is returned.
template <class Request, class Response>
bool SendOrEnd(ClientStreamingClient<Request, Response>& stream, const Request& frame,
               core::Result<Response>* outcome) {
  core::Error err = stream.Send(frame);
  if (!err) return true;
  *outcome = core::Is(err, ErrEndOfStream()) ? stream.CloseAndRecv() : core::Result<Response>(err);
  return false;
}

// Taking opened by value ties the stream's life to this function, so every return path drops it.
template <class Request, class Response, class Meta>
core::Result<Response> Transfer(core::Result<std::unique_ptr<ClientStreamingClient<Request, Response>>> opened,
                                const Meta& metadata, const ChunkReader& content) {
  if (!opened.ok()) return opened.error();
  ClientStreamingClient<Request, Response>& stream = **opened;
  // A placeholder: it is returned only after SendOrEnd has overwritten it.
  core::Result<Response> outcome = core::Error();

  Request first;
  *first.mutable_metadata() = metadata;
  // Metadata travels in a frame of its own; if that send fails, content is never read.
  if (!SendOrEnd(stream, first, &outcome)) return outcome;

  std::vector<char> buf(kChunkSize);
  for (;;) {
    core::Result<std::size_t> n = content(std::span<char>(buf));
    // Dropping the stream cancels the call: the receiver must not see a half-close here.
    if (!n.ok()) return core::Wrap("reading transfer content", n.error());
    // Reads of 5, 3 and 0 bytes give three frames: metadata, 5 bytes, 3 bytes. Empty content sends
    // the metadata alone.
    if (*n == 0) break;
    Request chunk;
    // Bytes past *n may be left over from an earlier, longer read.
    chunk.set_chunk(buf.data(), *n);
    if (!SendOrEnd(stream, chunk, &outcome)) return outcome;
  }
  return stream.CloseAndRecv();
}

}  // namespace

core::Result<v1::UploadISOResponse> SendUploadISO(ManagerServiceClient& client, const core::Context& ctx,
                                                  const v1::ISOUploadMetadata& metadata,
                                                  const ChunkReader& content, const CallOptions& options) {
  return Transfer(client.UploadISO(ctx, options), metadata, content);
}

core::Result<v1::ReceiveJailTemplateResponse> SendJailTemplate(ManagerServiceClient& client,
                                                               const core::Context& ctx,
                                                               const v1::JailTemplateMetadata& metadata,
                                                               const ChunkReader& content,
                                                               const CallOptions& options) {
  return Transfer(client.ReceiveJailTemplate(ctx, options), metadata, content);
}

core::Result<v1::ReceiveVMSnapshotResponse> SendVMSnapshot(ManagerServiceClient& client,
                                                           const core::Context& ctx,
                                                           const v1::VMSnapshotMetadata& metadata,
                                                           const ChunkReader& content,
                                                           const CallOptions& options) {
  return Transfer(client.ReceiveVMSnapshot(ctx, options), metadata, content);
}

// Success means the open frame was sent, not that the server accepted it; a refusal can still
// surface in the caller's first receive.
core::Result<std::unique_ptr<ProxyVMConsoleClient>> OpenVMConsole(ManagerServiceClient& client,
                                                                  const core::Context& ctx,
                                                                  const v1::VMConsoleTunnelOpen& open,
                                                                  const CallOptions& options) {
  core::Result<std::unique_ptr<ProxyVMConsoleClient>> opened = client.ProxyVMConsole(ctx, options);
  if (!opened.ok()) return opened;
  v1::VMConsoleTunnelFrame frame;
  *frame.mutable_open() = open;
  core::Error err = (*opened)->Send(frame);
  if (!err) return opened;
  if (!core::Is(err, ErrEndOfStream())) return err;
  core::Result<v1::VMConsoleTunnelFrame> outcome = (*opened)->Recv();
  // A frame received here is discarded, and the caller gets end of stream instead of a tunnel that
  // can't send.
  return outcome.ok() ? ErrEndOfStream() : outcome.error();
}

}  // namespace varnel::managerrpc
