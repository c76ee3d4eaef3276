/*
 * Lets a freshly started tallyd confirm to keeperd that its own guarded restart is complete, so
 * that the restart lease can be released. newKeeperdConfirmer works out keeperd's address, TLS use
 * and token from the environment and local files. confirmPendingRestartOnStartup then looks for a
 * pending record, sends the confirmation with retries, and stores a result through persistResult.
 * The record is removed only after a confirmation, so an unconfirmed lease is tried again at the
 * next start. Problems along the way are logged and written into the result instead of stopping
 * tallyd.
 */
#include "cmd/tallyd/confirm_restart.h"

#include <arpa/inet.h>
#include <openssl/x509.h>

#include <cstdlib>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/hostcert/pem.h"
#include "internal/managerrpc/client.h"

namespace varnel::tallyd {

namespace {

// Kept as an int because core::Error::WithStatus is given a plain number; a refusal made locally
// thus carries gRPC's own code.
constexpr int kPermissionDenied = static_cast<int>(grpc::StatusCode::PERMISSION_DENIED);

// Drops the fraction of a second, so 10.9s after the epoch becomes 10.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One connection and the ManagerService client over it; destroying it closes the connection.
class GrpcCaller final : public RestartCompletedCaller {
 public:
  // Channel and token metadata are handed to the client together, so a later call supplies only
  // the request's own fields.
  GrpcCaller(std::shared_ptr<grpc::Channel> channel, const std::string& token)
      : client_(managerrpc::NewManagerServiceClient(
            managerrpc::Connection{std::move(channel), managerrpc::BearerMetadata(token)})) {}

  // A failed call becomes the result's error. A refusal by keeperd arrives inside a successful
  // response instead, so its text and leader hint are passed on for KeeperdConfirmer to judge.
  core::Result<ConfirmAnswer> ConfirmRestartCompleted(const core::Context& ctx, const std::string& service,
                                                      const std::string& node_id, std::uint64_t lease_id) override {
    rpc::v1::ConfirmRestartCompletedRequest request;
    request.set_service(service);
    request.set_node_id(node_id);
    request.set_lease_id(lease_id);
    auto response = client_->ConfirmRestartCompleted(ctx, request);
    if (!response.ok()) return response.error();
    return ConfirmAnswer{response->error(), response->leader_hint()};
  }

 private:
  std::unique_ptr<managerrpc::ManagerServiceClient> client_;
};

}  // namespace

void logf(const std::string& message) { core::Log("tallyd: " + message); }

// Returns value unchanged when it passes validation, otherwise logs why and returns fallback. It
// has no error result, so the log is the only trace of the switch; label tells the operator which
// setting to correct.
std::string usableDialTarget(const LogFunc& log, const std::string& label, const std::string& value,
                             const std::string& fallback) {
  core::Error err = addrpolicy::ValidateDialTarget(label, value);
  if (!err) return value;
  log(err.message() + " - " + label + " is a bind address, not a destination, so this confirmation is going to " +
      fallback + " instead; the restart lease stays blocked until an operator sets a dialable rpc_addr, and nothing "
      "here reports success");
  return fallback;
}

// Sources are tried in order: environment variable, keeperd.json, built-in default. Each failure
// falls back to the default address in plaintext, so the caller gets an endpoint in every case.
Endpoint resolveLocalKeeperdEndpoint(const LogFunc& log, const KeeperdFiles& files) {
  Endpoint ep{kDefaultKeeperdAddr, false, ""};
  if (const char* env = std::getenv("VARNEL_KEEPERD_ADDR")) {
    std::string value(core::TrimSpace(env));
    // A variable that is set but blank counts as unset and the file is consulted. A usable one
    // returns at once, with useTLS still false, because the TLS settings are read from the file
    // alone.
    if (!value.empty()) {
      ep.addr = usableDialTarget(log, "VARNEL_KEEPERD_ADDR", value, kDefaultKeeperdAddr);
      return ep;
    }
  }
  auto text = core::ReadFile(files.keeperd_json);
  if (!text.ok()) {
    // A missing file is an ordinary case and stays silent; other read failures are logged, as the
    // default address may then differ from the configured one.
    if (!core::IsNotExist(text.error())) {
      log("reading " + files.keeperd_json + ": " + text.error().message() + " - assuming keeperd is on " + ep.addr);
    }
    return ep;
  }
  std::string rpc_addr, tls_cert, peer_tls_ca;
  std::string parse_error;
  try {
    auto j = nlohmann::json::parse(*text);
    // As ordinary decoding reads it: a null (the document or a key's value) leaves the text empty;
    // any other kind where a text belongs is a parse failure.
    auto text_of = [&j](const char* key) {
      auto it = j.find(key);
      return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    // The values go into local strings first. If tls_cert has the wrong kind after rpc_addr was
    // read, the exception leads to the return below and no half-read configuration reaches ep.
    if (j.is_object()) {
      rpc_addr = text_of("rpc_addr");
      tls_cert = text_of("tls_cert");
      peer_tls_ca = text_of("peer_tls_ca");
    } else if (!j.is_null()) {
      parse_error = std::string("the document is a JSON ") + j.type_name() + ", not an object";
    }
  } catch (const nlohmann::json::exception& e) {
    parse_error = e.what();
  }
  if (!parse_error.empty()) {
    log("parsing " + files.keeperd_json + ": " + parse_error + " - assuming keeperd is on " + ep.addr);
    return ep;
  }
  std::string addr(core::TrimSpace(rpc_addr));
  if (!addr.empty()) ep.addr = usableDialTarget(log, files.keeperd_json + " rpc_addr", addr, kDefaultKeeperdAddr);
  // A certificate on keeperd's side is taken as the sign that it serves TLS. peer_tls_ca matters
  // only then, and when empty it makes loadCAPool use the default CA file.
  if (!core::TrimSpace(tls_cert).empty()) {
    ep.useTLS = true;
    ep.caFile = std::string(core::TrimSpace(peer_tls_ca));
  }
  return ep;
}

// Builds a PEM bundle from the certificates in the file that can be parsed. An unreadable file and
// one without a usable certificate both give nullopt, without a log line.
std::optional<std::string> loadCAPool(const std::string& path, const KeeperdFiles& files) {
  auto text = core::ReadFile(path.empty() ? files.peer_ca : path);
  if (!text.ok()) return std::nullopt;
  std::string pool;
  for (const auto& block : hostcert::DecodeAllPEM(*text)) {
    if (block.Type != "CERTIFICATE") continue;
    // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a separate one
    // and block.Bytes stays whole for the encoding below.
    const auto* der = reinterpret_cast<const unsigned char*>(block.Bytes.data());
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(block.Bytes.size()));
    if (cert == nullptr) continue;
    X509_free(cert);
    // The parsed certificate served only as a test; the original bytes are encoded again. Other
    // blocks, such as a private key in the same file, therefore stay out of the pool.
    pool += hostcert::EncodePEM("CERTIFICATE", block.Bytes);
  }
  if (pool.empty()) return std::nullopt;
  return pool;
}

// An address that cannot be split into host and port counts as not loopback, so in doubt the token
// is withheld.
bool isLoopbackTarget(const std::string& addr) {
  auto hp = addrpolicy::SplitHostPort(addr);
  return hp.ok() && addrpolicy::IsLoopbackHost(hp->host);
}

// Chooses the credentials, applies the plaintext rule for the token and wraps the channel in a
// caller owned by the result. Creating a gRPC channel does not wait for a connection, so an
// unreachable keeperd shows up at the first call, not here.
core::Result<std::unique_ptr<RestartCompletedCaller>> dialKeeperd(const core::Context& /*ctx*/, const Endpoint& ep,
                                                                  const std::string& token,
                                                                  const KeeperdFiles& files) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep.useTLS) {
    grpc::SslCredentialsOptions tls;
    // Without a pool the option stays empty and gRPC falls back to its default root certificates;
    // TLS stays on either way.
    if (auto pool = loadCAPool(ep.caFile, files)) tls.pem_root_certs = *pool;
    creds = grpc::SslCredentials(tls);
  } else {
    // The token is the Colony's restart-guardrail secret: in the clear it may cross only the
    // loopback interface.
    if (!token.empty() && !isLoopbackTarget(ep.addr)) {
      return core::Error::WithStatus(kPermissionDenied,
                                     "refusing to send the restart-guardrail token in plaintext to " + ep.addr +
                                         ", which is not a loopback address - keeperd must serve TLS (tls_cert in "
                                         "keeperd.json) for a confirmation to any other address");
    }
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateChannel(ep.addr, creds);
  if (channel == nullptr) {
    return core::Wrap("dialing local keeperd at " + ep.addr, core::Error::New("the client could not be created"));
  }
  return std::unique_ptr<RestartCompletedCaller>(new GrpcCaller(std::move(channel), token));
}

// Makes one attempt over a connection of its own, which closes when conn goes out of scope. An
// empty error means keeperd accepted the confirmation; repeating is left to ConfirmWithRetry.
core::Error KeeperdConfirmer::ConfirmRestartCompleted(const core::Context& ctx, const std::string& service,
                                                      const std::string& node_id, std::uint64_t lease_id) {
  auto conn = newConn_(ctx, ep_, token_);
  if (!conn.ok()) return conn.error();
  // The time limit starts after the connection object exists and covers the call alone. It is
  // derived from ctx, so cancelling the caller's context ends the call too.
  auto [call_ctx, cancel] = core::WithTimeout(ctx, callTimeout_);
  auto answer = (*conn)->ConfirmRestartCompleted(call_ctx, service, node_id, lease_id);
  cancel();
  if (!answer.ok()) return answer.error();
  // A call that went through can still be a refusal. Treating it as success would lead
  // confirmPendingRestartOnStartup to delete the record of a lease that is still held.
  if (!answer->error.empty()) {
    if (!answer->leader_hint.empty()) {
      return core::Error::New("keeperd refused the confirmation: " + answer->error + " (leader hint: " +
                              answer->leader_hint + ")");
    }
    return core::Error::New("keeperd refused the confirmation: " + answer->error);
  }
  return core::Error();
}

// Returns a confirmer even when the token is missing or unreadable. The token then stays empty and
// the log says what follows from it, so tallyd's start does not depend on the file.
std::unique_ptr<KeeperdConfirmer> newKeeperdConfirmer(const LogFunc& log, const KeeperdFiles& files) {
  Endpoint ep = resolveLocalKeeperdEndpoint(log, files);
  std::string token;
  auto text = core::ReadFile(files.token_file);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) {
      log("no " + files.token_file + " on this node - if a restart lease is outstanding for " + kTallydService +
          " this tallyd will not be able to confirm it, and the cluster stays blocked until an operator intervenes");
    } else {
      log("reading " + files.token_file + ": " + text.error().message() +
          " - this tallyd cannot confirm its own restart lease until that is fixed");
    }
  } else {
    token = std::string(core::TrimSpace(*text));
  }
  // The same condition as in dialKeeperd, which does the actual refusing. Testing it here puts the
  // reason in the log at start-up, whether or not a lease is pending.
  if (!ep.useTLS && !token.empty() && !isLoopbackTarget(ep.addr)) {
    log("WARNING: keeperd at " + ep.addr +
        " is reached in plaintext and is not a loopback address, so the restart-guardrail token will not be sent to "
        "it and this tallyd cannot confirm its own restart lease; give keeperd a tls_cert in " + files.keeperd_json +
        " or confirm through a loopback address");
  }
  // files is captured by copy, because the factory lives on in the confirmer after the reference
  // passed to this function may be gone.
  ConnFactory factory = [files](const core::Context& ctx, const Endpoint& e, const std::string& t) {
    return dialKeeperd(ctx, e, t, files);
  };
  return std::make_unique<KeeperdConfirmer>(std::move(ep), std::move(token), std::move(factory));
}

// Works on a copy and replaces only unset or unusable values, so applying it twice changes nothing
// more; persistResult relies on that when it gets deps that are already filled. A null clock is
// not filled here but resolved by the callers, and confirmer is passed on as it is.
RestartConfirmDeps RestartConfirmDeps::withDefaults() const {
  RestartConfirmDeps d = *this;
  if (d.service.empty()) d.service = kTallydService;
  if (d.pending.Dir.empty()) d.pending.Dir = kGuardrailDir;
  if (d.results.Dir.empty()) d.results.Dir = kRestartPlanDir;
  if (!d.log) d.log = logf;
  // Fewer than one attempt would mean that no confirmation is sent: 0 becomes 5, while 1 is kept.
  if (d.attempts < 1) d.attempts = 5;
  if (d.backoff < std::chrono::nanoseconds(1)) d.backoff = std::chrono::seconds(3);
  return d;
}

// Stamps the finish time, validates and saves. A result that is malformed or cannot be saved is
// still returned, so the caller learns the outcome even when nothing reached the disk.
restartplan::Result persistResult(const RestartConfirmDeps& deps, restartplan::Result result) {
  RestartConfirmDeps d = deps.withDefaults();
  core::Clock* clock = d.clock != nullptr ? d.clock : &core::SystemClock();
  result.finished_at_unix = UnixSeconds(clock->Now());
  // Validation comes after the time stamp so that it sees the record exactly as it would be
  // written.
  if (core::Error err = restartplan::Validate(result)) {
    d.log("refusing to write a malformed restart result: " + err.message());
    return result;
  }
  if (core::Error err = d.results.Save(result)) {
    d.log("writing the durable restart result for " + result.service + " on " + result.node_id + ": " + err.message());
  }
  return result;
}

// Ends in one of four ways: an empty result when nothing is pending, "unverified" when the record
// cannot be read, "confirmed", or "unobserved" when the attempts did not succeed. All but the
// first go through persistResult.
restartplan::Result confirmPendingRestartOnStartup(const core::Context& ctx, const RestartConfirmDeps& deps) {
  RestartConfirmDeps d = deps.withDefaults();
  core::Clock* clock = d.clock != nullptr ? d.clock : &core::SystemClock();
  restartplan::Result result;
  result.service = d.service;
  result.node_id = d.nodeID;
  result.attempt = 0;
  result.started_at_unix = UnixSeconds(clock->Now());

  auto loaded = d.pending.Load(d.service);
  // An unreadable record is not the same as no record: a lease may be held, so this is stored as
  // unknown instead of passing for a quiet start.
  if (!loaded.ok()) {
    const core::Error err = loaded.error();
    d.log("reading pending restart-guardrail confirmation for " + d.service + ": " + err.message() +
          " - if a lease is held for this service it stays blocked until an operator clears it");
    result.outcome = "unverified";
    result.detail =
        "the pending-restart record could not be read, so whether a restart lease is outstanding for this service is "
        "unknown";
    result.evidence = {err.message()};
    return persistResult(d, std::move(result));
  }
  // No pending restart is the plain case. Nothing is saved, so an earlier stored result is not
  // overwritten by this start.
  if (!*loaded) return restartplan::Result{};
  const restartplan::PendingRestart record = **loaded;

  result.lease_id = record.lease_id;
  d.log("found a pending restart-guardrail confirmation: " + record.service + " lease " +
        std::to_string(record.lease_id) + " on " + record.node_id +
        " - this process is the restarted one, so it is confirming on its predecessor's behalf");

  // Service, node and lease come from the record, not from deps, since they have to name the lease
  // that was taken before the restart.
  restartplan::ConfirmOutcome outcome = restartplan::ConfirmWithRetry(
      ctx, d.confirmer, record.service, record.node_id, record.lease_id, clock, d.attempts, d.backoff);
  result.evidence = outcome.evidence;
  if (outcome.confirmed) {
    result.outcome = "confirmed";
    // Clearing comes after the confirmation. In the reverse order, a failed confirmation would
    // leave no record for the next start to retry. If clearing fails the outcome stays
    // "confirmed", because the lease is released, and the error is added to the evidence.
    if (core::Error err = d.pending.Clear(record.service)) {
      d.log("confirmed " + record.service + " lease " + std::to_string(record.lease_id) +
            ", but clearing the pending record failed: " + err.message() +
            " - the next tallyd start will re-confirm an already-released lease, which is harmless but noisy");
      result.detail = "the restarted process confirmed itself, but the local pending record could not be removed";
      result.evidence.push_back(err.message());
    } else {
      d.log("confirmed restart-guardrail lease " + std::to_string(record.lease_id) + " for " + record.service +
            " complete (node " + d.nodeID + ", attempt " + std::to_string(outcome.attempt) + ")");
      result.detail = "the restarted process reported itself back healthy and the restart lease was released";
    }
  } else {
    d.log("could not confirm restart-guardrail completion for " + record.service + " after " +
          std::to_string(outcome.attempt) +
          " attempts - the cluster-wide restart lease remains blocked until this succeeds on a future startup or an "
          "operator investigates");
    // The pending record is deliberately not cleared on this path, as it is what makes the next
    // start try again.
    result.outcome = "unobserved";
    result.detail = "tallyd is running, but the restart lease was never confirmed as released after " +
                    std::to_string(outcome.attempt) +
                    " attempts; the lease stays held, and this is neither a failed restart nor a confirmed success";
    // Keeps a wait cut short by cancellation apart from one that used up its attempts, as the
    // number of attempts alone would not show the difference.
    if (outcome.cancelled) result.detail += " (the wait was cancelled, not exhausted)";
  }
  return persistResult(d, std::move(result));
}

}  // namespace varnel::tallyd
