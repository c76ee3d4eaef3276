// The state digest: a fingerprint of a replica of the Colony state that nodes compare to tell
// whether they hold the same records.
//
// The digest is 64 lower-case hexadecimal characters of SHA-256 over a canonical encoding of the
// state record. The encoding is this system's own and does not depend on how records travel on
// the wire: map entries are written in key order, so replicas that filled their maps in different
// orders agree; fields that only a record's unknown data carries, and every field named
// "last_index", are left out, so replicas that differ only in how far they have applied agree.
//
// Canonical encoding of a record: its declared fields in ascending number order, each that
// contributes anything introduced by varint(field number):
//   map with entries:     varint(6), varint(count), then per entry in key order the key and the
//                         value, each as a tagged value;
//   repeated, non-empty:  varint(5), varint(count), then each element as a tagged value, in order;
//   singular, present:    the tagged value (a scalar is present when it is not its zero value, a
//                         record-typed field when a record is set, even an empty one).
// A tagged value is varint(tag) then the value: tag 1 with eight little-endian bytes for every
// number (unsigned and 32-bit signed values zero-extended from their 32-bit pattern, enumerations
// and 64-bit signed values sign-extended, a float's bits in the low four bytes), tag 2 with one
// byte 00 or 01 for a bool, tag 3 with varint(length) and the bytes for a text or byte string, tag
// 4 with varint(length) and the canonical encoding of a record. Map entries sort by "i"/"u" and the
// decimal value for integer keys, "b0"/"b1" for bool keys and "s" and the text for text keys,
// compared byte by byte. Varints are the unsigned base-128 form of Protocol Buffers.
//
// Every singular field carries its number, so two records that hold the same value in different
// fields never encode alike.
//
// Everything here is stateless and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}
namespace varnel::internal::v1 {
class FSMSnapshotState;
}

namespace varnel::statedigest {

// The digest of state; for a null state, the digest of zero input bytes (which is also the digest
// of the empty state).
std::string Of(const varnel::internal::v1::FSMSnapshotState* state);

// The canonical encoding of a record, as Of encodes every record it reaches.
std::string CanonicalMessage(const google::protobuf::Message& m);

// 64 lower-case hexadecimal characters of SHA-256(bytes).
std::string HexSHA256(std::string_view bytes);

// Builds the canonical encoding of a top-level record field by field, for a holder whose records
// are not gathered in one message (the state machine keeps them in maps of shared records). The
// result equals CanonicalMessage of the record that holds the same fields, provided the caller
// gives the fields in ascending number order and the entries of each map in ascending byte order of
// their keys, and leaves out what CanonicalMessage leaves out (zero scalars, empty maps, absent
// records, last_index).
class Encoder {
 public:
  // A bool field; false contributes nothing.
  void Bool(uint32_t field, bool value);
  // A record-typed field; null contributes nothing.
  void Record(uint32_t field, const google::protobuf::Message* value);
  // Starts a map field with text keys and count entries (count 0 contributes nothing); the next
  // count calls of TextEntry are its entries.
  void BeginTextMap(uint32_t field, size_t count);
  // One entry of the current map; a null value encodes as an empty record.
  void TextEntry(std::string_view key, const google::protobuf::Message* value);

  const std::string& bytes() const { return out_; }
  std::string Digest() const { return HexSHA256(out_); }

 private:
  std::string out_;
};

}  // namespace varnel::statedigest
