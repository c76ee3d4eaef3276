/*
 * Derives a server number from a text id by hashing, and packs id and address into one text that
 * can be split again.
 */
#include "internal/raft/server_id.h"

#include <openssl/sha.h>

namespace varnel::raft {

RaftId RaftIdFor(std::string_view node_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(node_id.data()), node_id.size(), digest);
  RaftId id = 0;
  // Each step shifts earlier bytes up: digest bytes 01, 02 give 0x01, then 0x0102.
  for (int i = 0; i < 8; i++) id = (id << 8) | digest[i];
  // Keeps the number within a signed 64-bit range: 0xff at the top becomes 0x7f.
  id &= 0x7fffffffffffffffULL;
  return id == 0 ? 1 : id;
}

std::string EncodeServerAddress(std::string_view id, std::string_view address) {
  std::string out;
  out.reserve(id.size() + 1 + address.size());
  out.append(id);
  out.push_back('@');
  out.append(address);
  return out;
}

ServerName DecodeServerAddress(std::string_view encoded, RaftId raft_id) {
  // Searching from the end lets an id contain '@': "a@b@h:1" gives id "a@b" and address "h:1".
  auto at = encoded.rfind('@');
  if (at == std::string_view::npos) {
    return ServerName{std::to_string(raft_id), std::string(encoded)};
  }
  return ServerName{std::string(encoded.substr(0, at)), std::string(encoded.substr(at + 1))};
}

core::Error CheckNoCollision(std::string_view id, std::string_view other_id) {
  // Equal texts naturally share a number and are no collision.
  if (id != other_id && RaftIdFor(id) == RaftIdFor(other_id)) {
    return core::Error::New("raft: node id \"" + std::string(id) + "\" maps to the same server number as member \"" +
                            std::string(other_id) + "\"; choose another node id");
  }
  return core::Error();
}

}  // namespace varnel::raft
