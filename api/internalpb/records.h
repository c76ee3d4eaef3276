// Helpers over the records of the replicated state (state.proto) and the RaftInternal messages
// (tallyd.proto) that the generated code does not give in the form the system needs.
//
// The generated C++ runtime refuses a string that is not valid UTF-8 when decoding, but only logs
// when encoding one; Marshal refuses it instead, so that no program sends bytes its peers cannot
// read. All functions are safe to call from any thread on records nobody is changing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include "api/internalpb/state.pb.h"
#include "internal/core/error.h"

namespace varnel::internalpb {

// The text form of an enumeration value: its declared name ("VM_PHASE_READY"), or its decimal
// digits ("9") for a number the enumeration does not declare.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);

template <class E>
  requires std::is_enum_v<E>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The empty error when every string field of m, at any depth (sub-records, repeated fields, map
// keys and values), holds valid UTF-8; otherwise an error naming the first offending field:
// "string field varnel.internal.v1.VMDefinition.name holds invalid UTF-8". Bytes fields and
// undeclared fields are not looked at.
core::Error CheckEncodable(const google::protobuf::Message& m);

// The wire form of m, after CheckEncodable. An all-zero record encodes to no bytes. Errors: those
// of CheckEncodable, and "varnel.internal.v1.X is too large to encode (N bytes)" past the 2 GiB
// limit of the wire form.
core::Result<std::string> Marshal(const google::protobuf::Message& m);

// Replaces m with the record decoded from data. Undeclared fields, and fields whose wire type does
// not fit the declared type, are kept and written back by a later Marshal. Empty data decodes to
// the all-zero record. Error on malformed input (truncation, a bad wire type, a length past the
// end, a string that is not valid UTF-8): "cannot decode varnel.internal.v1.X: malformed wire
// form or invalid UTF-8"; m is then left cleared.
core::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

// A deep copy of m of the same type, undeclared fields included; changing it never touches m.
// (A generated record's copy constructor is deep too; this is the form for code that holds only a
// Message.)
std::unique_ptr<google::protobuf::Message> Clone(const google::protobuf::Message& m);

// The name under which a Comb creates the VM's host resources: resource_id when set, else id.
const std::string& PhysicalIdentity(const varnel::internal::v1::VMDefinition& vm);

}  // namespace varnel::internalpb
