/*
 * Records a one-time permission for another Comb to join, but only against a join request that the
 * local tallyd reports. Control runs through runJoinAuthorize in a fixed order: command line, root
 * check, connection to tallyd, one read of leadership and pending requests, then
 * joinauth::Authorize, which gets that list together with the flag values. The steps that can
 * refuse come before Authorize, so a failure in them leaves the store untouched. Leadership does
 * not block the write; it decides the exit status and the closing warning.
 */
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/context.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/joinauth/joinauth.h"
#include "internal/localraft/localraft.h"

namespace varnel::varnelctl {

namespace {

namespace pb = varnel::internal::v1;

constexpr char kPrefix[] = "varnelctl join-authorize: ";

constexpr char kUsage[] =
    "usage: /usr/local/sbin/varnelctl join-authorize --node-id ID --fingerprint FP [--request-id ID]\n"
    "\n"
    "Creates ONE single-use entry in the Colony's root-owned authorization store,\n"
    "authorizing a named Comb to join.\n"
    "\n"
    "It prints the pending join request it matched against BEFORE it writes\n"
    "anything: comparing the joining Comb's own screen with that request is the\n"
    "step no automation can do.\n"
    "\n"
    "Entries are single-use, expire (24 hours by default) and are read ONLY by the\n"
    "Colony's current leader: run on a follower, the entry must be created on the\n"
    "leader as well.\n"
    "\n"
    "Root only. It needs no checkout: it is the installed program at\n"
    "/usr/local/sbin/varnelctl.\n"
    "\n"
    "Exit status is 0 only when an entry was written. Every refusal exits\n"
    "non-zero and writes nothing.\n"
    "\n"
    "Flags:\n";

// Covers the status call and the listing together, not each one: if the status takes 4 s, the
// listing has 2 s left.
constexpr auto kReadDeadline = std::chrono::seconds(6);

// Protobuf gives an empty name for a number its enum does not define. Such a status is shown as
// its number, so an undefined value 99 becomes "99" rather than a blank.
std::string StatusName(pb::JoinRequestStatus status) {
  const std::string& name = pb::JoinRequestStatus_Name(status);
  return name.empty() ? std::to_string(static_cast<int>(status)) : name;
}

struct PendingAnswer {
  std::vector<joinauth::PendingRequest> requests;
  // Taken from the status answer; runJoinAuthorize looks at it only after the entry has been
  // written.
  bool is_leader = false;
};

// Both reads under one deadline.
core::Result<PendingAnswer> listPendingJoinRequests(raftclient::Client& client) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kReadDeadline);
  // Calls the cancel function on every way out, the early error returns included. It holds a
  // reference, so it has to be declared after cancel and is destroyed before it.
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};
  auto status = client.Status(ctx, pb::StatusRequest());
  if (!status.ok()) return core::Wrap("asking this Comb's tallyd for its status", status.error());
  auto listed = client.ListPendingJoinRequestsLocal(ctx, pb::ListPendingJoinRequestsRequest());
  if (!listed.ok()) return core::Wrap("asking this Comb's tallyd for its pending join requests", listed.error());
  // The call itself can succeed while the answer carries an error text. Without this check such an
  // answer would pass for a list of requests, possibly an empty one.
  if (!listed->error().empty()) {
    return core::Error::New("asking this Comb's tallyd for its pending join requests: " + listed->error());
  }
  PendingAnswer answer{.is_leader = status->is_leader()};
  for (const pb::PendingJoinRequest& r : listed->requests()) {
    // Filled by position, so the order must follow the fields of joinauth::PendingRequest. Several
    // neighbours are strings, and two of them swapped would still compile.
    answer.requests.push_back({r.request_id(), r.node_id(), r.raft_bind_address(), r.tls_cert_fingerprint(),
                               r.requested_at_unix(), r.expires_at_unix(), StatusName(r.status())});
  }
  return answer;
}

}  // namespace

// Returns 2 for a command line it cannot use and 1 for a failure after that.
int runJoinAuthorize(const Args& args, IO& io) {
  std::string node_id, fingerprint, ca_fingerprint, ca_holder, request_id, store, tallyd_config;
  // Stands unless --expires-in replaces it, and reaches Authorize as the entry's lifetime.
  std::chrono::nanoseconds expires_in = std::chrono::hours(24);
  core::FlagSet fs("varnelctl join-authorize");
  fs.SetUsageHeader(kUsage);
  fs.String("node-id", &node_id,
            "the joining Comb's raft identity, exactly as its own Machine page shows it (required)");
  fs.String("fingerprint", &fingerprint,
            "that Comb's keeperd TLS certificate fingerprint, exactly as its own Machine page shows it (required)");
  fs.String("colony-ca-fingerprint", &ca_fingerprint,
            "the Colony CA's fingerprint, in colonyca's own format: the lowercase hex SHA-256 of the CA certificate's "
            "DER bytes, with no prefix and no separators. Pin it when this Colony uses raft transport TLS - the "
            "joining Comb checks the CA it is given against this value, and a CA that does not match stops the join");
  fs.String("colony-ca-holder", &ca_holder,
            "the raft identity of the member that HOLDS the Colony CA key - the Comb that ran `varnelctl colony-ca "
            "init`. Give it when this Colony uses raft transport TLS and the joining Comb is to be given a leaf "
            "issued from that CA. It is needed because the CA key does not move: only that member can issue a leaf, "
            "and it is not necessarily the Colony's leader");
  fs.String("request-id", &request_id,
            "narrow the match to one pending request, when the same Comb has more than one outstanding");
  fs.String("authorizations", &store,
            "path to the authorization store; defaults to /usr/local/etc/varnel/join-authorizations.json");
  fs.String("tallyd-config", &tallyd_config,
            "path to tallyd.json, to find the local tallyd socket; defaults to /usr/local/etc/varnel/tallyd.json");
  fs.Duration("expires-in", &expires_in,
              "how long the new entry lasts; entries are single-use, so this is a ceiling on an operator forgetting "
              "one");
  if (fs.Parse(args, io.err) != core::FlagSet::Outcome::kOk) return 2;
  // The command takes flags only. A bare word, as in "join-authorize comb2", is refused instead of
  // being ignored, and only the first one is quoted.
  if (!fs.Args().empty()) {
    io.err << kPrefix << "unexpected argument " << core::Quote(fs.Args().front()) << "\n";
    return 2;
  }
  // An empty value counts as a missing one, so --node-id "" is refused here too.
  if (node_id.empty() || fingerprint.empty()) {
    io.err << kPrefix << "--node-id and --fingerprint are both required.\n"
           << "\n"
           << "Both are read off the JOINING Comb's own Machine page; neither is on this\n"
           << "Comb's page, and neither can be guessed. An entry that named a Comb without\n"
           << "its certificate would authorize whatever certificate that identity presented\n"
           << "next.\n";
    return 2;
  }
  // Placed after the command line checks and before the root check, so a check-only run can judge
  // the arguments without privileges, a running tallyd or a store.
  if (io.check_only) return 0;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "must run as root.\n"
           << "\n"
           << "The authorization store is root-owned and mode 0600, and that ownership is\n"
           << "the security property: it is the one thing an Admin of this Colony cannot\n"
           << "do. A store written as anyone else would be a file nobody can trust. A\n"
           << "Colony asked to approve a join that was not authorized refuses the approval\n"
           << "and names this command.\n";
    return 1;
  }
  auto client = localraft::Dial(tallyd_config);
  if (!client.ok()) {
    io.err << kPrefix << client.error().message() << "\n";
    return 1;
  }
  // Closes the connection on each return below. Being declared after client, it runs while the
  // client still exists; the result of Close is dropped because the exit status is already
  // settled.
  struct Closing {
    raftclient::Client& c;
    ~Closing() { (void)c.Close(); }
  } closing{**client};
  auto pending = listPendingJoinRequests(**client);
  // An unreadable list is kept apart from an empty one: it ends the command here, before Authorize
  // sees anything.
  if (!pending.ok()) {
    io.err << kPrefix << "could not read this Comb's pending join requests: " << pending.error().message() << "\n"
           << "\n"
           << "An entry is only worth creating against a request this Colony actually\n"
           << "holds, and this command will not write one blind. Check that varnel_tallyd\n"
           << "is running and that tallyd.json names the right socket.\n";
    return 1;
  }
  // Matching, printing and writing all happen inside this call, which is why it is handed the
  // output stream. Flags that were not given arrive as empty strings.
  auto authorized = joinauth::Authorize(pending->requests, {.store_path = store,
                                                            .node_id = node_id,
                                                            .fingerprint = fingerprint,
                                                            .request_id = request_id,
                                                            .lifetime = expires_in,
                                                            .colony_ca_fingerprint = ca_fingerprint,
                                                            .colony_ca_holder = ca_holder,
                                                            .out = &io.out});
  if (!authorized.ok()) {
    io.err << kPrefix << authorized.error().message() << "\n";
    return 1;
  }
  // Uses the status read before the write; tallyd is not asked a second time.
  if (pending->is_leader) return 0;
  // The one path that returns 1 although an entry was written. A caller must not take status 1 as
  // proof that the store is unchanged.
  io.err << "\nvarnelctl join-authorize: this Comb is NOT the Colony's leader.\n"
            "\n"
            "The entry above was written here and is correct, but only the leader\n"
            "reads the authorization store - an entry on a follower is one no\n"
            "approval will ever consult. Run the same command on the leader before\n"
            "expecting the join to be approvable.\n";
  return 1;
}

}  // namespace varnel::varnelctl
