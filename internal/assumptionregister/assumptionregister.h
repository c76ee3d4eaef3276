// The operators' claim register: assumptions that no check of keeperd can make, each recorded by an
// operator with an owner, a scope, its evidence and when that evidence expires, kept in one JSON
// file per Comb ("/var/db/varnel/assumption-register.json") as an array in first-saved order.
//
// Times are written as RFC 3339 with up to nine fraction digits and the host's local offset. The
// zero time, Time{}, means unset and is written "0001-01-01T00:00:00Z", which reads back as unset.
//
// A register file that does not parse is left untouched, and every List, Save and Delete fails
// with "assumption register: parsing <path>: <cause>" until an operator mends or removes it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::assumptionregister {

using Time = std::chrono::system_clock::time_point;

// Evidence statuses; the empty one is allowed too.
inline constexpr const char* kUnobserved = "unobserved";
inline constexpr const char* kSupported = "supported";
inline constexpr const char* kContradicted = "contradicted";
inline constexpr const char* kNotApplicable = "not_applicable";

// Evaluation states: "not_applicable", "stale", "unknown", "contradicted", "supported".
inline constexpr const char* kStale = "stale";
inline constexpr const char* kUnknown = "unknown";

struct Evaluation {
  std::string State;
  std::string Reason;  // a sentence that explains the state
};

struct Claim {
  std::string ID;
  std::string Statement;
  std::string Owner;
  std::string Scope;  // "colony", "hive:<node id>" or any other non-blank text
  std::string Evidence;
  Time ExpiresAt{};
  Time CreatedAt{};  // set by the register at the first save
  Time UpdatedAt{};  // set by the register at every save
  std::string ConsequenceIfFalse;
  std::string VerificationMethod;
  std::string EvidenceStatus;
  Time LastVerified{};

  bool operator==(const Claim&) const = default;

  // The first failing check: "assumption register: <key> is required" for a blank id, statement,
  // owner, scope or evidence; "assumption register: expires_at is required"; "assumption
  // register: evidence_status \"x\" is not one of unobserved, supported, contradicted,
  // not_applicable"; "assumption register: a claim recorded as supported must also record
  // last_verified - a confirmation with no time is not evidence of anything current";
  // "assumption register: last_verified (<UTC>) must be before expires_at (<UTC>)".
  core::Error Validate() const;

  // The claim's state at now, with its reason. Times in reasons are printed in the host's local
  // zone as "2026-01-02 15:04 CET". Expiry at exactly now is stale.
  Evaluation Evaluate(Time now) const;
  std::string State(Time now) const { return Evaluate(now).State; }
};

inline constexpr const char* kDefaultPath = "/var/db/varnel/assumption-register.json";

// The register handle. One lock serialises List, Save and Delete across the read and the write;
// Save validates before taking it. Safe to share among all tasks.
class Manager {
 public:
  // An empty path means kDefaultPath.
  explicit Manager(std::string path = "");

  const std::string& Path() const { return path_; }

  // The claims sorted by ID in byte order. A missing file is an empty register.
  core::Result<std::vector<Claim>> List();

  // Validates, then replaces the claim with the same ID in its place (keeping its CreatedAt) or
  // adds it at the end; UpdatedAt (and CreatedAt of a new claim) become now. Every other field
  // comes from the given claim. The file is replaced atomically (written, synced, mode 0600,
  // renamed, directory synced); write errors come back as core's atomic writer gives them.
  core::Error Save(const Claim& claim, Time now);

  // Removes the claim with exactly this ID: "assumption register: id is required" for a blank
  // id, "assumption register: claim \"x\" does not exist" when there is none.
  core::Error Delete(const std::string& id);

 private:
  core::Result<std::vector<Claim>> readLocked();
  core::Error writeLocked(const std::vector<Claim>& claims);

  const std::string path_;
  std::mutex mu_;
};

// The file's text for these claims, as the register writes it.
std::string Encode(const std::vector<Claim>& claims);

}  // namespace varnel::assumptionregister
