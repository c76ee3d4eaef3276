#include "internal/raft/loop.h"

#include <uv.h>

#include <cstdlib>

namespace varnel::raft {

Loop::Loop() : loop_(new uv_loop_t), async_(new uv_async_t) {
  if (uv_loop_init(loop_) != 0) std::abort();
  async_->data = this;
  if (uv_async_init(loop_, async_, &Loop::OnAsync) != 0) std::abort();
}

Loop::~Loop() {
  Stop();
  if (!started_) {
    // Never ran: close the async handle and let the loop settle on this thread.
    uv_close(reinterpret_cast<uv_handle_t*>(async_), nullptr);
    uv_run(loop_, UV_RUN_DEFAULT);
  }
  uv_loop_close(loop_);
  delete async_;
  delete loop_;
}

void Loop::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    loop_thread_id_ = std::this_thread::get_id();
    uv_run(loop_, UV_RUN_DEFAULT);
  });
}

bool Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(fn));
    // Under the lock, so that the stop task cannot close the handle in between.
    uv_async_send(async_);
  }
  return true;
}

bool Loop::OnLoopThread() const { return std::this_thread::get_id() == loop_thread_id_; }

void Loop::OnAsync(uv_async_s* handle) { static_cast<Loop*>(handle->data)->RunPosted(); }

void Loop::RunPosted() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& fn : batch) fn();
  }
}

void Loop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || joined_) return;
    if (stopping_) return;
    tasks_.push_back([this] {
      // Tasks already queued behind this one still run: RunPosted drains the queue.
      {
        std::lock_guard inner(mu_);
        uv_close(reinterpret_cast<uv_handle_t*>(async_), nullptr);
      }
      uv_walk(
          loop_,
          [](uv_handle_t* h, void*) {
            if (!uv_is_closing(h)) uv_close(h, nullptr);
          },
          nullptr);
    });
    stopping_ = true;
    uv_async_send(async_);
  }
  thread_.join();
  // A task posted between the stop task and the flag would have been drained by RunPosted.
  std::lock_guard lock(mu_);
  joined_ = true;
  tasks_.clear();
}

}  // namespace varnel::raft
