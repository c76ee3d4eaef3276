/*
 * Obtains a certificate for a freshly made key and records it in a store. Issue checks the
 * request, has NewCSR make the key, asks the issuer to sign, and then, under the store's lock,
 * installs the pair with WritePair before rewriting the inventory. The key stays in memory until
 * the authority has answered, so a refused request leaves the store as it was.
 */
#include "internal/origincert/issue.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "internal/core/text.h"

namespace varnel::origincert {
namespace {

// One mutex per cleaned store directory, never freed: a keeperd has two stores.
std::mutex& StoreLock(const std::string& dir) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // Purely lexical: "/s/./a" and "/s/a" give one key, and the directory need not exist yet.
  const std::string key = std::filesystem::path(dir).lexically_normal().string();
  std::lock_guard<std::mutex> l(guard);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

core::Result<InventoryEntry> Issue(const core::Context& ctx, const Issuer* issuer, const IssueRequest& req) {
  if (issuer == nullptr) return core::Error::New("Origin CA issuer is not configured");
  if (core::TrimSpace(req.dir).empty() || core::TrimSpace(req.name).empty() || core::TrimSpace(req.service).empty()) {
    return core::Error::New("certificate directory, name, and service are required");
  }
  if (core::TrimSpace(req.token).empty()) return core::Error::New("Origin CA token is empty");
  auto csr = NewCSR(req.hostnames);
  if (!csr.ok()) return csr.error();
  auto issued = issuer->Issue(ctx, req.token, req.hostnames, req.validity_days, csr->csr_pem);
  if (!issued.ok()) return core::Wrap("issuing Origin CA certificate", issued.error());
  if (issued->ID.empty() || issued->ExpiresAt == kZeroTime || issued->PEM.empty()) {
    return core::Error::New("Origin CA issuer returned incomplete certificate metadata");
  }
  // Taken after the issuer's answer, so a slow authority does not hold up other writers of the
  // store. It has to cover the load as well as the save, or two issues could each save a list
  // lacking the other's row.
  std::lock_guard<std::mutex> lock(StoreLock(req.dir));
  auto paths = WritePair(req.dir, req.name, issued->PEM, csr->key_pem);
  if (!paths.ok()) return paths.error();
  InventoryEntry entry;
  entry.name = req.name;
  entry.service = req.service;
  entry.hostnames = req.hostnames;
  entry.id = issued->ID;
  entry.expires_at = issued->ExpiresAt;
  entry.cert_path = paths->cert_path;
  entry.key_path = paths->key_path;
  entry.updated_at = std::chrono::system_clock::now();
  entry.auto_renew = req.auto_renew;
  entry.validity_days = req.validity_days;
  auto inventory = LoadInventory(req.dir);
  if (!inventory.ok()) return inventory.error();
  bool replaced = false;
  // No break after a match: a name listed twice gets the new entry in both rows.
  for (auto& e : *inventory) {
    if (e.name == entry.name) {
      e = entry;
      replaced = true;
    }
  }
  if (!replaced) inventory->push_back(entry);
  if (core::Error e = SaveInventory(req.dir, *inventory)) return e;
  return entry;
}

}  // namespace varnel::origincert
