// One libuv event loop on a thread of its own.
//
// libraft is not thread-safe: every call into it, and every callback it receives from its I/O, runs
// on the loop thread of its node. Other threads hand work over with Post and wait for the outcome on
// a future of their own, always with a bounded wait.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct uv_loop_s;
struct uv_async_s;

namespace varnel::raft {

class Loop {
 public:
  Loop();
  ~Loop();  // Stop()
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the loop thread. Called once.
  void Start();

  // Runs `fn` on the loop thread, after every task posted before it. Returns false (and drops `fn`
  // without running it) once Stop has begun. Any thread, the loop thread included.
  bool Post(std::function<void()> fn);

  // True on the loop thread.
  bool OnLoopThread() const;

  // The libuv loop, for handles owned by code that runs on the loop thread.
  uv_loop_s* uv() { return loop_; }

  // Runs the tasks already posted, closes every handle still open and joins the thread. Owners of
  // handles close them before; this is the backstop. Never from the loop thread. Idempotent.
  void Stop();

 private:
  static void OnAsync(uv_async_s* handle);
  void RunPosted();

  uv_loop_s* loop_;
  uv_async_s* async_;
  std::thread thread_;
  std::thread::id loop_thread_id_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace varnel::raft
