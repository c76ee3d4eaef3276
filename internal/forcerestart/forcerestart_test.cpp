// The engine over a scripted host (probe counts, order, texts), and the sockstat parser over the
// simulated sockstat's own output.
#include "internal/forcerestart/forcerestart.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "sim/tools/tool.h"

namespace varnel::forcerestart {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A Host that answers from its public members and logs calls in events, so a test can compare the
// exact order of questions, restarts, probes and pauses. Hostname is the one call that leaves no
// entry.
class FakeHost : public Host {
 public:
  // The defaults describe a healthy follower, so a test sets just the answer it wants to change.
  core::Result<std::string> hostname = std::string("comb2");
  core::Result<Leadership> leadership = Leadership{false, "comb2", "Follower"};
  // Answers the n-th probe (from 1) of a port; default: listening at once.
  std::function<core::Result<bool>(int port, int n)> listening = [](int, int) { return true; };
  // Keyed by the full service name, such as "varnel_keeperd", because that is what the engine
  // passes; a short name would never be found.
  std::map<std::string, core::Error> restart_fails;
  std::vector<std::string> events;

  core::Result<std::string> Hostname() override { return hostname; }
  core::Result<Leadership> AskLeadership() override {
    events.push_back("leadership");
    return leadership;
  }
  core::Result<bool> Listening(int port) override {
    events.push_back("probe " + std::to_string(port));
    // The map starts a new port at 0 and the increment comes first, so the first probe of each
    // port is number 1. Ports are counted separately.
    return listening(port, ++probes_[port]);
  }
  core::Error RestartService(const std::string& name) override {
    events.push_back("restart " + name);
    auto it = restart_fails.find(name);
    return it == restart_fails.end() ? core::Error() : it->second;
  }
  // Logs the pause instead of waiting, which keeps the fifteen-probe tests fast. The cast drops
  // fractions, so half a second would be logged as "sleep 0".
  void Sleep(std::chrono::nanoseconds d) override {
    events.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  int Count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }

 private:
  // The counts last as long as the object, so a second Go on the same host carries on from the
  // first one's numbers.
  std::map<int, int> probes_;
};

// Points every path of the engine into a temporary directory, so the tests do not touch the
// system's configuration or guardrail records. The plan stays empty, which selects the built-in
// one.
class ForceRestartTest : public ::testing::Test {
 protected:
  Outcome Go() {
    // Clears the text of an earlier run so that negative checks see the latest run alone;
    // host_.events is not cleared.
    out_.str("");
    return forcerestart::Run({.host = &host_,
                .guardrail_dir = dir_ + "/guardrail",
                .tallyd_config = dir_ + "/tallyd.json",
                .keeperd_config = dir_ + "/keeperd.json",
                .common_config = dir_ + "/common.json",
                .out = &out_});
  }
  std::string Record(const std::string& service) {
    auto t = core::ReadFile(dir_ + "/guardrail/pending-restart-" + service + ".json");
    // The marker is not JSON, so a missing record cannot be mistaken for one with odd contents.
    return t.ok() ? *t : "<none>";
  }

  const std::string dir_ = core::testutil::TempDir("forcerestart");
  FakeHost host_;
  std::ostringstream out_;
};

TEST_F(ForceRestartTest, RestartsKeeperdThenTallydEachConfirmed) {
  // This is the sole configuration file of the test, so both records must draw their id from it.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/tallyd.json", R"({"node_id": "raft-2"})", 0600));
  // keeperd's port shows on the third probe.
  host_.listening = [](int port, int n) { return port == 17600 || n >= 3; };
  Outcome got = Go();
  ASSERT_FALSE(got.err) << got.err.message();
  // Two pauses separate keeperd's three probes, and tallyd's restart follows the confirming probe
  // directly. tallyd answers at once and so has no pause at all.
  EXPECT_EQ(host_.events, (std::vector<std::string>{"leadership", "restart varnel_keeperd", "probe 17700", "sleep 1",
                                                    "probe 17700", "sleep 1", "probe 17700", "restart varnel_tallyd",
                                                    "probe 17600"}));
  EXPECT_EQ(got.restarted, (std::vector<std::string>{"varnel_keeperd", "varnel_tallyd"}));
  EXPECT_EQ(got.confirmed, got.restarted);
  EXPECT_EQ(got.stopped_at, "");
  // keeperd.json is missing: keeperd's record takes tallyd's node id, the fallback order's second.
  EXPECT_EQ(Record("varnel_keeperd"), R"({"service":"varnel_keeperd","node_id":"raft-2","lease_id":0})");
  EXPECT_EQ(Record("varnel_tallyd"), R"({"service":"varnel_tallyd","node_id":"raft-2","lease_id":0})");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/guardrail/pending-restart-varnel_tallyd.json").c_str(), &st), 0);
  // The mask keeps the permission bits together with the set-id and sticky bits and drops the file
  // type, so an extra special bit would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = out_.str();
  // One unbroken substring spans the leader line and the banner, which proves that leadership was
  // settled before the banner appeared.
  EXPECT_THAT(text, HasSubstr("leader check: this Comb is not the leader (raft state Follower, node comb2).\n"
                              "force-restart: about to restart varnel_keeperd:17700 varnel_tallyd:17600 on `comb2`\n"));
  // The "recorded" line between "restarting" and "is listening" shows that the record was handled
  // before the port was confirmed.
  EXPECT_THAT(text, HasSubstr("  restart plan, each confirmed by its own listener port:\n"
                              "    varnel_keeperd:17700 varnel_tallyd:17600  (service:port, in this order)\n"
                              "restarting varnel_keeperd (waiting for port 17700) ...\n"
                              "  recorded varnel_keeperd restart by voter raft-2 (lease_id 0, no lease taken)\n"
                              "  varnel_keeperd is listening on port 17700\n"));
  EXPECT_THAT(text, HasSubstr("\nforce-restart: done.\n"));
}

TEST_F(ForceRestartTest, RefusesOnTheLeaderOrWithoutAnAnswer) {
  host_.leadership = Leadership{true, "comb1", "Leader"};
  // Fails the name lookup in the same run to show that it does not hide the refusal: the text
  // falls back to "this Comb".
  host_.hostname = core::Error::New("no name");
  Outcome got = Go();
  const auto* leader = core::As<ErrIsLeader>(got.err);
  // core::As gives null when the error carries no such record, so this also guards the dereference
  // below.
  ASSERT_NE(leader, nullptr) << got.err.message();
  EXPECT_EQ(leader->NodeID, "comb1");
  EXPECT_EQ(got.err.message(), "this Comb is the Colony's current leader (raft state Leader)");
  EXPECT_THAT(out_.str(), HasSubstr("  could not read this host's name (no name); continuing.\n"
                                    "force-restart: refusing. This Comb is the Colony's current leader.\n"
                                    "    Comb `this Comb`, raft node `comb1`, raft state Leader\n\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("about to restart")));

  // The second run reuses the host, so events now covers both runs and the zero count of restarts
  // further down applies to the two refusals together.
  host_.leadership = core::Error::New("asking tallyd for its status: connection refused");
  got = Go();
  const auto* unknown = core::As<ErrLeaderUnknown>(got.err);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(got.err.message(),
            "could not determine whether this Comb is the Colony's leader: asking tallyd for its status: connection "
            "refused");
  EXPECT_THAT(out_.str(), HasSubstr("force-restart: refusing. Could not tell whether this Comb is the\n"
                                    "  Colony's current leader.\n"
                                    "    asking tallyd for its status: connection refused\n"));
  EXPECT_THAT(out_.str(), HasSubstr("    /usr/local/etc/varnel/tallyd.json\n"));
  EXPECT_EQ(host_.Count("restart varnel_keeperd") + host_.Count("restart varnel_tallyd"), 0);
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{});  // no record, no directory
}

TEST_F(ForceRestartTest, StopsAtAServiceThatDoesNotComeBack) {
  // sockstat fails on every probe: 15 probes, 14 pauses, tallyd untouched.
  host_.listening = [](int, int) -> core::Result<bool> { return core::Error::New("sockstat -4 -l: exit status 1"); };
  Outcome got = Go();
  const auto* unconfirmed = core::As<UnconfirmedError>(got.err);
  ASSERT_NE(unconfirmed, nullptr) << got.err.message();
  // Every probe failed, so the count equals kProbes; a probe that answered "not listening" would
  // not be included.
  EXPECT_EQ(unconfirmed->BrokenProbes, 15);
  EXPECT_EQ(got.err.message(), "varnel_keeperd did not open its listener port 17700 within 15s");
  EXPECT_EQ(host_.Count("probe 17700"), 15);
  EXPECT_EQ(host_.Count("sleep 1"), 14);
  // Ending on a probe shows that no useless pause follows the last attempt.
  EXPECT_EQ(host_.events.back(), "probe 17700");
  EXPECT_EQ(host_.Count("restart varnel_tallyd"), 0);
  EXPECT_EQ(got.stopped_at, "varnel_keeperd");
  EXPECT_EQ(got.restarted, std::vector<std::string>{"varnel_keeperd"});
  EXPECT_TRUE(got.confirmed.empty());
  EXPECT_THAT(out_.str(), HasSubstr("  15 of the 15 probes could not be answered at all: sockstat\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  ALREADY RESTARTED on this Comb, this run:\n    varnel_keeperd\n"
                                    "  NOT restarted: every service after varnel_keeperd in\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  See /var/log/varnel/keeperd.log\n"));

  // A port that never opens, with sockstat answering: no broken-measurement lines.
  host_ = FakeHost();
  // The fresh host assigned above also drops the old events and probe counts, so nothing of the
  // first half leaks into this one.
  host_.listening = [](int, int) { return false; };
  got = Go();
  ASSERT_NE(core::As<UnconfirmedError>(got.err), nullptr);
  EXPECT_EQ(core::As<UnconfirmedError>(got.err)->BrokenProbes, 0);
  EXPECT_THAT(out_.str(), Not(HasSubstr("probes could not be answered")));
}

TEST_F(ForceRestartTest, AFailedRestartCommandStopsThePlan) {
  // Scripted in the form that HostCommand::RestartService produces, and expected back unchanged,
  // since the engine adds no wrapping of its own.
  host_.restart_fails["varnel_keeperd"] = core::Error::New("service varnel_keeperd restart: exit status 1: boom");
  Outcome got = Go();
  EXPECT_EQ(got.err.message(), "service varnel_keeperd restart: exit status 1: boom");
  // The failed service is listed although its command did not succeed, because the restart was
  // issued.
  EXPECT_EQ(got.restarted, std::vector<std::string>{"varnel_keeperd"});
  EXPECT_EQ(got.stopped_at, "varnel_keeperd");
  // The fake would have reported the port as open, so a probe here could have confirmed a service
  // whose restart had failed.
  EXPECT_EQ(host_.Count("probe 17700"), 0);
  EXPECT_EQ(host_.Count("restart varnel_tallyd"), 0);
  EXPECT_THAT(out_.str(), HasSubstr("  could not restart varnel_keeperd: service varnel_keeperd restart: exit status 1: "
                                    "boom\n  Stopping here rather than restarting the rest of the plan.\n"
                                    "  ALREADY RESTARTED on this Comb, this run:\n    varnel_keeperd\n"));
}

TEST_F(ForceRestartTest, RecordsAlreadyThereOrUnreadableAreLeftAlone) {
  // The directory has to exist before the two records are placed in it by hand.
  ASSERT_FALSE(core::MakeDirs(dir_ + "/guardrail", 0700));
  const std::string held = R"({"service":"varnel_tallyd","node_id":"comb2","lease_id":7})";
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/guardrail/pending-restart-varnel_tallyd.json", held, 0600));
  // A lone brace is a record that exists but cannot be parsed, which takes the unreadable branch
  // and not the one for a missing record.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/guardrail/pending-restart-varnel_keeperd.json", "{", 0600));
  Outcome got = Go();
  // Neither record holds up the run: a pending restart affects what is written, not whether the
  // services are restarted.
  ASSERT_FALSE(got.err) << got.err.message();
  // Comparing the raw bytes would reveal a rewrite, for instance one that replaced lease_id 7 with
  // 0.
  EXPECT_EQ(Record("varnel_tallyd"), held);
  EXPECT_EQ(Record("varnel_keeperd"), "{");
  EXPECT_THAT(out_.str(), HasSubstr("  could not read the existing pending-restart record for varnel_keeperd "
                                    "(restartplan: parsing pending restart: "));
  EXPECT_THAT(out_.str(), HasSubstr("  a pending-restart record already exists for varnel_tallyd:\n    " + dir_ +
                                    "/guardrail/pending-restart-varnel_tallyd.json\n"
                                    "    (service varnel_tallyd, node_id comb2, lease_id 7)\n"));
  EXPECT_EQ(host_.Count("restart varnel_tallyd"), 1);
}

TEST_F(ForceRestartTest, NodeIDFallsBackToTheHostName) {
  // No configuration file exists yet, so the lookup gets as far as the host name, and an empty one
  // ends it without an id.
  host_.hostname = std::string("");
  Outcome got = Go();
  // The run succeeds even so; a missing record costs the cooldown its notice and not the operator
  // the restart.
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Record("varnel_keeperd"), "<none>");
  EXPECT_THAT(out_.str(), HasSubstr("holds a node_id, and the host-name lookup returned an empty name\n"
                                    "  Writing nothing: the guardrail only counts a restart record\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  The guardrail cooldown will NOT learn about this force-restart.\n"));

  // The host name is usable now, yet the id from common.json is expected, which shows that the
  // name comes last. The first run left no record, so this one is free to write its own.
  host_.hostname = std::string("comb9");
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/common.json", R"({"node_id": "from-common"})", 0600));
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/keeperd.json", "not json", 0600));  // skipped
  got = Go();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Record("varnel_keeperd"), R"({"service":"varnel_keeperd","node_id":"from-common","lease_id":0})");
}

TEST_F(ForceRestartTest, APlanStepWithoutAPortStopsEverything) {
  // The step with a valid port comes first on purpose: a check made step by step would have
  // restarted keeperd before reaching the zero.
  Options o{.plan = {{"keeperd", 17700}, {"ferryd", 0}}, .host = &host_, .guardrail_dir = dir_, .out = &out_};
  Outcome got = forcerestart::Run(o);
  ASSERT_NE(core::As<ErrNoKnownPort>(got.err), nullptr);
  EXPECT_EQ(got.err.message(), "no known listener port for varnel_ferryd, and force-restart will not guess one");
  // Not even the leadership question was asked, so the port check comes before any contact with
  // the host's services.
  EXPECT_TRUE(host_.events.empty());
}

// Opens a real listening socket and looks for it in the simulated tool's output, so the parser is
// tested on a complete listing and not just on single rows.
TEST(ListeningFrom, ReadsTheSimulatedSockstat) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
  // below reads back which it was.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // The address holds the port in network byte order, while the listing prints it as an ordinary
  // number.
  const int port = ntohs(sa.sin_port);

  const std::string dir = core::testutil::TempDir("sockstat");
  sim::ToolEnv env;
  env.state_dir = dir;
  std::ostringstream out, err;
  // These are the arguments that HostCommand::Listening passes.
  sim::Invocation inv{"sockstat", {"-4", "-l"}, "", out, err, env};
  // Must run before the socket is closed, or the listing would no longer contain it.
  ASSERT_EQ(sim::Dispatch(inv), 0) << err.str();
  ::close(s);
  EXPECT_TRUE(ListeningFrom(out.str(), port)) << out.str();
  // The neighbouring port serves as the miss. For 65535 the next number would be no valid port, so
  // 1 is used instead.
  EXPECT_FALSE(ListeningFrom(out.str(), port == 65535 ? 1 : port + 1));
  EXPECT_FALSE(ListeningFrom(out.str(), 0));
}

// Covers single rows that the simulated listing may not contain, mostly near misses. The title row
// has no colon at all, and the last row has a matching field but is refused for its negative port.
TEST(ListeningFrom, Fields) {
  struct Case {
    std::string output;
    int port;
    bool want;
  };
  const std::vector<Case> cases{
      {"root keeperd 1 3 tcp4 *:17700 *:*", 17700, true},
      {"root tallyd 1 3 tcp4 127.0.0.1:17600 *:*", 17600, true},
      {"root x 1 3 tcp6 [::1]:17600 *:*", 17600, true},
      {"root x 1 3 tcp6 ::1:17600 *:*", 17600, false},  // an unbracketed IPv6 host
      {"root x 1 3 tcp4 :17600 *:*", 17600, false},     // no host
      {"root x 1 3 tcp4 127.0.0.1:176000 *:*", 17600, false},
      {"USER COMMAND PID FD PROTO LOCAL ADDRESS FOREIGN ADDRESS", 17600, false},
      {"*:*", 17600, false},
      {"", 17600, false},
      {"root x 1 3 tcp4 *:17600 *:*", -1, false},
  };
  // Output and port are printed on a failure because the cases carry no names.
  for (const Case& c : cases) EXPECT_EQ(ListeningFrom(c.output, c.port), c.want) << c.output << " " << c.port;
}

}  // namespace
}  // namespace varnel::forcerestart
