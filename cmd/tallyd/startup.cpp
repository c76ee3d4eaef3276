/*
 * Checks Raft TLS settings, opens the unix socket and brings a node into a cluster, through
 * functions that share no state and hand failures back as values, an empty Error meaning success.
 * listenUnix clears the path before it binds and puts the descriptor into a UnixListener at once,
 * so later failures close it. startupJoinOrBootstrap calls joinCluster for a configured join path
 * and reaches Bootstrap only when no earlier choice applied and GuardSelfBootstrap raised no
 * error.
 */
#include "cmd/tallyd/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/log.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/colonysidecar.h"
#include "internal/raft/node.h"
#include "internal/raft/token.h"

namespace varnel::tallyd {

namespace pb = varnel::internal::v1;

// A partial set fails both ways: with only cert and key given, TLS on is refused because all is
// false, and TLS off is refused because any is true. Only emptiness is tested here; the files are
// not opened.
core::Result<RaftTLSFiles> resolveRaftTLS(bool tls_on, const std::string& cert, const std::string& key,
                                          const std::string& ca, bool explicitly_set) {
  const bool any = !cert.empty() || !key.empty() || !ca.empty();
  const bool all = !cert.empty() && !key.empty() && !ca.empty();
  if (tls_on) {
    if (all) return RaftTLSFiles{cert, key, ca};
    // explicitly_set changes the wording alone, not the decision.
    return core::Error::New(fmt::format(
        "tallyd: the Raft transport uses mutual TLS (raft_tls_enabled is {}), but raft_tls_cert, "
        "raft_tls_key and raft_tls_ca must all be set in {} (set: cert={} key={} ca={}). Provision all "
        "three, or set \"raft_tls_enabled\": false in {} to run the Raft transport in plaintext on "
        "purpose - that turns encryption off explicitly",
        explicitly_set ? "true" : "absent or true", kConfigPath, !cert.empty(), !key.empty(), !ca.empty(),
        kConfigPath));
  }
  if (!any) return RaftTLSFiles{};
  return core::Error::New(fmt::format(
      "tallyd: raft_tls_enabled is false, but raft_tls_cert, raft_tls_key or raft_tls_ca is also set "
      "in {}. Remove the certificate fields to run plaintext, or set raft_tls_enabled to true (or "
      "remove it) to use TLS",
      kConfigPath));
}

namespace {

}  // namespace

std::string loopbackRaftBindWarning(const std::string& raft_bind, bool single_node) {
  if (single_node) return "";
  auto hp = addrpolicy::SplitHostPort(raft_bind);
  if (!hp.ok()) return "";
  // A host for which no verdict comes back counts as not loopback, so a doubtful address stays
  // silent instead of raising a false warning.
  if (!addrpolicy::IsLoopbackIP(hp->host).value_or(false)) return "";
  return "tallyd: WARNING: raft_bind (" + raft_bind +
         ") is a loopback address - another host can never reach this Comb at it, and the first voter "
         "added to this cluster will strand it permanently unable to win an election. Set raft_bind to "
         "a routable hostname or address before joining or being joined, or set \"single_node\": true "
         "in tallyd.json if this Comb will never have peers";
}

UnixListener::~UnixListener() { Close(); }

void UnixListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after Close, do nothing; otherwise it could close a
  // number the process has since reused for another file.
  fd_ = -1;
}

namespace {

// Removes whatever is at path, an empty directory included; nothing there is no failure. For a
// directory that cannot go, rmdir's reason is the one that says why.
core::Error RemoveStale(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return core::Error();
  // Saved now because rmdir overwrites errno.
  int errnum = errno;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return core::Error();
  // ENOTDIR from rmdir says only that the path is no directory, so unlink's reason is kept. For a
  // directory with entries rmdir's "directory not empty" replaces it.
  if (errno != ENOTDIR) errnum = errno;
  return core::PathError("remove", path, errnum);
}

// The errno stays attached to the error as well as in its text, which for op "bind" and EINVAL
// reads "listen unix <path>: bind: invalid argument".
core::Error ListenError(const std::string& path, const char* op, int errnum) {
  return core::Error::WithErrno(errnum, fmt::format("listen unix {}: {}: {}", path, op, core::ErrnoText(errnum)));
}

}  // namespace

core::Result<std::unique_ptr<UnixListener>> listenUnix(const std::string& path) {
  if (core::Error err = core::MakeDirs(core::DirOf(path), 0700)) return core::Wrap("creating socket dir", err);
  // bind fails with EADDRINUSE when a file exists at the path, even one left by a process that has
  // ended, so the path must be free first.
  if (core::Error err = RemoveStale(path)) return core::Wrap("removing stale socket", err);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Guards the copy below, and leaves one byte of the zeroed array as the terminator: with Linux's
  // 108-byte sun_path the longest accepted path has 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) return ListenError(path, "bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenError(path, "socket", errno);
  // From here the listener owns fd, so each return below that does not hand it out closes the
  // descriptor. The private constructor rules out make_unique.
  std::unique_ptr<UnixListener> listener(new UnixListener(fd, path));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is read into the error before the listener's destructor runs, so close cannot change
    // the reported cause.
    return ListenError(path, "bind", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return ListenError(path, "listen", errno);
  // bind creates the file with a mode cut down by the process umask, so the wanted mode is set
  // once the file exists.
  if (::chmod(path.c_str(), 0660) != 0) {
    // Kept because Close may change errno. The socket file itself stays at the path after this
    // failure.
    const int errnum = errno;
    listener->Close();
    return core::Wrap("setting socket permissions", core::PathError("chmod", path, errnum));
  }
  return listener;
}

std::shared_ptr<grpc::Channel> DialSocket(const std::string& path) {
  grpc::ChannelArguments args;
  // Minus one lifts gRPC's default limit of 4 MB on a received message.
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("unix://" + path, grpc::InsecureChannelCredentials(), args);
}

core::Error joinCluster(const std::string& socket_path, const std::string& node_id,
                        const std::string& raft_addr, const std::string& token) {
  // The channel connects lazily, so a path where nobody listens shows up as the error of the
  // AddVoter call, not here.
  std::shared_ptr<grpc::Channel> conn = DialSocket(socket_path);
  if (conn == nullptr) return core::Error::New("dialing " + socket_path + ": cannot open a connection");
  auto client = internalrpc::NewRaftInternalClient(conn);
  pb::AddVoterRequest request;
  request.set_id(node_id);
  request.set_address(raft_addr);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto answer = client->AddVoter(ctx, request, raft::TokenCredentials{token}.CallOptions());
  cancel();
  // Failure has two layers: the call itself may fail, or it may succeed and carry the member's
  // refusal in the answer's error field.
  if (!answer.ok()) return answer.error();
  if (answer->error().empty()) return core::Error();
  if (answer->leader_hint().empty()) return core::Error::New(answer->error());
  return core::Error::New(answer->error() + " (leader hint: " + answer->leader_hint() + ")");
}

// The order of the checks matters. Existing state wins over a join path that is still configured,
// so a restart does not join again. A failed join returns its error and does not fall through to
// Bootstrap, which would found a separate cluster.
core::Error startupJoinOrBootstrap(raft::Node& node, bool existing_state, const std::string& join,
                                   const std::string& node_id, const std::string& raft_bind,
                                   bool await_join, const std::string& token,
                                   const std::string& data_dir) {
  if (existing_state) {
    core::Log("tallyd: resuming existing raft state");
    return core::Error();
  }
  if (!join.empty()) {
    if (core::Error err = joinCluster(join, node_id, raft_bind, token)) {
      return core::Wrap("joining cluster via " + join, err);
    }
    core::Logf("tallyd: joined existing cluster via {}", join);
    return core::Error();
  }
  if (await_join) {
    core::Log("tallyd: -await-join set - not bootstrapping; waiting to be added as a voter by an existing "
              "Colony's leader");
    // Success here means only that start-up may go on; the node belongs to no cluster until a
    // leader adds it.
    return core::Error();
  }
  // A directory that served a Colony before must not quietly found a second one.
  if (core::Error err = raft::GuardSelfBootstrap(data_dir)) {
    return core::Wrap("refusing to bootstrap a new single-node cluster", err);
  }
  if (core::Error err = node.Bootstrap()) return core::Wrap("bootstrapping single-node cluster", err);
  core::Log("tallyd: bootstrapped new single-node cluster");
  return core::Error();
}

}  // namespace varnel::tallyd
