// The sending loop of a client-stream transfer, over any typed client stream: kept apart from
// peer_transfer.h so that only its users compile the stream messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_transfer.h"
#include "internal/managerrpc/errors.h"

namespace varnel::manager {

// One transfer over an opened stream (or the failure to open it).
template <class Request, class Response, class Metadata>
core::Error SendTransfer(core::Result<std::unique_ptr<managerrpc::ClientStreamingClient<Request, Response>>> opened,
                         const std::string& address, const TransferTexts& texts, const Metadata& metadata,
                         core::Reader& source) {
  if (!opened.ok()) return TransferError(texts.open, address, opened.error());
  auto& stream = **opened;
  // A receiver that refused early has ended the call: its answer says why, and is what the
  // sender reports, rather than the bare end of the stream.
  auto sendFailed = [&](const char* text, const core::Error& err) -> core::Error {
    if (!core::Is(err, managerrpc::ErrEndOfStream())) return TransferError(text, address, err);
    core::Result<Response> outcome = stream.CloseAndRecv();
    if (!outcome.ok()) return TransferError(text, address, outcome.error());
    if (!outcome->error().empty()) return TransferRefused(texts.rejected, address, outcome->error());
    return TransferError(text, address, err);
  };
  Request first;
  *first.mutable_metadata() = metadata;
  if (core::Error err = stream.Send(first)) return sendFailed(texts.metadata, err);
  std::vector<char> buf(kTransferReadSize);
  for (;;) {
    core::Result<size_t> n = source.Read(buf.data(), buf.size());
    if (!n.ok()) return TransferError(texts.read, address, n.error());
    if (*n == 0) break;
    Request chunk;
    chunk.set_chunk(buf.data(), *n);
    if (core::Error err = stream.Send(chunk)) return sendFailed(texts.data, err);
  }
  core::Result<Response> answer = stream.CloseAndRecv();
  if (!answer.ok()) return TransferError(texts.close, address, answer.error());
  if (!answer->error().empty()) return TransferRefused(texts.rejected, address, answer->error());
  return core::Error();
}

}  // namespace varnel::manager
