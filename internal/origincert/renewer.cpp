/*
 * Runs one renewal pass over the configured stores. RunOnce hands each store to renewStore, which
 * loads the inventory, picks the due entries and sends each through Issue. Failures are collected
 * and joined, so one bad entry or store does not stop the rest. A set of names under a mutex keeps
 * a name from being renewed twice at once.
 */
#include "internal/origincert/renewer.h"

#include <vector>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/origincert/issue.h"

namespace varnel::origincert {

core::Error JoinErrors(const std::vector<core::Error>& errors) {
  std::vector<std::string> texts;
  for (const auto& e : errors) {
    if (e) texts.push_back(e.message());
  }
  if (texts.empty()) return {};
  return core::Error::New(core::Join(texts, "\n"));
}

bool Renewer::beginRenewal(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  // insert reports false for a name already in the set, so the test and the mark are one step
  // under the lock.
  return in_flight_.insert(name).second;
}

void Renewer::endRenewal(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  in_flight_.erase(name);
}

core::Error Renewer::RunOnce(const core::Context& ctx) {
  std::vector<core::Error> errors{renewStore(ctx, Config, issuer)};
  if (ACMEConfig) errors.push_back(renewStore(ctx, ACMEConfig, ACMEIssuer));
  return JoinErrors(errors);
}

core::Error Renewer::renewStore(const core::Context& ctx, const ConfigFunc& config, const Issuer* iss) {
  if (!config) return {};
  auto cfg = config();
  if (!cfg.ok()) return core::Wrap("origincert: loading node config", cfg.error());
  if (cfg->dir.empty() || cfg->token_file.empty()) return {};
  auto inventory = LoadInventory(cfg->dir);
  if (!inventory.ok()) return core::Wrap("origincert: loading inventory", inventory.error());
  const auto now = Now ? Now() : std::chrono::system_clock::now();
  std::vector<core::Error> errors;
  std::vector<std::string> marked;
  for (const auto& entry : *inventory) {
    // With 31 days left an entry is skipped; with 29 days, or already expired, it goes on.
    if (!entry.auto_renew || Expiry(entry, now) == kOK) continue;
    if (!beginRenewal(entry.name)) continue;
    marked.push_back(entry.name);
    // Read per due entry, so a pass with nothing due leaves the token file alone.
    auto token = core::ReadFile(cfg->token_file);
    if (!token.ok()) {
      errors.push_back(core::Wrap("origincert: reading token file for " + core::Quote(entry.name), token.error()));
      continue;
    }
    // The trim drops the newline a token file may end with. The final true keeps the entry
    // renewing next time.
    IssueRequest req{cfg->dir,          entry.name, entry.service, entry.hostnames, static_cast<int>(entry.validity_days),
                     std::string(core::TrimSpace(*token)), true};
    auto stored = Issue(ctx, iss, req);
    if (!stored.ok()) {
      errors.push_back(core::Wrap("origincert: renewing " + core::Quote(entry.name), stored.error()));
      continue;
    }
    // Reached once the pair and the inventory are saved, while the name is still marked.
    if (Renewed) Renewed(*stored);
  }
  // Names stay marked until the whole pass ends, so a name listed twice is renewed once.
  for (const auto& name : marked) endRenewal(name);
  return JoinErrors(errors);
}

}  // namespace varnel::origincert
