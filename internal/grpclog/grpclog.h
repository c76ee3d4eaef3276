// gRPC's own log lines, written through the program's logger so that they carry the date and time
// and the program's name like every other record of the daemon, with gRPC's level spelled out:
//
//   keeperd: grpc: ERROR: chttp2_server.cc:1045: UNKNOWN:No address added out of total 1 resolved ...
//
// with INFO and DEBUG for the other two levels. Which levels gRPC hands on stays gRPC's own
// choice: errors only, unless the GRPC_VERBOSITY environment variable asks for more.
//
// A client whose TLS handshake fails is no fault of the serving program: a client that dials the
// port in plaintext (a link check finding out what the port speaks sends an HTTP/2 preface), a
// port scanner, a client that does not trust the certificate. gRPC reports every such failure at
// error level and without the client's address, so the address cannot tell one client from
// another; those lines are counted instead and reported at info level, at most once an hour:
//
//   keeperd: grpc: INFO: a client's TLS handshake failed: SSL_ERROR_SSL: error:0A00010B:SSL
//     routines::wrong version number (a client dialing this port in plaintext, such as a link
//     check finding out what it speaks, or one that does not trust its certificate); further
//     failures are counted and reported at most once an hour
//   keeperd: grpc: INFO: 120 client TLS handshakes failed in the last 1h0m12s, the latest:
//     SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number
//
// (each one line). The count is written when the first failure after the hour arrives, so it
// covers every failure since the line before; failures that stop inside an hour are not written
// again. The same text on this program's own outgoing TLS connections is counted alike: the
// failed call reports it there with its status.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/clock.h"

namespace varnel::grpclog {

enum class Level { kDebug, kInfo, kError };

// How often the count of failed client handshakes is written at most.
inline constexpr std::chrono::hours kHandshakeReportInterval{1};

// Turns gRPC's lines into the program's records. Route may be called from any thread.
class Router {
 public:
  // program: the name each record starts with ("keeperd"). clock times the hourly report and must
  // outlive the router.
  Router(std::string program, core::Clock& clock);

  // One line of gRPC's: the source file as gRPC names it (a path; its last part is written), the
  // line, the level and the message (a trailing line end is dropped).
  void Route(std::string_view file, int line, Level level, std::string_view message);

 private:
  void RouteHandshakeFailure(std::string_view reason);

  const std::string program_;
  core::Clock& clock_;
  std::mutex mu_;
  bool reported_ = false;                // a handshake line has been written
  core::Clock::SteadyTime reportedAt_{};  // when the last one was
  int64_t unreported_ = 0;               // failures since then
};

// From now on every line gRPC logs in this process goes through one Router for program, timed by
// clock (which must outlive every use of gRPC in the process). Each serving program's main calls
// it first, before gRPC is used; a later call replaces the router.
void Install(std::string_view program, core::Clock& clock = core::SystemClock());

}  // namespace varnel::grpclog
