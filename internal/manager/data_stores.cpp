/*
 * Connects the handlers' narrow store interfaces to the real image, ZFS and bhyve drivers. The
 * calls pass straight through, and errors come back as the driver gave them. The two bhyve file
 * lookups also turn the driver's found flag into an optional. The adapters hold borrowed pointers
 * taken from references and keep no other state, so any locking or checking of names is left to
 * the drivers and the callers.
 */
#include "internal/manager/data_stores.h"

#include "internal/bhyve/bhyve.h"

namespace varnel::manager {

// The stream is passed by reference and read by the driver, so the caller keeps it alive for the
// whole call.
core::Result<isostore::Info> ISOStoreDriver::Save(std::string_view name, core::Reader& stream,
                                                  std::string_view expected_sha256, std::string_view comment) {
  return m_->Save(name, stream, expected_sha256, comment);
}
core::Result<std::vector<isostore::Info>> ISOStoreDriver::List() { return m_->List(); }
core::Result<std::pair<std::string, bool>> ISOStoreDriver::Path(std::string_view name) { return m_->Path(name); }
core::Error ISOStoreDriver::Delete(std::string_view name) { return m_->Delete(name); }
core::Error ISOStoreDriver::UpdateComment(std::string_view name, std::string_view comment) {
  return m_->UpdateComment(name, comment);
}
core::Error ISOStoreDriver::SetDefaultSizeMB(std::string_view name, uint64_t mib) {
  return m_->SetDefaultSizeMB(name, mib);
}

core::Error ZFSDriver::CreateSnapshot(const core::Context& ctx, std::string_view snapshot) {
  return m_->CreateSnapshot(ctx, snapshot);
}
core::Result<bool> ZFSDriver::DatasetExists(const core::Context& ctx, std::string_view name) {
  return m_->DatasetExists(ctx, name);
}
core::Error ZFSDriver::DestroyDataset(const core::Context& ctx, std::string_view name) {
  return m_->DestroyDataset(ctx, name);
}
core::Error ZFSDriver::DestroySnapshot(const core::Context& ctx, std::string_view snapshot) {
  return m_->DestroySnapshot(ctx, snapshot);
}
core::Result<std::string> ZFSDriver::GetProperty(const core::Context& ctx, std::string_view name,
                                                 std::string_view property) {
  return m_->GetProperty(ctx, name, property);
}
core::Result<std::vector<std::string>> ZFSDriver::ListDatasets(const core::Context& ctx) {
  return m_->ListDatasets(ctx);
}
core::Result<std::vector<std::string>> ZFSDriver::ListSnapshots(const core::Context& ctx, std::string_view name) {
  return m_->ListSnapshots(ctx, name);
}
core::Result<std::vector<std::string>> ZFSDriver::ListTemplateNames(const core::Context& ctx) {
  return m_->ListTemplateNames(ctx);
}
// Part of ZFSStore, unlike ReceiveForce below, which belongs to VMSnapshotStore. A handler that
// holds just a ZFSStore can reach this one but not the other.
core::Error ZFSDriver::Receive(const core::Context& ctx, std::string_view name, core::Reader& stream) {
  return m_->Receive(ctx, name, stream);
}
core::Error ZFSDriver::RollbackSnapshot(const core::Context& ctx, std::string_view snapshot) {
  return m_->RollbackSnapshot(ctx, snapshot);
}
// Ownership of the open stream passes to the caller through the unique_ptr.
core::Result<std::unique_ptr<zfs::Stream>> ZFSDriver::Send(const core::Context& ctx, std::string_view snapshot) {
  return m_->Send(ctx, snapshot);
}
core::Error ZFSDriver::SetProperty(const core::Context& ctx, std::string_view name, std::string_view property,
                                   std::string_view value) {
  return m_->SetProperty(ctx, name, property, value);
}
core::Error ZFSDriver::ReceiveForce(const core::Context& ctx, std::string_view name, core::Reader& stream) {
  return m_->ReceiveForce(ctx, name, stream);
}
core::Result<bool> ZFSDriver::SnapshotExists(const core::Context& ctx, std::string_view snapshot) {
  return m_->SnapshotExists(ctx, snapshot);
}

// There are three outcomes to tell apart: an error when the lookup failed, nullopt when it worked
// but found no port, and otherwise the port. Callers check ok() before looking into the optional.
core::Result<std::optional<int>> BhyveRunFiles::VNCPort(const std::string& name) {
  auto r = m_->VNCPort(name);
  // Has to come before r->found, since a failed result holds no value to read.
  if (!r.ok()) return r.error();
  // The port is used only when found is set. Naming the optional type is needed because a bare int
  // and nullopt have no common type for the conditional.
  return r->found ? std::optional<int>(r->port) : std::nullopt;
}
// Follows the same three outcomes as VNCPort, so a VM without a serial log is an empty answer and
// not an error.
core::Result<std::optional<std::string>> BhyveRunFiles::SerialLogPath(const std::string& name) {
  auto r = m_->SerialLogPath(name);
  if (!r.ok()) return r.error();
  return r->found ? std::optional<std::string>(r->path) : std::nullopt;
}
core::Result<std::vector<std::string>> BhyveRunFiles::ListVMs(const core::Context& ctx) { return m_->ListVMs(ctx); }

}  // namespace varnel::manager
