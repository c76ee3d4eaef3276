// API keys.
#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/apikey/apikey.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

// Copies field by field and leaves the stored hash out, so neither a create nor a list answer made
// here carries it. A field added to the stored key stays internal until it is added here too.
void ToInfo(const rep::ApiKey& key, api::APIKeyInfo* out) {
  out->set_id(key.id());
  out->set_name(key.name());
  out->set_created_unix(key.created_unix());
  out->set_role(key.role());
}

}  // namespace

// Makes the key and its id on this node, sends the hash through raft and hands out the raw key
// only once a stored record has come back. Failures travel in the response's error field while the
// gRPC status stays OK.
grpc::Status Server::CreateAPIKey(const managerrpc::CallContext& call, const api::CreateAPIKeyRequest& request,
                                  api::CreateAPIKeyResponse* response) {
  auto generated = apikey::GenerateAPIKey();
  if (!generated.ok()) {
    response->set_error(generated.error().message());  // "generating API key: <cause>"
    return grpc::Status::OK;
  }
  auto id = apikey::GenerateAPIKeyID();
  if (!id.ok()) {
    response->set_error(id.error().message());  // "generating API key id: <cause>"
    return grpc::Status::OK;
  }
  rep::Command command;
  rep::ApiKey* key = command.mutable_create_api_key()->mutable_key();
  key->set_id(*id);
  key->set_name(request.name());
  key->set_hashed_key(generated->hash);
  key->set_created_unix(core::UnixSeconds(clock_->Now()));
  // Passed as given: the state machine stores any role it does not know as "viewer".
  key->set_role(request.role());
  auto r = applyAPIKeyCommand(call.ctx, command, request.timeout_ms());
  // A forward makes the leader's keeperd mint a key of its own; the one made here is dropped.
  if (forwardToLeader(call, r.leaderHint, &r.error, response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->CreateAPIKey(pc, a, request); },
                      request.timeout_ms())) {
    return grpc::Status::OK;
  }
  // Without a record the raw key is not returned, so a caller does not receive a key that it
  // cannot tell was stored.
  if (!r.record) {
    response->set_error(r.error);
    response->set_leader_hint(r.leaderHint);
    return grpc::Status::OK;
  }
  // Filled from the stored record, not from the request: a request for role "root" is answered
  // with "viewer".
  ToInfo(*r.record, response->mutable_key());
  // The command held only the hash, so the raw key cannot be read back from the stored record
  // later.
  response->set_raw_key(generated->raw);
  return grpc::Status::OK;
}

// The id is not checked here; an unknown one is refused when the command is applied, and that text
// comes back in r.error.
grpc::Status Server::RevokeAPIKey(const managerrpc::CallContext& call, const api::RevokeAPIKeyRequest& request,
                                  api::RevokeAPIKeyResponse* response) {
  rep::Command command;
  command.mutable_revoke_api_key()->set_id(request.id());
  auto r = applyAPIKeyCommand(call.ctx, command, request.timeout_ms());
  if (forwardToLeader(call, r.leaderHint, &r.error, response,
                      [&](const PeerCall& pc, const std::string& a) { return peers_->RevokeAPIKey(pc, a, request); },
                      request.timeout_ms())) {
    return grpc::Status::OK;
  }
  response->set_error(r.error);
  response->set_leader_hint(r.leaderHint);
  return grpc::Status::OK;
}

grpc::Status Server::ListAPIKeys(const managerrpc::CallContext& call, const api::ListAPIKeysRequest& /*request*/,
                                 api::ListAPIKeysResponse* response) {
  auto list = leaderRead(call, raft_->ListAPIKeys(call.ctx), response,
                         [&](const PeerCall& pc, const std::string& a) { return peers_->ListAPIKeys(pc, a); });
  // With no list there is nothing to convert, and the response goes out as leaderRead left it.
  if (!list) return grpc::Status::OK;
  for (const auto& key : list->keys()) ToInfo(key, response->add_keys());
  return grpc::Status::OK;
}

}  // namespace varnel::manager
