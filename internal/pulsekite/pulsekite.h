// The outbound heartbeat: one HTTP GET of the operator's ping URL per period, with a few quick
// retries, paused on this Comb while a marker file exists. No text this package logs or returns
// carries the ping URL (it is a secret of its own: whoever has it can fake this Comb's
// heartbeat), nor the transport's own message, which could quote it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::pulsekite {

inline constexpr char kPauseMarker[] = "/var/run/varnel/pulsekite.pause";

// "constructing request": the endpoint is not a usable URL.
const core::Error& ErrConstructingRequest();

// The HTTP side of one attempt. Get sends a GET of url with no body and no headers of the
// program's own, does not follow redirects (the first answer is the answer), never reads the
// response body and answers the status. Errors: ErrConstructingRequest, the context's error when
// ctx ended, and any other error for a transport failure or the time-out (its text is not shown).
// Safe for one caller at a time.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual core::Result<int> Get(const core::Context& ctx, const std::string& url) = 0;
};

// The libcurl client; timeout bounds one request, connection and response headers included.
std::unique_ptr<HTTPClient> NewCurlClient(std::chrono::nanoseconds timeout);

// One ping: up to three attempts, waiting 1 s before the second and 2 s before the third (the
// context's error when it ends during a wait). A 2xx status is success; "constructing request"
// fails at once; a transport failure or time-out ("request failed") and a status of 500 or more
// ("Pulsekite returned HTTP %d") try again; any other status fails at once with that text.
core::Error sendWithRetry(const core::Context& ctx, HTTPClient& client, const std::string& endpoint,
                          core::Clock& clock);

struct Options {
  std::string pause_marker = kPauseMarker;
  core::Clock* clock = nullptr;    // the retry waits; nullptr: the system clock
  HTTPClient* client = nullptr;    // nullptr: NewCurlClient(timeout), kept for the task's life
};

// The heartbeat task's state across pings: whether the last ping failed. Belongs to one task.
class Heartbeat {
 public:
  // hive names this Comb in the log lines (keeperd's node id).
  Heartbeat(std::string endpoint, std::chrono::nanoseconds timeout, std::string hive, Options options = {});
  ~Heartbeat();

  // One period's ping under root: nothing while the pause marker exists ("keeperd: Pulsekite
  // heartbeat for Hive %q paused: cannot inspect pause marker" when its state cannot be read);
  // a failure logs "keeperd: Pulsekite heartbeat for Hive %q failed: %v" unless root has ended; the
  // first success after a failure logs "keeperd: Pulsekite heartbeat for Hive %q recovered".
  void Ping(const core::Context& root);

 private:
  std::string endpoint_;
  std::string hive_;
  Options options_;
  std::unique_ptr<HTTPClient> owned_;
  bool failing_ = false;
};

}  // namespace varnel::pulsekite
