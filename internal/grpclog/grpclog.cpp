/*
 * Takes the lines gRPC passes to its log function and writes them through the program's logger,
 * folding failed TLS handshakes into a rate-limited count. Forward is the callback; it hands each
 * line to the one installed Router. The install mutex guards which router is current, and the
 * router's own mutex guards the handshake counters.
 */
#include "internal/grpclog/grpclog.h"

#include <memory>
#include <utility>

#include <fmt/core.h>
#include <grpc/support/log.h>

#include "internal/core/log.h"
#include "internal/core/text.h"

namespace varnel::grpclog {

namespace {

// What gRPC's TLS layer writes when the peer's first bytes are not a handshake it can complete;
// the rest of the line is OpenSSL's reason and a closing full stop.
constexpr std::string_view kHandshakeFailed = "Handshake failed with fatal error ";
constexpr std::string_view kTLSLayerFile = "ssl_transport_security.cc";

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      break;
  }
  return "DEBUG";
}

// The caller must have matched the prefix already: substr throws when the message is shorter than
// it.
std::string_view HandshakeReason(std::string_view message) {
  std::string_view reason = message.substr(kHandshakeFailed.size());
  if (core::EndsWith(reason, ".")) reason.remove_suffix(1);
  return reason;
}

}  // namespace

Router::Router(std::string program, core::Clock& clock) : program_(std::move(program)), clock_(clock) {}

void Router::Route(std::string_view file, int line, Level level, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  const std::string_view base = BaseName(file);
  // Both the file and the text must match, so other errors from the TLS layer keep their own
  // level.
  if (base == kTLSLayerFile && core::StartsWith(message, kHandshakeFailed)) {
    RouteHandshakeFailure(HandshakeReason(message));
    return;
  }
  core::Log(fmt::format("{}: grpc: {}: {}:{}: {}", program_, LevelName(level), base, line, message));
}

// The first failure is written at once, later ones within the hour are only counted, and the next
// one after it writes the total. With 119 counted failures, the one arriving at 1h0m1s reports
// 120. The text is built under the lock but logged after its release.
void Router::RouteHandshakeFailure(std::string_view reason) {
  const core::Clock::SteadyTime now = clock_.Steady();
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!reported_) {
      text = fmt::format(
          "{}: grpc: INFO: a client's TLS handshake failed: {} (a client dialing this port in plaintext, such as a "
          "link check finding out what it speaks, or one that does not trust its certificate); further failures are "
          "counted and reported at most once an hour",
          program_, reason);
    } else if (now - reportedAt_ < kHandshakeReportInterval) {
      ++unreported_;
      return;
    } else {
      // The failure being handled is not in unreported_ yet, hence the added one.
      text = fmt::format("{}: grpc: INFO: {} client TLS handshakes failed in the last {}, the latest: {}", program_,
                         unreported_ + 1, core::FormatDuration(now - reportedAt_), reason);
    }
    reported_ = true;
    // Moves only when a line is written; counted failures return earlier, so a steady stream of
    // them cannot postpone the report.
    reportedAt_ = now;
    unreported_ = 0;
  }
  core::Log(text);
}

namespace {

std::mutex& InstalledMutex() {
  static std::mutex mu;
  return mu;
}

// Never freed: gRPC may log from its own threads until the process ends.
std::unique_ptr<Router>& Installed() {
  static auto* router = new std::unique_ptr<Router>();
  return *router;
}

Level FromSeverity(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_ERROR:
      return Level::kError;
    case GPR_LOG_SEVERITY_INFO:
      return Level::kInfo;
    case GPR_LOG_SEVERITY_DEBUG:
      break;
  }
  return Level::kDebug;
}

void Forward(gpr_log_func_args* args) {
  // Held until Route returns, so Install cannot destroy the router in mid-call. The mutex is not
  // recursive: nothing reached from Route may log through gRPC.
  std::lock_guard lock(InstalledMutex());
  if (!Installed()) return;
  Installed()->Route(args->file ? args->file : "", args->line, FromSeverity(args->severity),
                     args->message ? args->message : "");
}

}  // namespace

void Install(std::string_view program, core::Clock& clock) {
  {
    std::lock_guard lock(InstalledMutex());
    Installed() = std::make_unique<Router>(std::string(program), clock);
  }
  // Registered after the router is in place, so the first forwarded line already finds one.
  gpr_set_log_function(Forward);
}

}  // namespace varnel::grpclog
