/*
 * Drives the pool with real threads to pin down its bounds, its detaching and its stopping. A Gate
 * parks jobs on a condition variable, so a test can wait for a known number of them to run,
 * compare the pool's counts while they are held, then open the gate and let them finish.
 */
#include "internal/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnel::httpserver {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int done = 0;
  void Hold() {
    std::unique_lock l(mu);
    ++running;
    // One condition variable serves the opening and both counters, so each change wakes all
    // waiters and each rechecks its own condition.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    ++done;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // The counter must be this gate's running or done, since mu guards the read. False after 60
  // seconds, so a stuck pool fails the test instead of hanging it.
  bool Await(int* counter, int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return *counter >= n; });
  }
};

TEST(WorkerPool, BoundThenQueueThenRefusal) {
  WorkerPool pool("test", {.maxWorkers = 2, .maxQueued = 3, .maxDetached = 1});
  Gate g;
  // Five is two workers plus three queue places; a sixth job has nowhere to go.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { g.Hold(); })) << i;
  ASSERT_TRUE(g.Await(&g.running, 2));
  EXPECT_EQ(pool.Workers(), 2u);
  EXPECT_EQ(pool.Queued(), 3u);
  std::atomic<bool> ranRefused{false};
  EXPECT_FALSE(pool.Submit([&] { ranRefused = true; }));
  g.Open();
  ASSERT_TRUE(g.Await(&g.done, 5));
  EXPECT_EQ(pool.Workers(), 2u);  // the queue ran on the same two
  EXPECT_FALSE(ranRefused.load());
}

TEST(WorkerPool, ADetachedJobLeavesItsPlaceToTheQueue) {
  WorkerPool pool("test", {.maxWorkers = 1, .maxQueued = 2, .maxDetached = 1});
  Gate g;
  std::atomic<int> detached{0}, refusedDetach{0};
  auto tunnel = [&] {
    if (pool.Detach()) {
      ++detached;
    } else {
      ++refusedDetach;
    }
    g.Hold();
  };
  ASSERT_TRUE(pool.Submit(tunnel));
  ASSERT_TRUE(pool.Submit(tunnel));  // queued; runs once the first one has detached
  ASSERT_TRUE(g.Await(&g.running, 2));
  EXPECT_EQ(detached.load(), 1);
  EXPECT_EQ(refusedDetach.load(), 1);  // the second finds the detached bound full and stays counted
  EXPECT_EQ(pool.Detached(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
  g.Open();
  ASSERT_TRUE(g.Await(&g.done, 2));
  // A job raises done before it returns to its worker, so the detached count may drop a little
  // later; hence the polling.
  for (auto end = std::chrono::steady_clock::now() + 60s; pool.Detached() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Detached(), 0u);
}

TEST(WorkerPool, StopRunsWhatWasQueuedAndRefusesMore) {
  WorkerPool pool("test", {.maxWorkers = 1, .maxQueued = 4});
  Gate g;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { g.Hold(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  ASSERT_TRUE(g.Await(&g.running, 1));
  // Stop blocks this thread until the held job ends, so another thread has to open the gate.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    g.Open();
  });
  pool.Stop();  // waits for the held job and the queued ones
  opener.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  EXPECT_EQ(pool.Workers(), 0u);
}

}  // namespace
}  // namespace varnel::httpserver
