// The hand-off between a stream call that receives a transfer frame by frame and the storage task
// that consumes it (the image store's Save, zfs receive): an in-memory pipe without a buffer and a
// slot for the task's one result.
//
// StreamPipe: Write returns only once the reader has taken every byte, so a transfer holds at most
// the frame in flight however large it is. Either end may close with an error: the writer's error
// is what the reader reads after the bytes already handed over (the store then treats its input as
// failed and removes its partial file); the reader's error is what every waiting and later Write
// returns (the receiving loop learns that the task stopped reading). Closing without an error reads
// as the end of the data, or fails writes with "io: read/write on closed pipe". One writing task and
// one reading task at a time.
//
// ResultSlot: room for one value, so the task that fills it never waits for the handler.
//
// ReceiveThroughPipe: the receiving loop the three client-stream receivers share, after their
// first frame.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/core/task_group.h"
#include "internal/managerrpc/errors.h"

namespace varnel::manager {

// What a closed end without an error of its own answers the other end's writes.
inline const core::Error& ErrClosedPipe() {
  static const core::Error err = core::Error::Sentinel("io: read/write on closed pipe");
  return err;
}

class StreamPipe final : public core::Reader {
 public:
  // Hands data to the reader and waits until all of it is taken or the reader closes.
  core::Error Write(std::string_view data) {
    std::unique_lock<std::mutex> lock(mu_);
    if (readClosed_) return ReadSideError();
    if (writeClosed_) return ErrClosedPipe();
    if (data.empty()) return core::Error();
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || readClosed_; });
    if (!pending_.empty()) {
      pending_ = {};
      return ReadSideError();
    }
    return core::Error();
  }

  // Ends the data: with err the reader fails with it, otherwise it reads the end.
  void CloseWrite(core::Error err = core::Error()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (writeClosed_) return;
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
    if (readClosed_) return ErrClosedPipe();
    if (!pending_.empty()) {
      const size_t k = std::min(n, pending_.size());
      std::copy_n(pending_.data(), k, buf);
      pending_.remove_prefix(k);
      if (pending_.empty()) cv_.notify_all();
      return k;
    }
    if (writeErr_) return writeErr_;
    return size_t{0};
  }

  // Stops reading: a waiting and every later Write fails with err (or ErrClosedPipe).
  void CloseRead(core::Error err = core::Error()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (readClosed_) return;
    readClosed_ = true;
    readErr_ = std::move(err);
    cv_.notify_all();
  }

 private:
  core::Error ReadSideError() const { return readErr_ ? readErr_ : ErrClosedPipe(); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // the bytes of the Write in progress not yet taken
  bool writeClosed_ = false;
  bool readClosed_ = false;
  core::Error writeErr_;
  core::Error readErr_;
};

template <class T>
class ResultSlot {
 public:
  // Never waits; a second Put replaces nothing (the first value stays).
  void Put(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  // Whether a value is there, without waiting.
  bool Ready() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }
  // Waits for the value and takes it.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// How a receive through the pipe ended: the storage task's own outcome, and the stream's failure
// when it broke during the data (the task's outcome is then to be dropped).
struct PipeOutcome {
  core::Error stored;
  core::Error broken;
};

// Runs store on a task of its own, reading a pipe into which every later chunk frame of stream is
// written in order. Frames without a chunk add nothing. The client's end of stream ends the data;
// a receive failure is handed to store as its input's failure; when store stops reading, the frames
// left are not read. Returns only after store has returned.
template <class Request, class Stream>
PipeOutcome ReceiveThroughPipe(Stream& stream, const std::function<core::Error(core::Reader&)>& store) {
  StreamPipe pipe;
  ResultSlot<core::Error> slot;
  core::TaskGroup task("transfer");
  if (core::Error err = task.Go("store", [&](std::stop_token) {
        core::Error e = store(pipe);
        pipe.CloseRead(e);
        slot.Put(e);
      })) {
    return {err, core::Error()};
  }
  PipeOutcome out;
  for (;;) {
    Request frame;
    core::Error err = stream.Recv(&frame);
    if (core::Is(err, managerrpc::ErrEndOfStream())) {
      pipe.CloseWrite();
      break;
    }
    if (err) {
      pipe.CloseWrite(err);
      out.broken = err;
      break;
    }
    if (!frame.has_chunk()) continue;
    if (pipe.Write(frame.chunk())) break;
  }
  out.stored = slot.Take();
  return out;
}

}  // namespace varnel::manager
