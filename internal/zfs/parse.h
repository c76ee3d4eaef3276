// The pure half of the ZFS driver: name rules and the reading of zfs's listings, apart from the
// runs so that tests (and the simulated zfs's own output) exercise them directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::zfs {

// The full dataset name Base + "/" + name, or the dataset rule's refusal (zfs.h).
core::Result<std::string> DatasetPath(std::string_view base, std::string_view name);
// The full snapshot name, or the snapshot rule's refusal (zfs.h).
core::Result<std::string> SnapshotPath(std::string_view base, std::string_view name);

// "list -H -o name -r BASE" output: the datasets below base, relative to it.
std::vector<std::string> ParseDatasetList(std::string_view base, std::string_view output);
// "list -H -o name -t snapshot FULL" output: the snapshot parts of FULL's own snapshots.
std::vector<std::string> ParseSnapshotList(std::string_view full, std::string_view output);
// "list -H -o name -t snapshot -r TEMPLATES" output: the template names.
std::vector<std::string> ParseTemplateList(std::string_view templates_full, std::string_view output);

// An error's text without the command line: what follows the first ": " of a "zfs ..." text.
std::string DetailOf(const core::Error& err);

}  // namespace varnel::zfs
