#include "internal/httpserver/framing.h"

#include <gtest/gtest.h>

namespace varnel::httpserver {
namespace {

TEST(Framing, OnlyALoneChunkedIsATransferEncodingTheServerReads) {
  struct Case {
    std::vector<std::string> values;
    TransferCoding want;
  } cases[] = {
      {{"chunked"}, TransferCoding::kChunked},
      {{"Chunked"}, TransferCoding::kChunked},
      {{" chunked , "}, TransferCoding::kChunked},
      // Read as no body, these would have their body taken for the next request.
      {{"identity"}, TransferCoding::kUnframed},
      {{"chunked, identity"}, TransferCoding::kUnframed},
      {{"xchunked"}, TransferCoding::kUnframed},
      {{"chunked", "identity"}, TransferCoding::kUnframed},
      {{"chunked, chunked"}, TransferCoding::kUnframed},
      {{"chunked;q=1"}, TransferCoding::kUnframed},
      {{""}, TransferCoding::kUnframed},
      {{"chu\"nked"}, TransferCoding::kUnframed},
      // Framed, but by a coding the server does not implement.
      {{"gzip, chunked"}, TransferCoding::kUnsupported},
      {{"identity", "chunked"}, TransferCoding::kUnsupported},
      {{"x-custom;level=9, chunked"}, TransferCoding::kUnsupported},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& v : c.values) shown += "[" + v + "]";
    EXPECT_EQ(JudgeTransferEncoding(c.values), c.want) << shown;
  }
}

TEST(Framing, ChunkLinesAndTrailersAreHeldToTheirBounds) {
  const size_t line = 16, trailer = 32;
  struct Case {
    std::string pending;
    ChunkFraming want;
  } cases[] = {
      {"", ChunkFraming::kWithinBounds},
      {"5;ext=1\r\nhello", ChunkFraming::kWithinBounds},
      {"\r\n5;ext=12345678\r", ChunkFraming::kWithinBounds},  // 16 bytes and the start of its CRLF
      {"5;" + std::string(15, 'x'), ChunkFraming::kLineTooLong},
      {"\r\n5;" + std::string(15, 'x') + "\r\n", ChunkFraming::kLineTooLong},
      // A data chunk's line is whole: what follows is its data, however long.
      {"10\r\n" + std::string(100, 'd'), ChunkFraming::kWithinBounds},
      {"0a\r\n" + std::string(100, 'd'), ChunkFraming::kWithinBounds},
      // The last chunk: the trailer section, whole or still coming.
      {"0\r\n\r\n", ChunkFraming::kWithinBounds},
      {"000;x\r\nX-T: " + std::string(20, 't') + "\r\n\r\n", ChunkFraming::kWithinBounds},
      {"0\r\nX-T: " + std::string(20, 't'), ChunkFraming::kWithinBounds},
      {"0\r\nX-T: " + std::string(40, 't'), ChunkFraming::kTrailerTooLarge},
      {"\r\n0\r\nA: 1\r\nB: " + std::string(30, 'b') + "\r\n\r\n", ChunkFraming::kTrailerTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeChunkFraming(c.pending, line, trailer), c.want) << c.pending;
}

TEST(Framing, AWebSocketKeyIsSixteenBytesOfBase64) {
  EXPECT_TRUE(IsWebSocketKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_TRUE(IsWebSocketKey(" dGhlIHNhbXBsZSBub25jZQ== "));
  for (const char* bad : {"abc", "", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZ===",
                          "dGhlIHNhbXBsZSBub25jZ-==", "dGhlIHNhbXBsZSBub25jZQ==dGhl", "dGhlIHNhbXBsZSBub25jZUE="})
    EXPECT_FALSE(IsWebSocketKey(bad)) << bad;
}

}  // namespace
}  // namespace varnel::httpserver
