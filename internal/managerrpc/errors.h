// Errors that both halves of the ManagerService binding use.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/core/error.h"

namespace varnel::managerrpc {

// The end of a stream: the other side has ended its sending, text "EOF". A receive returns it
// once every frame has been read; a client's send returns it when the call has already ended, and
// the call's own outcome then comes from the stream's final receive.
const core::Error& ErrEndOfStream();

// The code's name as the system's texts spell it: "OK", "Canceled", "Unknown", "InvalidArgument",
// "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
// "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented", "Internal", "Unavailable",
// "DataLoss", "Unauthenticated"; "Code(N)" for any other number.
std::string CodeName(grpc::StatusCode code);

// A failed call as an error value: the empty error for OK; otherwise an error that carries the
// code (Error::StatusCode) and reads "rpc error: code = <CodeName> desc = <message>".
core::Error StatusError(const grpc::Status& status);

// Status Unimplemented (12) with "method <name> not implemented": the answer of every operation
// that an implementation leaves to the base.
grpc::Status UnimplementedStatus(std::string_view method);

// The call status for a failure, with the error's whole text: the status code the error carries
// along its causes; else DeadlineExceeded or Canceled when it is (or wraps) an ended context's
// error; else Unknown. OK for the empty error. A handler uses it to end a call with a failure that
// came from somewhere else, such as a stream receive or its call's context.
grpc::Status StatusFromError(const core::Error& err);

}  // namespace varnel::managerrpc
