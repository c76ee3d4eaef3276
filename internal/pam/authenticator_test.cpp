// The real PAM library under pam_wrapper: the service files (written by the build) run pam_matrix,
// which checks the password the conversation gives against the passdb this test writes.
#include "internal/pam/authenticator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/pam/login.h"

namespace varnel::pam {
namespace {

class PAMAuthenticatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* wrapper = std::getenv("VARNEL_PAM_WRAPPER");
    const char* passdb = std::getenv("VARNEL_PAM_PASSDB");
    if (wrapper == nullptr || *wrapper == '\0' || ::access(wrapper, R_OK) != 0 || passdb == nullptr) return;
    // user:password:the service whose account management admits the user
    std::ofstream out(passdb, std::ios::trunc);
    out << "alice:wonder land:varnel-test\n"
        << "dave:elsewhere:another-service\n"
        << "bob:builder:varnel-test-echo\n"
        << "erin:quiet:varnel-test-verbose\n"
        << "carol:chatter:varnel-test-chatty\n";
    ready_ = out.good();
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "pam_wrapper is not installed (VARNEL_PAM_WRAPPER)";
    // pam_wrapper loads libpam with RTLD_DEEPBIND, which the sanitizers' runtime cannot take.
    if (std::getenv("VARNEL_SANITIZED") != nullptr) GTEST_SKIP() << "pam_wrapper does not run under sanitizers";
  }

  static inline bool ready_ = false;
};

TEST_F(PAMAuthenticatorTest, ChecksThePasswordItIsGiven) {
  struct Case {
    std::string service;
    std::string user;
    std::string password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"varnel-test", "alice", "wonder land", true},
      {"varnel-test", "alice", "wonder", false},
      {"varnel-test", "alice", "", false},
      {"varnel-test", "nobody", "wonder land", false},
      // The password is right, but account management admits dave to another service only.
      {"varnel-test", "dave", "elsewhere", false},
      {"varnel-test", std::string("alice\0x", 7), "wonder land", false},
      // Asked with echo on.
      {"varnel-test-echo", "bob", "builder", true},
      {"varnel-test-echo", "bob", "wonder land", false},
      // Notices sent with no place for a reply, around the prompt and in account management.
      {"varnel-test-verbose", "erin", "quiet", true},
      {"varnel-test-verbose", "erin", "loud", false},
      // Several information and error messages in one call before the prompt.
      {"varnel-test-chatty", "carol", "chatter", true},
      {"varnel-test-chatty", "carol", "silence", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.user + " " + c.password);
    PAMAuthenticator pam(c.service);
    core::Result<bool> got = pam.Authenticate(c.user, c.password);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.accepted);
  }
}

TEST_F(PAMAuthenticatorTest, Errors) {
  struct Case {
    std::string service;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "pam: ServiceName must be set"},
      {"varnel-test-missing",
       "pam: starting transaction for service \"varnel-test-missing\": Critical error - immediate abort"},
      {"no\tsuch", "pam: starting transaction for service \"no\\tsuch\": Critical error - immediate abort"},
  };
  for (const Case& c : cases) {
    PAMAuthenticator pam;
    pam.ServiceName = c.service;
    core::Result<bool> got = pam.Authenticate("alice", "wonder land");
    ASSERT_FALSE(got) << c.service;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(PAMAuthenticatorTest, LoginLocksAfterFiveWrongPasswords) {
  core::FakeClock clock;
  LockoutTracker tracker(clock);
  PAMAuthenticator pam("varnel-test");
  EXPECT_TRUE(AuthenticatePassword(tracker, &pam, "alice", "wonder land").ok);
  for (int i = 0; i < 5; ++i) {
    Answer a = AuthenticatePassword(tracker, &pam, "alice", "guess");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "") << i;
  }
  Answer sixth = AuthenticatePassword(tracker, &pam, "alice", "wonder land");
  EXPECT_FALSE(sixth.ok);
  EXPECT_EQ(sixth.error, "account temporarily locked after repeated failed attempts; try again in 15m0s");
  clock.Advance(LockoutTracker::kLockDuration);
  EXPECT_TRUE(AuthenticatePassword(tracker, &pam, "alice", "wonder land").ok);
}

}  // namespace
}  // namespace varnel::pam
