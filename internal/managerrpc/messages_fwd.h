// Forward declarations of every ManagerService request and response message, so that the binding's
// headers (and the headers of the packages built on them) need not include the generated
// manager.pb.h. Code that builds or reads a message includes "api/rpc/manager.pb.h" itself.
#pragma once

#include "internal/rpcmeta/methods.h"

namespace varnel::rpc::v1 {

#define VARNEL_MANAGERRPC_FORWARD(Name, Kind, Request, Response) \
  class Request;                                                 \
  class Response;
VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_FORWARD)
#undef VARNEL_MANAGERRPC_FORWARD

// The first frames of the three transfers and of the console tunnel.
class ISOUploadMetadata;
class JailTemplateMetadata;
class VMSnapshotMetadata;
class VMConsoleTunnelOpen;

}  // namespace varnel::rpc::v1
