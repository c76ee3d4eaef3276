// The one place where this system's text node ids meet libraft's numeric server ids.
//
// libraft identifies servers by a number and an opaque address text. A node's number is derived from
// its text id alone (a node must know its own number before it has seen any configuration), and the
// text id travels inside libraft's address text as "<id>@<host:port>", so every member of a
// configuration, a snapshot or an offline read of the log can name its servers by their text ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::raft {

// libraft's server id type (raft_id).
using RaftId = unsigned long long;

// The numeric id of a text node id: the first 8 bytes of its SHA-256, big-endian, with the top bit
// cleared; never 0. Two different texts may collide; Member checks refuse a configuration in which
// that happens.
RaftId RaftIdFor(std::string_view node_id);

// A server as this system names it.
struct ServerName {
  std::string id;       // text node id
  std::string address;  // Raft address, "host:port"
};

// libraft's address text for a server: "<id>@<address>".
std::string EncodeServerAddress(std::string_view id, std::string_view address);

// The inverse of EncodeServerAddress. The split is at the last '@' (an address never holds one). A
// text without '@' is taken as a bare address whose id is the decimal form of `raft_id`.
ServerName DecodeServerAddress(std::string_view encoded, RaftId raft_id);

// Fails when `id` maps to the same number as `other_id` while the texts differ.
core::Error CheckNoCollision(std::string_view id, std::string_view other_id);

}  // namespace varnel::raft
