// Errors that both halves of the ManagerService binding use.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/core/error.h"
#include "internal/rpcstatus/rpcstatus.h"

namespace varnel::managerrpc {

// The end of a stream: the other side has ended its sending, text "EOF". A receive returns it
// once every frame has been read; a client's send returns it when the call has already ended, and
// the call's own outcome then comes from the stream's final receive.
const core::Error& ErrEndOfStream();

// Call statuses as error values, shared with every binding.
using rpcstatus::CodeName;
using rpcstatus::StatusError;
using rpcstatus::StatusFromError;
using rpcstatus::UnimplementedStatus;

}  // namespace varnel::managerrpc
