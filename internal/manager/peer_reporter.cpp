/*
 * Carries out calls to another node in three steps: choose a credential and build a channel, make
 * one RPC, then translate the answer. The dial methods do the first step and hand their result,
 * failed or not, to Invoke, which does the rest, so the operations themselves check nothing.
 * Macros generate the operations that differ only in name, request shape and credential mode; the
 * snapshot, join-status and report methods are written by hand on the same path. The configuration
 * fields are read without a lock, so they must be set before calls start. The derived host names
 * are the exception: they are replaced under mu_ while dials read them.
 */
#include "internal/manager/peer_reporter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include <grpcpp/grpcpp.h>

#include "api/rpc/manager.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/pool.h"
#include "internal/manager/forward.h"
#include "internal/managerlink/managerlink.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/errors.h"

namespace varnel::manager {

namespace api = ::varnel::rpc::v1;

// The read error is passed along inside the wrapped one, because ResolvePeerCAPool must still be
// able to recognise a missing file from it.
core::Result<PeerCAPool> LoadPeerCAPool(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return core::WrapMessage("reading peer CA file " + path + ": " + text.error().message(), text.error());
  auto parsed = hostcert::ParsableCertificates(*text);
  PeerCAPool pool{std::move(parsed.pem), parsed.count()};
  // An empty pool must not get through: dialOptsWithKey would hand gRPC an empty root list, which
  // means the system roots, and so quietly trust more than the file names.
  if (pool.certificates == 0) return core::Error::New("no valid certificates found in " + path);
  return pool;
}

// With an empty path and no default file the result is a success holding no pool. With an empty
// path and a default file that has no valid certificate it is an error, and so it is for a
// configured path that does not exist.
core::Result<std::optional<PeerCAPool>> ResolvePeerCAPool(const std::string& path) {
  const bool defaulted = path.empty();
  auto pool = LoadPeerCAPool(defaulted ? std::string(kDefaultPeerCAPath) : path);
  if (pool.ok()) return std::optional<PeerCAPool>(std::move(*pool));
  // Only the default file may be absent: before this Comb has a trust store there is nothing to
  // pin, and the system roots are what an operator's own certificates chain to.
  if (defaulted && core::IsNotExist(pool.error())) return std::optional<PeerCAPool>();
  return pool.error();
}

// The argument is a noun phrase that appears twice in the sentence, such as "the restart-guardrail
// token", so it has to read well in both places.
core::Error errInsecureCredentialForward(const std::string& what) {
  return core::Error::New("refusing to forward " + what +
                          " to a peer: peer_tls is false on this node, so the connection would be unencrypted. Set "
                          "peer_tls to true (or remove it, which defaults to true), with a trust anchor in place (see "
                          "ADR-0093/ADR-0147), before forwarding " +
                          what);
}

// Takes no argument, unlike the credential refusal, because what would be exposed here is the
// console stream itself and not a key sent with it.
core::Error errInsecureConsoleForward() {
  return core::Error::New(
      "refusing to open a VM console tunnel to a peer: peer_tls is false on this node, so the console stream - the "
      "guest's screen and keyboard - would cross the network in cleartext. Set peer_tls to true (or remove it, "
      "which defaults to true), with a trust anchor in place (see ADR-0093/ADR-0147), before opening a cross-node "
      "console");
}

// Returns numeric texts because RefreshDerivedHostnames uses them as map keys, which are later
// compared as strings with the host part of a dialled address.
core::Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // On failure there is no list to free, so returning here leaks nothing.
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return core::Error::New("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // The address sits at a different place in the IPv4 and IPv6 socket structures, so the family
    // decides which cast is used. The buffer above is sized for the longer IPv6 text and fits
    // both.
    const void* src = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string text(buf);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == text;
    if (!seen) out.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return out;
}

namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void PeerReporter::RefreshDerivedHostnames(const std::vector<KnownRaftServer>& servers) {
  ResolveFunction resolve = ResolveFunc ? ResolveFunc : ResolveFunction(LookupHost);
  std::map<std::string, std::string> fresh;
  // Resolution can take long; it happens before the lock so that no connection waits on it.
  for (const auto& s : servers) {
    auto hp = addrpolicy::SplitHostPort(s.Address);
    // A literal address offers no name to expect in a certificate, so it adds nothing to the map.
    if (!hp.ok() || hp->host.empty() || IsIPLiteral(hp->host)) continue;
    auto addrs = resolve(hp->host);
    // One unresolvable member does not stop the others, but since the map is rebuilt from nothing,
    // its earlier entries are gone until a later refresh resolves it again.
    if (!addrs.ok()) continue;
    for (const auto& a : *addrs) fresh[a] = hp->host;
  }
  // The exclusive lock covers only the move, so dials that read the map wait for no more than
  // that.
  std::unique_lock lock(mu_);
  derived_ = std::move(fresh);
}

// The configured name wins over a derived one, so an operator can correct what resolution yields.
// The result is a copy, because a refresh may replace the map as soon as the lock is released.
// With no name found, or before the first refresh, the caller sets no override and gRPC verifies
// the host from the address.
std::optional<std::string> PeerReporter::serverNameFor(const std::string& host) const {
  if (auto it = PeerHostnames.find(host); it != PeerHostnames.end()) return it->second;
  std::shared_lock lock(mu_);
  if (!derived_) return std::nullopt;
  auto it = derived_->find(host);
  if (it == derived_->end()) return std::nullopt;
  return it->second;
}

// Every dial method ends here, which makes this the one place where the rule against keys on
// plaintext links is applied. Success does not mean that the peer answers: gRPC connects lazily,
// so an unreachable peer shows up as the error of the call in Invoke.
core::Result<PeerReporter::Dialed> PeerReporter::dialOptsWithKey(const std::string& address, const std::string& key,
                                                                 bool intercept, const std::string& what) const {
  // Tested before the address is even parsed, so nothing can be sent first. An empty key passes,
  // which is what permits keyless calls with TLS off.
  if (!UseTLS && !key.empty()) return errInsecureCredentialForward(what);
  // A malformed address is caught here, as a dialing error that names it, and not later as an
  // obscure failure of the call.
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return core::Wrap("dialing peer keeperd at " + address, hp.error());
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (UseTLS) {
    // gRPC's TLS refuses anything older than TLS 1.2; empty roots mean the system's.
    grpc::SslCredentialsOptions tls;
    // These roots replace the system's and are not added to them, so with a pool set a certificate
    // from a public authority is accepted only if the pool contains its anchor.
    if (CAPool) tls.pem_root_certs = CAPool->pem;
    creds = grpc::SslCredentials(tls);
    // The override changes the name that is checked in the certificate, not where the connection
    // goes: the channel still dials the given address.
    if (auto name = serverNameFor(hp->host)) args.SetSslTargetNameOverride(*name);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(address, creds, args);
  if (channel == nullptr) {
    return core::Wrap("dialing peer keeperd at " + address, core::Error::New("the channel could not be created"));
  }
  // The key goes as metadata of each call: gRPC's own call credentials would refuse the plaintext
  // links that carry keyless calls, and the refusal above already keeps keys off them.
  Dialed d;
  // The channel is moved into the client and no other reference is kept, so destroying the client
  // also releases the connection.
  d.client = managerrpc::NewManagerServiceClient({std::move(channel), managerrpc::BearerMetadata(key)});
  d.intercept = intercept;
  return d;
}

// Without withKey the key is empty even when APIKey is set, so the plaintext refusal does not
// apply and the peer sees no credential.
core::Result<PeerReporter::Dialed> PeerReporter::dialOpts(const std::string& address, bool withKey) const {
  return dialOptsWithKey(address, withKey ? APIKey : std::string(), true);
}

// Acts with the caller's own rights where it can. A single value "Bearer  abc " gives the key
// "abc"; no value, two values, another scheme, or "Bearer " with only blanks after it all lead to
// APIKey.
core::Result<PeerReporter::Dialed> PeerReporter::dialAsCaller(const PeerCall& call, const std::string& address) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (call.authorization.size() == 1) {
    const std::string& v = call.authorization.front();
    // The prefix must match exactly, capital letter and space included. A value shorter than the
    // prefix compares unequal, so substr below never starts past its end.
    if (v.compare(0, kBearer.size(), kBearer) == 0) {
      std::string key(core::TrimSpace(std::string_view(v).substr(kBearer.size())));
      // No interception here: an Unauthenticated answer concerns the caller's key, and blaming a
      // missing key of this node would mislead.
      if (!key.empty()) return dialOptsWithKey(address, key, false);
    }
  }
  return dialOptsWithKey(address, APIKey, true);
}

// Names the token so that a plaintext refusal points at the right setting, and turns interception
// off because APIKey plays no part in this call.
core::Result<PeerReporter::Dialed> PeerReporter::dialRestartGuardrail(const std::string& address) const {
  return dialOptsWithKey(address, RestartGuardrailToken, false, "the restart-guardrail token");
}

namespace {

// How long a failed plaintext call may spend finding out whether the peer speaks TLS.
constexpr auto kSchemeProbeTimeout = std::chrono::seconds(2);

// gRPC reports a plaintext call to a TLS-only keeperd as a closed socket, which names neither
// cause nor cure; the text every Comb's operators know for it is the HTTP/2 client's
// "error reading server preface: EOF". A probe of the port tells the two apart.
core::Error explainPlaintextFailure(const core::Context& ctx, const std::string& address, const core::Error& err) {
  // Only Unavailable is ambiguous enough to be worth a probe; other codes already tell what
  // happened. Once the caller's context is done, there is no time left to spend on a better
  // message.
  if (err.StatusCode() != static_cast<int>(grpc::StatusCode::UNAVAILABLE) || ctx.Done()) return err;
  // The probe's context derives from the caller's, so it ends at two seconds or with the caller,
  // whichever comes first.
  auto [probe, cancel] = core::WithTimeout(ctx, kSchemeProbeTimeout);
  auto found = managerlink::Detect(probe, address, nullptr, kSchemeProbeTimeout);
  cancel();
  // If the probe finds anything but TLS, the first error stands unchanged, since the scheme does
  // not explain it.
  if (found.scheme != managerlink::Scheme::kTLS) return err;
  return core::WrapMessage(err.message() + ": error reading server preface: EOF (the peer at " + address +
                               " serves only TLS)",
                           err);
}

// Lets Invoke take any client method of this shape and deduce the request and response types from
// the pointer.
template <class Req, class Resp>
using ClientOp = core::Result<Resp> (managerrpc::ManagerServiceClient::*)(const core::Context&, const Req&,
                                                                          const managerrpc::CallOptions&);

// One call over a connection of its own, which closes when this returns.
template <class Req, class Resp>
core::Result<Resp> Invoke(const PeerReporter& self, const std::string& address,
                          core::Result<PeerReporter::Dialed> dialed, const PeerCall& call, ClientOp<Req, Resp> op,
                          const Req& request) {
  // The dial result is received by value, so Invoke owns the client, and a failed dial is returned
  // here before the pointer is touched.
  if (!dialed.ok()) return dialed.error();
  managerrpc::CallOptions options;
  // The mark goes out only when the call says it is being forwarded; calls this node makes for
  // itself carry no such metadata.
  if (call.forwarded) options.metadata.emplace_back(kForwardedMetadataKey, kForwardedMetadataValue);
  core::Result<Resp> answer = ((*dialed->client).*op)(call.ctx, request, options);
  // All the conditions are needed: if APIKey is set, a rejection means that the peer refused that
  // key, and its own message must reach the caller.
  if (!answer.ok() && dialed->intercept && self.APIKey.empty() &&
      answer.error().StatusCode() == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) {
    return managerrpc::StatusError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kNoOwnPeerKeyMessage));
  }
  // Probing is useful only with TLS off, where a scheme mismatch can be the cause. A TLS call
  // returns its error as it came.
  if (!answer.ok() && !self.UseTLS) return explainPlaintextFailure(call.ctx, address, answer.error());
  return answer;
}

using Client = managerrpc::ManagerServiceClient;

}  // namespace

// Dial is an expression pasted into the method body, so it may use the parameters call and
// address, as the credential wrappers below do.
#define VARNEL_PEER_DEFINE(Name, Dial)                                                                     \
  core::Result<api::Name##Response> PeerReporter::Name(const PeerCall& call, const std::string& address,   \
                                                      const api::Name##Request& request) {                 \
    return Invoke(*this, address, Dial, call, &Client::Name, request);                                     \
  }
// The list an operation stands in decides its credential: moving a name from one list to another
// changes which key its calls carry, with no edit in this file.
#define VARNEL_PEER_OWN(Name) VARNEL_PEER_DEFINE(Name, dialOpts(address, true))
#define VARNEL_PEER_CALLER(Name) VARNEL_PEER_DEFINE(Name, dialAsCaller(call, address))
#define VARNEL_PEER_GUARDRAIL(Name) VARNEL_PEER_DEFINE(Name, dialRestartGuardrail(address))
// Op and Method are separate so that a keyless operation can have its own name here and still call
// an RPC that another operation calls with a key.
#define VARNEL_PEER_UNAUTHENTICATED(Op, Method)                                                            \
  core::Result<api::Method##Response> PeerReporter::Op(const PeerCall& call, const std::string& address,   \
                                                      const api::Method##Request& request) {               \
    return Invoke(*this, address, dialOpts(address, false), call, &Client::Method, request);               \
  }
VARNEL_PEER_OWN_KEY_CALLS(VARNEL_PEER_OWN)
VARNEL_PEER_CALLER_KEY_CALLS(VARNEL_PEER_CALLER)
VARNEL_PEER_GUARDRAIL_CALLS(VARNEL_PEER_GUARDRAIL)
VARNEL_PEER_UNAUTHENTICATED_CALLS(VARNEL_PEER_UNAUTHENTICATED)
#undef VARNEL_PEER_DEFINE
#undef VARNEL_PEER_OWN
#undef VARNEL_PEER_CALLER
#undef VARNEL_PEER_GUARDRAIL
#undef VARNEL_PEER_UNAUTHENTICATED

// Built operations whose request is empty.
#define VARNEL_PEER_EMPTY(Name, Dial)                                                                        \
  core::Result<api::Name##Response> PeerReporter::Name(const PeerCall& call, const std::string& address) { \
    return Invoke(*this, address, Dial, call, &Client::Name, api::Name##Request());                           \
  }
VARNEL_PEER_EMPTY(ListVMs, dialOpts(address, true))
VARNEL_PEER_EMPTY(ListJails, dialOpts(address, true))
VARNEL_PEER_EMPTY(ListNetworks, dialOpts(address, true))
VARNEL_PEER_EMPTY(ListISOs, dialOpts(address, true))
VARNEL_PEER_EMPTY(HostStats, dialOpts(address, true))
VARNEL_PEER_EMPTY(HostPackages, dialOpts(address, true))
VARNEL_PEER_EMPTY(Status, dialOpts(address, true))
VARNEL_PEER_EMPTY(GetNodeConfig, dialOpts(address, true))
VARNEL_PEER_EMPTY(ListAPIKeys, dialAsCaller(call, address))
#undef VARNEL_PEER_EMPTY

// Built operations over one identifier field.
#define VARNEL_PEER_BY(Name, Field)                                                                    \
  core::Result<api::Name##Response> PeerReporter::Name(const PeerCall& call, const std::string& address, \
                                                      const std::string& value) {                      \
    api::Name##Request request;                                                                         \
    request.set_##Field(value);                                                                        \
    return Invoke(*this, address, dialOpts(address, true), call, &Client::Name, request);              \
  }
VARNEL_PEER_BY(GetVM, id)
VARNEL_PEER_BY(GetJail, id)
VARNEL_PEER_BY(GetVMConsole, id)
VARNEL_PEER_BY(GetVMSerialLog, id)
VARNEL_PEER_BY(GetLocalHASTResourceStatus, resource_name)
VARNEL_PEER_BY(GetLocalNetworkBridgeStatus, network_id)
VARNEL_PEER_BY(GetNetworkTeardownStatus, network_id)
VARNEL_PEER_BY(ListVMSnapshots, id)
VARNEL_PEER_BY(GetJoinRequestStatus, request_id)
#undef VARNEL_PEER_BY

namespace {

// A template because the create, restore and delete requests are unrelated generated types that
// merely share these three setters.
template <class Req>
Req SnapshotRequest(const std::string& id, const std::string& physical_id, const std::string& snapshot_name) {
  Req r;
  r.set_id(id);
  r.set_physical_id(physical_id);
  r.set_snapshot_name(snapshot_name);
  return r;
}

}  // namespace

core::Result<api::CreateVMSnapshotResponse> PeerReporter::CreateVMSnapshot(const PeerCall& call,
                                                                          const std::string& address,
                                                                          const std::string& id,
                                                                          const std::string& snapshot_name) {
  // The empty physical id is the only difference between the two forms, so both send the same kind
  // of request.
  return CreateVMSnapshotFor(call, address, id, "", snapshot_name);
}

core::Result<api::CreateVMSnapshotResponse> PeerReporter::CreateVMSnapshotFor(const PeerCall& call,
                                                                             const std::string& address,
                                                                             const std::string& id,
                                                                             const std::string& physical_id,
                                                                             const std::string& snapshot_name) {
  return Invoke(*this, address, dialOpts(address, true), call, &Client::CreateVMSnapshot,
                SnapshotRequest<api::CreateVMSnapshotRequest>(id, physical_id, snapshot_name));
}

core::Result<api::RestoreVMSnapshotResponse> PeerReporter::RestoreVMSnapshot(const PeerCall& call,
                                                                            const std::string& address,
                                                                            const std::string& id,
                                                                            const std::string& snapshot_name) {
  // Restore and delete offer no form with a physical id, so theirs is always sent empty.
  return Invoke(*this, address, dialOpts(address, true), call, &Client::RestoreVMSnapshot,
                SnapshotRequest<api::RestoreVMSnapshotRequest>(id, "", snapshot_name));
}

core::Result<api::DeleteVMSnapshotResponse> PeerReporter::DeleteVMSnapshot(const PeerCall& call,
                                                                          const std::string& address,
                                                                          const std::string& id,
                                                                          const std::string& snapshot_name) {
  return Invoke(*this, address, dialOpts(address, true), call, &Client::DeleteVMSnapshot,
                SnapshotRequest<api::DeleteVMSnapshotRequest>(id, "", snapshot_name));
}

// ListVMSnapshots sets the id alone; this form is for callers that also have a physical id to
// send.
core::Result<api::ListVMSnapshotsResponse> PeerReporter::ListVMSnapshotsFor(const PeerCall& call,
                                                                           const std::string& address,
                                                                           const std::string& id,
                                                                           const std::string& physical_id) {
  api::ListVMSnapshotsRequest request;
  request.set_id(id);
  request.set_physical_id(physical_id);
  return Invoke(*this, address, dialOpts(address, true), call, &Client::ListVMSnapshots, request);
}

// Goes through the request form so that both variants send the same set of fields and stay
// keyless.
core::Result<api::GetJoinRequestStatusResponse> PeerReporter::GetJoinRequestStatusUnauthenticated(
    const PeerCall& call, const std::string& address, const std::string& request_id,
    const std::string& introduction_code) {
  api::GetJoinRequestStatusRequest request;
  request.set_request_id(request_id);
  request.set_introduction_code(introduction_code);
  return GetJoinRequestStatusUnauthenticatedWithRequest(call, address, request);
}

core::Result<api::GetJoinRequestStatusResponse> PeerReporter::GetJoinRequestStatusUnauthenticatedWithRequest(
    const PeerCall& call, const std::string& address, const api::GetJoinRequestStatusRequest& given) {
  // target_address stays behind so that the receiver answers from its own state instead of
  // forwarding again; the reservation id goes along, since only the leader can deliver the
  // prepared certificate it names.
  api::GetJoinRequestStatusRequest request;
  // Fields are copied one by one, not by copying the message and clearing one, so a field added to
  // the message later is not passed on until it is named here.
  request.set_request_id(given.request_id());
  request.set_introduction_code(given.introduction_code());
  request.set_recipient_tls_certificate_pem(given.recipient_tls_certificate_pem());
  request.set_prepared_certificate_reservation_id(given.prepared_certificate_reservation_id());
  request.set_colony_epoch(given.colony_epoch());
  return Invoke(*this, address, dialOpts(address, false), call, &Client::GetJoinRequestStatus, request);
}

// One table serves VMs and jails: the callers cast the number to VMPhase or JailPhase, so both
// enumerations must keep these values. Matching is exact, so "ready" gives 2 while "Ready" gives
// 0.
int PhaseNumber(const std::string& phase) {
  static const std::map<std::string, int> kPhases = {
      {"creating", 1}, {"ready", 2}, {"deleting", 3}, {"error", 4}, {"stopped", 5}};
  auto it = kPhases.find(phase);
  return it == kPhases.end() ? 0 : it->second;
}

namespace {

// A report's outcome: the call's error, else the leader's in-band refusal as an error.
template <class Resp>
core::Error ReportOutcome(const core::Result<Resp>& answer) {
  // The call's own error is tested first because a failed result has no response to read. A
  // default Error at the end stands for success.
  if (!answer.ok()) return answer.error();
  if (!answer->error().empty()) return core::Error::New(answer->error());
  return core::Error();
}

}  // namespace

core::Error PeerReporter::ReportVMPhase(const PeerCall& call, const std::string& address, const std::string& id,
                                        const std::string& phase, const std::string& phase_error) {
  api::ReportVMPhaseRequest request;
  request.set_id(id);
  // An unknown text is not rejected here: it goes out as 0, and phase_error is sent with it
  // whatever the phase.
  request.set_phase(static_cast<api::VMPhase>(PhaseNumber(phase)));
  request.set_phase_error(phase_error);
  // The answer passes through ReportOutcome because an RPC can succeed while the leader refuses
  // the report; looking at the call alone would take that refusal for success.
  return ReportOutcome(Invoke(*this, address, dialOpts(address, true), call, &Client::ReportVMPhase, request));
}

core::Error PeerReporter::ReportJailPhase(const PeerCall& call, const std::string& address, const std::string& id,
                                          const std::string& phase, const std::string& phase_error) {
  api::ReportJailPhaseRequest request;
  request.set_id(id);
  request.set_phase(static_cast<api::JailPhase>(PhaseNumber(phase)));
  request.set_phase_error(phase_error);
  return ReportOutcome(Invoke(*this, address, dialOpts(address, true), call, &Client::ReportJailPhase, request));
}

// Sends only the id, with no phase. As with the phase reports, an empty error means that the call
// succeeded and the response carried no refusal. Nothing is retried, so a caller that needs the
// report to arrive has to act on the error.
core::Error PeerReporter::ReportVMTeardownComplete(const PeerCall& call, const std::string& address,
                                                   const std::string& id) {
  api::ReportVMTeardownCompleteRequest request;
  request.set_id(id);
  return ReportOutcome(
      Invoke(*this, address, dialOpts(address, true), call, &Client::ReportVMTeardownComplete, request));
}

core::Error PeerReporter::ReportJailTeardownComplete(const PeerCall& call, const std::string& address,
                                                     const std::string& id) {
  api::ReportJailTeardownCompleteRequest request;
  request.set_id(id);
  return ReportOutcome(
      Invoke(*this, address, dialOpts(address, true), call, &Client::ReportJailTeardownComplete, request));
}

}  // namespace varnel::manager
