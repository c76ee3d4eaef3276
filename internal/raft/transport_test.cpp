#include "internal/raft/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/raft/server_id.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;

// An append of one entry at prev_log_index `index` whose payload is `size` bytes of `fill`.
std::string AppendWith(size_t size, char fill, std::uint64_t index) {
  std::string payload(size, fill);
  raft_entry entry{1, RAFT_COMMAND, {payload.data(), payload.size()}, nullptr};
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {1, index, 1, 0, &entry, 1};
  return EncodeMessage(m);
}

// A burst of frames arrives whole and in order, whether many share one read, one spans reads or
// one is larger than the reader's buffer (a snapshot-sized frame between small ones).
TEST(TransportTest, ABurstOfFramesArrivesWholeAndInOrder) {
  auto a_layer = NewTcpStreamLayer("127.0.0.1:0");
  auto b_layer = NewTcpStreamLayer("127.0.0.1:0");
  ASSERT_TRUE(a_layer.ok() && b_layer.ok());
  Transport a(std::move(*a_layer)), b(std::move(*b_layer));
  const raft_id a_id = RaftIdFor("a"), b_id = RaftIdFor("b");
  a.Start(a_id, "a@" + a.Addr());
  b.Start(b_id, "b@" + b.Addr());

  struct Seen {
    std::uint64_t index;
    size_t size;
    bool intact;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  b.Attach([&](raft_id from, const std::string&, raft_message* m) {
    EXPECT_EQ(from, a_id);
    const auto& e = m->append_entries.entries[0];
    const char* p = static_cast<const char*>(e.buf.base);
    bool intact = true;
    for (size_t i = 0; i < e.buf.len; i++) intact = intact && p[i] == static_cast<char>('a' + m->append_entries.prev_log_index % 26);
    {
      std::lock_guard lock(mu);
      seen.push_back({m->append_entries.prev_log_index, e.buf.len, intact});
    }
    cv.notify_all();
    FreeMessage(m);
  });

  constexpr int kFrames = 200;
  auto size_of = [](int i) -> size_t { return i == 100 ? 300 * 1024 : static_cast<size_t>(1 + (i * 37) % 3000); };
  std::atomic<int> failed{0};
  for (int i = 0; i < kFrames; i++) {
    a.Send(b_id, b.Addr(), RAFT_IO_APPEND_ENTRIES, AppendWith(size_of(i), static_cast<char>('a' + i % 26), i),
           [&](int status) { failed += status != 0; });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() == kFrames; })) << seen.size();
  for (int i = 0; i < kFrames; i++) {
    EXPECT_EQ(seen[i].index, static_cast<std::uint64_t>(i));
    EXPECT_EQ(seen[i].size, size_of(i));
    EXPECT_TRUE(seen[i].intact) << i;
  }
  lock.unlock();
  EXPECT_EQ(failed.load(), 0);
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace varnel::raft
