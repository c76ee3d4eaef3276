// A certificate store's inventory, "inventory.json": what the store's certificate and key files
// are, by certificate name. The Origin CA store and the ACME store share the format.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::origincert {

inline constexpr char kInventoryFile[] = "inventory.json";

struct InventoryEntry {
  std::string name;  // also the base of the ".crt" and ".key" file names
  std::string service;
  std::vector<std::string> hostnames;
  std::string id;  // the issuer's identifier of the certificate
  std::chrono::system_clock::time_point expires_at{};
  std::string cert_path;
  std::string key_path;
  std::chrono::system_clock::time_point updated_at{};
  bool auto_renew = false;
  int64_t validity_days = 0;
};

// The entries of the store in dir, in store order. A missing file, or one holding null, is an
// empty inventory; unknown keys are ignored. "reading certificate inventory: %w",
// "decoding certificate inventory: %w".
core::Result<std::vector<InventoryEntry>> LoadInventory(const std::string& dir);

}  // namespace varnel::origincert
