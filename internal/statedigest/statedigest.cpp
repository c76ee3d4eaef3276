/*
 * Writes protobuf messages in a canonical byte form by reflection and hashes the result with
 * SHA-256. AppendCanonicalMessage walks a record's fields and passes values to AppendTaggedValue,
 * which re-enters it through AppendRecord for nested records. Encoder produces the same bytes one
 * field at a time from the same helpers, so a change to a helper reaches both paths. Replicas
 * compare digests, so changing any byte written here makes them disagree with nodes that still
 * write the old form.
 */
#include "internal/statedigest/statedigest.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "api/internalpb/state.pb.h"

namespace varnel::statedigest {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// These numbers are part of the hashed bytes. Tags 1 to 4 precede a single value; marks 5 and 6
// stand in the same place after a field number and announce a counted collection, so all six must
// stay distinct.
constexpr uint64_t kTagNumber = 1;
constexpr uint64_t kTagBool = 2;
constexpr uint64_t kTagBytes = 3;
constexpr uint64_t kTagRecord = 4;
constexpr uint64_t kMarkRepeated = 5;
constexpr uint64_t kMarkMap = 6;

// Emits seven bits at a time, lowest first, with the high bit set on all but the last byte: 300
// becomes ac 02. Zero still takes one byte, 00.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Shifting instead of copying memory makes the bytes little-endian on every host: 5 becomes 05
// followed by seven 00.
void AppendFixed64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise join into the
// same bytes.
void AppendBytes(std::string* out, std::string_view b) {
  AppendVarint(out, kTagBytes);
  AppendVarint(out, b.size());
  out->append(b);
}

void AppendCanonicalMessage(std::string* out, const Message& m);

// The record is encoded into a buffer of its own because its length has to be written before it. A
// null message gives 04 00, the same as an empty one.
void AppendRecord(std::string* out, const Message* m) {
  std::string inner;
  if (m != nullptr) AppendCanonicalMessage(&inner, *m);
  AppendVarint(out, kTagRecord);
  AppendVarint(out, inner.size());
  out->append(inner);
}

// The word that every numeric type widens to (canonFixedBits).
uint64_t FixedBits(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      // Going through uint32_t zero-extends, so -1 becomes 00000000ffffffff and not eight ff
      // bytes.
      return static_cast<uint32_t>(v);
    }
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return static_cast<uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // Going through int64_t sign-extends, so an enum value of -1 fills all eight bytes with ff,
      // unlike an int32 of -1.
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      uint64_t bits = 0;
      // Copies the bit pattern without converting the value, so 0.0 and -0.0 encode differently.
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      uint32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    default: return 0;
  }
}

// One value of field f (element index of a repeated field, or -1), tag first.
void AppendTaggedValue(std::string* out, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
      AppendVarint(out, kTagBool);
      out->push_back(v ? 1 : 0);
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may build the text in scratch and return a reference to it, so scratch has to
      // live until v has been appended.
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      AppendBytes(out, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AppendRecord(out, rep ? &r->GetRepeatedMessage(m, f, index) : &r->GetMessage(m, f));
      return;
    // Bool, text and record types are handled above, which leaves the numeric types and enums that
    // FixedBits widens.
    default:
      AppendVarint(out, kTagNumber);
      AppendFixed64(out, FixedBits(m, f, index));
      return;
  }
}

// canonMapKeySort: the sort key of the key field of one map entry.
std::string MapSortKey(const Message& entry, const FieldDescriptor* key) {
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    // The number is compared as text, so 10 sorts before 9 ("i10" < "i9"). Any fixed order would
    // serve, but replicas must all use this one.
    case FieldDescriptor::CPPTYPE_INT32: return "i" + std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64: return "i" + std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32: return "u" + std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64: return "u" + std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "b1" : "b0";
    case FieldDescriptor::CPPTYPE_STRING: return "s" + r->GetString(entry, key);
    default: return "x?";
  }
}

// Reflection presents a map as repeated entry messages in no dependable order, hence the sort
// before writing. The caller has already written the field number and the map mark, and skips
// empty maps.
void AppendCanonicalMap(std::string* out, const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  std::vector<std::pair<std::string, const Message*>> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    // Only pointers into m are kept and sorted, so m must not change until the entries are
    // written.
    entries.emplace_back(MapSortKey(e, key), &e);
  }
  // Stable, so that of two entries with equal sort keys the stored order decides.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  AppendVarint(out, entries.size());
  for (const auto& [sort_key, e] : entries) {
    // Both halves are written without a presence check, so a zero or empty value still appears and
    // each entry yields exactly two tagged values.
    AppendTaggedValue(out, *e, key, -1);
    AppendTaggedValue(out, *e, value, -1);
  }
}

void AppendCanonicalMessage(std::string* out, const Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(d->field_count());
  for (int i = 0; i < d->field_count(); ++i) {
    // This runs for nested records as well, so the name is left out at every depth. Walking the
    // descriptor's fields also passes over unknown data.
    if (d->field(i)->name() != "last_index") fields.push_back(d->field(i));
  }
  // The descriptor lists fields in the order of their declaration, which need not be the order of
  // their numbers.
  std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  for (const FieldDescriptor* f : fields) {
    // A map field also counts as repeated, so this test has to come first; otherwise entries would
    // be written unsorted under the repeated mark.
    if (f->is_map()) {
      if (r->FieldSize(m, f) == 0) continue;
      AppendVarint(out, f->number());
      AppendVarint(out, kMarkMap);
      AppendCanonicalMap(out, m, f);
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      AppendVarint(out, f->number());
      AppendVarint(out, kMarkRepeated);
      AppendVarint(out, n);
      for (int i = 0; i < n; ++i) AppendTaggedValue(out, m, f, i);
    } else if (r->HasField(m, f)) {
      AppendVarint(out, f->number());
      AppendTaggedValue(out, m, f, -1);
    }
  }
}

}  // namespace

std::string HexSHA256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::string CanonicalMessage(const Message& m) {
  std::string out;
  AppendCanonicalMessage(&out, m);
  return out;
}

std::string Of(const varnel::internal::v1::FSMSnapshotState* state) {
  return HexSHA256(state == nullptr ? std::string() : CanonicalMessage(*state));
}

void Encoder::Bool(uint32_t field, bool value) {
  if (!value) return;
  AppendVarint(&out_, field);
  AppendVarint(&out_, kTagBool);
  out_.push_back(1);
}

// Null leaves the whole field out, whereas in TextEntry a null value still writes an empty record,
// because the key is there.
void Encoder::Record(uint32_t field, const Message* value) {
  if (value == nullptr) return;
  AppendVarint(&out_, field);
  AppendRecord(&out_, value);
}

// The count is written before any entry and is not checked later, so the caller must follow with
// exactly that many TextEntry calls before starting another field.
void Encoder::BeginTextMap(uint32_t field, size_t count) {
  if (count == 0) return;
  AppendVarint(&out_, field);
  AppendVarint(&out_, kMarkMap);
  AppendVarint(&out_, count);
}

void Encoder::TextEntry(std::string_view key, const Message* value) {
  AppendBytes(&out_, key);
  AppendRecord(&out_, value);
}

}  // namespace varnel::statedigest
