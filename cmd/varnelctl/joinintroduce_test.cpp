/*
 * Tests the join-introduce command from its small helpers up to a full poll against a running
 * member. The helpers are called directly, with a scripted random source and a set time zone. The
 * command itself runs through a fixture that lays out a Comb in a temporary directory, passes a
 * chosen uid and captures both output streams. A second fixture builds on it with a Python member
 * process, sealed credential bundles and a scripted service runner, so installing touches neither
 * real configuration nor real services. There StartMember has to run before Poll, because Poll
 * needs the port that the member prints.
 */
#include "cmd/varnelctl/joinintroduce.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/runner.h"
#include "internal/hostcert/hostcert.h"
#include "internal/joincredential/joincredential.h"
#include "internal/managerrpc/peer_testing.h"

namespace varnel::varnelctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A random source that hands out the given 32-bit values, big-endian, in turn.
RandomSource Values(std::vector<uint32_t> values) {
  // The position sits behind a shared pointer because a std::function can be copied: all copies
  // move through one sequence instead of each starting again. It also lets the lambda, whose call
  // operator is const, advance it.
  auto next = std::make_shared<size_t>(0);
  return [values, next](uint8_t* buf, size_t n) -> core::Error {
    // Requires draws of exactly four bytes. Running out is an error and not a repeat, so a
    // generator that draws more often than a test planned fails instead of looping.
    if (n != 4 || *next >= values.size()) return core::Error::New("source exhausted");
    const uint32_t v = values[(*next)++];
    // Most significant byte first: 42 is written as 00 00 00 2a, and the generator has to read it
    // back in the same order.
    buf[0] = static_cast<uint8_t>(v >> 24);
    buf[1] = static_cast<uint8_t>(v >> 16);
    buf[2] = static_cast<uint8_t>(v >> 8);
    buf[3] = static_cast<uint8_t>(v);
    return core::Error();
  };
}

TEST(FirstCode, ZeroPaddedAndWithoutModuloBias) {
  EXPECT_EQ(*generateJoinFirstCode(Values({42})), "000042");
  EXPECT_EQ(*generateJoinFirstCode(Values({999999})), "999999");
  // One million is the first value of the second run, so it wraps round to the code 000000.
  EXPECT_EQ(*generateJoinFirstCode(Values({1000000})), "000000");
  // The last 967,296 values of the 32-bit range would favour the low codes: drawn again.
  EXPECT_EQ(*generateJoinFirstCode(Values({4294000000u, 4294967295u, 7})), "000007");
  // The largest value that is accepted: 4294 full runs of a million end at 4,293,999,999, whose
  // remainder is 999999. The next value up is the first one rejected above.
  EXPECT_EQ(*generateJoinFirstCode(Values({4293999999u})), "999999");
  // With nothing to draw, the source's own message has to arrive without any prefix.
  EXPECT_EQ(generateJoinFirstCode(Values({})).error().message(), "source exhausted");
  auto real = generateJoinFirstCode(SystemRandom);
  ASSERT_TRUE(real.ok());
  // The system source has no predictable value, so only the length can be checked.
  EXPECT_EQ(real->size(), 6u);
}

TEST(LocalTime, YearMonthDayHourMinuteAndTheZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned. After that, old
  // serves only to tell whether TZ was set at all.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // This moment is 08:00 UTC, shown one hour later in winter time. The next one is 14:13:20 UTC,
  // shown two hours later in summer time with the seconds dropped, so both the offset and the zone
  // name must follow the date.
  EXPECT_EQ(FormatLocalTime(1800000000), "2027-01-15 09:00 CET");
  EXPECT_EQ(FormatLocalTime(1790000000), "2026-09-21 16:13 CEST");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalTime(0), "1970-01-01 00:00 UTC");
  // A variable that was unset is removed again rather than left empty, so later tests see the
  // environment as it was.
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

struct Outcome {
  // Starts at a value none of these tests expects, so an Outcome that was never filled in cannot
  // pass for a success.
  int status = -1;
  std::string out, err;
};

// Gives each test its own Comb named comb2, with keeperd.json and tallyd.json pointing at files in
// dir_. Tests may rewrite those files before calling Run, since the command gets only their paths.
class JoinIntroduce : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("joinintroduce");
    auto gen = hostcert::Generate("comb2", {"comb2"}, {}, {});
    ASSERT_TRUE(gen.ok());
    // Kept in memory because the poll fixture seals credential bundles to this certificate.
    cert_ = gen->CertPEM;
    // WriteFileAtomic returns an Error that is true on failure, hence ASSERT_FALSE for a
    // successful write.
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/server.pem", gen->CertPEM, 0644));
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/server.key", gen->KeyPEM, 0600));
    ASSERT_FALSE(core::WriteFileAtomic(
        dir_ + "/keeperd.json",
        nlohmann::json{{"tls_cert", dir_ + "/server.pem"}, {"tls_key", dir_ + "/server.key"}}.dump(), 0600));
    // The socket none.sock is never created, so whatever needs the local tallyd fails in a known
    // way.
    ASSERT_FALSE(core::WriteFileAtomic(
        dir_ + "/tallyd.json",
        nlohmann::json{{"node_id", "comb2"}, {"raft_bind", "10.0.0.2:17600"}, {"socket", dir_ + "/none.sock"},
                       {"internal_token", "tok"}}
            .dump(),
        0600));
    env_.paths.keeperd_config = dir_ + "/keeperd.json";
    env_.paths.tallyd_config = dir_ + "/tallyd.json";
    // Enough for one first code, 000042. A second draw in the same test would report an exhausted
    // source.
    env_.random = Values({42});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The uid defaults to 0, so the command believes it runs as root whoever runs the tests.
  Outcome Run(const Args& args, uid_t uid = 0) {
    std::ostringstream out, err;
    IO io{out, err, [uid] { return uid; }};
    Outcome r;
    r.status = runJoinIntroduceWith(args, io, env_);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  std::string dir_, cert_;
  JoinIntroduceEnv env_;
};

// Messages are compared whole, and several cases break more than one rule, which pins the order of
// the checks. The first also lacks --target, yet only the bad --field is reported; the third lacks
// --first-code, yet the conflicting flags win.
TEST_F(JoinIntroduce, CommandLineRefusals) {
  const std::string p = "varnelctl join-introduce: ";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--field", "pin"}, p + "--field must be one of first-code, fingerprints, request-id, target, second-pin\n"},
      {{}, p + "--target is required. Name ANY member of the Colony you are joining - the request is replicated to "
               "all of them, and this command does not need the leader.\n"},
      {{"--request-id", "r", "--install-credentials", "--field", "second-pin"},
       p + "--install-credentials cannot be combined with --field\n"},
      {{"--request-id", "r"}, p + "--first-code is required with --request-id. It is the 6-digit value "
                                  "`/usr/local/sbin/varnelctl join-introduce` printed when the request was made; the "
                                  "target needs it to release the second PIN.\n"},
      {{"--request-id", "r", "--first-code", "000042"},
       p + "--target is required with --request-id, and it must be the same member the request was recorded on.\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  Outcome help = Run({"-h"});
  // Asking for help ends with 2 as well, and the text goes to the error stream.
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, StartsWith("usage: /usr/local/sbin/varnelctl join-introduce --target HOST:PORT [--field FIELD]\n"
                                   "       /usr/local/sbin/varnelctl join-introduce --request-id ID --first-code CODE"));
}

// Both starts stop on local problems. The target is a port where no member is expected, yet the
// messages speak of this Comb's own tallyd and certificate and not of the target.
TEST_F(JoinIntroduce, StartNeedsTheLocalTallyd) {
  Outcome r = Run({"--target", "127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("varnelctl join-introduce: could not read this Comb's own raft log state from its "
                                "local tallyd: "));
  EXPECT_THAT(r.err, HasSubstr("Check that\nvarnel_tallyd is running and that tallyd.json names the right socket.\n"));
  // An unreadable Raft certificate fails the start rather than advertising less.
  ASSERT_FALSE(core::WriteFileAtomic(
      dir_ + "/tallyd.json",
      nlohmann::json{{"node_id", "comb2"}, {"raft_bind", "10.0.0.2:17600"}, {"raft_tls_cert", dir_ + "/gone.pem"}}
          .dump(),
      0600));
  r = Run({"--target", "127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("varnelctl join-introduce: raft_tls_cert is set to \"" + dir_ + "/gone.pem\""));
}

TEST_F(JoinIntroduce, PlaintextAgainstAClosedPortIsNotExplainedAsTLS) {
  // A port that refuses connections is no TLS-only member: the failure stays as it came.
  core::Error unavailable = core::Error::New("rpc error: code = Unavailable desc = failed to connect");
  // This error has the unavailable code but not the preface text, so only the TLS probe could turn
  // it into an explanation, and a refused connection does not.
  EXPECT_EQ(translateDialErr(core::Context::Background(), "127.0.0.1:1", true, unavailable).message(),
            unavailable.message());
  core::Error preface = core::Error::New("rpc error: code = Unavailable desc = error reading server preface: EOF");
  // Here the preface text alone is enough. The host "h" does not have to exist.
  EXPECT_EQ(translateDialErr(core::Context::Background(), "h:1", true, preface).message(),
            "reaching h:1: the connection closed during the handshake - this looks like a plaintext client dialing a "
            "TLS-only server. Drop --plaintext and retry (the default dials with TLS): " +
                preface.message());
  // The same error without --plaintext stays as it is, since the advice to drop that flag would
  // make no sense.
  EXPECT_EQ(translateDialErr(core::Context::Background(), "h:1", false, preface).message(), preface.message());
}

// A member written in Python answers the polls; the joining Comb is the fixture's directory.
class JoinIntroducePoll : public JoinIntroduce {
 protected:
  // Generates the Python protocol code once for the whole suite. The resulting Error is kept and
  // not judged here; SetUp asserts it, so every test fails with the generator's message if that
  // step failed.
  static void SetUpTestSuite() {
    gen_ = new std::string(core::testutil::TempDir("joinintroduce-gen"));
    generated_ = new core::Error(managerrpc::testing::GenerateManagerPython(*gen_));
  }
  static void TearDownTestSuite() {
    // The directory has to go first, while the string holding its path still exists.
    std::filesystem::remove_all(*gen_);
    delete gen_;
    delete generated_;
  }
  void SetUp() override {
    // Must come first: everything below uses the dir_ and cert_ that the base fixture sets.
    JoinIntroduce::SetUp();
    ASSERT_FALSE(*generated_) << generated_->message();
    auto member = hostcert::Generate("member", {"localhost"}, {"127.0.0.1"}, {});
    ASSERT_TRUE(member.ok());
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/member.pem", member->CertPEM, 0644));
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/member.key", member->KeyPEM, 0600));
    // A bundle sealed to this Comb for the request "flipped" and for "sealed".
    for (const char* request : {"flipped", "sealed"}) {
      auto plain = joincredential::MarshalBundle(
          {.request_id = request, .node_id = "comb2", .peer_api_key = "vk1_k", .restart_guardrail_token = "t"});
      auto fp = colonyleaf::RecipientFingerprint(cert_);
      // The additional data ties the envelope to the request ID, the node and the recipient's
      // fingerprint, so opening it needs the same three values. Both envelopes are sealed alike in
      // this loop; the failure that one test expects of "flipped" is not arranged here.
      auto sealed = joincredential::Seal(cert_, *plain, colonyleaf::AdditionalData(request, "comb2", *fp));
      ASSERT_TRUE(sealed.ok()) << sealed.error().message();
      ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/sealed-" + request, *sealed, 0600));
    }
    // The places an install writes to. This fixture creates none of these files, so what the tests
    // find there came from the command.
    env_.paths.frontend_config = dir_ + "/frontend.json";
    env_.paths.token = dir_ + "/restart-guardrail-token";
    env_.paths.ca_dir = dir_ + "/ca";
    env_.paths.raft_cert = dir_ + "/raft.pem";
    env_.paths.raft_key = dir_ + "/raft.key";
    // Restarts go to this scripted runner and are recorded instead of reaching the machine's
    // services.
    env_.runner = &runner_;
  }
  // The member serving the envelope sealed for `request`.
  void StartMember(const std::string& request) {
    member_ = std::make_unique<managerrpc::testing::PythonProcess>(std::vector<std::string>{
        managerrpc::testing::SourcePath("cmd/varnelctl/testdata/join_member.py"), *gen_, dir_ + "/member.pem",
        dir_ + "/member.key", dir_ + "/sealed-" + request});
    // Blocks until the member announces its port. From a line such as "port 40123", substr(5)
    // keeps "40123".
    auto line = member_->WaitForLine("port ");
    ASSERT_TRUE(line.has_value()) << member_->Stderr();
    port_ = line->substr(5);
  }
  // Supplies the flags every poll needs and appends the extra ones, so a test spells out only what
  // it is about.
  Outcome Poll(const std::string& request, Args extra = {}) {
    Args args = {"--request-id", request, "--first-code", "000042", "--target", "127.0.0.1:" + port_,
                 "--ca-file", dir_ + "/member.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Static, since SetUpTestSuite fills them before any fixture object exists, and they outlive the
  // single tests.
  static inline std::string* gen_ = nullptr;
  static inline core::Error* generated_ = nullptr;
  std::unique_ptr<managerrpc::testing::PythonProcess> member_;
  std::string port_;
  core::ScriptedRunner runner_;
};

// One member serves the whole test, and the request ID in each poll selects the answer.
TEST_F(JoinIntroducePoll, AnswersOfTheMember) {
  StartMember("flipped");
  const std::string p = "varnelctl join-introduce: ";
  Outcome flipped = Poll("flipped", {"--install-credentials"});
  EXPECT_EQ(flipped.status, 1);
  EXPECT_EQ(flipped.err, p + "decrypting credentials for this Comb: joincredential: authentication failed\n");
  // Approval without a bundle is a failure when an install was asked for, not a silent success.
  Outcome none = Poll("nobundle", {"--install-credentials"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, p + "the Colony approved this join but returned no sealed credential bundle; retry the poll or "
                          "inspect the Colony leader's restart-guardrail token\n");
  Outcome error = Poll("errpin", {"--field", "second-pin"});
  EXPECT_EQ(error.status, 1);
  EXPECT_EQ(error.err, p + "GetJoinRequestStatus: this request was purged\n");
  // Nothing may appear on standard output, or a script capturing the PIN would take other text for
  // it.
  EXPECT_EQ(error.out, "");
  // Plaintext against this TLS-only member: what the client reports is explained.
  Outcome plaintext = Poll("pin", {"--plaintext"});
  EXPECT_EQ(plaintext.status, 1);
  EXPECT_THAT(plaintext.err, StartsWith(p + "reaching 127.0.0.1:" + port_ +
                                        ": the connection closed during the handshake - this looks like a plaintext "
                                        "client dialing a TLS-only server. Drop --plaintext and retry (the default "
                                        "dials with TLS): rpc error: code = Unavailable"));
  // Any --field prints the second PIN alone.
  for (const char* field : {"second-pin", "request-id", "first-code"}) {
    Outcome pin = Poll("pin", {"--field", field});
    EXPECT_EQ(pin.status, 0) << pin.err;
    EXPECT_EQ(pin.out, "87654321\n") << field;
  }
  // A pending request is reported, not installed, even with --install-credentials.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Outcome report = Poll("pin", {"--install-credentials", "--reservation-id", "res-7"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_THAT(report.out, StartsWith("request pin\n  status       JOIN_REQUEST_STATUS_PENDING\n"
                                     "  stage        JOIN_REQUEST_STAGE_CODE_VERIFIED\n"
                                     "  request ends 2027-01-15 08:00 UTC\n\n"
                                     "  second PIN (8 digits, generated by the TARGET Colony; read off the JOINING "
                                     "Comb's screen)   87654321\n  expires      2027-01-15 08:05 UTC\n"));
  ::unsetenv("TZ");
  ::tzset();
  // No service was restarted, which shows that the pending request did not start an install.
  EXPECT_TRUE(runner_.CallLines().empty());
  // Only the installing poll names the reservation. The member prints each poll as it answers, so
  // its last line may still be on its way: wait for it before reading them all.
  ASSERT_TRUE(member_->WaitForLine("poll pin res-7").has_value()) << member_->Stderr();
  std::vector<std::string> polls;
  for (const std::string& l : member_->Lines()) {
    // A prefix test: rfind with position 0 can match only at the start, so the "port" line is left
    // out.
    if (l.rfind("poll ", 0) == 0) polls.push_back(l);
  }
  EXPECT_THAT(polls, ::testing::Contains("poll pin res-7"));
  // The member prints "-" when no reservation is named. These lines come from the --field polls
  // above.
  EXPECT_THAT(polls, ::testing::Contains("poll pin -"));
}

TEST_F(JoinIntroducePoll, InstallsTheApprovedBundle) {
  StartMember("sealed");
  // The restarts the install is expected to ask for, keeperd before the front end.
  runner_.Expect({"service", "varnel_keeperd", "restart"});
  runner_.Expect({"service", "varnel_frontend", "restart"});
  Outcome r = Poll("sealed", {"--install-credentials"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "join credentials were installed locally. keeperd and frontend were restarted.\n");
  // The bundle holds "t"; the file gets it with a newline added.
  EXPECT_EQ(*core::ReadFile(dir_ + "/restart-guardrail-token"), "t\n");
  EXPECT_EQ(nlohmann::json::parse(*core::ReadFile(dir_ + "/frontend.json"))["manager_api_key"], "vk1_k");
}

}  // namespace
}  // namespace varnel::varnelctl
