// The fixed lookup tables the pages share: the labels, descriptions and badge classes of the
// system's state words, and the orders pages sort by. Built in one pass when the program starts,
// before the first request, and never changed afterwards, so request threads read them without a
// lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/frontend/images.h"

namespace varnel::frontend {

// One choice of the claim register's evidence-status picker.
struct assumptionEvidenceStatusOption {
  std::string Value;
  std::string Label;
};

using labelMap = std::map<std::string, std::string, std::less<>>;
using imageKindTexts = std::map<imageKind, std::string>;

struct labelTables {
  // Keyed by an assumption claim's state as keeperd reports it ("supported", "contradicted",
  // "stale", "not_applicable", "unknown").
  labelMap claimStateShort;
  labelMap claimStateLong;
  labelMap claimStateBadge;
  // Keyed by a claim's evidence status.
  labelMap evidenceStatusLabels;
  // "unobserved", "supported", "contradicted", "not_applicable", each with its long label.
  std::vector<assumptionEvidenceStatusOption> evidenceStatusOptions;
  // The settings area's service list order.
  std::map<std::string, int, std::less<>> nodeServiceOrder;
  // The guided creation page's image fields: the short cue and the full reason format (whose
  // "%[1]s" stands for the image name) of each image kind a field refuses.
  imageKindTexts installerCues, installerReasons;
  imageKindTexts baseImageCues, baseImageReasons;
  imageKindTexts baseArchiveCues, baseArchiveReasons;
  // The overview's status words ("ok", "warn", ...) and its Comb views ("table", "cards", "matrix").
  labelMap overviewStateLabels;
  labelMap combViewLabels;
};

// The one set of tables.
const labelTables& packageLabels();

// A service's place in the settings area's list; none for a name outside the table.
std::optional<int> nodeServiceRank(std::string_view service);

// The text of key in table, or "" when the table lacks it.
std::string labelOf(const labelMap& table, std::string_view key);

}  // namespace varnel::frontend
