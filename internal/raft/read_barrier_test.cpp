// The shared leadership confirmation of leader reads, on a scripted confirmation.
#include "internal/raft/read_barrier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/raft/node_interfaces.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;

// A confirmation that holds each round until the test lets it end, with the outcome the test gives.
class ScriptedConfirmation {
 public:
  core::Error Run() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= entered_; });
    return outcomes_.size() >= entered_ ? outcomes_[entered_ - 1] : core::Error();
  }
  // Ends the running round with `outcome`.
  void Release(core::Error outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.resize(released_, core::Error());
    outcomes_.push_back(std::move(outcome));
    ++released_;
    cv_.notify_all();
  }
  bool WaitEntered(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t entered_ = 0;
  size_t released_ = 0;
  std::vector<core::Error> outcomes_;
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Ready(const std::future<core::Error>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(ReadBarrierTest, ReadsWaitingDuringARoundShareTheNextOne) {
  ScriptedConfirmation script;
  ReadBarrier barrier([&] { return script.Run(); });

  auto first = std::async(std::launch::async, [&] { return barrier.Wait(); });
  ASSERT_TRUE(script.WaitEntered(1));
  constexpr int kReaders = 64;
  std::vector<std::future<core::Error>> later;
  for (int i = 0; i < kReaders; i++) later.push_back(std::async(std::launch::async, [&] { return barrier.Wait(); }));
  ASSERT_TRUE(WaitFor([&] { return barrier.Waiting() == kReaders + 1; }));

  // The round that was running when they came cannot vouch for them: they wait for the next.
  script.Release(core::Error());
  EXPECT_FALSE(first.get());
  ASSERT_TRUE(script.WaitEntered(2));
  for (auto& f : later) EXPECT_FALSE(Ready(f));

  script.Release(ErrNotLeader());
  for (auto& f : later) EXPECT_TRUE(core::Is(f.get(), ErrNotLeader()));
  EXPECT_EQ(barrier.Rounds(), 2u);
  EXPECT_EQ(barrier.Waiting(), 0u);
}

TEST(ReadBarrierTest, AReadAfterARoundEndedStartsItsOwn) {
  std::atomic<int> rounds{0};
  ReadBarrier barrier([&] {
    ++rounds;
    return rounds == 2 ? core::Error::New("raft: barrier timed out") : core::Error();
  });
  EXPECT_FALSE(barrier.Wait());
  // The failed round's error is the answer, not the earlier success.
  const core::Error second = barrier.Wait();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "raft: barrier timed out");
  EXPECT_FALSE(barrier.Wait());
  EXPECT_EQ(rounds, 3);
}

// Many readers at once never ask for more rounds than the reads, and every read is answered.
TEST(ReadBarrierTest, ConcurrentReadersAreAllAnsweredInFewerRounds) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  ReadBarrier barrier([&] {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);
    --inside;
    return core::Error();
  });
  constexpr int kReaders = 32, kReads = 50;
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&] {
      for (int n = 0; n < kReads; n++) {
        if (!barrier.Wait()) ++answered;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(answered, kReaders * kReads);
  EXPECT_EQ(most, 1);  // one confirmation at a time
  EXPECT_LT(barrier.Rounds(), static_cast<std::uint64_t>(kReaders * kReads) / 2);
}

}  // namespace
}  // namespace varnel::raft
