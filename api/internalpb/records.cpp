/*
 * Checks, encodes, decodes and copies records through the generic Message interface. Marshal runs
 * the UTF-8 check, then the size check, then the serializer, and returns at the first that fails,
 * so a caller gets whole bytes or an error. Unmarshal goes the other way and clears its target on
 * failure. The functions share no state.
 */
#include "api/internalpb/records.h"

#include <climits>

#include <google/protobuf/descriptor.h>

#include "internal/core/text.h"

namespace varnel::internalpb {

namespace gp = google::protobuf;

std::string EnumName(const gp::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const gp::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

namespace {

core::Error InvalidUTF8(const gp::FieldDescriptor* f) {
  return core::Error::New("string field " + f->full_name() + " holds invalid UTF-8");
}

bool IsString(const gp::FieldDescriptor* f) {
  // Tests type() and not cpp_type(), because bytes fields share the C++ string type and may hold
  // bytes that are not UTF-8.
  return f->type() == gp::FieldDescriptor::TYPE_STRING;
}

// Walks every set field; ListFields also yields map fields (as their entry records), so map keys
// and values are checked like any other sub-record.
core::Error CheckFields(const gp::Message& m) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // The list is ordered by field number, so with several bad strings the error names the first in
  // a depth-first walk in that order.
  r->ListFields(m, &fields);
  // Filled only when the runtime cannot refer to the field's own storage, which saves a copy for
  // most strings; the reference is used up before the next call can overwrite it.
  std::string scratch;
  for (const gp::FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        if (IsString(f)) {
          if (!core::ValidUTF8(r->GetRepeatedStringReference(m, f, i, &scratch))) return InvalidUTF8(f);
        } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
          // The error passes up unchanged, so it names the innermost record type and field, not
          // the path to them.
          if (core::Error err = CheckFields(r->GetRepeatedMessage(m, f, i))) return err;
        }
      }
    } else if (IsString(f)) {
      if (!core::ValidUTF8(r->GetStringReference(m, f, &scratch))) return InvalidUTF8(f);
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (core::Error err = CheckFields(r->GetMessage(m, f))) return err;
    }
  }
  return {};
}

}  // namespace

core::Error CheckEncodable(const gp::Message& m) { return CheckFields(m); }

core::Result<std::string> Marshal(const gp::Message& m) {
  if (core::Error err = CheckEncodable(m)) return err;
  const size_t size = m.ByteSizeLong();
  // The serializer counts in int, so the limit is 2147483647 bytes; testing first lets the error
  // state the size.
  if (size > static_cast<size_t>(INT_MAX)) {
    return core::Error::New(m.GetTypeName() + " is too large to encode (" + std::to_string(size) +
                            " bytes)");
  }
  std::string out;
  if (!m.SerializeToString(&out)) {
    return core::Error::New("cannot encode " + m.GetTypeName());
  }
  return out;
}

core::Error Unmarshal(std::string_view data, gp::Message* m) {
  // The size test has to come first: the cast to int in the next operand would not hold a larger
  // value.
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse can leave the fields read so far in m.
    m->Clear();
    return core::Error::New("cannot decode " + m->GetTypeName() +
                            ": malformed wire form or invalid UTF-8");
  }
  return {};
}

std::unique_ptr<gp::Message> Clone(const gp::Message& m) {
  // New() makes an empty record of m's actual type, which CopyFrom requires; the caller owns it.
  std::unique_ptr<gp::Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

const std::string& PhysicalIdentity(const varnel::internal::v1::VMDefinition& vm) {
  // Returns a reference into vm, valid only while vm lives and the chosen field is not changed.
  return vm.resource_id().empty() ? vm.id() : vm.resource_id();
}

}  // namespace varnel::internalpb
