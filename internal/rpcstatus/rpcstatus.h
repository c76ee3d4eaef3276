// Call statuses as error values, for every gRPC binding of the system. A failed call comes back as
// a core::Error that carries the status code (Error::StatusCode) and reads
// "rpc error: code = Unavailable desc = <the status message>".
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/core/error.h"

namespace varnel::rpcstatus {

// The code's name as the system's texts spell it: "OK", "Canceled", "Unknown", "InvalidArgument",
// "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
// "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented", "Internal", "Unavailable",
// "DataLoss", "Unauthenticated"; "Code(N)" for any other number.
std::string CodeName(grpc::StatusCode code);

// The empty error for an OK status; otherwise an error carrying the code with the text
// "rpc error: code = <CodeName> desc = <message>".
core::Error StatusError(const grpc::Status& status);

// Status Unimplemented (12) with "method <name> not implemented": the answer of every operation
// that an implementation leaves to its service's base.
grpc::Status UnimplementedStatus(std::string_view method);

// The call status for a failure, with the error's whole text: the status code the error carries
// along its causes; else DeadlineExceeded or Canceled when it is (or wraps) an ended context's
// error; else Unknown. OK for the empty error.
grpc::Status StatusFromError(const core::Error& err);

}  // namespace varnel::rpcstatus
