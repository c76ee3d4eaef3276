// Certificate files as they are on disk now: their validity read from the file itself and a
// verdict of how close the end is. The certificates page reads every inventory entry through
// Observe, so a stale or wrong inventory record never becomes the verdict.
//
// Nothing here keeps state; every function may run on any thread at once. Inspect reads one file
// per call and nothing else.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/origincert/inventory.h"

namespace varnel::certmgr {

using Time = std::chrono::system_clock::time_point;

// A certificate inside this window of its end is reported as "soon"; the renewal loop acts on the
// same window.
inline constexpr std::chrono::hours kExpiryWindow{720};

// The time of "no time known" (the inventory's zero time).
inline constexpr Time kZeroTime = origincert::kZeroTime;

inline constexpr char kOK[] = "ok";
inline constexpr char kSoon[] = "soon";
inline constexpr char kExpired[] = "expired";
inline constexpr char kUnknown[] = "unknown";

struct CertificateInspection {
  Time NotBefore = kZeroTime;
  Time NotAfter = kZeroTime;
};

struct CertificateObservation {
  std::string Name;
  std::string Service;
  std::vector<std::string> Hostnames;
  std::string Status = kUnknown;  // "ok", "soon", "expired" or "unknown"
  Time NotBefore = kZeroTime;     // from the file; kZeroTime when the inspection failed
  Time NotAfter = kZeroTime;
  Time ObservedAt = kZeroTime;
  std::string Error;  // the inspection's error text, else empty
};

// The validity of the first certificate of the file's first PEM block; later blocks (a chain, a
// key) are never looked at. Errors:
//   "no certificate file path is recorded for this certificate"
//   "reading certificate file: <cause>"
//   "certificate file contains no PEM block"
//   "certificate file's first PEM block is %q, not CERTIFICATE"
//   "parsing certificate: <cause>"
//   "certificate file parsed to zero certificates"
core::Result<CertificateInspection> Inspect(const std::string& path);

// "unknown" for the zero time, "expired" when expiry is not after now, "soon" when it is before
// now plus the window, else "ok".
std::string Classify(Time expiry, Time now);

// The entry's name, service and hostnames with the verdict of its certificate file at now. Never
// fails: a failed inspection is status "unknown" with the error kept.
CertificateObservation Observe(Time now, const origincert::InventoryEntry& entry);

}  // namespace varnel::certmgr
