/*
 * Walks a message's descriptor by reflection and gives the fields outside a one-of values computed
 * from a seed. FillRecord handles the structure (maps, repeated fields, sub-records) and hands the
 * leaves to SetScalar; a level further down gets a seed derived from its parent's, so siblings
 * hold different values. FilledCommand and FilledSnapshot are the ready-made starting points and
 * differ in the depth they begin at. Nothing but schema, seed and depth enters the result, so a
 * second call rebuilds an equal record.
 */
#include "api/internalpb/fill_testing.h"

#include <algorithm>
#include <string>

#include <google/protobuf/descriptor.h>

namespace varnel::internalpb::testing {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

namespace {

// A record at depth 3 still gets its scalars, but its sub-records are not filled; this limit also
// ends the recursion for a type that contains itself.
constexpr int kMaxDepth = 3;

// The suffix has characters of two, three and four UTF-8 bytes.
std::string Text(const FD* f, uint64_t seed) {
  return f->full_name() + "@" + std::to_string(seed) + " \u00e9\u2713\U0001F600";
}

// Sets (or, for a repeated field, appends) the value of a scalar field.
void SetScalar(gp::Message* m, const FD* f, uint64_t seed) {
  const gp::Reflection* r = m->GetReflection();
  // Distinct for different seeds and fields as long as field numbers stay below 64: seed 1 and
  // field 3 give 67.
  const uint64_t b = seed * 64 + static_cast<uint64_t>(f->number());
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FD::TYPE_STRING: {
      std::string v = Text(f, seed);
      rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
      break;
    }
    case FD::TYPE_BYTES: {
      // The explicit length 2 keeps the zero byte, at which a plain literal would end.
      std::string v = f->full_name() + "@" + std::to_string(seed) + std::string("\x00\xff", 2);
      rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
      break;
    }
    case FD::TYPE_BOOL:
      rep ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
      break;
    case FD::TYPE_INT32: {
      auto v = -static_cast<int32_t>(b);
      rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    }
    case FD::TYPE_INT64: {
      // The shift moves b into the upper half and the -1 sets every bit of the lower half, so a
      // reader that keeps only 32 bits is noticed.
      auto v = -static_cast<int64_t>(b << 32) - 1;
      rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    }
    case FD::TYPE_UINT32: {
      // Sets the top bit, beyond the signed range: 67 becomes 2147483715.
      auto v = static_cast<uint32_t>(b | (1u << 31));
      rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      break;
    }
    case FD::TYPE_UINT64: {
      uint64_t v = (b << 32) | (uint64_t{1} << 63) | 1;
      rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      break;
    }
    case FD::TYPE_ENUM: {
      int v = 0;
      // An odd field number gives 100 plus itself (field 9 gets 109); an even one gives the
      // greatest number the enumeration declares.
      if (f->number() % 2 == 1) {
        v = 100 + f->number();
      } else {
        for (int i = 0; i < f->enum_type()->value_count(); ++i) {
          v = std::max(v, f->enum_type()->value(i)->number());
        }
      }
      rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      break;
    }
    // A field of a type without a case above stays unset, with no error.
    default:
      break;
  }
}

}  // namespace

void FillRecord(gp::Message* m, uint64_t seed, int depth) {
  const gp::Descriptor* d = m->GetDescriptor();
  const gp::Reflection* r = m->GetReflection();
  for (int k = 0; k < d->field_count(); ++k) {
    const FD* f = d->field(k);
    // Setting one member of a one-of clears the others, so a walk over them would keep only the
    // last; FilledCommand chooses its member itself.
    if (f->containing_oneof() != nullptr) continue;
    if (f->is_map()) {
      const FD* key = f->message_type()->map_key();
      const FD* value = f->message_type()->map_value();
      for (uint64_t i = 0; i < 2; ++i) {
        // Reflection treats a map as a repeated field of entry records and does not look for an
        // equal key here; the index in the key text keeps the two entries apart.
        gp::Message* entry = r->AddMessage(m, f);
        entry->GetReflection()->SetString(
            entry, key, f->name() + "-" + std::to_string(i) + "@" + std::to_string(seed));
        if (value->cpp_type() == FD::CPPTYPE_MESSAGE) {
          // Called even at the depth limit, so the entry then has a value that is present but
          // empty.
          gp::Message* v = entry->GetReflection()->MutableMessage(entry, value);
          if (depth < kMaxDepth) FillRecord(v, seed * 4 + i + 1, depth + 1);
        } else {
          SetScalar(entry, value, seed * 4 + i + 1);
        }
      }
    } else if (f->is_repeated()) {
      for (uint64_t i = 0; i < 2; ++i) {
        if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
          gp::Message* elem = r->AddMessage(m, f);
          if (depth < kMaxDepth) FillRecord(elem, seed * 4 + i + 1, depth + 1);
        } else {
          SetScalar(m, f, seed * 4 + i + 1);
        }
      }
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      // Unlike map and repeated elements, a single record at the depth limit stays absent, because
      // MutableMessage is not reached. Child seeds do not collide: under seed 1 the two entries
      // get 5 and 6, a single record 7.
      if (depth < kMaxDepth) FillRecord(r->MutableMessage(m, f), seed * 4 + 3, depth + 1);
    } else {
      SetScalar(m, f, seed);
    }
  }
}

varnel::internal::v1::Command FilledCommand(int number) {
  varnel::internal::v1::Command cmd;
  // The number must belong to a record field of Command; for an undeclared one the lookup gives
  // null.
  const FD* f = cmd.GetDescriptor()->FindFieldByNumber(number);
  // The payload starts at depth 1, since the Command around it counts as depth 0.
  FillRecord(cmd.GetReflection()->MutableMessage(&cmd, f), static_cast<uint64_t>(number), 1);
  return cmd;
}

varnel::internal::v1::FSMSnapshotState FilledSnapshot() {
  varnel::internal::v1::FSMSnapshotState s;
  FillRecord(&s, 1, 0);
  return s;
}

}  // namespace varnel::internalpb::testing
