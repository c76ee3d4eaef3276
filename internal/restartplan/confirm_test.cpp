/*
 * Checks ConfirmWithRetry against a confirmer that answers from a script and a clock that never
 * waits: which answers are retried, how many back-offs fall between attempts, and what the outcome
 * says when the loop succeeds, gives up, is cancelled or has no confirmer. FakeClock records each
 * back-off and can cancel the context from inside it, so a cancellation lands at an exact point.
 */
#include "internal/restartplan/confirm.h"

#include <gtest/gtest.h>

namespace varnel::restartplan {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public core::Clock {
 public:
  WallTime Now() const override { return {}; }
  SteadyTime Steady() const override { return {}; }
  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override {
    // Recorded before the cancel hook runs, so a back-off that is cut short still counts.
    sleeps.push_back(d);
    if (cancel_on_sleep) (*cancel_on_sleep)();
    return ctx.Err();
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  core::CancelFunc* cancel_on_sleep = nullptr;
};

class ScriptedConfirmer final : public Confirmer {
 public:
  explicit ScriptedConfirmer(std::vector<core::Error> answers) : answers_(std::move(answers)) {}
  core::Error ConfirmRestartCompleted(const core::Context&, const std::string&, const std::string&, uint64_t) override {
    // at() throws once the script runs out, so one attempt too many fails the test.
    return answers_.at(calls_++);
  }
  size_t calls_ = 0;

 private:
  std::vector<core::Error> answers_;
};

TEST(ConfirmWithRetry, RetriesThenConfirms) {
  ScriptedConfirmer c({core::Error::WithStatus(14, "unavailable"), core::Error()});
  FakeClock clock;
  // Zero attempts and a zero back-off select the defaults, seen below as "1/5" and 3s.
  auto out = ConfirmWithRetry(core::Context::Background(), &c, "varnel_tallyd", "comb1", 42, &clock, 0, 0ns);
  EXPECT_TRUE(out.confirmed);
  EXPECT_EQ(out.attempt, 2);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>{3s});
  EXPECT_EQ(out.evidence, (std::vector<std::string>{"attempt 1/5: unavailable",
                                                    "lease 42 for varnel_tallyd on comb1 confirmed on attempt 2"}));
}

TEST(ConfirmWithRetry, StopsOnPermissionDeniedAndOnLastAttempt) {
  ScriptedConfirmer denied({core::Error::WithStatus(7, "invalid or missing restart-guardrail token")});
  FakeClock clock;
  auto out = ConfirmWithRetry(core::Context::Background(), &denied, "s", "n", 1, &clock, 5, 1s);
  EXPECT_FALSE(out.confirmed);
  EXPECT_EQ(out.attempt, 1);
  EXPECT_EQ(out.last_error, "invalid or missing restart-guardrail token");
  EXPECT_TRUE(clock.sleeps.empty());

  ScriptedConfirmer down({core::Error::New("a"), core::Error::New("b")});
  out = ConfirmWithRetry(core::Context::Background(), &down, "s", "n", 1, &clock, 2, 1s);
  EXPECT_EQ(out.attempt, 2);
  EXPECT_EQ(out.last_error, "b");
  // The clock is shared with the denied case, which added no sleep, so the single back-off belongs
  // to these two attempts: none follows the last one.
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST(ConfirmWithRetry, CancellationAndMissingConfirmer) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ScriptedConfirmer c({core::Error::New("down"), core::Error::New("down")});
  FakeClock clock;
  clock.cancel_on_sleep = &cancel;
  auto out = ConfirmWithRetry(ctx, &c, "s", "n", 1, &clock, 5, 1s);
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.attempt, 1);
  EXPECT_EQ(out.last_error, "down");

  // The context is already cancelled here, so no attempt is made and the second answer of the
  // script stays unused.
  out = ConfirmWithRetry(ctx, &c, "s", "n", 1, &clock, 5, 1s);
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.attempt, 0);
  EXPECT_EQ(out.last_error, "cancelled before attempt 1: context canceled");

  out = ConfirmWithRetry(core::Context::Background(), nullptr, "s", "n", 1, &clock, 5, 1s);
  EXPECT_EQ(out.last_error, "no confirmer configured");
  EXPECT_EQ(out.attempt, 0);
}

}  // namespace
}  // namespace varnel::restartplan
