/*
 * Turns an enum number into its descriptor's name, the first declared one for aliases, or digits.
 */
#include "internal/rpcmeta/enum_name.h"

#include <google/protobuf/descriptor.h>

namespace varnel::rpcmeta {

std::string EnumName(const google::protobuf::EnumDescriptor* type, int value) {
  if (const auto* v = type->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

}  // namespace varnel::rpcmeta
