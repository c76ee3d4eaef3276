// The link from a client program (the front end, ferryd) to keeperd's ManagerService port.
//
// Detect finds out, without any credential, whether the port at an address speaks TLS or
// plaintext HTTP/2. The Checker compares that with what the program is configured to dial, checks
// that keeperd's certificate verifies with the configured CA file and server name, and turns every
// outcome into one sentence that names the file to edit. It tells permanent misconfigurations
// (MismatchError, UntrustedError), which waiting cannot cure, from conditions that may pass
// (UnreachableError, UndeterminedError).
//
// Every probe and trust check opens a connection of its own and closes it before it returns;
// nothing retries except Verify, within its budget.
//
// Texts of Detect's errors (address, cause):
//   "connecting to %s: <cause>"                            the preface probe's dial
//   "setting a deadline on the probe connection to %s: <cause>"
//   "writing an HTTP/2 preface to %s: <cause>"
//   "reading %s's reply to an HTTP/2 preface: <cause>"     "EOF" or an i/o timeout among them
//   "connecting to %s for a TLS handshake: <cause>"        the second probe's dial
// Causes stay reachable: IsTimeout tells a deadline from a refusal along the chain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::managerlink {

// What a keeperd port speaks: "tls", "plaintext" or "unknown"; the text is the value itself.
enum class Scheme { kUnknown, kTLS, kPlaintext };
std::string String(Scheme s);

// A TCP connection owned by the probe that dialled it. Reads and writes wait at most until the
// connection's deadline ("i/o timeout", IsTimeout) and until the context of the call ends (its
// error). Closing happens in the destructor. Used by one task at a time.
class Conn {
 public:
  // Takes ownership of a connected stream socket (made non-blocking here).
  explicit Conn(int fd, std::string remote = "");
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  const std::string& remote() const { return remote_; }
  // The combined read and write deadline; none means no limit of the connection's own.
  core::Error SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
  // Some bytes (at least one); ErrEOF() at the end of the stream.
  core::Result<size_t> Read(const core::Context& ctx, char* buf, size_t n);
  // All of data.
  core::Error Write(const core::Context& ctx, std::string_view data);
  // Waits until the socket is ready for events (POLLIN, POLLOUT), the deadline passes or ctx ends.
  core::Error Wait(const core::Context& ctx, short events, std::string_view op);

 private:
  int fd_;
  std::string remote_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The end of a stream: "EOF".
const core::Error& ErrEOF();
// A connection's deadline passed: "i/o timeout".
const core::Error& ErrIOTimeout();
// Whether err is, or wraps, a context's deadline or a connection's i/o timeout.
bool IsTimeout(const core::Error& err);

// A dial function: (context, network name, address) giving a connection. The probes pass "tcp".
using DialFunc = std::function<core::Result<std::unique_ptr<Conn>>(const core::Context&, const std::string& network,
                                                                   const std::string& address)>;

// A TCP dial with default settings and no time limit of its own (the context bounds it). Errors:
// "dial tcp %s: <cause>", with "i/o timeout" when the context's deadline ends the attempt.
core::Result<std::unique_ptr<Conn>> DefaultDial(const core::Context& ctx, const std::string& network,
                                                const std::string& address);

// Which scheme the port at address speaks: first the 24-byte HTTP/2 client preface in one write
// (a reply whose first byte is a TLS record type, 20 to 23, is "tls"; any other byte "plaintext"),
// then, when that told nothing, an unverified TLS handshake (completing it is "tls"; a reply that
// is no TLS record header is "plaintext"). A known scheme never comes with an error; "unknown"
// always comes with the preface probe's error. dial may be empty (DefaultDial).
struct Detection {
  Scheme scheme = Scheme::kUnknown;
  core::Error err;
};
Detection Detect(const core::Context& ctx, const std::string& address, const DialFunc& dial,
                 std::chrono::nanoseconds timeout);

// The checker's settings, fixed once the checker is made.
struct Config {
  std::string Addr;         // keeperd's address as the program dials it (host:port)
  bool UseTLS = false;      // manager_tls
  std::string CAFile;       // manager_tls_ca; empty: the system roots
  std::string ServerName;   // manager_tls_server_name; empty: the host part of Addr
  std::string ProcessName;  // named in the texts; empty: "this process"
  std::string ConfigPath;   // the file the texts tell the operator to edit
  DialFunc Dial;            // the probes' dial; empty: DefaultDial
  std::chrono::nanoseconds Timeout{0};   // one probe or trust check; <= 0: 2 s
  std::chrono::nanoseconds CacheTTL{0};  // reuse of a known scheme; 0: 5 s; negative: never
};

// The four findings. Each is carried by the error that reports it and found with AsMismatch, ...
// along a chain of wraps.
struct MismatchError {
  std::string Addr;
  Scheme Configured = Scheme::kUnknown;
  Scheme Detected = Scheme::kUnknown;
  std::string ConfigPath;
  std::string ProcessName;
  std::string Error() const;
};
struct UntrustedError {
  std::string Addr;
  core::Error Err;  // the TLS failure; the error's cause
  std::string ConfigPath;
  std::string ProcessName;
  std::vector<std::string> ServedNames;
  std::string Error() const;
};
struct UnreachableError {
  std::string Addr;
  core::Error Err;  // the probe failure; the error's cause
  std::string Error() const;
};
struct UndeterminedError {
  std::string Addr;
  std::string Error() const;
};

// The errors carrying a finding: the finding's text, wrapping Err where the kind has one.
core::Error Errorf(const MismatchError& e);
core::Error Errorf(const UntrustedError& e);
core::Error Errorf(const UnreachableError& e);
core::Error Errorf(const UndeterminedError& e);

// The finding nearest the head of err's wrap chain, if it is of that kind.
const MismatchError* AsMismatch(const core::Error& err);
const UntrustedError* AsUntrusted(const core::Error& err);
const UnreachableError* AsUnreachable(const core::Error& err);
const UndeterminedError* AsUndetermined(const core::Error& err);

// Whether the first finding along err's wrap chain is permanent (a mismatch or an untrusted
// certificate); false for a chain without one.
bool IsPermanent(const core::Error& err);

// What a failed keeperd call means for the link.
struct Diagnosis {
  std::string Class;  // manager_unreachable, manager_tls_scheme_mismatch, manager_tls_untrusted,
                      // manager_call_failed
  std::string Detail;
  bool Permanent = false;
};

// Logs one line (printf-style callers format it first).
using LogFunc = std::function<void(const std::string&)>;

inline constexpr char kVerifiedText[] =
    "manager link verified: the configured manager_tls setting matches what keeperd speaks";

// One per program. The lock guards only the cached scheme; probes run outside it, so any number
// of tasks may call Verify, Explain and Watch at once (the last probe to finish stores its result).
class Checker {
 public:
  explicit Checker(Config cfg, core::Clock& clock = core::SystemClock());

  // No error when the link is as configured and trusted. Evaluates, and again every 200 ms while
  // the failure is not permanent and another attempt fits before now + budget; a budget of 0 makes
  // one attempt. When ctx ends during a wait, the last result comes back.
  core::Error Verify(const core::Context& ctx, std::chrono::nanoseconds budget);
  // The diagnosis of a failed call's error, under a fresh context limited to the timeout.
  Diagnosis Explain(const core::Error& callErr);
  // Verifies at once (not logged), then every period (<= 0: 30 s) until ctx ends, logging
  // "restshim link: %s" with the new text whenever it differs from the last one. log empty: the
  // standard log.
  void Watch(const core::Context& ctx, std::chrono::nanoseconds period, LogFunc log);

  const Config& config() const { return cfg_; }

 private:
  Detection observe(const core::Context& ctx);
  core::Error evaluate(const core::Context& ctx);
  core::Error compare(const core::Context& ctx, Scheme scheme);
  std::chrono::nanoseconds timeout() const;

  Config cfg_;
  core::Clock& clock_;
  std::mutex mu_;
  Scheme observed_ = Scheme::kUnknown;
  std::optional<core::Clock::SteadyTime> at_;
};

}  // namespace varnel::managerlink
