/*
 * Fills one labelTables value with the pages' fixed texts and sort orders and hands it out by
 * const reference. buildLabelTables does the filling, and packageLabels keeps the result in a
 * function-local static, so the first call builds it and later calls reuse it. builtAtStart exists
 * to make that first call during start-up. nodeServiceRank and labelOf look keys up with find, so
 * a miss is reported to the caller and adds nothing to a table.
 */
#include "internal/frontend/labels.h"

namespace varnel::frontend {

namespace {

labelTables buildLabelTables() {
  labelTables t;
  // Claim states: short labels, long labels, badge classes.
  t.claimStateShort = {{"supported", "Supported"},
                       {"contradicted", "Contradicted"},
                       {"stale", "Stale"},
                       {"not_applicable", "Not applicable"},
                       {"unknown", "Unknown"}};
  t.claimStateLong = {
      {"supported", "Supported - evidence confirmed within this claim's own lifetime"},
      {"contradicted", "Contradicted - the last recorded check found the evidence does not hold"},
      {"stale", "Stale - this claim passed its own expiry and is no longer current"},
      {"not_applicable", "Not applicable - recorded as not applying to this environment"},
      {"unknown", "Unknown - no evidence either way, which is not the same as true"}};
  // The class is not always the state word: "contradicted" gives "contradictory" and
  // "not_applicable" gives "not-applicable". These values are also keys of overviewStateLabels
  // below, so a renamed class has to change there too. A new state needs an entry in all three
  // claim tables, since labelOf turns a missing one into "".
  t.claimStateBadge = {{"supported", "ok"},
                       {"contradicted", "contradictory"},
                       {"stale", "stale"},
                       {"not_applicable", "not-applicable"},
                       {"unknown", "unknown"}};

  // Evidence statuses, then the picker's options built from them.
  t.evidenceStatusLabels = {
      {"unobserved", "unobserved - nobody has checked this claim's evidence"},
      {"supported", "supported - a check confirmed the evidence; requires a last-verified time"},
      {"contradicted", "contradicted - a check found the evidence does not hold"},
      {"not_applicable", "not applicable - this claim does not apply to this environment"}};
  // The explicit list fixes the picker's order; walking the map would give alphabetical order,
  // with "contradicted" first. A status without a label would show its own word. The labels must
  // be filled before this loop reads them.
  for (const char* status : {"unobserved", "supported", "contradicted", "not_applicable"}) {
    auto it = t.evidenceStatusLabels.find(status);
    t.evidenceStatusOptions.push_back({status, it != t.evidenceStatusLabels.end() ? it->second : status});
  }

  t.nodeServiceOrder = {{"varnel_keeperd", 0}, {"varnel_frontend", 1}, {"varnel_ferryd", 2}, {"varnel_tallyd", 3}};

  // The guided creation page's image fields.
  t.installerCues = {{kImageUserland, "a jail userland archive, not boot media"},
                     {kImagePreparedDisk, "a prepared VM disk, not boot media"}};
  // Holds the same image kinds as installerCues, and the two must stay in step so that a refused
  // kind has both texts. kImageRawDisk has no entry for this field.
  t.installerReasons = {
      {kImageUserland,
       "%[1]s is a compressed userland archive (.txz-style): that is extracted into a jail's root filesystem, and "
       "bhyve has no way to boot or attach one. Use it as the base archive on a jail instead"},
      {kImagePreparedDisk,
       "%[1]s is a prepared VM disk image that already contains an installed system; attaching it as install media "
       "would boot it in place rather than install. Use it as a VM's base image instead"}};
  t.baseImageCues = {{kImageInstaller, "boot media, not a starting disk"},
                     {kImageUserland, "a jail userland archive, not a disk"}};
  t.baseImageReasons = {
      {kImageInstaller,
       "%[1]s is a bootable installer image. An installer is attached to a VM as install media, not copied in as its "
       "starting disk - a CD-ROM filesystem is not a disk bhyve can boot from. Leave the installer field set and the "
       "base image as None instead"},
      {kImageUserland,
       "%[1]s is a compressed userland archive (.txz-style), which is extracted into a jail's root filesystem rather "
       "than a VM's disk. Use it as the base archive on a jail instead"}};
  t.baseArchiveCues = {{kImageInstaller, "installer media, not a userland archive"},
                       {kImageRawDisk, "a VM disk image, not a userland archive"},
                       {kImagePreparedDisk, "a VM disk image, not a userland archive"}};
  // Each of these texts uses "%[1]s" twice for the same image name, so the formatter has to fill
  // it by index and replace every occurrence.
  t.baseArchiveReasons = {
      {kImageInstaller,
       "%[1]s is a bootable installer image. A jail's root is populated by extracting a userland archive into it, "
       "never by attaching install media. Use %[1]s as a VM's installer image instead"},
      {kImageRawDisk,
       "%[1]s is a raw disk image. A jail's root is a directory tree, not a block device, so there is nothing to "
       "copy it into. Use %[1]s as a VM's base image instead"},
      {kImagePreparedDisk,
       "%[1]s is a prepared VM disk image. A jail's root is a directory tree, not a block device, so there is "
       "nothing to copy it into. Use %[1]s as a VM's base image instead"}};

  t.overviewStateLabels = {{"ok", "OK"},         {"warn", "Warning"},           {"critical", "Critical"},
                           {"stale", "Stale"},   {"unknown", "Unknown"},        {"not-applicable", "Not applicable"},
                           {"contradictory", "Contradictory"}};
  t.combViewLabels = {{"table", "Table"}, {"cards", "Cards"}, {"matrix", "Matrix"}};
  return t;
}

// Built while the program starts, before any request thread exists; the accessor's own static
// also covers a caller from another file's start-up.
[[maybe_unused]] const labelTables& builtAtStart = packageLabels();

}  // namespace

// C++ initialises a function-local static once even when threads arrive together, and the later
// ones wait for it. The reference stays valid until the program's statics are destroyed.
const labelTables& packageLabels() {
  static const labelTables tables = buildLabelTables();
  return tables;
}

// An empty optional keeps an unlisted service apart from rank 0, which belongs to
// "varnel_keeperd".
std::optional<int> nodeServiceRank(std::string_view service) {
  const auto& order = packageLabels().nodeServiceOrder;
  auto it = order.find(service);
  if (it == order.end()) return std::nullopt;
  return it->second;
}

// The match is exact: in claimStateShort "stale" gives "Stale", but "Stale" gives "". A caller
// cannot tell a missing key from an empty text.
std::string labelOf(const labelMap& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace varnel::frontend
