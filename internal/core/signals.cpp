/*
 * Turns SIGINT and SIGTERM into the cancellation of a context by way of a pipe. The handler only
 * writes a byte; a task blocked on the read end wakes and cancels, so that work runs on an
 * ordinary thread and not inside the handler.
 */
#include "internal/core/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace varnel::core {

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<Context> StopSignalContext(TaskGroup& tasks) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    return Error::WithErrno(errno, "creating the signal pipe: " + ErrnoText(errno));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  Error err = tasks.Go("signals", [cancel = cancel](std::stop_token stop) {
    // The reader blocks in read(2); a stop of the group wakes it through the same pipe.
    std::stop_callback wake(stop, [] {
      const char byte = 0;
      (void)!::write(signal_pipe[1], &byte, 1);
    });
    char byte;
    while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // A group stop also ends the read, but does not cancel this context.
    if (!stop.stop_requested()) cancel();
  });
  if (err) return err;
  return ctx;
}

}  // namespace varnel::core
