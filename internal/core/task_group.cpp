#include "internal/core/task_group.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/text.h"

namespace varnel::core {

const Error& ErrTaskGroupStopping() {
  static const Error e = Error::Sentinel("task group stopping");
  return e;
}

struct TaskGroup::State {
  struct Task {
    std::string name;
    std::jthread thread;
    bool done = false;
    bool started = false;    // `thread` holds the task's thread (Go assigns it after creating it)
    bool abandoned = false;  // a Stop left the task running and moved it to `abandoned`
  };

  std::string name;
  std::chrono::nanoseconds grace;
  std::mutex mu;
  std::condition_variable cv;
  std::list<Task> tasks;      // running, or done and not yet joined
  std::list<Task> abandoned;  // left running by a Stop; kept so that they can still mark themselves
  size_t running = 0;     // tasks not done
  size_t calls = 0;       // calls in flight
  size_t starting = 0;    // Go calls between entering a task and handing it its thread
  bool stopping = false;
  std::stop_source stop;
  Context ctx;
  CancelFunc cancel;

  // Takes the finished tasks out of the list; the caller joins them without the lock.
  std::vector<std::jthread> TakeDone() {
    std::vector<std::jthread> out;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done && it->started) {
        out.push_back(std::move(it->thread));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {

// What a call guard holds: it counts the call down when the last copy goes.
struct CallCount {
  explicit CallCount(std::shared_ptr<TaskGroup::State> state) : s(std::move(state)) {}
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;
  std::shared_ptr<TaskGroup::State> s;
  ~CallCount() {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      --s->calls;
    }
    s->cv.notify_all();
  }
};

void JoinAll(std::vector<std::jthread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

TaskGroup::TaskGroup(std::string name, std::chrono::nanoseconds grace) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->grace = grace;
  auto [ctx, cancel] = WithCancel(Context::Background());
  state_->ctx = ctx;
  state_->cancel = cancel;
}

TaskGroup::~TaskGroup() { Stop(); }

Error TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  auto s = state_;
  std::list<State::Task>::iterator it;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->stopping) return WrapMessage(s->name + ": stopping", ErrTaskGroupStopping());
    it = s->tasks.insert(s->tasks.end(), State::Task{name, {}, false});
    ++s->running;
    ++s->starting;
  }
  // The thread is made without the lock: creating one takes long enough that holding the lock
  // across it would make every caller (gRPC's few callback threads among them) wait in line.
  std::jthread thread;
  Error err;
  try {
    thread = std::jthread([s, it, fn = std::move(fn)] {
      try {
        fn(s->stop.get_token());
      } catch (const std::exception& e) {
        Log(s->name + ": task " + it->name + ": " + e.what());
      } catch (...) {
        Log(s->name + ": task " + it->name + ": unknown exception");
      }
      {
        std::lock_guard<std::mutex> lock(s->mu);
        it->done = true;
        --s->running;
      }
      s->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    err = Error::New(s->name + ": starting task " + name + ": " + e.what());
  }
  std::vector<std::jthread> finished;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    --s->starting;
    if (err) {
      --s->running;
      (it->abandoned ? s->abandoned : s->tasks).erase(it);
    } else if (it->abandoned) {
      // A Stop gave up on the task while its thread was being made; it finishes on its own.
      thread.detach();
    } else {
      it->thread = std::move(thread);
      it->started = true;
    }
    finished = s->TakeDone();
  }
  s->cv.notify_all();
  JoinAll(finished);
  return err;
}

TaskGroup::CallGuard TaskGroup::Enter() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopping) return CallGuard();
  ++state_->calls;
  return CallGuard(std::make_shared<CallCount>(state_));
}

std::stop_token TaskGroup::token() const { return state_->stop.get_token(); }

Context TaskGroup::context() const { return state_->ctx; }

bool TaskGroup::stopping() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stopping;
}

size_t TaskGroup::Stop() { return Stop(state_->grace); }

size_t TaskGroup::Stop(std::chrono::nanoseconds grace) {
  auto s = state_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stopping = true;
  }
  s->stop.request_stop();
  s->cancel();

  std::vector<std::jthread> finished;
  std::vector<std::string> left;
  size_t still_running = 0;
  size_t calls_left = 0;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait_for(lock, grace, [&] { return s->running == 0 && s->calls == 0 && s->starting == 0; });
    finished = s->TakeDone();
    for (auto& t : s->tasks) {
      if (!t.done) left.push_back(t.name);
      t.abandoned = true;
      // The task holds the group's shared state, so it can finish on its own later.
      if (t.thread.joinable()) t.thread.detach();
    }
    s->abandoned.splice(s->abandoned.end(), s->tasks);
    still_running = s->running;
    calls_left = s->calls;
  }
  JoinAll(finished);
  for (const auto& name : left) {
    Log(s->name + ": task " + name + " did not stop within " + FormatDuration(grace) + "; leaving it");
  }
  if (calls_left > 0) {
    Log(s->name + ": " + std::to_string(calls_left) + " calls in flight did not end within " +
        FormatDuration(grace));
  }
  return still_running + calls_left;
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running + state_->calls;
}

}  // namespace varnel::core
