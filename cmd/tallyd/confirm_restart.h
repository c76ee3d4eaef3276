// The restart self-confirmation at start-up: a tallyd restarted under a restart lease finds the
// pending-restart record its predecessor's restarter left, tells its own Comb's keeperd that the
// restart completed (ConfirmRestartCompleted with the Colony's restart-guardrail token), removes
// the record once keeperd accepted, and writes the durable result record that keeperd's restart
// plan reads. Nothing here delays or stops tallyd: every failure is a log line and, where the
// outcome is known, a result record; an unconfirmed record stays for the next start.
//
// The token crosses the wire in plaintext only to a loopback keeperd. To any other address it
// goes only over TLS; a plaintext keeperd elsewhere is not sent the token at all, and the
// confirmation then ends like any refused one ("unobserved", the record kept).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/restartplan/confirm.h"
#include "internal/restartplan/records.h"

namespace varnel::tallyd {

// A log function: gets the message; the logger adds the date, the time and "tallyd: ".
using LogFunc = std::function<void(const std::string& message)>;
// The standard one.
void logf(const std::string& message);

inline constexpr const char* kTallydService = "varnel_tallyd";
inline constexpr const char* kGuardrailDir = "/var/db/varnel/guardrail";
inline constexpr const char* kRestartPlanDir = "/var/db/varnel/restart-plan";
inline constexpr const char* kDefaultKeeperdAddr = "127.0.0.1:17700";

// Where the confirmer's inputs live (tests point them elsewhere).
struct KeeperdFiles {
  std::string keeperd_json = "/usr/local/etc/varnel/keeperd.json";
  std::string token_file = "/usr/local/etc/varnel/restart-guardrail-token";
  std::string peer_ca = "/usr/local/etc/varnel/peer-ca.pem";
};

// Where keeperd is reached. The TLS server name is never set: keeperd's certificate is checked
// against the host of addr.
struct Endpoint {
  std::string addr;  // host:port
  bool useTLS = false;
  std::string caFile;  // empty: the peer CA file
};

// VARNEL_KEEPERD_ADDR (trimmed, when not empty; plaintext), else keeperd.json's rpc_addr (TLS when
// it names tls_cert, with peer_tls_ca as CA file), else 127.0.0.1:17700 in plaintext. A
// keeperd.json that cannot be read or parsed is logged (a missing one is not) and the defaults
// stay.
Endpoint resolveLocalKeeperdEndpoint(const LogFunc& log, const KeeperdFiles& files = {});

// The value when it is a dial target, else the fallback, with a line explaining the refusal.
std::string usableDialTarget(const LogFunc& log, const std::string& label, const std::string& value,
                             const std::string& fallback);

// The PEM certificates of the CA file (empty path: files.peer_ca) re-encoded, or none for a file
// that cannot be read or holds no certificate.
std::optional<std::string> loadCAPool(const std::string& path, const KeeperdFiles& files = {});

// Whether addr's host is a loopback address: 127.0.0.0/8 (also IPv4-mapped), ::1 or "localhost".
bool isLoopbackTarget(const std::string& addr);

// What keeperd answered in-band.
struct ConfirmAnswer {
  std::string error;
  std::string leader_hint;
};

// One connection's ConfirmRestartCompleted; closing the connection is destroying the caller.
class RestartCompletedCaller {
 public:
  virtual ~RestartCompletedCaller() = default;
  // A call's failure carries its status code ("rpc error: code = ... desc = ...").
  virtual core::Result<ConfirmAnswer> ConfirmRestartCompleted(const core::Context& ctx, const std::string& service,
                                                              const std::string& node_id, std::uint64_t lease_id) = 0;
};

using ConnFactory = std::function<core::Result<std::unique_ptr<RestartCompletedCaller>>(
    const core::Context& ctx, const Endpoint& ep, const std::string& token)>;

// A client of keeperd's ManagerService at ep (TLS 1.2 or later against loadCAPool's pool, or the
// system's roots, when ep.useTLS; plaintext otherwise), the token as "authorization" bearer value
// on every call when it is not empty. A non-empty token is never sent in plaintext to an address
// that is not loopback: that is refused with status PermissionDenied and "refusing to send the
// restart-guardrail token in plaintext to %s, which is not a loopback address - keeperd must
// serve TLS (tls_cert in keeperd.json) for a confirmation to any other address". A client that
// cannot be made: "dialing local keeperd at %s: %w".
core::Result<std::unique_ptr<RestartCompletedCaller>> dialKeeperd(const core::Context& ctx, const Endpoint& ep,
                                                                  const std::string& token,
                                                                  const KeeperdFiles& files = {});

class KeeperdConfirmer final : public restartplan::Confirmer {
 public:
  KeeperdConfirmer(Endpoint ep, std::string token, ConnFactory newConn,
                   std::chrono::nanoseconds callTimeout = std::chrono::seconds(10))
      : ep_(std::move(ep)), token_(std::move(token)), newConn_(std::move(newConn)), callTimeout_(callTimeout) {}

  // A new connection per call, one call under callTimeout; the call's error unchanged (its status
  // code decides about retries); an in-band refusal as "keeperd refused the confirmation: %s" or
  // "... %s (leader hint: %s)", which carries no status code and so is retried.
  core::Error ConfirmRestartCompleted(const core::Context& ctx, const std::string& service,
                                      const std::string& node_id, std::uint64_t lease_id) override;

  const Endpoint& ep() const { return ep_; }
  const std::string& token() const { return token_; }

 private:
  Endpoint ep_;
  std::string token_;
  ConnFactory newConn_;
  std::chrono::nanoseconds callTimeout_;
};

// Resolves the endpoint, reads the restart-guardrail token (a missing or unreadable file is logged
// and leaves it empty) and returns the confirmer; always one, whatever went wrong.
std::unique_ptr<KeeperdConfirmer> newKeeperdConfirmer(const LogFunc& log, const KeeperdFiles& files = {});

// The confirmation settings.
struct RestartConfirmDeps {
  std::string nodeID;
  std::string service;                  // empty: "varnel_tallyd"
  restartplan::PendingStore pending;    // empty Dir: /var/db/varnel/guardrail
  restartplan::Confirmer* confirmer = nullptr;
  core::Clock* clock = nullptr;  // null: the system clock
  LogFunc log;                          // empty: logf
  restartplan::ResultStore results;     // empty Dir: /var/db/varnel/restart-plan
  int attempts = 0;                     // below 1: 5
  std::chrono::nanoseconds backoff{0};  // below 1 ns: 3 s

  RestartConfirmDeps withDefaults() const;
};

// The one-shot task. No pending record: returns a zero Result, having called, logged and written
// nothing. Otherwise confirms (at most `attempts` calls, `backoff` apart), removes the record
// once confirmed, and writes the result ("confirmed", "unobserved", or "unverified" when the
// record could not be read) into the result store.
restartplan::Result confirmPendingRestartOnStartup(const core::Context& ctx, const RestartConfirmDeps& deps);

// Sets finished_at_unix, and saves the result unless Validate refuses it (then a log line).
restartplan::Result persistResult(const RestartConfirmDeps& deps, restartplan::Result result);

}  // namespace varnel::tallyd
