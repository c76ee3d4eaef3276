// Image kinds from file names alone: the images page's Kind column and the guided creation's image
// fields both read this one rule, so an image never shows two kinds.
#include <array>

#include "internal/core/text.h"
#include "internal/frontend/images.h"

namespace varnel::frontend {
namespace {

constexpr std::array<std::string_view, 4> kCompressionSuffixes = {".xz", ".gz", ".bz2", ".zst"};
constexpr std::array<std::string_view, 1> kInstallerSuffixes = {".iso"};
constexpr std::array<std::string_view, 5> kRawDiskSuffixes = {".raw", ".qcow2", ".vmdk", ".vdi", ".vhd"};
constexpr std::array<std::string_view, 4> kUserlandSuffixes = {".txz", ".tbz", ".tgz", ".tar"};
constexpr std::string_view kPreparedPrefix = "freebsd-";
constexpr std::array<std::string_view, 2> kPreparedSuffixes = {"-zfs.raw", "-ufs.raw"};

template <size_t N>
bool endsWithAny(std::string_view name, const std::array<std::string_view, N>& suffixes) {
  for (auto s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

// The compression suffix that can come off name, or "" (the name must stay non-empty).
std::string_view strippable(std::string_view name) {
  for (auto s : kCompressionSuffixes)
    if (name.size() > s.size() && name.ends_with(s)) return s;
  return {};
}

}  // namespace

imageKind classifyImageName(std::string_view raw) {
  std::string lowered = core::ToLower(core::TrimSpace(raw));
  std::string_view name = lowered;
  if (name.empty()) return kImageUnrecognised;
  for (auto s = strippable(name); !s.empty(); s = strippable(name)) name.remove_suffix(s.size());
  if (endsWithAny(name, kInstallerSuffixes)) return kImageInstaller;
  if (name.starts_with(kPreparedPrefix) && endsWithAny(name, kPreparedSuffixes)) return kImagePreparedDisk;
  if (endsWithAny(name, kRawDiskSuffixes)) return kImageRawDisk;
  if (endsWithAny(name, kUserlandSuffixes)) return kImageUserland;
  return kImageUnrecognised;
}

bool hasCompressionSuffix(std::string_view raw) {
  std::string name = core::ToLower(core::TrimSpace(raw));
  return !strippable(name).empty();
}

std::string imageKindString(imageKind kind) {
  switch (kind) {
    case kImageInstaller: return "installer image";
    case kImageRawDisk: return "raw disk image";
    case kImageUserland: return "userland archive";
    case kImagePreparedDisk: return "prepared VM disk image";
    default: return "image of unrecognised type";
  }
}

}  // namespace varnel::frontend
