/*
 * Turns names relative to a base dataset into full zfs names, and zfs's one-name-per-line listings
 * back into relative ones. SnapshotPath checks the part after "@" itself and leaves the rest to
 * DatasetPath, so both share one rule for datasets. The list readers take their lines from Lines
 * and differ in which prefix or suffix they demand and strip. No zfs command is run and no state
 * is kept.
 */
#include "internal/zfs/parse.h"

#include "internal/core/text.h"

namespace varnel::zfs {

using core::Error;
using core::Quote;
using core::StartsWith;
using core::TrimSpace;

core::Result<std::string> DatasetPath(std::string_view base, std::string_view name) {
  if (name.empty()) return Error::New("zfs: dataset name must not be empty");
  if (name.front() == '/') return Error::New("zfs: invalid dataset name " + Quote(name) + ": must be relative to base");
  for (const auto& part : core::Split(name, "/")) {
    // "@" and "#" would make zfs read a snapshot or bookmark, "%" a range of snapshots: a destroy
    // of such a "dataset" removes something else than the dataset asked for.
    if (part.empty() || part == "." || part == ".." || part.find_first_of("@#%") != std::string::npos) {
      return Error::New("zfs: invalid dataset name " + Quote(name));
    }
  }
  return std::string(base) + "/" + std::string(name);
}

core::Result<std::string> SnapshotPath(std::string_view base, std::string_view name) {
  // The first "@" splits the name: "a@b@c" gives the snapshot part "b@c", which the character
  // check below refuses, and "@s" leaves an empty dataset, which DatasetPath refuses.
  size_t at = name.find('@');
  if (at == std::string_view::npos || at + 1 == name.size()) {
    return Error::New("zfs: invalid snapshot name " + Quote(name) + ": must be \"dataset@snapshot\"");
  }
  std::string_view snap = name.substr(at + 1);
  // zfs destroy reads "a%b" as every snapshot from a to b and "a,b" as a list of them.
  if (snap.find_first_of("/@#%,") != std::string_view::npos) {
    return Error::New("zfs: invalid snapshot name " + Quote(name));
  }
  auto full = DatasetPath(base, name.substr(0, at));
  if (!full) return full.error();
  return *full + "@" + std::string(snap);
}

namespace {

// The views point into output, so they are valid only as long as the caller's text is.
std::vector<std::string_view> Lines(std::string_view output) {
  std::vector<std::string_view> out;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    // Without a final newline nl is npos, and substr then takes the whole rest, so an unterminated
    // last line still counts.
    std::string_view line = TrimSpace(output.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseDatasetList(std::string_view base, std::string_view output) {
  std::vector<std::string> out;
  std::string prefix = std::string(base) + "/";
  for (std::string_view line : Lines(output)) {
    // With base "p/v", the line "p/v" is the base itself and is dropped, while "p/v/a/b" becomes
    // "a/b".
    if (line == base) continue;
    if (StartsWith(line, prefix)) line.remove_prefix(prefix.size());
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> ParseSnapshotList(std::string_view full, std::string_view output) {
  std::vector<std::string> out;
  std::string prefix = std::string(full) + "@";
  for (std::string_view line : Lines(output)) {
    if (StartsWith(line, prefix)) out.emplace_back(line.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> ParseTemplateList(std::string_view templates_full, std::string_view output) {
  std::vector<std::string> out;
  std::string prefix = std::string(templates_full) + "/";
  std::string suffix = "@varnel-template";
  for (std::string_view line : Lines(output)) {
    if (!StartsWith(line, prefix) || !core::EndsWith(line, suffix)) continue;
    // Drops a line with nothing between prefix and suffix, and keeps the unsigned subtraction
    // below from wrapping.
    if (line.size() <= prefix.size() + suffix.size()) continue;
    out.emplace_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  return out;
}

std::string DetailOf(const Error& err) {
  std::string_view text = TrimSpace(err.message());
  if (StartsWith(text, "zfs ")) {
    // "zfs list x: no such pool: x" gives "no such pool: x", as only the first ": " cuts.
    size_t colon = text.find(": ");
    if (colon != std::string_view::npos) return std::string(TrimSpace(text.substr(colon + 2)));
  }
  return std::string(text);
}

}  // namespace varnel::zfs
