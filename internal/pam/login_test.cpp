/*
 * Checks each answer of AuthenticatePassword together with its side effects: how often the
 * authenticator was asked and what the tracker recorded. Time moves only when a test advances the
 * FakeClock, so windows and lock lengths are exact. Fixture tests send a series of logins through
 * one shared tracker, while table tests build a new clock, tracker and authenticator for each row
 * so that no failure carries over. The last test uses an authenticator that holds its callers, to
 * bring many threads into the decision at once.
 */
#include "internal/pam/login.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/text.h"

namespace varnel::pam {
namespace {

using namespace std::chrono_literals;

constexpr char kLocked[] = "account temporarily locked after repeated failed attempts; try again in ";

// Accepts one password, or answers with a set error; counts what it is asked.
class FakeAuthenticator : public Authenticator {
 public:
  // A set err wins over the password, so even "right" fails while it is set.
  core::Result<bool> Authenticate(const std::string& user, const std::string& password) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    lastUser = user;
    if (err) return err;
    return password == "right";
  }

  std::mutex mu;
  int calls = 0;
  std::string lastUser;
  core::Error err;
};

class LoginTest : public ::testing::Test {
 protected:
  Answer Login(const std::string& user, const std::string& password) {
    return AuthenticatePassword(tracker, &pam, user, password);
  }

  // The tracker is built from the clock, and members are initialised in declaration order, so
  // clock has to stay above tracker.
  core::FakeClock clock;
  LockoutTracker tracker{clock};
  FakeAuthenticator pam;
};

TEST_F(LoginTest, Answers) {
  struct Case {
    std::string name;
    bool configured;
    std::string user;
    std::string password;
    core::Error err;
    bool ok;
    std::string error;
    // Whether the call should reach the authenticator at all; an answer without text looks the
    // same either way.
    bool asked;
    int failures;
  };
  const std::string longest(256, 'u');
  // The NUL row passes the length 7 because a string built from the literal alone would end at
  // "alice" and test an ordinary name.
  const std::vector<Case> cases = {
      {"not configured", false, "alice", "right", {}, false, "this node has no PAM login configured", false, 0},
      {"empty user", true, "", "right", {}, false, "", false, 0},
      {"257 bytes", true, longest + "u", "right", {}, false, "", false, 0},
      {"256 bytes", true, longest, "wrong", {}, false, "", true, 1},
      {"NUL in the name", true, std::string("alice\0x", 7), "right", {}, false, "", false, 0},
      {"accepted", true, "alice", "right", {}, true, "", true, 0},
      {"refused", true, "alice", "wrong", {}, false, "", true, 1},
      {"check fails", true, "alice", "right", core::Error::New("pam: ServiceName must be set"), false,
       "pam: ServiceName must be set", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock caseClock;
    LockoutTracker caseTracker(caseClock);
    FakeAuthenticator fake;
    fake.err = c.err;
    Answer got = AuthenticatePassword(caseTracker, c.configured ? &fake : nullptr, c.user, c.password);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(fake.calls, c.asked ? 1 : 0);
    if (c.asked) {
      EXPECT_EQ(fake.lastUser, c.user);
    }
    EXPECT_EQ(caseTracker.Failures(c.user), c.failures);
    // Begin takes an attempt for every acceptable user, so this also checks that a success or an
    // error leaves no entry behind.
    EXPECT_EQ(caseTracker.Entries(), c.failures > 0 ? 1u : 0u);
  }
}

TEST_F(LoginTest, FiveFailuresLockEvenTheRightPassword) {
  for (int i = 0; i < 5; ++i) {
    Answer a = Login("alice", "wrong");
    EXPECT_FALSE(a.ok);
    // The failure that sets the lock is still answered without text; the lock first shows on the
    // next login.
    EXPECT_EQ(a.error, "") << i;
  }
  Answer sixth = Login("alice", "right");
  EXPECT_FALSE(sixth.ok);
  EXPECT_EQ(sixth.error, std::string(kLocked) + "15m0s");
  EXPECT_EQ(pam.calls, 5);
  // The lock belongs to one user name, so another user still gets in on the same tracker.
  EXPECT_TRUE(Login("bob", "right").ok);
}

TEST_F(LoginTest, SuccessAfterFourFailuresStartsAfresh) {
  for (int i = 0; i < 4; ++i) Login("alice", "wrong");
  // This fifth attempt clears the four failures, so the next wrong password counts as 1 and not as
  // the fifth.
  EXPECT_TRUE(Login("alice", "right").ok);
  Login("alice", "wrong");
  EXPECT_EQ(tracker.Failures("alice"), 1);
}

TEST_F(LoginTest, FifthFailureAfterTheWindowDoesNotLock) {
  for (int i = 0; i < 4; ++i) Login("alice", "wrong");
  // One second past the window the first four failures no longer count, so the next one is the
  // first of a new window.
  clock.Advance(15min + 1s);
  EXPECT_EQ(Login("alice", "wrong").error, "");
  EXPECT_EQ(tracker.Failures("alice"), 1);
  EXPECT_TRUE(Login("alice", "right").ok);
}

TEST_F(LoginTest, LockMessageRoundsToTheNearestSecond) {
  struct Case {
    std::chrono::nanoseconds after;  // since the fifth failure
    std::string shown;               // empty: no longer locked, PAM asked
  };
  // At 600 ms, 899.4 s are left; adding half a second gives 899.9, which floors to 899 and reads
  // 14m59s. At 840.5 s, 59.5 s are left, which becomes exactly 60 and reads 1m0s. One nanosecond
  // before the end the user is still locked although the text says 0s.
  const std::vector<Case> cases = {
      {0s, "15m0s"},           {400ms, "15m0s"},     {600ms, "14m59s"},         {1s, "14m59s"},
      {840s + 500ms, "1m0s"},  {840s + 600ms, "59s"}, {899s + 600ms, "0s"},      {15min - 1ns, "0s"},
      {15min, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::FormatDuration(c.after));
    core::FakeClock caseClock;
    LockoutTracker caseTracker(caseClock);
    FakeAuthenticator fake;
    // The clock stands still during these failures, so the full 15 minutes run from the case's
    // starting time.
    for (int i = 0; i < 5; ++i) AuthenticatePassword(caseTracker, &fake, "alice", "wrong");
    caseClock.Advance(c.after);
    Answer got = AuthenticatePassword(caseTracker, &fake, "alice", "right");
    if (c.shown.empty()) {
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(fake.calls, 6);
    } else {
      EXPECT_EQ(got.error, std::string(kLocked) + c.shown);
      EXPECT_EQ(fake.calls, 5);
    }
  }
}

TEST_F(LoginTest, FailedChecksLeaveNoAttemptTaken) {
  pam.err = core::Error::New("pam: starting transaction for service \"x\": boom");
  // Ten errors are twice the limit of five. If an errored attempt kept its place, the sixth call
  // would come back without text and without asking the authenticator.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Login("alice", "wrong").error, pam.err.message()) << i;
  EXPECT_EQ(pam.calls, 10);
  EXPECT_EQ(tracker.Entries(), 0u);
  pam.err = {};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("alice", "wrong").error, "") << i;
  EXPECT_EQ(pam.calls, 15);
  EXPECT_TRUE(tracker.Locked("alice").locked);
}

// Holds up to five calls until released, so that parallel attempts are really in PAM at the same
// time, and counts the callers that have got their answer.
class BlockingAuthenticator : public Authenticator {
 public:
  core::Result<bool> Authenticate(const std::string&, const std::string&) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    // Beyond the limit the fault is already shown; holding more would only hang the test.
    if (calls_ <= LockoutTracker::kMaxAttempts) {
      ++held_;
      cv_.notify_all();
      // The wait gives up mu_ while it sleeps, which lets the other callers in. released_ stays
      // true once set, so a call that arrives later is not held.
      cv_.wait(lock, [&] { return released_; });
    }
    return false;
  }

  // Called by a thread once it has its answer, so that guesses turned away before reaching the
  // authenticator also count as settled.
  void Returned() {
    std::lock_guard<std::mutex> lock(mu_);
    ++returned_;
    cv_.notify_all();
  }
  // Waits until each of n callers is either held here or has its answer, then lets the held go.
  void ReleaseWhenSettled(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A held caller cannot return before the release, so until then held_ and returned_ never
    // count the same caller twice. With 20 guesses this is normally 5 held and 15 returned.
    cv_.wait(lock, [&] { return held_ + returned_ >= n; });
    released_ = true;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int held_ = 0;
  int returned_ = 0;
  bool released_ = false;
};

TEST_F(LoginTest, ParallelGuessesReachPAMAtMostFiveTimes) {
  constexpr int kGuesses = 20;
  BlockingAuthenticator blocking;
  std::vector<Answer> answers(kGuesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      // The vector already has its full size and each thread writes only its own element, so the
      // answers need no lock.
      answers[i] = AuthenticatePassword(tracker, &blocking, "alice", "guess" + std::to_string(i));
      blocking.Returned();
    });
  }
  blocking.ReleaseWhenSettled(kGuesses);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(blocking.Calls(), LockoutTracker::kMaxAttempts);
  for (const Answer& a : answers) {
    EXPECT_FALSE(a.ok);
    // No failure is recorded until the release, so the guesses turned away meanwhile see no lock
    // and get the same empty text as a wrong password.
    EXPECT_EQ(a.error, "");
  }
  EXPECT_EQ(tracker.Failures("alice"), LockoutTracker::kMaxAttempts);
  EXPECT_EQ(Login("alice", "right").error, std::string(kLocked) + "15m0s");
}

}  // namespace
}  // namespace varnel::pam
