// Renewal: re-issues every auto-renew entry of the Origin CA and ACME stores that has less than 30
// days left. keeperd runs RunOnce at start and then on its renewal ticker, one pass at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/origincert/inventory.h"
#include "internal/origincert/store.h"

namespace varnel::origincert {

// Where one store lives: its directory and the file holding its token. Either empty: not configured.
struct StoreConfig {
  std::string dir;
  std::string token_file;
};
using ConfigFunc = std::function<core::Result<StoreConfig>()>;

class Renewer {
 public:
  ConfigFunc Config;               // the Origin CA store, read afresh every pass
  const Issuer* issuer = nullptr;  // the Origin CA issuer
  ConfigFunc ACMEConfig;           // optional: the ACME store
  const Issuer* ACMEIssuer = nullptr;
  std::function<void(const InventoryEntry&)> Renewed;           // optional: told of each renewal
  std::function<std::chrono::system_clock::time_point()> Now;  // optional: the real clock

  // One pass over both stores; the failures of both joined one per line. Per entry:
  // "origincert: reading token file for %q: %w", "origincert: renewing %q: %w"; per store:
  // "origincert: loading node config: %w", "origincert: loading inventory: %w".
  core::Error RunOnce(const core::Context& ctx);

  // Marks a name as being renewed; false when it already was.
  bool beginRenewal(const std::string& name);
  void endRenewal(const std::string& name);

 private:
  core::Error renewStore(const core::Context& ctx, const ConfigFunc& config, const Issuer* issuer);

  std::mutex mu_;
  std::set<std::string> in_flight_;
};

// The errors' texts, one per line, as one error; the empty error when there are none.
core::Error JoinErrors(const std::vector<core::Error>& errors);

}  // namespace varnel::origincert
