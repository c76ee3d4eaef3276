// Destroying what this Comb manages on its host: jails, VMs, datasets and images inside the scope
// that keeperd's own prefixes, base dataset and image directory set. The walk works on four narrow
// views of the drivers, so that each part can be left out or faked; it touches neither the
// replicated state nor tallyd.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::isostore {
class Manager;
}  // namespace varnel::isostore

namespace varnel::resetutil {

class JailManager {
 public:
  virtual ~JailManager() = default;
  virtual core::Result<std::vector<std::string>> ListJails(const core::Context& ctx) = 0;
  virtual core::Error RemoveJail(const core::Context& ctx, const std::string& name) = 0;
};

class VMManager {
 public:
  virtual ~VMManager() = default;
  virtual core::Result<std::vector<std::string>> ListVMs(const core::Context& ctx) = 0;
  virtual core::Error DestroyVM(const core::Context& ctx, const std::string& name) = 0;
};

class DatasetManager {
 public:
  virtual ~DatasetManager() = default;
  // Parents before their children.
  virtual core::Result<std::vector<std::string>> ListDatasets(const core::Context& ctx) = 0;
  // One dataset, not recursively: one that still has children or snapshots is refused.
  virtual core::Error DestroyDataset(const core::Context& ctx, const std::string& name) = 0;
};

struct ISOInfo {
  std::string Name;
};

class ISOManager {
 public:
  virtual ~ISOManager() = default;
  virtual core::Result<std::vector<ISOInfo>> List() = 0;
  virtual core::Error Delete(const std::string& name) = 0;
};

// The image store as an ISOManager: its images' names in its order (sorted by name); deletion
// removes an image with its digest and comment files.
class isoManagerAdapter final : public ISOManager {
 public:
  explicit isoManagerAdapter(isostore::Manager& store) : store_(store) {}
  core::Result<std::vector<ISOInfo>> List() override;
  core::Error Delete(const std::string& name) override;

 private:
  isostore::Manager& store_;
};

struct Report {
  // Names in the order of destruction.
  std::vector<std::string> RemovedJails;
  std::vector<std::string> DestroyedVMs;
  std::vector<std::string> DestroyedDatasets;
  std::vector<std::string> DeletedISOs;
  // Every failure, in the order it occurred: "listing jails: %w", "removing jail %q: %w",
  // "listing VMs: %w", "destroying VM %q: %w", "listing datasets: %w", "destroying dataset %q: %w",
  // "listing ISOs: %w", "deleting ISO %q: %w".
  std::vector<core::Error> Errors;
};

// Jails, then VMs (so that their datasets are no longer in use), then datasets, then images; a
// null manager's group is skipped. A failure never stops the walk: the next name and the next
// group are still tried. Never fails as a whole.
Report ManagedResources(const core::Context& ctx, JailManager* jails, VMManager* vms, DatasetManager* datasets,
                        ISOManager* isos);

// Views of the host drivers keeperd builds for a reset (the runner outlives them).
std::unique_ptr<JailManager> JailDriver(core::Runner& runner, const std::string& prefix);
std::unique_ptr<VMManager> BhyveDriver(core::Runner& runner, const std::string& prefix, const std::string& vmm_dir = "");
std::unique_ptr<DatasetManager> ZFSDriver(core::Runner& runner, const std::string& base);

}  // namespace varnel::resetutil
