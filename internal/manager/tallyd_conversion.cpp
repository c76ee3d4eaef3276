/*
 * Drives the local tallyd through commands and decides whether a new address is usable and when
 * the service is up. Stop, Start and Reset go through the injected runner and turn both a command
 * that could not run and a nonzero exit into an error that names the command. The address check
 * works on the text alone. The wait knows only the controller interface and a clock, so it runs
 * the same against any implementation of them.
 */
#include "internal/manager/tallyd_conversion.h"

#include <regex>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/manager/service_controller.h"
#include "internal/restartplan/quorum.h"

namespace varnel::manager {

namespace {
// With a poll every 250 ms this allows about 40 attempts when each answers at once.
constexpr std::chrono::seconds kListenDeadline{10};
constexpr std::chrono::milliseconds kListenPoll{250};
constexpr char kResetPhrase[] = "xcb-fcsj-qhli-oxxxb";
}  // namespace

core::Error rcTallydConversionAdapter::service(const core::Context& ctx, const std::string& verb) {
  core::Command cmd{"service", {"varnel_tallyd", verb}};
  cmd.merge_stderr = true;
  auto res = runner_.Run(ctx, cmd);
  // The command gave no result, so there is no output to quote. Below, a nonzero exit passes its
  // output along.
  if (!res.ok()) return core::Error::New("service varnel_tallyd " + verb + ": " + commandError(res.error().message(), ""));
  if (res->exit_code != 0) {
    return core::Error::New("service varnel_tallyd " + verb + ": " + commandError(core::ExitText(*res), res->out));
  }
  return core::Error();
}

core::Error rcTallydConversionAdapter::Stop(const core::Context& ctx) { return service(ctx, "stop"); }
core::Error rcTallydConversionAdapter::Start(const core::Context& ctx) { return service(ctx, "start"); }

core::Result<std::string> rcTallydConversionAdapter::Reset(const core::Context& ctx) {
  core::Command cmd{kTallydProgram, {"-reset", kResetPhrase}};
  cmd.merge_stderr = true;
  auto res = runner_.Run(ctx, cmd);
  const std::string prog = kTallydProgram;
  if (!res.ok()) return core::Error::New(prog + " -reset: " + commandError(res.error().message(), ""));
  if (res->exit_code != 0) return core::Error::New(prog + " -reset: " + commandError(core::ExitText(*res), res->out));
  // Takes the destination from a line such as "moved existing raft state from /a/raft to
  // /a/raft.old", giving "/a/raft.old". The path ends at the first white space.
  static const std::regex moved(R"(moved existing raft state from \S+ to (\S+))");
  std::smatch m;
  // A zero exit is not enough: without this line there is no directory to return, so the reset
  // counts as failed.
  if (!std::regex_search(res->out, m, moved)) {
    return core::Error::New(prog + " -reset completed but reported no existing state moved aside: " +
                            std::string(core::TrimSpace(res->out)));
  }
  // The match points into res->out; str() copies the path out before that string goes away.
  return m[1].str();
}

core::Result<bool> rcTallydConversionAdapter::IsListening(const core::Context& ctx, const std::string& address) {
  // A refused connection comes back as an error, never as a plain false, which lets the wait below
  // report the cause.
  if (core::Error err = restartplan::TCPDial(ctx, address)) return err;
  return true;
}

core::Error validateJoinerRaftBind(const std::string& raft_bind) {
  if (raft_bind.empty()) return core::Error::New("raft_bind must be set");
  auto split = addrpolicy::SplitHostPort(raft_bind);
  if (!split.ok()) return core::Wrap("invalid raft_bind " + core::Quote(raft_bind), split.error());
  // Lowered so that "LocalHost:9000" is refused like "localhost:9000". The host is compared as
  // text, with no name lookup.
  const std::string host = core::ToLower(split->host);
  if (host.empty() || host == "::" || host == "::1" || host == "0.0.0.0" || host == "127.0.0.1" ||
      host == "localhost") {
    return core::Error::New("raft_bind " + core::Quote(raft_bind) +
                            " is not a real, remotely-reachable address - a Colony peer must be able to dial it "
                            "directly");
  }
  return core::Error();
}

core::Error waitForTallydListening(const core::Context& ctx, tallydConversionController& controller,
                                   const std::string& address, core::Clock& clock) {
  // Steady time keeps the limit unaffected by changes to the wall clock. It is tested only between
  // attempts, so one that is under way can run past it.
  const auto deadline = clock.Steady() + kListenDeadline;
  core::Error last;
  while (clock.Steady() < deadline) {
    auto listening = controller.IsListening(ctx, address);
    if (listening.ok() && *listening) return core::Error();
    // Holds the latest attempt only: a plain "not listening" clears an earlier error, and the
    // timeout message then carries no cause.
    last = listening.ok() ? core::Error() : listening.error();
    // Sleep fails when the context ends, and that error is returned in place of the timeout text.
    if (core::Error err = clock.Sleep(ctx, kListenPoll)) return err;
  }
  const std::string head = "tallyd did not come up listening at " + address + " within 10s";
  if (last) return core::Wrap(head, last);
  return core::Error::New(head);
}

}  // namespace varnel::manager
