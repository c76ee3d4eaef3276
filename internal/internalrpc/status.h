// Call statuses as error values. A failed call comes back as a core::Error that carries the status
// code (Error::StatusCode) and reads "rpc error: code = Unavailable desc = <the status message>".
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/core/error.h"

namespace varnel::internalrpc {

// The code's name as the system's texts spell it: "OK", "Canceled", "Unknown", "InvalidArgument",
// "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
// "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented", "Internal", "Unavailable",
// "DataLoss", "Unauthenticated"; "Code(N)" for any other number.
std::string CodeName(grpc::StatusCode code);

// The empty error for an OK status; otherwise an error carrying the code with the text
// "rpc error: code = <CodeName> desc = <message>".
core::Error StatusError(const grpc::Status& status);

}  // namespace varnel::internalrpc
