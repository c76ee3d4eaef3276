/*
 * Restarts a list of daemons on this host one at a time and stops at the first one that does not
 * prove itself by its port. Run picks the Host and the output stream and gives them to an Engine.
 * Its Go settles the ports and then leadership before anything is changed; after that restartOne
 * writes a record, issues the restart and probes. The steps share one Outcome, which Go returns on
 * success and refusal alike. HostCommand does the real work through sockstat, service and the
 * local tallyd, with ListeningFrom reading the sockstat text.
 */
#include "internal/forcerestart/forcerestart.h"

#include <unistd.h>

#include <climits>
#include <iostream>

#include "internal/commonconfig/commonconfig.h"
#include "internal/core/context.h"
#include "internal/core/text.h"
#include "internal/localraft/localraft.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/restartplan/records.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::forcerestart {

namespace {

// These paths stand in for Options fields that are left empty.
constexpr char kGuardrailDir[] = "/var/db/varnel/guardrail";
constexpr char kTallydConfig[] = "/usr/local/etc/varnel/tallyd.json";
constexpr char kKeeperdConfig[] = "/usr/local/etc/varnel/keeperd.json";
constexpr char kCommonConfig[] = "/usr/local/etc/varnel/common.json";
// This is wording for messages. The real wait comes from kProbes and the one-second pause in
// restartOne, so a change to either has to be made here too.
constexpr char kProbeWindow[] = "15s";
constexpr auto kLeadershipDeadline = std::chrono::seconds(6);

// The built-in plan renders as "varnel_keeperd:17700 varnel_tallyd:17600".
std::string renderPlan(const std::vector<Service>& plan) {
  std::vector<std::string> steps;
  for (const Service& s : plan) steps.push_back(s.ServiceName() + ":" + std::to_string(s.port));
  return core::Join(steps, " ");
}

// One object serves one run: result_ gathers entries as the steps go by, so a second Go would
// append to the lists of the first.
class Engine {
 public:
  // The plan and the paths are copied, so the Options may go away afterwards. The host and the
  // stream are held by reference and must outlive the engine.
  Engine(const Options& o, Host& host, std::ostream& out)
      : plan_(o.plan.empty() ? BuiltInPlan() : o.plan),
        host_(host),
        out_(out),
        guardrail_dir_(o.guardrail_dir.empty() ? kGuardrailDir : o.guardrail_dir),
        tallyd_config_(o.tallyd_config.empty() ? kTallydConfig : o.tallyd_config),
        keeperd_config_(o.keeperd_config.empty() ? kKeeperdConfig : o.keeperd_config),
        common_config_(o.common_config.empty() ? kCommonConfig : o.common_config) {}

  // A refusal returns from here with restarted and confirmed still empty; a stop inside the loop
  // returns with the services reached so far.
  Outcome Go() {
    // The whole plan is checked before the first restart. With keeperd:17700 followed by ferryd:0,
    // checking inside the restart loop would bring keeperd down before the run found that it could
    // not finish.
    for (const Service& s : plan_) {
      if (s.port > 0) continue;
      out_ << "force-restart: no known listener port for " << s.ServiceName() << ".\n"
           << "  force-restart confirms every restart by its listener port and will not guess one.\n"
           << "  NOTHING has been restarted.\n"
           << "  Add the daemon's fixed port to the restart plan first.\n";
      // The message is for people; the attached record lets a caller recognise this refusal
      // through core::As without comparing text.
      result_.err = core::Error::WithRecord("no known listener port for " + s.ServiceName() +
                                                ", and force-restart will not guess one",
                                            ErrNoKnownPort{s.ServiceName()});
      return result_;
    }

    // The name is used in the messages of this function alone, so a failed lookup is reported and
    // the run goes on with the placeholder.
    std::string host = "this Comb";
    if (auto name = host_.Hostname(); name.ok()) {
      host = *name;
    } else {
      out_ << "  could not read this host's name (" << name.error().message() << "); continuing.\n";
    }

    // This has to come before the restarts, because the answer comes from the local tallyd, which
    // the built-in plan restarts. An error is kept apart from "not the leader" and refuses just as
    // a leader does.
    auto leadership = host_.AskLeadership();
    if (!leadership.ok()) {
      leaderUnknown(leadership.error());
      // The cause goes in twice: inside the record for callers that look for ErrLeaderUnknown, and
      // as the wrapped error.
      result_.err = core::Error::WithRecord(
          "could not determine whether this Comb is the Colony's leader: " + leadership.error().message(),
          ErrLeaderUnknown{leadership.error()}, leadership.error());
      return result_;
    }
    if (leadership->IsLeader) {
      refuseLeader(host, *leadership);
      result_.err = core::Error::WithRecord(
          "this Comb is the Colony's current leader (raft state " + leadership->RaftState + ")",
          ErrIsLeader{leadership->NodeID, leadership->RaftState});
      return result_;
    }
    // The details depend on what tallyd reported: "(raft state Follower, node comb2)" with both
    // values, no node part without an id, and no brackets at all without a raft state.
    out_ << "leader check: this Comb is not the leader";
    if (!leadership->RaftState.empty()) {
      out_ << " (raft state " << leadership->RaftState;
      if (!leadership->NodeID.empty()) out_ << ", node " << leadership->NodeID;
      out_ << ")";
    }
    out_ << ".\n";

    banner(host);
    out_ << "  restart plan, each confirmed by its own listener port:\n"
         << "    " << renderPlan(plan_) << "  (service:port, in this order)\n";
    // A false answer leaves the rest of the plan untouched; restartOne has by then filled in
    // stopped_at and err.
    for (const Service& s : plan_) {
      if (!restartOne(s)) return result_;
    }
    closing();
    return result_;
  }

 private:
  // False when the run stops here.
  bool restartOne(const Service& s) {
    const std::string name = s.ServiceName();
    out_ << "restarting " << name << " (waiting for port " << s.port << ") ...\n";
    // The record is written before the restart, so it is already on disk while the daemon is down.
    // The call returns nothing on purpose of flow: a record that cannot be written is reported,
    // and the restart goes ahead.
    writeForcedRecord(s);
    core::Error err = host_.RestartService(name);
    // Added before err is looked at, so the list printed by alreadyRestarted includes a service
    // whose command failed and which may be down.
    result_.restarted.push_back(name);
    if (err) {
      result_.stopped_at = name;
      result_.err = err;
      out_ << "  could not restart " << name << ": " << err.message() << "\n"
           << "  Stopping here rather than restarting the rest of the plan.\n";
      alreadyRestarted();
      return false;
    }
    // Counts the probes that gave no answer, which is different from the answer "not listening";
    // timeout reports the two differently.
    int broken = 0;
    // The first probe comes straight after the command returns. Fifteen probes have fourteen
    // pauses between them, so a port that never opens costs 14 s of sleep plus the time sockstat
    // takes.
    for (int probe = 1; probe <= kProbes; ++probe) {
      auto listening = host_.Listening(s.port);
      if (!listening.ok()) {
        // A failed probe uses up its turn but does not end the loop, so a later probe can still
        // confirm the service.
        ++broken;
      } else if (*listening) {
        result_.confirmed.push_back(name);
        out_ << "  " << name << " is listening on port " << s.port << "\n";
        return true;
      }
      // No pause follows the last probe, since nothing would look at the port afterwards.
      if (probe < kProbes) host_.Sleep(std::chrono::seconds(1));
    }
    result_.stopped_at = name;
    result_.err = core::Error::WithRecord(
        name + " did not open its listener port " + std::to_string(s.port) + " within " + kProbeWindow,
        UnconfirmedError{name, s.port, broken});
    timeout(s, broken);
    return false;
  }

  // Writes the pending-restart record for one service, or says why not. In the chain below the
  // success branch is the one that returns; the others fall through to the closing line about the
  // cooldown.
  void writeForcedRecord(const Service& s) {
    const std::string name = s.ServiceName();
    // Built for the messages; the store is given the directory and the service name instead.
    const std::string path = guardrail_dir_ + "/pending-restart-" + name + ".json";
    const restartplan::PendingStore store{guardrail_dir_};
    // There are three outcomes: an error for an unreadable record, an empty optional for none, and
    // a record. The first two must not be merged, or an unreadable record would be overwritten.
    auto existing = store.Load(name);
    if (!existing.ok()) {
      out_ << "  could not read the existing pending-restart record for " << name << " ("
           << existing.error().message() << ").\n"
           << "  Leaving it untouched. If it is stale, clear it by hand once\n"
           << "  you have confirmed no lease is held.\n";
    } else if (existing->has_value()) {
      // The first star opens the Result and the second the optional inside it; both were checked
      // by the conditions above.
      const restartplan::PendingRestart& p = **existing;
      out_ << "  a pending-restart record already exists for " << name << ":\n"
           << "    " << path << "\n"
           << "    (service " << p.service << ", node_id " << p.node_id << ", lease_id " << p.lease_id << ")\n"
           << "  Leaving it untouched - overwriting it would strand whatever\n"
           << "  lease wrote it, since that lease has no TTL. If that is a\n"
           << "  stale record from a restart that never came back, clear it by\n"
           << "  hand once you have confirmed no lease is held.\n";
    } else if (auto node = resolveNodeID(s); !node.ok()) {
      out_ << "  could not determine a node_id: " << node.error().message() << "\n"
           << "  Writing nothing: the guardrail only counts a restart record\n"
           << "  toward its cooldown when the holder is a known voter, so a\n"
           << "  record with no node_id would never block anything.\n";
    } else if (core::Error err = store.Save(name, *node, 0)) {
      out_ << "  could not write " << path << ": " << err.message() << "\n"
           << "  Writing nothing.\n";
    } else {
      // The node variable was declared in an earlier condition of this chain and stays in scope
      // here, where it is known to hold a value.
      out_ << "  recorded " << name << " restart by voter " << *node << " (lease_id 0, no lease taken)\n";
      return;
    }
    out_ << "  The guardrail cooldown will NOT learn about this force-restart.\n";
  }

  // The node id from one daemon's configuration (its loader falls back to common.json); empty when
  // the file does not load or names none.
  std::string loadNodeIDFrom(const std::string& short_name) const {
    // The short name selects the loader. A file that fails to load and a file without an id both
    // give an empty text, which tells resolveNodeID to try the next source.
    if (short_name == "tallyd") {
      auto cfg = tallydconfig::Manager{tallyd_config_}.Load();
      return cfg.ok() ? cfg->NodeID : "";
    }
    if (short_name == "keeperd") {
      auto cfg = nodeconfig::Manager(keeperd_config_).Load();
      return cfg.ok() ? cfg->NodeID : "";
    }
    return "";
  }

  // Tries the service's own file, the other daemon's file, common.json and at last the host name,
  // and takes the first non-empty id. A keeperd step without a usable keeperd.json thus gets the
  // id from tallyd.json.
  core::Result<std::string> resolveNodeID(const Service& s) const {
    const std::string other = s.name == "tallyd" ? "keeperd" : "tallyd";
    for (const std::string& daemon : {s.name, other}) {
      if (std::string id = loadNodeIDFrom(daemon); !id.empty()) return id;
    }
    // Read directly because the loaders' own fallback to this file is lost when the daemon file
    // itself does not load.
    if (auto common = commonconfig::Manager{common_config_}.Load(); common.ok() && !common->NodeID.empty()) {
      return common->NodeID;
    }
    auto host = host_.Hostname();
    const std::string prefix = "none of " + tallyd_config_ + ", " + keeperd_config_ + " and " + common_config_ +
                               " holds a node_id, and the host-name lookup ";
    if (!host.ok()) return core::WrapMessage(prefix + "failed: " + host.error().message(), host.error());
    // An empty name is turned into an error so that the caller writes no record without a node_id.
    if (host->empty()) return core::Error::New(prefix + "returned an empty name");
    return *host;
  }

  // Prints result_.restarted as it stands, so the current service must have been added before the
  // call.
  void alreadyRestarted() {
    out_ << "  ALREADY RESTARTED on this Comb, this run:\n"
         << "    " << (result_.restarted.empty() ? "(nothing)" : core::Join(result_.restarted, " ")) << "\n";
  }

  // The text promises a record with lease_id 0, which is the value writeForcedRecord passes to the
  // store; the two have to agree.
  void banner(const std::string& host) {
    out_ << "force-restart: about to restart " << renderPlan(plan_) << " on `" << host << "`\n"
         << "  This hands 'service' a restart directly. It acquires NO restart\n"
         << "  lease, runs NO quorum preflight and coordinates with NO other Comb.\n"
         << "  Restarting tallyd on more than one Comb at once can cost the\n"
         << "  cluster its quorum: that is why this command refuses to run on\n"
         << "  the current leader at all, and why leadership was settled before\n"
         << "  this banner rather than asked about afterwards. A coordinated\n"
         << "  restart is the Machine page's per-service control, which reserves\n"
         << "  a real cluster-wide lease.\n"
         << "\n"
         << "  It does still leave a record: each service gets the same\n"
         << "  pending-restart note a leased restart would, with lease_id 0,\n"
         << "  so the guardrail's 600s cooldown learns a restart happened\n"
         << "  here and blocks a second one on another Comb. It never takes\n"
         << "  a lease and never releases one.\n"
         << "\n";
  }

  // The claims that nothing was restarted and no record written hold because Go calls this before
  // the first restartOne. Moving the leader check later would make the text false.
  void refuseLeader(const std::string& host, const Leadership& l) {
    out_ << "force-restart: refusing. This Comb is the Colony's current leader.\n"
         << "    Comb `" << host << "`";
    if (!l.NodeID.empty()) out_ << ", raft node `" << l.NodeID << "`";
    if (!l.RaftState.empty()) out_ << ", raft state " << l.RaftState;
    out_ << "\n\n"
         << "  Raft applies every write in the Colony on the leader. In a\n"
         << "  multi-Comb Colony, a leader that goes down without handing over\n"
         << "  can cost the Colony its quorum.\n"
         << "\n"
         << "  This is the one restart this command will not perform, and it\n"
         << "  will not perform it on the strength of an operator being sure.\n"
         << "\n"
         << "  NOTHING has been restarted. This Comb is running exactly the\n"
         << "  build it was running a moment ago, and no pending-restart\n"
         << "  record was written for it.\n"
         << "\n"
         << "  The leader is a position, not a machine: the Combs to restart\n"
         << "  are the followers. Leadership moves, and this command's answer\n"
         << "  moves with it. tallyd's own control on the Machine page reserves\n"
         << "  a real cluster-wide lease and runs the quorum preflight that this\n"
         << "  command does not.\n"
         << "\n"
         << "  If this Comb has to be restarted now and nothing else can move\n"
         << "  leadership off it, that is a decision to make with the Colony's\n"
         << "  quorum in view. There is no flag on this command to make it.\n";
  }

  void leaderUnknown(const core::Error& cause) {
    out_ << "force-restart: refusing. Could not tell whether this Comb is the\n"
         << "  Colony's current leader.\n"
         << "    " << cause.message() << "\n"
         << "\n"
         << "  That is not the same answer as \"not the leader\", and it will\n"
         << "  not be treated as one. The check is the only thing standing\n"
         << "  between an operator and a leader restart, so a check without an\n"
         << "  answer refuses.\n"
         << "\n"
         << "  NOTHING has been restarted.\n"
         << "\n"
         << "  Check that varnel_tallyd is running, and that the socket in\n"
         << "    " << kTallydConfig << "\n"
         << "  is this Comb's own. If tallyd is not running at all,\n"
         << "  `service varnel_tallyd start` first, and wait for it to answer\n"
         << "  before coming back here.\n";
  }

  // Tells the operator where the plan halted and what state the host is in. It needs
  // result_.restarted to hold this service already.
  void timeout(const Service& s, int broken) {
    const std::string name = s.ServiceName();
    out_ << name << " did not open its listener port " << s.port << " within " << kProbeWindow << ".\n"
         << "  That is a sockstat(1) port check, not a 'service\n"
         << "  status' check - 'status' is not trustworthy on this\n"
         << "  host, which is why the port is checked instead.\n";
    // With 15 failed probes this reads "15 of the 15 probes"; with none the paragraph is left out,
    // and the port simply never opened.
    if (broken > 0) {
      out_ << "  " << broken << " of the " << kProbes << " probes could not be answered at all: sockstat\n"
           << "  itself failed. Treat this as a broken measurement as much\n"
           << "  as a daemon that did not come up.\n";
    }
    out_ << "  Stopping here rather than restarting the next\n"
         << "  service: a half-restarted keeperd/tallyd pair is\n"
         << "  exactly the state that strands a restart lease.\n";
    alreadyRestarted();
    // The log file goes by the short name, so varnel_keeperd points to keeperd.log.
    out_ << "  NOT restarted: every service after " << name << " in\n"
         << "  the plan above, so this Comb is now running a mix\n"
         << "  of the old and the new build. Finish or roll back\n"
         << "  before touching the next Comb.\n"
         << "  See /var/log/varnel/" << s.name << ".log\n";
  }

  // Reached when the whole plan was confirmed. An open port shows that a daemon is up but not
  // which build it runs, so the operator is sent to the logs.
  void closing() {
    out_ << "\n"
         << "force-restart: done.\n"
         << "  Confirm the running build, not the one on disk:\n"
         << "    grep build= /var/log/varnel/keeperd.log /var/log/varnel/tallyd.log\n"
         << "      | tail -2\n"
         << "  and check the Machine page's colony view before moving on to\n"
         << "  the next Comb.\n";
  }

  const std::vector<Service> plan_;
  Host& host_;
  std::ostream& out_;
  const std::string guardrail_dir_, tallyd_config_, keeperd_config_, common_config_;
  Outcome result_;
};

}  // namespace

// The static is built once, on first use, and lives until the program ends, so the returned
// reference stays valid.
const std::vector<Service>& BuiltInPlan() {
  static const std::vector<Service> plan{{"keeperd", 17700}, {"tallyd", 17600}};
  return plan;
}

// An error from here means that there was no answer; it must not be turned into a Leadership with
// IsLeader false, which Go would take as permission.
core::Result<Leadership> LocalLeadership(const std::string& tallyd_config, std::chrono::nanoseconds deadline) {
  if (deadline <= std::chrono::nanoseconds::zero()) deadline = kLeadershipDeadline;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), deadline);
  auto status = localraft::Query(ctx, tallyd_config.empty() ? kTallydConfig : tallyd_config);
  // Cancelled as soon as the query returns, on success and failure alike, so the deadline does not
  // outlive it.
  cancel();
  if (!status.ok()) return status.error();
  return Leadership{status->IsLeader, status->NodeID, status->RaftState};
}

// The runner and the clock are held by reference and must outlive this object.
HostCommand::HostCommand(core::Runner& runner, core::Clock& clock, std::string tallyd_config)
    : runner_(runner), clock_(clock), tallyd_config_(std::move(tallyd_config)) {}

core::Result<std::string> HostCommand::Hostname() {
  // The buffer starts zeroed and gethostname is told of one byte less, so even a name that fills
  // the given length ends in a zero byte.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::Error::WithErrno(errno, "gethostname: " + core::ErrnoText(errno));
  return std::string(buf);
}

core::Result<Leadership> HostCommand::AskLeadership() { return LocalLeadership(tallyd_config_, kLeadershipDeadline); }

// Takes a fresh listing for each call. A failed sockstat comes back as an error and not as false,
// which is what lets restartOne count broken probes.
core::Result<bool> HostCommand::Listening(int port) {
  auto out = core::RunOutput(runner_, core::Context::Background(), {.name = "sockstat", .args = {"-4", "-l"}});
  if (!out.ok()) return core::Wrap("sockstat -4 -l", out.error());
  return ListeningFrom(*out, port);
}

core::Error HostCommand::RestartService(const std::string& service_name) {
  // The service name is an argument of its own, and merged stderr puts the script's complaints
  // into the captured output used below.
  core::Command cmd{.name = "service", .args = {service_name, "restart"}, .merge_stderr = true};
  auto res = runner_.Run(core::Context::Background(), cmd);
  core::Error err;
  std::string output;
  if (!res.ok()) {
    err = res.error();
  } else if (res->exit_code != 0) {
    err = core::Error::New(core::ExitText(*res));
    output = res->out + res->err;
  } else {
    return core::Error();
  }
  // A non-zero exit gives, for example, "service varnel_keeperd restart: exit status 1: boom";
  // trimming removes the line break that usually ends such output.
  return core::WrapMessage("service " + service_name + " restart: " + err.message() + ": " +
                               std::string(core::TrimSpace(output)),
                           err);
}

// The result is dropped because a pause cut short would merely bring the next probe forward.
void HostCommand::Sleep(std::chrono::nanoseconds d) { (void)clock_.Sleep(core::Context::Background(), d); }

Outcome Run(const Options& options) {
  std::unique_ptr<Host> own;
  std::unique_ptr<core::PosixRunner> runner;
  Host* host = options.host;
  // A host passed in is used as it is and stays the caller's. Otherwise one is built here and
  // owned by this function until the engine has finished.
  if (host == nullptr) {
    runner = std::make_unique<core::PosixRunner>();
    own = std::make_unique<HostCommand>(*runner, core::SystemClock(), options.tallyd_config);
    host = own.get();
  }
  return Engine(options, *host, options.out != nullptr ? *options.out : std::cerr).Go();
}

// Tries every blank-separated field without counting columns. For "tcp4 *:17700 *:*" the second
// field matches 17700, while the foreign "*:*" has a star where the number would be.
bool ListeningFrom(std::string_view output, int port) {
  if (port <= 0) return false;
  const std::string want = std::to_string(port);
  for (const std::string& field : core::Fields(output)) {
    std::string_view f = field;
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:17600"
    // splits into "[::1]" and "17600".
    const size_t colon = f.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view host = f.substr(0, colon), p = f.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      // An IPv6 host must be bracketed whole.
      if (host.size() < 2 || host.front() != '[' || host.back() != ']') continue;
      // Without its brackets "[::1]" becomes "::1", and a bare "[]" could not get here because it
      // holds no colon.
      host = host.substr(1, host.size() - 2);
    }
    // The host must be non-empty, so ":17600" is not accepted as an endpoint.
    if (!host.empty() && p == want) return true;
  }
  return false;
}

}  // namespace varnel::forcerestart
