// The host drivers behind the image, template, snapshot, console and HAST clean-up handlers, seen
// through the few operations those handlers use, so that their tests give fakes. The adapters at
// the end pass each operation to the real driver unchanged (data_stores.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/isostore/isostore.h"
#include "internal/zfs/zfs.h"

namespace varnel::bhyve {
class Manager;
}  // namespace varnel::bhyve

namespace varnel::manager {

// The image store (isostore.h has the texts).
class ISOStore {
 public:
  virtual ~ISOStore() = default;
  virtual core::Result<isostore::Info> Save(std::string_view name, core::Reader& stream,
                                            std::string_view expected_sha256, std::string_view comment) = 0;
  virtual core::Result<std::vector<isostore::Info>> List() = 0;
  virtual core::Result<std::pair<std::string, bool>> Path(std::string_view name) = 0;
  virtual core::Error Delete(std::string_view name) = 0;
  virtual core::Error UpdateComment(std::string_view name, std::string_view comment) = 0;
  virtual core::Error SetDefaultSizeMB(std::string_view name, uint64_t mib) = 0;
};

// The ZFS driver's dataset, snapshot and template operations (zfs.h has the texts).
class ZFSStore {
 public:
  virtual ~ZFSStore() = default;
  virtual core::Error CreateSnapshot(const core::Context& ctx, std::string_view snapshot) = 0;
  virtual core::Result<bool> DatasetExists(const core::Context& ctx, std::string_view name) = 0;
  virtual core::Error DestroyDataset(const core::Context& ctx, std::string_view name) = 0;
  virtual core::Error DestroySnapshot(const core::Context& ctx, std::string_view snapshot) = 0;
  virtual core::Result<std::string> GetProperty(const core::Context& ctx, std::string_view name,
                                                std::string_view property) = 0;
  virtual core::Result<std::vector<std::string>> ListDatasets(const core::Context& ctx) = 0;
  virtual core::Result<std::vector<std::string>> ListSnapshots(const core::Context& ctx, std::string_view name) = 0;
  virtual core::Result<std::vector<std::string>> ListTemplateNames(const core::Context& ctx) = 0;
  virtual core::Error Receive(const core::Context& ctx, std::string_view name, core::Reader& stream) = 0;
  virtual core::Error RollbackSnapshot(const core::Context& ctx, std::string_view snapshot) = 0;
  virtual core::Result<std::unique_ptr<zfs::Stream>> Send(const core::Context& ctx, std::string_view snapshot) = 0;
  virtual core::Error SetProperty(const core::Context& ctx, std::string_view name, std::string_view property,
                                  std::string_view value) = 0;
};

// What receiving a VM snapshot needs of the ZFS driver besides ZFSStore; a ZFSStore without it
// cannot receive one.
class VMSnapshotStore {
 public:
  virtual ~VMSnapshotStore() = default;
  virtual core::Error ReceiveForce(const core::Context& ctx, std::string_view name, core::Reader& stream) = 0;
  virtual core::Result<bool> SnapshotExists(const core::Context& ctx, std::string_view snapshot) = 0;
};

// The bhyve driver's run files and VM listing, all keyed by the VM's physical identity (the name
// its run files carry). The lookups answer nullopt when the VM has no such file.
class VMRunFiles {
 public:
  virtual ~VMRunFiles() = default;
  virtual core::Result<std::optional<int>> VNCPort(const std::string& name) = 0;
  virtual core::Result<std::optional<std::string>> SerialLogPath(const std::string& name) = 0;
  // The VMs bhyve runs on this host; reads only.
  virtual core::Result<std::vector<std::string>> ListVMs(const core::Context& ctx) = 0;
};

// The adapters over the real drivers; each borrows its driver, which must outlive it.
class ISOStoreDriver final : public ISOStore {
 public:
  explicit ISOStoreDriver(isostore::Manager& m) : m_(&m) {}
  core::Result<isostore::Info> Save(std::string_view name, core::Reader& stream, std::string_view expected_sha256,
                                    std::string_view comment) override;
  core::Result<std::vector<isostore::Info>> List() override;
  core::Result<std::pair<std::string, bool>> Path(std::string_view name) override;
  core::Error Delete(std::string_view name) override;
  core::Error UpdateComment(std::string_view name, std::string_view comment) override;
  core::Error SetDefaultSizeMB(std::string_view name, uint64_t mib) override;

 private:
  isostore::Manager* m_;
};

class ZFSDriver final : public ZFSStore, public VMSnapshotStore {
 public:
  explicit ZFSDriver(zfs::Manager& m) : m_(&m) {}
  core::Error CreateSnapshot(const core::Context& ctx, std::string_view snapshot) override;
  core::Result<bool> DatasetExists(const core::Context& ctx, std::string_view name) override;
  core::Error DestroyDataset(const core::Context& ctx, std::string_view name) override;
  core::Error DestroySnapshot(const core::Context& ctx, std::string_view snapshot) override;
  core::Result<std::string> GetProperty(const core::Context& ctx, std::string_view name,
                                        std::string_view property) override;
  core::Result<std::vector<std::string>> ListDatasets(const core::Context& ctx) override;
  core::Result<std::vector<std::string>> ListSnapshots(const core::Context& ctx, std::string_view name) override;
  core::Result<std::vector<std::string>> ListTemplateNames(const core::Context& ctx) override;
  core::Error Receive(const core::Context& ctx, std::string_view name, core::Reader& stream) override;
  core::Error RollbackSnapshot(const core::Context& ctx, std::string_view snapshot) override;
  core::Result<std::unique_ptr<zfs::Stream>> Send(const core::Context& ctx, std::string_view snapshot) override;
  core::Error SetProperty(const core::Context& ctx, std::string_view name, std::string_view property,
                          std::string_view value) override;
  core::Error ReceiveForce(const core::Context& ctx, std::string_view name, core::Reader& stream) override;
  core::Result<bool> SnapshotExists(const core::Context& ctx, std::string_view snapshot) override;

 private:
  zfs::Manager* m_;
};

class BhyveRunFiles final : public VMRunFiles {
 public:
  explicit BhyveRunFiles(bhyve::Manager& m) : m_(&m) {}
  core::Result<std::optional<int>> VNCPort(const std::string& name) override;
  core::Result<std::optional<std::string>> SerialLogPath(const std::string& name) override;
  core::Result<std::vector<std::string>> ListVMs(const core::Context& ctx) override;

 private:
  bhyve::Manager* m_;
};

}  // namespace varnel::manager
