// Advice on whether a new Cell should be a VM or a jail, from a caller's description of its
// workload. Pure: it reads only the description, so any thread may call it at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::cellrecommend {

// Values as the schema numbers them, so a handler converts by cast.
enum class CellType { Unspecified = 0, VM = 1, Jail = 2 };
enum class Confidence { Unspecified = 0, Low = 1, Medium = 2, High = 3 };
enum class Factor {
  Unspecified = 0,
  IsolationRequired = 1,
  CustomKernelRequired = 2,
  MigrationSupport = 3,
  DensityPriority = 4,
  ResourceProfile = 5,
};

// The caller's description; the free text and the disk size are never consulted.
struct WorkloadDescription {
  std::string description;
  bool needsFullIsolation = false;
  bool needsCustomKernelOrOS = false;
  uint32_t estimatedVCPUs = 0;
  uint64_t estimatedMemoryMB = 0;
  uint64_t estimatedDiskMB = 0;
  bool expectsLiveMigrationOrSnapshot = false;
  bool densityPriority = false;
};

struct Reason {
  Factor factor = Factor::Unspecified;
  CellType favors = CellType::Unspecified;
  std::string detail;
};

struct Advice {
  CellType recommended = CellType::Unspecified;
  Confidence confidence = Confidence::Unspecified;
  std::vector<Reason> reasons;                       // every reason gathered, in the order weighed
  CellType alternative = CellType::Unspecified;      // Unspecified when the choice was not contested
};

// A custom kernel or full isolation decides for a VM outright (high confidence, one reason). Else
// migration, density and the resource profile vote once each; a tie, none included, is a jail
// with low confidence and a VM as the alternative. An absent description reads as all zero.
Advice Recommend(const std::optional<WorkloadDescription>& workload);

}  // namespace varnel::cellrecommend
