/*
 * Exercises TaskGroup through its public calls: starting tasks, counting calls in flight,
 * stopping, and logging. The fixture collects log lines in place of the normal sink, so tests can
 * check for silence as well as for messages. Stop returns how many were left running, so 0 means
 * that all ended in time.
 */
#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "internal/core/log.h"

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) {
      // Tasks log from their own threads, so the lines need a lock.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this fixture and must be gone before the fixture is.
  void TearDown() override { SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TaskGroupTest, StopEndsEveryTaskAndJoinsIt) {
  std::atomic<int> ended{0};
  {
    TaskGroup group("test");
    for (int i = 0; i < 8; ++i) {
      // An Error is true when it holds a failure, so ASSERT_FALSE means the task was started.
      ASSERT_FALSE(group.Go("loop", [&](std::stop_token stop) {
        Context ctx = WithStopToken(Context::Background(), stop);
        ctx.Wait();
        ++ended;
      }));
    }
    // Go counts a task before its thread runs, and none of these ends before the stop, so the
    // count is exactly 8.
    EXPECT_EQ(group.Running(), 8u);
    EXPECT_EQ(group.Stop(), 0u);
    EXPECT_EQ(ended, 8);  // joined: every task has finished when Stop returns
    EXPECT_EQ(group.Running(), 0u);
    Error late = group.Go("late", [](std::stop_token) {});
    EXPECT_TRUE(Is(late, ErrTaskGroupStopping()));
    EXPECT_EQ(late.message(), "test: stopping");
    EXPECT_FALSE(group.Enter());
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(TaskGroupTest, StopWaitsForCallsInFlightAndRefusesNewOnes) {
  TaskGroup group("server");
  // Held through a pointer so that reset can end the call at a chosen moment.
  auto guard = std::make_shared<TaskGroup::CallGuard>(group.Enter());
  ASSERT_TRUE(*guard);
  EXPECT_EQ(group.Running(), 1u);
  std::atomic<bool> released{false};
  auto stopped = std::async(std::launch::async, [&] { return group.Stop(); });
  // The call is still counted, so Stop has not returned; once it ends, Stop returns with nothing left.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(group.stopping());
  EXPECT_FALSE(group.Enter());
  EXPECT_TRUE(group.context().Done());
  released = true;
  guard.reset();
  EXPECT_EQ(stopped.get(), 0u);
}

TEST_F(TaskGroupTest, ATaskThatIgnoresItsStopIsReportedNotWaitedOnForever) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  {
    TaskGroup group("tallyd", 30ms);
    // The future is captured by value because this task outlives the group.
    ASSERT_FALSE(group.Go("stubborn", [released](std::stop_token) { released.wait(); }));
    ASSERT_FALSE(group.Go("polite", [](std::stop_token stop) {
      WithStopToken(Context::Background(), stop).Wait();
    }));
    EXPECT_EQ(group.Stop(), 1u);
  }  // the destructor does not wait for it either
  release->set_value();
  auto lines = Lines();
  // The destructor stops the group a second time, but the first Stop moved the task out of the
  // list it reports from, so there is one line, not two.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tallyd: task stubborn did not stop within 30ms; leaving it"), std::string::npos)
      << lines[0];
}

TEST_F(TaskGroupTest, AnEscapingExceptionEndsItsTaskAloneAndIsLogged) {
  TaskGroup group("g");
  ASSERT_FALSE(group.Go("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
  std::promise<void> ran;
  ASSERT_FALSE(group.Go("next", [&](std::stop_token) { ran.set_value(); }));
  ran.get_future().wait();
  // An exception is logged before its task is counted as done, so the line is there once Stop
  // returns 0.
  EXPECT_EQ(group.Stop(), 0u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("g: task thrower: boom"), std::string::npos);
}

TEST_F(TaskGroupTest, FinishedTasksAreJoinedAsNewOnesStart) {
  TaskGroup group("many");
  for (int i = 0; i < 2000; ++i) {
    // Each Go also joins tasks already finished, so their threads need not pile up until Stop.
    ASSERT_FALSE(group.Go("short", [](std::stop_token) {}));
  }
  EXPECT_EQ(group.Stop(), 0u);
}

}  // namespace
}  // namespace varnel::core
