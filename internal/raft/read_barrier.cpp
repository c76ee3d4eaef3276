#include "internal/raft/read_barrier.h"

#include <exception>
#include <string>
#include <utility>

namespace varnel::raft {

ReadBarrier::ReadBarrier(std::function<core::Error()> confirm) : confirm_(std::move(confirm)) {}

core::Error ReadBarrier::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // A round running now may have begun before this read arrived, so only the next one counts.
  // Rounds end in the order they begin and one runs at a time: once `finished_` reaches `need`,
  // the outcome in `last_` is of round `need` or a later one, which began after this read too.
  const std::uint64_t need = started_ + 1;
  ++waiting_;
  while (finished_ < need) {
    if (!running_) {
      started_ = need;
      running_ = true;
      lock.unlock();
      core::Error err;
      try {
        err = confirm_();
      } catch (const std::exception& e) {
        // A round that never ended would hold every later read; its readers get the failure.
        err = core::Error::New(std::string("confirming leadership: ") + e.what());
      }
      lock.lock();
      running_ = false;
      finished_ = need;
      last_ = std::move(err);
      cv_.notify_all();
      break;
    }
    cv_.wait(lock);
  }
  --waiting_;
  return last_;
}

std::uint64_t ReadBarrier::Rounds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

std::size_t ReadBarrier::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace varnel::raft
