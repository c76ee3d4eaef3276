// Converting a standalone Comb into a joiner: its tallyd state set aside, its tallyd.json made to
// wait to be added, and a join request relayed to a member of the target Colony.
#include <unistd.h>

#include "internal/core/text.h"
#include "internal/manager/join_support.h"
#include "internal/manager/tallyd_conversion.h"

namespace varnel::manager {

namespace {

// Stands in when the loaded configuration names no data directory.
constexpr char kDefaultTallydDataDir[] = "/var/db/varnel/tallyd";
constexpr char kDefaultTallydSocket[] = "/var/run/varnel/tallyd.sock";

// The buffer is zeroed and its last byte kept out of the call, so the name is terminated even when
// it is cut short. A failure gives an empty string.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Works in two halves. The checks up to the relay refusal change nothing; after them tallyd is
// stopped, its state moved aside, the new configuration saved, tallyd started again and the join
// requested. Nothing is rolled back once Reset has succeeded, so a later refusal leaves the Comb
// with its old state in the backup directory.
grpc::Status Server::ConvertStandaloneToJoiner(const managerrpc::CallContext& call,
                                               const api::ConvertStandaloneToJoinerRequest& request,
                                               api::ConvertStandaloneToJoinerResponse* response) {
  // Refusals travel in the response's error under an OK status, so callers must read that field to
  // learn that the conversion did not finish.
  auto refuse = [&](std::string text) {
    response->set_error(std::move(text));
    return grpc::Status::OK;
  };
  if (request.confirm_phrase() != kConvertToJoinerConfirmPhrase) {
    return refuse("confirm_phrase " + core::Quote(request.confirm_phrase()) +
                  " does not match the required confirmation phrase " + core::Quote(kConvertToJoinerConfirmPhrase) +
                  " - nothing was done");
  }
  // The controller and the state check come from SetTallydConversion; the configuration store is
  // separate, and conversion needs the three together.
  if (!tallydConversionConfig_ || tallydConversion_ == nullptr || !tallydStateCheck_) {
    return refuse("this node has no tallyd conversion support configured");
  }
  const std::string& target = request.target_keeperd_address();
  if (target.empty()) return refuse("target_keeperd_address must be set");
  // Checked this early because the address is later written into tallyd's configuration as given.
  if (core::Error err = validateJoinerRaftBind(request.raft_bind())) return refuse(err.message());
  auto cfg = tallydConversionConfig_->Load();
  if (!cfg.ok()) return refuse("reading this node's tallyd configuration: " + cfg.error().message());
  // The socket default applies only along with the data directory default: a configuration with a
  // DataDir but no Socket keeps its empty Socket. Values filled in here are also saved later, as
  // `updated` is a copy of this configuration.
  if (cfg->DataDir.empty()) {
    cfg->DataDir = kDefaultTallydDataDir;
    if (cfg->Socket.empty()) cfg->Socket = kDefaultTallydSocket;
  }
  JoinSupport join(*this);
  guardrail::Report reach = join.evaluateJoinReachability(call.ctx, target);
  // Any verdict other than allow refuses, and only the first finding is quoted.
  if (reach.Verdict != guardrail::kAllow) {
    return refuse("target_keeperd_address " + core::Quote(target) + " is not reachable: " +
                  (reach.Findings.empty() ? std::string("unknown reason") : reach.Findings.front().Detail));
  }
  // The relay of the join request (below) would refuse these two; asked now, before tallyd is
  // touched, a refusal leaves the Comb as it was instead of reset and unjoined.
  if (std::string refusal = join.targetRelayRefusal(target); !refusal.empty()) return refuse(refusal);

  // From here tallyd is down while its data directory is examined and moved. The two refusals just
  // below start it again, but a failure of Reset or Save leaves it stopped and says so in its
  // text.
  if (core::Error err = tallydConversion_->Stop(call.ctx)) return refuse("stopping varnel_tallyd: " + err.message());
  auto has_state = tallydStateCheck_(cfg->DataDir);
  // A failed check is treated like missing state, so Reset runs only when state was positively
  // found.
  if (!has_state.ok() || !*has_state) {
    (void)tallydConversion_->Start(call.ctx);  // back as it was; the refusal below is the answer
    if (!has_state.ok()) {
      return refuse("checking existing raft state at " + cfg->DataDir + ": " + has_state.error().message());
    }
    return refuse("no existing raft state found at " + cfg->DataDir +
                  " - nothing to convert; configure join/await_join directly instead of this action");
  }
  auto backup = tallydConversion_->Reset(call.ctx);
  if (!backup.ok()) {
    return refuse("resetting local raft state: " + backup.error().message() + " (varnel_tallyd is currently stopped)");
  }
  // Set at once, so that refusals further down still tell the caller where the old state went.
  response->set_backup_data_dir(*backup);
  // A copy, so the node id, data directory and other settings carry over; only the bind address
  // and the two join settings change.
  tallydconfig::Config updated = *cfg;
  updated.RaftBind = request.raft_bind();
  updated.Join.clear();
  updated.AwaitJoin = true;
  // Saved while tallyd is still stopped, so the start that follows is the first with the new
  // configuration.
  if (core::Error err = tallydConversionConfig_->Save(updated)) {
    return refuse("saving updated tallyd configuration: " + err.message() +
                  " (varnel_tallyd is currently stopped; existing state was already moved to " + *backup + ")");
  }
  if (core::Error err = tallydConversion_->Start(call.ctx)) {
    return refuse("starting varnel_tallyd with new configuration: " + err.message());
  }
  // The join request goes out only after tallyd listens on the address it will advertise; if the
  // wait fails, no request is sent.
  if (core::Error err = waitForTallydListening(call.ctx, *tallydConversion_, request.raft_bind(), *clock_)) {
    return refuse(err.message());
  }
  // With no configured node id, the request names this Comb by its host name.
  std::string node_id = updated.NodeID.empty() ? hostName() : updated.NodeID;
  auto code = generateJoinFirstCode();
  // A refusal here or at the fingerprints comes after the restart: tallyd is already waiting to be
  // added, but no join request exists yet.
  if (!code.ok()) return refuse("generating the first code: " + code.error().message());
  auto fingerprints = join.localAdvertisedFingerprints();
  if (!fingerprints.ok()) {
    return refuse("this Comb cannot advertise a certificate fingerprint: " + fingerprints.error().message());
  }
  api::RequestJoinColonyRequest join_request;
  join_request.set_node_id(node_id);
  join_request.set_raft_bind_address(request.raft_bind());
  join_request.set_target_address(target);
  join_request.set_introduction_code(*code);
  for (const auto& f : *fingerprints) join_request.add_advertised_fingerprints(f);
  api::RequestJoinColonyResponse joined;
  grpc::Status status = RequestJoinColony(call, join_request, &joined);
  // The call can fail through its status or through the response's error; both end up in this
  // response's error.
  if (!status.ok()) return refuse("submitting join request: " + status.error_message());
  if (!joined.error().empty()) return refuse(joined.error());
  response->set_join_request_id(joined.request_id());
  response->set_join_request_code(joined.code());
  return grpc::Status::OK;
}

// The controller is kept as a plain pointer and not owned, so it must outlive its use by the
// Server. A null controller or an empty check makes conversion refuse before anything is touched.
void Server::SetTallydConversion(tallydConversionController* controller, TallydStateCheck state_check) {
  tallydConversion_ = controller;
  tallydStateCheck_ = std::move(state_check);
}

}  // namespace varnel::manager
