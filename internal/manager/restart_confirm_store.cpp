/*
 * Keeps pending-restart records by handing each operation to a PendingStore built on the same
 * directory, then passes errors through Retold. This class has no file format of its own.
 */
#include "internal/manager/restart_confirm_store.h"

#include <string_view>

#include "internal/core/text.h"

namespace varnel::manager {

namespace {

// The pending store's failure in this store's words; the cause stays reachable.
core::Error Retold(const core::Error& err) {
  if (!err) return err;
  std::string text = err.message();
  constexpr std::string_view kTheirs = "restartplan: ";
  // "restartplan: closing temp file: x" becomes "restartconfirm: closing temp file: x"; text
  // without the prefix is kept.
  if (core::StartsWith(text, kTheirs)) text = "restartconfirm: " + text.substr(kTheirs.size());
  constexpr std::string_view kTheirDir = "restartconfirm: creating pending-restart directory";
  // Must follow the prefix swap, since it matches the text that swap produces.
  if (core::StartsWith(text, kTheirDir)) text = "restartconfirm: creating state directory" + text.substr(kTheirDir.size());
  return core::WrapMessage(text, err);
}

}  // namespace

core::Error RestartConfirmStore::Save(const restartplan::PendingRestart& record) const {
  return Retold(restartplan::PendingStore{Dir}.Save(record.service, record.node_id, record.lease_id));
}

core::Result<std::optional<restartplan::PendingRestart>> RestartConfirmStore::Load(const std::string& service) const {
  auto loaded = restartplan::PendingStore{Dir}.Load(service);
  // Only errors are reworded; an absent record passes through as nullopt.
  if (!loaded.ok()) return Retold(loaded.error());
  return loaded;
}

core::Error RestartConfirmStore::CheckWritable() const { return Retold(restartplan::PendingStore{Dir}.CheckWritable()); }

core::Error RestartConfirmStore::Clear(const std::string& service) const {
  return Retold(restartplan::PendingStore{Dir}.Clear(service));
}

}  // namespace varnel::manager
