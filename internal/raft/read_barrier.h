// One leadership confirmation shared by every leader read that was waiting when it started.
//
// A leader read must not answer from a replica whose node no longer leads, so each one needs a
// confirmation (a round of leadership probes, or a barrier through the log) that began after the
// read arrived. Running one per
// read makes a read cost a round trip to the voters; ReadBarrier runs them in rounds instead: a read that arrives
// while no round runs starts one; a read that arrives during a round waits for the next, since
// the running one may have begun before the read did. Every read waiting when a round starts
// gets that round's outcome, so N concurrent readers cost about two rounds, not N.
//
// The confirmation runs on the thread of the read that starts its round; its error is the answer
// of every read it serves. Safe from any thread; the confirmation must not call Wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/core/error.h"

namespace varnel::raft {

class ReadBarrier {
 public:
  explicit ReadBarrier(std::function<core::Error()> confirm);
  ReadBarrier(const ReadBarrier&) = delete;
  ReadBarrier& operator=(const ReadBarrier&) = delete;

  // Returns once a confirmation that started after this call has ended, with its error.
  core::Error Wait();

  // Confirmations run so far, finished or not, and the reads waiting now (for diagnostics).
  std::uint64_t Rounds() const;
  std::size_t Waiting() const;

 private:
  std::function<core::Error()> confirm_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t started_ = 0;   // rounds begun
  std::uint64_t finished_ = 0;  // rounds ended; the last one's outcome is in last_
  std::size_t waiting_ = 0;
  bool running_ = false;
  core::Error last_;
};

}  // namespace varnel::raft
