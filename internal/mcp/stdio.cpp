#include "internal/mcp/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <semaphore>
#include <string>

#include "internal/core/task_group.h"

namespace varnel::mcp {

namespace {

// Calls in flight at once; a client that sends more waits for its reading to go on.
constexpr std::ptrdiff_t kMaxInFlight = 32;

constexpr std::string_view kTooLarge =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message too large"}})";

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  void Send(std::string_view text) {
    std::string message(text);
    message.push_back('\n');
    std::lock_guard lock(mu_);
    if (err_) return;
    size_t done = 0;
    while (done < message.size()) {
      ssize_t n = ::write(fd_, message.data() + done, message.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = core::Error::WithErrno(errno, "writing standard output: " + core::ErrnoText(errno));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  core::Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  int fd_;
  std::mutex mu_;
  core::Error err_;
};

// A pipe whose read end becomes readable when the stop context ends, so that poll(2) wakes.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() { (void)!::pipe(fds); }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

core::Error ServeStdio(const core::Context& stop, const Server& server, int in, int out) {
  Writer writer(out);
  std::counting_semaphore<kMaxInFlight> slots(kMaxInFlight);
  WakePipe wake;
  auto onStop = stop.OnDone([fd = wake.fds[1]] {
    const char byte = 0;
    (void)!::write(fd, &byte, 1);
  });

  core::Error result;
  Cancellations cancellations;
  {
    // Declared inside the scope so that its destructor waits for the calls before we return.
    core::TaskGroup calls("varnel-mcp stdio", std::chrono::seconds(30));
    auto dispatch = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) return;
      slots.acquire();
      core::Error err = calls.Go("call", [&server, &writer, &slots, &cancellations, line = std::move(line)](std::stop_token) {
        // Calls read before a stop still get their answer, so they do not run under `stop`.
        Reply reply = server.Handle(core::Context::Background(), line, &cancellations);
        if (!reply.message.empty()) writer.Send(reply.message);
        slots.release();
      });
      if (err) slots.release();
    };

    std::string buf;
    bool skipping = false;  // inside a line that was too long
    char chunk[65536];
    for (;;) {
      if (stop.Done()) {
        result = stop.Err();
        break;
      }
      if (core::Error err = writer.Err()) {
        result = err;
        break;
      }
      pollfd fds[2] = {{in, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
      int rc = ::poll(fds, wake.fds[0] >= 0 ? 2 : 1, wake.fds[0] >= 0 ? -1 : 200);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        result = core::Error::WithErrno(errno, "reading standard input: " + core::ErrnoText(errno));
        break;
      }
      if (fds[1].revents != 0) continue;  // the stop, taken at the top of the loop
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        result = core::Error::WithErrno(errno, "reading standard input: " + core::ErrnoText(errno));
        break;
      }
      if (n == 0) {
        // A last message without its line feed still counts.
        if (!skipping && !buf.empty()) dispatch(std::move(buf));
        break;
      }
      // Appends to the line being read; a line past the cap is answered once and skipped.
      auto take = [&](const char* p, size_t len) {
        if (skipping) return;
        if (buf.size() + len > kMaxMessageBytes) {
          writer.Send(kTooLarge);
          buf.clear();
          skipping = true;
          return;
        }
        buf.append(p, len);
      };
      size_t start = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (chunk[i] != '\n') continue;
        take(chunk + start, i - start);
        if (!skipping) dispatch(std::move(buf));
        buf.clear();
        skipping = false;
        start = i + 1;
      }
      take(chunk + start, static_cast<size_t>(n) - start);
    }
  }
  if (!result) result = writer.Err();
  return result;
}

}  // namespace varnel::mcp
