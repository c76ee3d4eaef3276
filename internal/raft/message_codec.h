// Our own wire form of libraft's messages.
//
// A connection starts with a hello naming the sending server (number and libraft address text);
// after it come frames, each a 4-byte big-endian body length and the body. A body carries one
// message of any type libraft sends (append entries with their data, their result, request vote
// with its result, install snapshot with configuration and data, timeout now). Integers are
// big-endian; lengths are checked against the bytes present, so a hostile peer cannot make the
// decoder read outside the body or allocate beyond it.
#pragma once

#include "internal/raft/libraft.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::raft {

inline constexpr std::uint32_t kMaxFrameBody = 1u << 30;  // 1 GiB: the largest snapshot we ship
inline constexpr size_t kHelloFixed = 4 + 1 + 8 + 2;      // magic, version, id, address length

// The hello: "VRNR", version 1, server id, address length and address.
std::string EncodeHello(raft_id id, std::string_view address);
// Parses a complete hello (fixed part plus address). Needs the fixed part to know the full length:
// HelloAddressLength tells how many address bytes follow the fixed part.
core::Result<std::uint16_t> HelloAddressLength(std::string_view fixed);
struct Hello {
  raft_id id = 0;
  std::string address;
};
core::Result<Hello> DecodeHello(std::string_view hello);

// The frame body of a message (type and type-specific fields; server id and address travel in
// the hello). Copies entry and snapshot data.
std::string EncodeMessage(const raft_message& message);

// Decodes a frame body into `out`. Entries (one batch for all their data), snapshot data and the
// snapshot configuration are allocated on libraft's heap, as libraft expects to take them over;
// data buffers are never null, even when empty. On failure nothing stays allocated. server_id
// and server_address are left for the caller.
core::Error DecodeMessage(std::string_view body, raft_message* out);

// Releases what DecodeMessage allocated, for a message libraft did not receive.
void FreeMessage(raft_message* message);

// Leadership probes, our own frames beside libraft's: a leader asks its voters for their current
// term (a probe) and each answers with it (an answer); the sequence number ties an answer to its
// probe. Their type bytes are outside libraft's message types, and a peer that does not know them
// drops the connection they came on, which is why they travel on a connection of their own.
inline constexpr std::uint8_t kReadProbe = 240;
inline constexpr std::uint8_t kReadProbeAnswer = 241;
struct ReadProbe {
  std::uint8_t type = kReadProbe;
  std::uint64_t term = 0;
  std::uint64_t seq = 0;
};
bool IsReadProbeFrame(std::string_view body);
std::string EncodeReadProbe(const ReadProbe& probe);
core::Result<ReadProbe> DecodeReadProbe(std::string_view body);

}  // namespace varnel::raft
