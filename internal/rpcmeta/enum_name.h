// The text form of a ManagerService enumeration value, as programs print it (varnel-mcp's Cell
// states and phases, varnelctl's join request status and stage, refusal texts naming a Cell type).
#pragma once

#include <string>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace varnel::rpcmeta {

// The value's name exactly as declared ("VM_STATE_RUNNING"), or, for a number the enumeration does
// not declare, its decimal digits ("9", "-3"): the enumerations are open and pass such numbers on.
// `type` is a generated enumeration's descriptor (rpc::v1::VMState_descriptor()); it must not be null.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int value);

}  // namespace varnel::rpcmeta
