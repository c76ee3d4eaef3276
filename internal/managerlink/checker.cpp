/*
 * Compares the scheme a peer really speaks, TLS or plaintext, with the one the config asks for,
 * and turns the result into a finding with advice in its text. Verify repeats evaluate, which gets
 * the scheme from observe and hands it to compare for the match and the certificate check. Explain
 * makes one such pass to classify a call that already failed, and Watch runs Verify periodically
 * and logs when the outcome's text changes. The last scheme and its time are shared by these paths
 * under mu_, which is not held while a probe runs.
 */
#include <variant>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/managerlink/managerlink.h"
#include "internal/managerlink/probe.h"

namespace varnel::managerlink {

namespace {

using namespace std::chrono_literals;

// One record type for the four findings, so that the first finding along a wrap chain is found
// whatever its kind.
using Finding = std::variant<MismatchError, UntrustedError, UnreachableError, UndeterminedError>;

// Both the pause between attempts in Verify and its margin: no attempt is begun that would start
// at or after the deadline.
constexpr auto kRetryStep = 200ms;
constexpr auto kDefaultTimeout = 2s;
// Taken only when CacheTTL is exactly 0; a negative CacheTTL turns the cache off instead.
constexpr auto kDefaultCacheTTL = 5s;
constexpr auto kDefaultWatchPeriod = 30s;

// The text the server's refusal of a plaintext HTTP/2 preface shows in a client.
constexpr char kPlaintextAgainstTLS[] = "error reading server preface: EOF";

std::string NameOr(const std::string& name, const char* fallback) { return name.empty() ? fallback : name; }

// The first finding in the chain decides. If it is of another kind the result is null, even when a
// T lies deeper as its cause.
template <class T>
const T* FindingAs(const core::Error& err) {
  const auto* f = core::As<Finding>(err);
  return f == nullptr ? nullptr : std::get_if<T>(f);
}

}  // namespace

// The first text is for a TLS peer dialed as plaintext; the second takes every other pair, so it
// is worded for the opposite case.
std::string MismatchError::Error() const {
  const std::string name = NameOr(ProcessName, "this process");
  std::string s = "keeperd at " + Addr + " speaks " + String(Detected) + " on the wire, but " + name +
                  " is configured to dial it as " + String(Configured);
  if (Detected == Scheme::kTLS && Configured == Scheme::kPlaintext) {
    return s + ": every call fails with " + core::Quote(kPlaintextAgainstTLS) +
           " and reaches its REST caller as a bare 502. Fix: set \"manager_tls\": true in " + ConfigPath +
           " (plus \"manager_tls_ca\": \"<ca.pem>\" if keeperd's certificate is self-signed, and "
           "\"manager_tls_server_name\" if that certificate names a host other than the one dialed) and restart " +
           name;
  }
  return s + ": no TLS handshake can ever complete against it. Fix: set \"manager_tls\": false in " + ConfigPath +
         " (or point manager_addr at the port keeperd actually serves TLS on) and restart " + name;
}

std::string UntrustedError::Error() const {
  std::string s = "keeperd at " + Addr + " speaks TLS, as configured, but its certificate does not verify: " +
                  Err.message() + ". Fix: check \"manager_tls_ca\" and \"manager_tls_server_name\" in " + ConfigPath +
                  " against keeperd's own tls_cert";
  if (!ServedNames.empty()) s += ". The certificate actually served names: " + core::Join(ServedNames, ", ");
  return s + ". " + NameOr(ProcessName, "this process") + "'s own logs are at /var/log/varnel/" +
         NameOr(ProcessName, "keeperd") + ".log";
}

std::string UnreachableError::Error() const {
  return "cannot reach keeperd at " + Addr + " (" + Err.message() +
         "), so whether it speaks TLS is unverified - that is a reachability problem (keeperd not started yet, or a "
         "PF rule), not a TLS setting";
}

std::string UndeterminedError::Error() const {
  return "keeperd at " + Addr +
         " did not answer in a way that identifies its transport within the probe timeout, so its TLS posture is "
         "unverified - refusing to assume either scheme";
}

// The two findings that carry an Err pass it on as the cause as well, so its errno stays readable
// through the finding; the other two have no cause to pass.
core::Error Errorf(const MismatchError& e) { return core::Error::WithRecord<Finding>(e.Error(), e); }
core::Error Errorf(const UntrustedError& e) { return core::Error::WithRecord<Finding>(e.Error(), e, e.Err); }
core::Error Errorf(const UnreachableError& e) { return core::Error::WithRecord<Finding>(e.Error(), e, e.Err); }
core::Error Errorf(const UndeterminedError& e) { return core::Error::WithRecord<Finding>(e.Error(), e); }

const MismatchError* AsMismatch(const core::Error& err) { return FindingAs<MismatchError>(err); }
const UntrustedError* AsUntrusted(const core::Error& err) { return FindingAs<UntrustedError>(err); }
const UnreachableError* AsUnreachable(const core::Error& err) { return FindingAs<UnreachableError>(err); }
const UndeterminedError* AsUndetermined(const core::Error& err) { return FindingAs<UndeterminedError>(err); }

// A wrong scheme or a certificate that does not verify is not cured by waiting, so Verify stops
// retrying on these two. A null error, or one without a finding, is not permanent.
bool IsPermanent(const core::Error& err) {
  const auto* f = core::As<Finding>(err);
  return f != nullptr && (std::holds_alternative<MismatchError>(*f) || std::holds_alternative<UntrustedError>(*f));
}

Checker::Checker(Config cfg, core::Clock& clock) : cfg_(std::move(cfg)), clock_(clock) {}

std::chrono::nanoseconds Checker::timeout() const { return cfg_.Timeout > 0s ? cfg_.Timeout : kDefaultTimeout; }

// Serves a known scheme from the cache while it is younger than the TTL: with 5 s, an age of 4.9 s
// is a hit and 5 s probes again. Callers that miss at the same time each probe, and the last to
// finish sets the cache.
Detection Checker::observe(const core::Context& ctx) {
  const auto ttl = cfg_.CacheTTL == 0s ? std::chrono::nanoseconds(kDefaultCacheTTL) : cfg_.CacheTTL;
  {
    std::lock_guard lock(mu_);
    if (observed_ != Scheme::kUnknown && at_ && ttl > 0s && clock_.Steady() - *at_ < ttl) {
      return {observed_, core::Error()};
    }
  }
  auto [child, cancel] = core::WithTimeout(ctx, timeout());
  auto d = Detect(child, cfg_.Addr, cfg_.Dial, timeout());
  cancel();
  std::lock_guard lock(mu_);
  observed_ = d.scheme;
  if (d.scheme == Scheme::kUnknown) {
    // Without a time the cache test fails, so a failed probe is not reused and a peer that has
    // just come up is seen at the next call.
    at_.reset();
  } else {
    at_ = clock_.Steady();
  }
  return d;
}

core::Error Checker::evaluate(const core::Context& ctx) {
  auto d = observe(ctx);
  if (d.scheme == Scheme::kUnknown) {
    // A probe that ran out of time says nothing about the transport, hence undetermined; any other
    // failure, such as a refused connection, counts as unreachable.
    if (!IsTimeout(d.err)) return Errorf(UnreachableError{cfg_.Addr, d.err});
    return Errorf(UndeterminedError{cfg_.Addr});
  }
  return compare(ctx, d.scheme);
}

// Callers must rule out kUnknown first: it matches no branch here and would come back as success.
core::Error Checker::compare(const core::Context& ctx, Scheme scheme) {
  if (scheme == Scheme::kTLS && !cfg_.UseTLS) {
    return Errorf(MismatchError{cfg_.Addr, Scheme::kPlaintext, Scheme::kTLS, cfg_.ConfigPath, cfg_.ProcessName});
  }
  if (scheme == Scheme::kPlaintext && cfg_.UseTLS) {
    return Errorf(MismatchError{cfg_.Addr, Scheme::kTLS, Scheme::kPlaintext, cfg_.ConfigPath, cfg_.ProcessName});
  }
  if (scheme == Scheme::kTLS) {
    // The trust check gets a full timeout of its own, within ctx, and is not cached: a certificate
    // replaced while the scheme is cached is still noticed.
    auto [child, cancel] = core::WithTimeout(ctx, timeout());
    auto err = verifyTrust(child, cfg_.Addr, cfg_.CAFile, cfg_.ServerName);
    cancel();
    if (err) {
      return Errorf(UntrustedError{cfg_.Addr, err, cfg_.ConfigPath, cfg_.ProcessName, servedCertificateNames(err, nullptr)});
    }
  }
  return core::Error();
}

// With a budget of 1 s and instant attempts, these run at 0, 200, 400, 600 and 800 ms; after the
// last, 800 + 200 reaches 1000 and its error is returned. A budget of 0 makes exactly one attempt.
core::Error Checker::Verify(const core::Context& ctx, std::chrono::nanoseconds budget) {
  const auto deadline = clock_.Steady() + budget;
  for (;;) {
    auto err = evaluate(ctx);
    if (!err || IsPermanent(err) || clock_.Steady() + kRetryStep >= deadline) return err;
    // When the sleep is cut short the caller gets the last finding, which says more than the
    // context's own error.
    if (clock_.Sleep(ctx, kRetryStep)) return err;
  }
}

// Unknown is handled first, so the later branches compare a known scheme. The two mismatches are
// built here directly, which leaves only the trust check for compare.
Diagnosis Checker::Explain(const core::Error& callErr) {
  // The caller's context has usually ended with the call that failed.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout());
  auto d = observe(ctx);
  Diagnosis out;
  if (d.scheme == Scheme::kUnknown) {
    out = {"manager_unreachable", "keeperd's TLS posture is unverified: " + d.err.message(), false};
  } else if (d.scheme == Scheme::kPlaintext && cfg_.UseTLS) {
    out = {"manager_tls_scheme_mismatch",
           MismatchError{cfg_.Addr, Scheme::kTLS, Scheme::kPlaintext, cfg_.ConfigPath, cfg_.ProcessName}.Error(), true};
  } else if (d.scheme == Scheme::kTLS && !cfg_.UseTLS) {
    out = {"manager_tls_scheme_mismatch",
           MismatchError{cfg_.Addr, Scheme::kPlaintext, Scheme::kTLS, cfg_.ConfigPath, cfg_.ProcessName}.Error(), true};
  } else if (auto err = d.scheme == Scheme::kTLS ? compare(ctx, Scheme::kTLS) : core::Error(); AsUntrusted(err)) {
    out = {"manager_tls_untrusted", err.message(), true};
  } else {
    out = {"manager_call_failed",
           "the manager link is up and the scheme matches; the call itself failed: " + callErr.message(), false};
  }
  cancel();
  return out;
}

// Blocks until ctx ends. The first result is only the baseline and is not logged, even if it is a
// failure; each check has a budget of 0, so a tick makes one attempt.
void Checker::Watch(const core::Context& ctx, std::chrono::nanoseconds period, LogFunc log) {
  if (!log) log = [](const std::string& line) { core::Log(line); };
  if (period <= 0s) period = kDefaultWatchPeriod;
  auto text = [&] {
    auto err = Verify(ctx, 0s);
    return err ? err.message() : std::string(kVerifiedText);
  };
  std::string last = text();
  // Ticks keep their own rhythm, as a ticker's do: a slow verification does not push the next one.
  auto next = clock_.Steady() + period;
  while (!ctx.Done()) {
    if (clock_.Sleep(ctx, next - clock_.Steady())) return;
    next += period;
    // With a 30 s period, a check begun at 30 and done at 100 finds next at 60; adding 30 gives
    // 90, already past, so it becomes 130. Missed ticks are dropped instead of running in a burst.
    if (clock_.Steady() >= next) next = clock_.Steady() + period;
    std::string now = text();
    if (now == last) continue;
    log("restshim link: " + now);
    last = std::move(now);
  }
}

}  // namespace varnel::managerlink
