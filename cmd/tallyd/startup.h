// The steps of tallyd's start-up that stand on their own: the Raft TLS settings check, the
// loopback warning, the socket listener, the join through a member's socket and the choice between
// resume, join, waiting to be added and bootstrap.
#pragma once

#include <memory>
#include <string>

#include "internal/core/error.h"

namespace grpc {
class Channel;
}

namespace varnel::raft {
class Node;
}

namespace varnel::tallyd {

// The configuration file; no flag changes it.
inline constexpr char kConfigPath[] = "/usr/local/etc/varnel/tallyd.json";

struct RaftTLSFiles {
  std::string cert;
  std::string key;
  std::string ca;
};

// With TLS on, all three paths must be set; with it off, none may be. The refusals carry the
// program-name prefix themselves: "tallyd: the Raft transport uses mutual TLS (raft_tls_enabled
// is true|absent or true), but raft_tls_cert, raft_tls_key and raft_tls_ca must all be set in
// <config> (set: cert=%t key=%t ca=%t). ..." and "tallyd: raft_tls_enabled is false, but
// raft_tls_cert, raft_tls_key or raft_tls_ca is also set in <config>. ...". Plaintext gives three
// empty paths.
core::Result<RaftTLSFiles> resolveRaftTLS(bool tls_on, const std::string& cert, const std::string& key,
                                          const std::string& ca, bool explicitly_set);

// The warning line for a raft_bind whose host is a loopback IP literal (127.0.0.0/8, ::1), empty
// for none: with single_node, for an address that does not split into host and port, and for a
// host that is not an IP literal ("localhost" gives none).
std::string loopbackRaftBindWarning(const std::string& raft_bind, bool single_node);

// A listening unix socket. Closing it (or destroying it) does not remove the socket file.
class UnixListener {
 public:
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  friend core::Result<std::unique_ptr<UnixListener>> listenUnix(const std::string& path);
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Creates the socket's directory (missing parents too, mode 0700; an existing one keeps its
// mode), removes whatever file is at the path, listens there and sets the socket file's mode to
// 0660. Errors: "creating socket dir: %w", "removing stale socket: %w", the listen failure
// unchanged, "setting socket permissions: %w".
core::Result<std::unique_ptr<UnixListener>> listenUnix(const std::string& path);

// A client connection to the RaftInternal socket at path, without transport security, that
// accepts answers of any size (an exported state may be large).
std::shared_ptr<grpc::Channel> DialSocket(const std::string& path);

// Asks the member serving socket_path to add this node (node_id at raft_addr) as a voter, with
// the internal token, within 10 s. A failed call returns the call's error; an in-band error reads
// "<error> (leader hint: <hint>)", or the error alone without a hint.
core::Error joinCluster(const std::string& socket_path, const std::string& node_id,
                        const std::string& raft_addr, const std::string& token);

// Resume (existing state), join (join path), wait to be added (await_join) or a guarded
// one-member bootstrap, the first that applies; each logs its line. Errors: "joining cluster via
// <path>: %w", "refusing to bootstrap a new single-node cluster: %w", "bootstrapping single-node
// cluster: %w".
core::Error startupJoinOrBootstrap(raft::Node& node, bool existing_state, const std::string& join,
                                   const std::string& node_id, const std::string& raft_bind,
                                   bool await_join, const std::string& token,
                                   const std::string& data_dir);

}  // namespace varnel::tallyd
