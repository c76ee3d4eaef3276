// The server's rules on a request's framing, as plain functions over text; not part of the
// package's contract.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::httpserver {

// What a request's Transfer-Encoding fields (every value, in order) ask for.
enum class TransferCoding {
  kChunked,      // "chunked" alone: the body is read chunk by chunk
  kUnframed,     // the final coding is not a lone "chunked" (or the list is malformed): the body's
                 // length cannot be known, so the request is answered 400 and the connection closed
  kUnsupported,  // a coding before the final "chunked" that the server does not implement: 501
};
TransferCoding JudgeTransferEncoding(const std::vector<std::string>& values);

// What the chunked framing buffered at a chunk boundary holds: the previous chunk's closing CRLF
// (after the first chunk), a chunk line (size and extensions) and, after the last chunk's line,
// the trailer section.
enum class ChunkFraming {
  kWithinBounds,     // well within the bounds (whole or not yet whole)
  kLineTooLong,      // a chunk line longer than maxLine bytes, whole or not
  kTrailerTooLarge,  // a trailer section longer than maxTrailer bytes, whole or not
};
ChunkFraming JudgeChunkFraming(std::string_view pending, size_t maxLine, size_t maxTrailer);

// Whether a Sec-WebSocket-Key value (blanks around it allowed) is 16 bytes in padded base64.
bool IsWebSocketKey(std::string_view value);

}  // namespace varnel::httpserver
