/*
 * Carries out the backfill command: it obtains the restart token, derives the shared peer key from
 * it, makes sure that the key's hash is in the Raft state, then writes the key into both
 * configuration files and restarts keeperd. The comparisons with keys already present, and the
 * Raft step, come before the configuration is written, so a conflict leaves both files as they
 * were. Running it again with the same token is accepted, since equal keys and an equal Raft
 * record count as done.
 */
#include "cmd/varnelctl/backfill.h"

#include <grpcpp/channel.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "cmd/varnelctl/deadline.h"
#include "cmd/varnelctl/varnelctl.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/apikey/apikey.h"
#include "internal/core/atomic_file.h"
#include "internal/core/clock.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"
#include "internal/joincredential/lenient.h"
#include "internal/localraft/localraft.h"
#include "internal/managerrpc/client.h"
#include "internal/newfile/newfile.h"
#include "internal/tlsdial/tlsdial.h"

namespace varnel::varnelctl {

namespace {

namespace pb = varnel::internal::v1;

constexpr char kPrefix[] = "varnelctl peer-credential-backfill: ";
// Covers a whole exchange, not one call: the local status query and the leader's answer share one
// such span, and the later Raft step gets a new one.
constexpr auto kTalkDeadline = std::chrono::seconds(15);
constexpr char kDefaultPeerPort[] = "17700";

constexpr char kUsage[] =
    "usage: varnelctl peer-credential-backfill [flags]\n"
    "\n"
    "Backfills the shared Colony peer API key on a Comb that predates automatic join credential\n"
    "delivery. First make sure the current Raft leader has a restart-guardrail token and has\n"
    "restarted keeperd since it got it; then run this on the leader, and after it on each other\n"
    "existing Comb. A follower without a local token retrieves it from the leader in an envelope\n"
    "encrypted to its pinned TLS certificate, over verified TLS only.\n"
    "\n"
    "Only the key's hash is stored in Raft; the same key is derived locally from the token, written\n"
    "into keeperd.json (peer_api_key) and frontend.json (manager_api_key), and keeperd is restarted.\n"
    "The front end is not restarted: it reads its manager_api_key live. Root only; the key and the\n"
    "token are never printed.\n"
    "\n"
    "When this Comb is not the leader and the shared key is not yet in Raft, run the command on the\n"
    "leader first, wait for replication, then retry here.\n"
    "\n"
    "Flags:\n";

core::Error Fail(std::string text) { return core::Error::New(std::move(text)); }

// Closes the Raft client on each way out of a function. It holds only a reference, so it must be
// declared after the result that owns the client, and is then destroyed before it.
struct Closing {
  raftclient::Client& c;
  ~Closing() { (void)c.Close(); }
};

// Two lower-case digits for each byte, high half first: 0xAB becomes "ab".
std::string Hex(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {kHex[data[i] >> 4], kHex[data[i] & 15]};
  return out;
}

// 32 random bytes, written as 64 hex digits. Each fetch makes its own, and memberRestartToken
// compares the value that comes back, so a credential sealed for an earlier request does not pass.
core::Result<std::string> Challenge() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("the random source failed");
  return Hex(raw, sizeof raw);
}

// keeperd.json's node id, else tallyd's, which must agree.
core::Result<std::string> SettleNodeID(const nodeconfig::Config& cfg, const std::string& raft_node) {
  // An empty configured id takes the Raft id, and the comparison below then holds by itself; the
  // test for empty is what refuses when neither side names a node. For example "" with "comb2"
  // gives "comb2", while "comb1" with "comb2" fails.
  const std::string node = cfg.NodeID.empty() ? raft_node : cfg.NodeID;
  if (node.empty() || node != raft_node) {
    return Fail("keeperd node_id " + core::Quote(cfg.NodeID) + " does not match local Raft node_id " +
                core::Quote(raft_node));
  }
  return node;
}

// Works from the inside out: it checks the TLS settings and this Comb's own certificate and key,
// asks the local tallyd who leads, calls that leader over verified TLS, and opens the answer with
// the private key. Faults in the local setup are thus reported before a connection is made.
core::Result<std::string> fetchMemberRestartGuardrailToken(const backfillPaths& paths, const nodeconfig::Config& cfg) {
  // An unset peer_tls counts as on; only an explicit false is refused, besides a missing
  // certificate or key path.
  if (cfg.TLSCert.empty() || cfg.TLSKey.empty() || (cfg.PeerTLS.has_value() && !*cfg.PeerTLS)) {
    return Fail(
        "restart-guardrail token is absent and this Comb is not configured for verified peer TLS; provision the "
        "token locally before backfill");
  }
  auto cert_pem = core::ReadFile(cfg.TLSCert);
  if (!cert_pem.ok()) return core::Wrap("reading this Comb's pinned TLS certificate", cert_pem.error());
  auto block = hostcert::DecodePEM(*cert_pem);
  if (!block || block->Type != "CERTIFICATE") return Fail("this Comb's tls_cert is malformed");
  // The name is not used. The call is there to refuse bytes that do not parse as a certificate
  // before they are sent to the leader.
  if (auto parsed = hostcert::SubjectCommonName(block->Bytes); !parsed.ok()) {
    return core::Wrap("parsing this Comb's TLS certificate", parsed.error());
  }
  // Taken from the decoded certificate, not from the PEM text. It becomes part of the additional
  // data, which must come out the same where the credential is sealed and where it is opened.
  const std::string fingerprint = hostcert::Fingerprint(block->Bytes);
  auto key_pem = core::ReadFile(cfg.TLSKey);
  if (!key_pem.ok()) return core::Wrap("reading this Comb's TLS private key", key_pem.error());

  Deadline deadline(kTalkDeadline);
  auto raft = localraft::Dial(paths.tallyd);
  if (!raft.ok()) return raft.error();
  Closing closing{**raft};
  auto status = (*raft)->Status(deadline.ctx, pb::StatusRequest());
  if (!status.ok()) return core::Wrap("reading local Raft membership", status.error());
  // The fetch asks the leader, so a leader without a token has nobody to ask.
  if (status->is_leader()) {
    return Fail("this Comb is the current leader but has no local restart-guardrail token; provision it on the leader");
  }
  auto node = SettleNodeID(cfg, status->node_id());
  if (!node.ok()) return node.error();
  auto target = backfillLeaderTarget(*status, cfg);
  if (!target.ok()) return target.error();
  const std::string roots = cfg.PeerTLSCA.empty() ? paths.peer_ca : cfg.PeerTLSCA;
  // The hostname map is looked up by the bare host, while the connection goes to the address with
  // its port. When the map has no entry, the name passed here is empty.
  auto option = tlsdial::ManagerDialOption(true, roots, peerServerName(target->host, cfg.PeerTLSHostnameMap));
  if (!option.ok()) return core::Wrap("configuring verified TLS to Colony leader", option.error());
  auto leader = managerrpc::NewManagerServiceClient({option->Dial(target->address), {}});
  auto challenge = Challenge();
  if (!challenge.ok()) return core::Wrap("generating credential challenge", challenge.error());

  rpc::v1::GetMemberRestartGuardrailCredentialRequest request;
  // The node id, the certificate and the challenge sent here are the same values that are used
  // below to open and check the answer, so none of them may change in between.
  request.set_node_id(*node);
  request.set_recipient_tls_certificate_pem(*cert_pem);
  request.set_challenge(*challenge);
  auto answer = leader->GetMemberRestartGuardrailCredential(deadline.ctx, request);
  if (!answer.ok()) return core::Wrap("requesting the encrypted member credential", answer.error());
  // A hint means that leadership moved between the local status and this call. It is tested before
  // the error text so that the operator is told to retry.
  if (!answer->leader_hint().empty()) {
    return Fail("the selected Colony member is not leader; retry after Raft leadership is stable");
  }
  if (!answer->error().empty()) return Fail("requesting the encrypted member credential: " + answer->error());
  // The binding is checked twice: opening fails unless the additional data matches, and
  // memberRestartToken then compares the node id and the challenge inside the plaintext.
  auto plain = joincredential::Open(answer->sealed_credential(), *cert_pem, *key_pem,
                                    memberRestartAAD(*node, fingerprint, *challenge));
  if (!plain.ok()) return core::Wrap("decrypting the credential addressed to this Comb", plain.error());
  return memberRestartToken(*plain, *node, *challenge);
}

// The token from its file, or fetched from the leader and installed.
core::Result<std::string> obtainToken(const backfillPaths& paths, const nodeconfig::Config& cfg) {
  // lstat does not follow a symbolic link, so a link at this path fails the regular-file test even
  // when its target is a proper 0600 file.
  struct stat st;
  if (::lstat(paths.token.c_str(), &st) == 0) {
    // The mask also takes in the set-uid, set-gid and sticky bits, and the mode must match
    // exactly: 0400 is refused just as 0644 is.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
      return Fail(paths.token + " must be a regular file with mode 0600");
    }
    auto data = core::ReadFile(paths.token);
    if (!data.ok()) return core::Wrap("reading restart-guardrail token", data.error());
    // A file of nothing but white space gives an empty token here; the key derivation then refuses
    // it.
    return std::string(core::TrimSpace(*data));
  }
  // Only a missing file leads on to the fetch. After another error a token may well exist, so
  // nothing is fetched in its place.
  if (errno != ENOENT) {
    return core::Wrap("checking restart-guardrail token " + paths.token, core::PathError("lstat", paths.token, errno));
  }
  auto token = fetchMemberRestartGuardrailToken(paths, cfg);
  if (!token.ok()) return token.error();
  // Installed before the key is derived and compared, so when a later step fails, the next run
  // finds the token here and need not ask the leader again.
  if (core::Error e = newfile::writeNewTokenAtomic(paths.token, *token)) {
    return core::Wrap("installing Colony restart-guardrail token", e);
  }
  return token;
}

// Makes sure that the hash of key stands in the Raft state under the reserved id. A follower only
// asks whether it is there; the leader lists the records, accepts an identical one and creates it
// when there is none. A second call with the same key therefore changes nothing.
core::Error ensureColonyPeerKey(const core::Context& ctx, const std::string& tallyd_config, bool leader,
                                const std::string& key) {
  const std::string hash = apikey::HashAPIKey(key);
  auto raft = localraft::Dial(tallyd_config);
  if (!raft.ok()) return core::Wrap("connecting to local Raft", raft.error());
  Closing closing{**raft};
  if (!leader) {
    pb::ValidateAPIKeyHashRequest request;
    request.set_hashed_key(hash);
    auto answer = (*raft)->ValidateAPIKeyHash(ctx, request);
    if (!answer.ok()) return core::Wrap("checking replicated peer key", answer.error());
    // A known hash is not enough: it must belong to the reserved record and carry the operator
    // role, or the same key stored under another id would pass.
    if (answer->valid() && answer->key_id() == kSharedPeerKeyID && answer->role() == "operator") return core::Error();
    return Fail(
        "the shared peer key is not in this Comb's Raft state; run varnelctl peer-credential-backfill on the Colony "
        "leader first, then retry here");
  }
  auto listed = (*raft)->ListAPIKeys(ctx, pb::ListAPIKeysRequest());
  if (!listed.ok()) return core::Wrap("listing leader API keys", listed.error());
  // A leader hint here means that this node no longer leads, although the earlier status said so.
  // When both are filled, the error text is the one reported.
  if (!listed->error().empty() || !listed->leader_hint().empty()) {
    return Fail("listing leader API keys: " +
                (listed->error().empty() ? "leader is " + listed->leader_hint() : listed->error()));
  }
  // The first record with the reserved id decides. If its hash, name and role all match, the work
  // is done; if one differs, the command refuses, so an existing record is not overwritten.
  // Leaving the loop means that the id is free.
  for (const pb::ApiKey& k : listed->keys()) {
    if (k.id() != kSharedPeerKeyID) continue;
    if (k.hashed_key() == hash && k.name() == kSharedPeerKeyName && k.role() == "operator") return core::Error();
    return Fail("reserved shared peer API key record conflicts with the restart token; refusing to overwrite it");
  }
  pb::Command command;
  pb::ApiKey* record = command.mutable_create_api_key()->mutable_key();
  record->set_id(kSharedPeerKeyID);
  record->set_name(kSharedPeerKeyName);
  record->set_hashed_key(hash);
  record->set_created_unix(core::UnixSeconds(core::SystemClock().Now()));
  record->set_role("operator");
  pb::ApplyRequest apply;
  if (!command.SerializeToString(apply.mutable_payload())) {
    return Fail("encoding shared peer key record: the record does not serialize");
  }
  // Shorter than the caller's 15-second deadline, which also has to cover the status query and the
  // listing.
  apply.set_timeout_ms(10000);
  auto applied = (*raft)->Apply(ctx, apply);
  // Two separate failures: the call itself, and a call that was answered but whose command was
  // turned down.
  if (!applied.ok()) return core::Wrap("recording shared peer key", applied.error());
  if (!applied->error().empty()) return Fail("recording shared peer key: " + applied->error());
  return core::Error();
}

core::Error saveLocalPeerCredential(nodeconfig::Manager& keeperd, const frontendconfig::Manager& frontend,
                                    const std::string& key, nodeconfig::Config cfg, frontendconfig::Config fcfg) {
  cfg.PeerAPIKey = key;
  if (core::Error e = keeperd.Save(cfg)) return core::Wrap("saving keeperd peer_api_key", e);
  fcfg.ManagerAPIKey = key;
  if (core::Error e = frontend.Save(fcfg)) return core::Wrap("saving frontend manager_api_key", e);
  return core::Error();
}

}  // namespace

// The order of the three fields is part of the format: sealing and opening must build the same
// bytes, or opening fails.
std::string memberRestartAAD(std::string_view node_id, std::string_view fingerprint, std::string_view challenge) {
  return joincredential::AdditionalData(joincredential::kMemberRestartTokenLabel, {node_id, fingerprint, challenge});
}

core::Result<std::string> memberRestartToken(std::string_view plaintext, std::string_view node_id,
                                             std::string_view challenge) {
  // One text serves all failures below, so the message does not tell which field was wrong.
  const core::Error bad = Fail("decrypted credential is malformed or bound to a different Comb");
  auto object = joincredential::ParseObject(plaintext, "member credential");
  if (!object.ok()) return bad;
  // Version 0 and an empty token are both refused by the last check, so a field that leaves its
  // variable untouched cannot pass for a good one.
  int64_t version = 0;
  std::string node, sent, token;
  if (joincredential::LenientInt(*object, "version", &version) || joincredential::LenientString(*object, "node_id", &node) ||
      joincredential::LenientString(*object, "challenge", &sent) ||
      joincredential::LenientString(*object, "token", &token)) {
    return bad;
  }
  if (version != 1 || node != node_id || sent != challenge || token.empty()) return bad;
  return token;
}

// Takes the host from the leader's Raft address and the port from this Comb's own configuration,
// since the port in the Raft address is not keeperd's.
core::Result<leaderTarget> backfillLeaderTarget(const internal::v1::StatusResponse& status,
                                                const nodeconfig::Config& cfg) {
  std::string address;
  for (const auto& s : status.servers()) {
    // The test for an empty leader id keeps a server entry without an id from matching while no
    // leader is known. The loop does not stop at a match, so among equal ids the last one counts.
    if (!status.leader_id().empty() && s.id() == status.leader_id()) address = s.address();
  }
  if (address.empty()) return Fail("local Raft status does not identify the current leader address");
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return core::Wrap("invalid Raft leader address " + core::Quote(address), hp.error());
  std::string port = cfg.PeerKeeperdPort;
  if (port.empty()) {
    auto rpc = addrpolicy::SplitHostPort(cfg.RPCAddr);
    port = rpc.ok() && !rpc->port.empty() ? rpc->port : kDefaultPeerPort;
  }
  return leaderTarget{hp->host, addrpolicy::JoinHostPort(hp->host, port)};
}

// The first entry with the exact host and a name that is not empty wins. Spaces are trimmed around
// an entry but not around its equals sign, and an IPv6 host is written without brackets, as
// leaderTarget.host has it.
std::string peerServerName(std::string_view host, std::string_view hostname_map) {
  for (const std::string& entry : core::Split(hostname_map, ",")) {
    const std::string_view e = core::TrimSpace(entry);
    const size_t eq = e.find('=');
    if (eq == std::string_view::npos) continue;
    if (e.substr(0, eq) == host && eq + 1 < e.size()) return std::string(e.substr(eq + 1));
  }
  return "";
}

core::Error backfillPeerCredential(const backfillPaths& paths, core::Runner& runner) {
  nodeconfig::Manager keeperd(paths.keeperd);
  auto cfg = keeperd.Load();
  if (!cfg.ok()) return core::Wrap("reading keeperd config", cfg.error());
  auto token = obtainToken(paths, *cfg);
  if (!token.ok()) return token.error();
  auto key = joincredential::DeriveColonyPeerAPIKey(*token);
  if (!key.ok()) return key.error();
  frontendconfig::Manager frontend{paths.frontend};
  auto fcfg = frontend.Load();
  if (!fcfg.ok()) return core::Wrap("reading frontend config", fcfg.error());
  // An empty field or an equal key may go on, so a run that stopped halfway can be repeated. Only
  // a different key, which something may still depend on, is refused.
  if (!cfg->PeerAPIKey.empty() && cfg->PeerAPIKey != *key) {
    return Fail("keeperd.json already has a different peer_api_key; refusing to replace it");
  }
  if (!fcfg->ManagerAPIKey.empty() && fcfg->ManagerAPIKey != *key) {
    return Fail("frontend.json already has a different manager_api_key; refusing to replace it");
  }
  {
    // A new deadline, so that time spent on fetching the token does not count against the Raft
    // step. The block ends it before the files are written and the service is restarted.
    Deadline deadline(kTalkDeadline);
    auto local = localraft::Query(deadline.ctx, paths.tallyd);
    if (!local.ok()) return core::Wrap("reading local Raft status", local.error());
    auto node = SettleNodeID(*cfg, local->NodeID);
    if (!node.ok()) return node.error();
    // Kept in cfg, so a keeperd.json that had no node id gets the settled one in the save below.
    cfg->NodeID = *node;
    if (core::Error e = ensureColonyPeerKey(deadline.ctx, paths.tallyd, local->IsLeader, *key)) return e;
  }
  if (core::Error e = saveLocalPeerCredential(keeperd, frontend, *key, *cfg, *fcfg)) return e;
  core::Command restart{.name = "service", .args = {"varnel_keeperd", "restart"}, .merge_stderr = true};
  auto ran = runner.Run(core::Context::Background(), restart);
  // Either the command could not be run, which gives an error and no output, or it ran and ended
  // with a status other than 0. The message says that the files are already written, because
  // nothing is rolled back.
  if (!ran.ok() || ran->exit_code != 0) {
    const std::string cause = ran.ok() ? core::ExitText(*ran) : ran.error().message();
    const std::string output = ran.ok() ? std::string(core::TrimSpace(ran->out)) : "";
    return Fail("credentials were written but restarting varnel_keeperd failed: " + cause + ": " + output);
  }
  return core::Error();
}

// Returns 2 for a faulty command line, 1 when the user is not root or the backfill fails, and 0
// otherwise.
int runPeerCredentialBackfill(const Args& args, IO& io) {
  backfillPaths paths;
  core::FlagSet fs("varnelctl peer-credential-backfill");
  fs.SetUsageHeader(kUsage);
  fs.String("manager-config", &paths.keeperd, "keeperd.json path");
  fs.String("frontend-config", &paths.frontend, "frontend.json path");
  fs.String("tallyd-config", &paths.tallyd, "tallyd.json path");
  fs.String("token-file", &paths.token, "Colony restart-guardrail token path");
  if (fs.Parse(args, io.err) != core::FlagSet::Outcome::kOk) return 2;
  if (!fs.Args().empty()) {
    io.err << kPrefix << "unexpected argument " << core::Quote(fs.Args().front()) << "\n";
    return 2;
  }
  // Stops once the flags and arguments are known to be good, before the root test, so a check
  // needs no privileges and touches nothing.
  if (io.check_only) return 0;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "run as root; it writes daemon configuration and restarts services\n";
    return 1;
  }
  core::PosixRunner runner;
  if (core::Error e = backfillPeerCredential(paths, runner)) {
    io.err << kPrefix << e.message() << "\n";
    return 1;
  }
  io.out << kPrefix
         << "the Colony peer key is in keeperd.json and frontend.json and keeperd was restarted; neither the key nor "
            "the token is shown\n";
  return 0;
}

}  // namespace varnel::varnelctl
