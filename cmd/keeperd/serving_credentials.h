// keeperd's TLS credentials for gRPC, fed from the reloading certificate cache: each handshake
// asks the cache for the pair to serve, so a pair keeperd itself has just written (an issued
// origin or ACME certificate) is what the very next handshake gets, and a pair replaced from
// outside is seen as soon as its files' size or modification time change. gRPC's own file watcher
// looks only once per interval, so a caller told "installed" could still be served the old pair.
#pragma once

#include <memory>
#include <mutex>

#include <grpcpp/security/server_credentials.h>

#include "internal/tlscache/tlscache.h"

namespace varnel::keeperd {

// Serves without asking for a client certificate. The cache must outlive every server that
// listens with these credentials.
std::shared_ptr<grpc::ServerCredentials> CacheServerCredentials(std::shared_ptr<tlscache::Cache> cache);

}  // namespace varnel::keeperd
