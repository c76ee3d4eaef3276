// Issuing one certificate into a store: a fresh key and signing request, the issuer's signature,
// the pair installed, the inventory updated. Both the certificate calls and renewal go through here.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/origincert/inventory.h"
#include "internal/origincert/store.h"

namespace varnel::origincert {

struct IssueRequest {
  std::string dir;
  std::string name;
  std::string service;
  std::vector<std::string> hostnames;
  int validity_days = 0;
  std::string token;
  bool auto_renew = false;
};

// Returns the entry as stored. Errors, in the order checked: "Origin CA issuer is not configured",
// "certificate directory, name, and service are required", "Origin CA token is empty", NewCSR's
// errors, "issuing Origin CA certificate: %w", "Origin CA issuer returned incomplete certificate
// metadata", WritePair's errors, LoadInventory's and SaveInventory's errors (the new pair is then
// already live). The texts name the Origin CA whichever issuer is used. Installing the pair and
// updating the inventory are serialised per store directory within this process, so concurrent
// issues into one store lose no inventory change.
core::Result<InventoryEntry> Issue(const core::Context& ctx, const Issuer* issuer, const IssueRequest& req);

}  // namespace varnel::origincert
