/*
 * Translates between gRPC call statuses and core::Error values in both directions. StatusError
 * keeps the numeric code in the error and spells it out through CodeName; StatusFromError takes
 * that number back out, or derives one from the kind of error when none is carried.
 */
#include "internal/rpcstatus/rpcstatus.h"

#include <array>

#include "internal/core/context.h"

namespace varnel::rpcstatus {

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must stay that of the gRPC codes 0 to 16: 14
  // gives "Unavailable", while 17 falls outside and gives "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

core::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return core::Error::WithStatus(
      status.error_code(),
      "rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message());
}

grpc::Status UnimplementedStatus(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
}

grpc::Status StatusFromError(const core::Error& err) {
  if (!err) return grpc::Status::OK;
  grpc::StatusCode code = static_cast<grpc::StatusCode>(err.StatusCode());
  // For a non-empty error, OK (0) means that no code is carried, so the context errors are tried
  // before settling on UNKNOWN.
  if (code == grpc::StatusCode::OK) {
    code = core::Is(err, core::ErrDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
           : core::Is(err, core::ErrCanceled())       ? grpc::StatusCode::CANCELLED
                                                      : grpc::StatusCode::UNKNOWN;
  }
  return grpc::Status(code, err.message());
}

}  // namespace varnel::rpcstatus
