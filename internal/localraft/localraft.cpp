/*
 * Turns a tallyd.json into a connection and asks one question over it. Query and ListTrustedPeers
 * both go through Dial, put the client under a Closing guard, make a single call with ctx and
 * build their result from the answer. Each failure is returned with the step that failed named in
 * front, so a bad configuration, a failed dial and a refused call read differently.
 */
#include "internal/localraft/localraft.h"

#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::localraft {

namespace pb = varnel::internal::v1;

core::Result<std::unique_ptr<raftclient::Client>> Dial(const std::string& config_path) {
  const std::string path = config_path.empty() ? kDefaultConfigPath : config_path;
  auto cfg = tallydconfig::Manager{path}.Load();
  if (!cfg.ok()) return core::WrapMessage("reading " + path + ": " + cfg.error().message(), cfg.error());
  if (cfg->Socket.empty()) {
    return core::Error::New(path + " resolved to no socket for tallyd, so there is no local raft to read status from");
  }
  auto client = raftclient::Dial(cfg->Socket, cfg->InternalToken);
  if (!client.ok()) {
    return core::WrapMessage("dialing tallyd at " + cfg->Socket + ": " + client.error().message(), client.error());
  }
  return client;
}

namespace {

// Closes the connection however the question ends.
struct Closing {
  raftclient::Client& client;
  ~Closing() { (void)client.Close(); }
};

}  // namespace

core::Result<LocalStatus> Query(const core::Context& ctx, const std::string& config_path) {
  auto client = Dial(config_path);
  if (!client.ok()) return client.error();
  // Declared after client and so destroyed before it: Close runs while the Client object still
  // exists, on the error return as well.
  Closing closing{**client};
  auto status = (*client)->Status(ctx, pb::StatusRequest());
  if (!status.ok()) return core::Wrap("asking tallyd for its status", status.error());
  return LocalStatus{
      .IsLeader = status->is_leader(),
      .NodeID = status->node_id(),
      .RaftState = status->raft_state(),
      .LeaderID = status->leader_id(),
      .LastLogIndex = status->last_log_index(),
      .ColonyEpoch = status->colony_epoch(),
  };
}

core::Result<std::map<std::string, pb::TrustedPeer>> ListTrustedPeers(const core::Context& ctx,
                                                                      const std::string& config_path) {
  auto client = Dial(config_path);
  if (!client.ok()) return client.error();
  Closing closing{**client};
  auto answer = (*client)->ListTrustedPeersLocal(ctx, pb::ListTrustedPeersRequest());
  if (!answer.ok()) return core::Wrap("asking tallyd for its trusted peers", answer.error());
  std::map<std::string, pb::TrustedPeer> peers;
  for (const pb::TrustedPeer& peer : answer->peers()) {
    // Checked before the insert, since nameless peers would otherwise all share the empty key and
    // pass for one member.
    if (peer.node_id().empty()) {
      return core::Error::New(
          "tallyd returned a trusted peer with no node_id, so this Comb's trust store cannot be read as a set of members");
    }
    peers[peer.node_id()] = peer;
  }
  return peers;
}

}  // namespace varnel::localraft
