/*
 * Sends one heartbeat ping with retries and logs the outcome. Heartbeat::Ping looks at the pause
 * marker, hands its client and clock to sendWithRetry, and compares the result with the failure
 * flag kept from earlier pings. Error texts are rebuilt from fixed words and the status, which
 * keeps the endpoint out of the log.
 */
#include "internal/pulsekite/pulsekite.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/core/log.h"
#include "internal/core/text.h"

namespace varnel::pulsekite {

using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 3;

// Before attempt n (from 2): 1 s, then 2 s.
std::chrono::nanoseconds WaitBefore(int attempt) { return std::chrono::seconds(attempt - 1); }

}  // namespace

// One static object serves every call, so core::Is can recognise it in sendWithRetry.
const core::Error& ErrConstructingRequest() {
  static const core::Error e = core::Error::Sentinel("constructing request");
  return e;
}

core::Error sendWithRetry(const core::Context& ctx, HTTPClient& client, const std::string& endpoint,
                          core::Clock& clock) {
  core::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      if (core::Error err = clock.Sleep(ctx, WaitBefore(attempt))) return err;
    }
    auto status = client.Get(ctx, endpoint);
    if (!status.ok()) {
      if (core::Is(status.error(), ErrConstructingRequest())) return ErrConstructingRequest();
      if (ctx.Done()) return ctx.Err();
      last = core::Error::New("request failed");
      continue;
    }
    if (*status >= 200 && *status <= 299) return core::Error();
    last = core::Error::New("Pulsekite returned HTTP " + std::to_string(*status));
    if (*status < 500) return last;
  }
  // Reached only after the third attempt, whose error is the one reported.
  return last;
}

Heartbeat::Heartbeat(std::string endpoint, std::chrono::nanoseconds timeout, std::string hive, Options options)
    : endpoint_(std::move(endpoint)), hive_(std::move(hive)), options_(std::move(options)) {
  // Ping dereferences both pointers unchecked, so they are filled in here.
  if (options_.clock == nullptr) options_.clock = &core::SystemClock();
  if (options_.client == nullptr) {
    owned_ = NewCurlClient(timeout);
    options_.client = owned_.get();
  }
}

Heartbeat::~Heartbeat() = default;

void Heartbeat::Ping(const core::Context& root) {
  const std::string who = "keeperd: Pulsekite heartbeat for Hive " + core::Quote(hive_);
  struct stat st {};
  if (::stat(options_.pause_marker.c_str(), &st) == 0) return;
  // Only a missing marker lets the ping go on; any other stat failure, such as ENOTDIR, counts as
  // paused.
  if (errno != ENOENT) {
    core::Log(who + " paused: cannot inspect pause marker");
    return;
  }
  core::Error err = sendWithRetry(root, *options_.client, endpoint_, *options_.clock);
  if (err) {
    // A ping cut short by shutdown is not a failure of the heartbeat service.
    if (root.Done()) return;
    core::Log(who + " failed: " + err.message());
    // Paused and cancelled pings return earlier and leave this flag alone.
    failing_ = true;
    return;
  }
  if (failing_) {
    core::Log(who + " recovered");
    failing_ = false;
  }
}

}  // namespace varnel::pulsekite
