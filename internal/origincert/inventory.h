// The inventory of a certificate store: "inventory.json" in the store directory, one JSON array of
// entries in store order. Readers are the certificate calls, renewal, the prepared certificates of
// certificate reservations and the web front end, so the format stays exactly as written here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::origincert {

inline constexpr char kInventoryFile[] = "inventory.json";

// The zero time of the format, written "0001-01-01T00:00:00Z": the earliest time_point, since year 1
// lies outside what the clock's nanoseconds reach. Times that early all read back as this value.
inline constexpr std::chrono::system_clock::time_point kZeroTime = std::chrono::system_clock::time_point::min();

// Whole Unix seconds of t; the zero time gives the second of 0001-01-01T00:00:00Z.
int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// One certificate of a store. JSON keys, in this order: "name", "service", "hostnames", "id",
// "expires_at", "cert_path", "key_path", "updated_at", "auto_renew" (left out when false),
// "validity_days" (left out when 0). Times are RFC 3339 with the fraction of a second when there is one.
struct InventoryEntry {
  std::string name;
  std::string service;
  std::vector<std::string> hostnames;  // as the caller gave them, untrimmed
  std::string id;                       // Origin CA certificate id, or the ACME leaf's decimal serial
  std::chrono::system_clock::time_point expires_at = kZeroTime;
  std::string cert_path;
  std::string key_path;
  std::chrono::system_clock::time_point updated_at = kZeroTime;
  bool auto_renew = false;
  int64_t validity_days = 0;

  bool operator==(const InventoryEntry&) const = default;
};

// "expired", "soon" (less than 30 days left) or "ok".
using ExpiryStatus = std::string;
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kSoon = "soon";
inline constexpr const char* kOK = "ok";

// "expired" when expires_at is at or before now; "soon" when it is before now + 30 days; else "ok".
ExpiryStatus Expiry(const InventoryEntry& entry, std::chrono::system_clock::time_point now);

// The entries of dir/"inventory.json". A missing file, or one holding null, is an empty list; unknown
// keys are ignored. Errors: "reading certificate inventory: %w", "decoding certificate inventory: %w".
core::Result<std::vector<InventoryEntry>> LoadInventory(const std::string& dir);

// The file's text: the array with two-space indentation and one newline after the closing bracket.
std::string EncodeInventory(const std::vector<InventoryEntry>& entries);

}  // namespace varnel::origincert
