// Call statuses as error values (see internal/rpcstatus).
#pragma once

#include "internal/rpcstatus/rpcstatus.h"

namespace varnel::internalrpc {

using rpcstatus::CodeName;
using rpcstatus::StatusError;

}  // namespace varnel::internalrpc
