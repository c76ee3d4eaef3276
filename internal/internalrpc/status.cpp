/*
 * Turns gRPC statuses into error values with readable code names.
 */
#include "internal/internalrpc/status.h"

#include <array>

namespace varnel::internalrpc {

// The table is indexed by the numeric code, so its order must follow the gRPC numbering: 5 gives
// "NotFound", while 17 or -1 falls outside and gives "Code(17)" or "Code(-1)".
std::string CodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",           "InvalidArgument",  "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied",  "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",     "Internal",         "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

core::Error StatusError(const grpc::Status& status) {
  // OK maps to a default-constructed error.
  if (status.ok()) return {};
  return core::Error::WithStatus(
      status.error_code(),
      "rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message());
}

}  // namespace varnel::internalrpc
