// tallyd -status and -status-json: what a stopped node has on disk, as text for people or as one
// JSON object for scripts, on standard output.
#pragma once

#include <cstdio>
#include <string>

#include "internal/core/error.h"
#include "internal/raft/config.h"
#include "internal/raft/offline_status.h"

namespace varnel::tallyd {

// The text layout: labels padded to 17 columns, one line per member ("*" marks this node), and
// the closing note that an offline read cannot say who leads.
std::string renderOfflineStatusText(const raft::OfflineStatus& status);

// One JSON object, two-blank indentation and a final line feed, with the keys node_id, data_dir,
// term, term_observed, term_error, first_index, last_index, indexes_observed, members,
// membership_source, membership_index, membership_note in this order; zero numbers and empty
// texts are left out, except that members is always present (an empty list, never null).
std::string renderOfflineStatusJSON(const raft::OfflineStatus& status);

// Reads the status (raft::ReadOfflineStatus) and writes the chosen form to `out`. A failed read is
// returned and nothing is written; a failed write is returned as "writing the offline status: %w".
core::Error printOfflineStatus(bool json, const raft::Config& settings, std::FILE* out = stdout);

}  // namespace varnel::tallyd
