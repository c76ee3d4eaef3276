// The plain rules behind the images page, the host packages page and the command palette: image
// kinds, the Colony image table's merge, the package inventory's views and the palette's lists.
// Values in, values out; no I/O. The tables they read are fixed when the program starts and only
// read afterwards, so any number of request threads may call them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/hostpkg/hostpkg.h"
#include "internal/managerrpc/messages_fwd.h"

namespace varnel::rpc::v1 {
class ISOInfo;
class HostBaseSystem;
class HostPackageCatalogue;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// ---- Image kinds
// 0 unrecognised, 1 installer image, 2 raw disk image, 3 userland archive, 4 prepared VM disk.
using imageKind = int;
inline constexpr imageKind kImageUnrecognised = 0;
inline constexpr imageKind kImageInstaller = 1;
inline constexpr imageKind kImageRawDisk = 2;
inline constexpr imageKind kImageUserland = 3;
inline constexpr imageKind kImagePreparedDisk = 4;

// The kind a name gives once trimmed and lowered: compression suffixes (".xz", ".gz", ".bz2",
// ".zst") stripped as long as one can be and the name stays non-empty, then ".iso" is 1;
// "freebsd-" ... "-zfs.raw"/"-ufs.raw" is 4; ".raw", ".qcow2", ".vmdk", ".vdi", ".vhd" is 2;
// ".txz", ".tbz", ".tgz", ".tar" is 3; anything else 0.
imageKind classifyImageName(std::string_view name);
// Whether the trimmed, lowered name ends with a compression suffix and is longer than it.
bool hasCompressionSuffix(std::string_view name);
// "installer image", "raw disk image", "userland archive", "prepared VM disk image", and "image
// of unrecognised type" for 0 and any value outside 1 to 4.
std::string imageKindString(imageKind kind);

// ---- The Colony image table
// One image across the Colony, identified by (Name, SHA256).
struct isoRowView {
  std::string Name;
  std::string Comment;
  uint64_t SizeBytes = 0;
  std::string Size;
  std::string SHA256;
  std::string SHA256Short;
  uint64_t VirtualSizeBytes = 0;
  std::string VirtualSize;  // "" when never measured
  uint64_t DefaultSizeMB = 0;
  std::string DiskFormat;
  std::string Kind;
  std::vector<std::string> PresentNodes;  // sorted
  std::vector<std::string> MissingNodes;  // sorted
  bool PresentLocally = false;
};

// What one Comb reported of one image.
struct isoFacts {
  std::string name;
  std::string sha256;
  std::string comment;
  uint64_t sizeBytes = 0;
  uint64_t virtualSizeBytes = 0;
  uint64_t defaultSizeMB = 0;
  std::string diskFormat;
};
isoFacts isoFactsFromProto(const rpc::v1::ISOInfo& info);

// One Comb's answer during the fan-out; a Comb whose call failed leaves it empty (no id).
struct nodeResult {
  std::string nodeID;
  std::vector<isoFacts> isos;
};

// The first 8 characters, "...", the last 8, for a digest of 20 characters or more; else whole.
std::string shortSHA256(std::string_view digest);

// Merges the answers in the order given (laid out like nodeIDs): the first Comb holding a
// (name, digest) pair supplies its fields; every listed id that does not hold it is missing.
// Rows come sorted by name (byte order).
std::vector<isoRowView> mergeClusterISOs(const std::vector<nodeResult>& results,
                                         const std::vector<std::string>& nodeIDs, const std::string& localNodeID);

// A JSON object from each row's name to its missing Combs (an empty list, never null; of two rows
// of one name the later wins), keys sorted, with "<", ">" and "&" written as \u escapes so the
// text can stand inside a script element.
core::Result<std::string> isoMissingByNode(const std::vector<isoRowView>& rows);

// Reads up to n bytes of an upload's file part into buf: the count, 0 at the part's end, or an
// error.
using partReader = std::function<core::Result<size_t>(char* buf, size_t n)>;

// ListISOs of another Comb's keeperd at an address peerAddr gives. Safe for calls at once.
class peerISOClient {
 public:
  virtual ~peerISOClient() = default;
  virtual core::Result<rpc::v1::ListISOsResponse> ListISOs(const core::Context& ctx, const std::string& address) = 0;
};

// ---- The host packages page
// HostPackages of another Comb's keeperd at an address. Safe for calls at once.
class peerHostPkgClient {
 public:
  virtual ~peerHostPkgClient() = default;
  virtual core::Result<rpc::v1::HostPackagesResponse> HostPackages(const core::Context& ctx,
                                                                   const std::string& address) = 0;
};

// Where the page's inventory comes from. Safe for calls at once.
class hostPkgSource {
 public:
  virtual ~hostPkgSource() = default;
  virtual core::Result<hostpkg::Inventory> HostPackageInventory(const core::Context& ctx,
                                                                const std::string& nodeID) = 0;
};

// The error of a source asked about an id that is neither this Comb's nor a known Comb's:
// "not a current member of this Colony: <id>". Recognise it with core::Is.
const core::Error& ErrNotColonyMember();

struct hostPkgBaseView {
  std::string OSRelease, OSVersion;
  bool PkgBasePackage = false;
  bool Observed = false;
  std::string Status, Badge, Detail, StatusRaw;
};
struct hostPkgCatalogueView {
  std::string State, Badge, Detail;
};
struct hostPkgPackageRow {
  std::string Name, Origin, Version, Candidate, Status, Badge, Detail;
};
struct hostPkgUnknownView {
  std::string Subject, Reason;
};
struct hostPkgView {
  std::string NodeID;
  std::string Headline, HeadlineBadge, HeadlineLabel, HeadlineExplanation, HeadlineWarning;
  std::string ObservedAt;
  hostPkgBaseView Base;
  hostPkgCatalogueView Catalogue;
  std::vector<hostPkgPackageRow> Ports;
  int OutdatedCount = 0;
  int UnknownCount = 0;
  std::vector<hostPkgUnknownView> Unknowns;
  std::string RawOutdated;
  std::string SourceError;
};

// keeperd's answer as an inventory: statuses 1 "current", 2 "outdated", else "unknown";
// catalogue states 1 "fresh", 2 "stale", else "unknown"; times in the local zone (0 stays the
// zero time). The answer's headline is not read; the raw texts stay empty.
hostpkg::Inventory hostPkgInventoryFromProto(const rpc::v1::HostPackagesResponse& answer);
hostpkg::BaseSystem hostPkgBaseFromProto(const rpc::v1::HostBaseSystem& base);
hostpkg::Catalogue hostPkgCatalogueFromProto(const rpc::v1::HostPackageCatalogue& catalogue);
// The page's view of an inventory, with the headline's badge, label, explanation and warning.
hostPkgView hostPkgViewFrom(const std::string& nodeID, const hostpkg::Inventory& inv);
// "YYYY-MM-DD HH:MM:SS ZONE" in the local zone; the zero time reads as the first day of year 1.
std::string hostPkgTimeText(std::chrono::system_clock::time_point t);

// ---- The command palette
struct paletteAction {
  std::string Label, Href, Detail;
  bool Operator = false;
  bool Admin = false;
};
struct paletteResult {
  std::string Label, Detail, Href;
};
struct paletteView {
  std::vector<paletteAction> Actions;
  std::vector<paletteResult> Results;
  std::string Query;
  bool Empty = false;
};

// A fresh copy of the ten actions, in order.
std::vector<paletteAction> paletteActions();
// The trimmed, lowered query is empty or is found in the lowered label or detail.
bool paletteMatches(std::string_view query, std::string_view label, std::string_view detail);
// Twelve entries or fewer unchanged; else at most 6 of each kind (by detail: "Comb", "VM...",
// "Jail...", "Network", "Image", anything else a page) and 12 in all, in order.
std::vector<paletteResult> capPaletteResults(std::vector<paletteResult> results);
// The palette for a query: the actions the role may start that match, and the matching
// destinations capped. destinations must come sorted.
paletteView paletteViewFrom(const std::string& query, bool canOperate, bool canAdmin,
                            const std::vector<paletteResult>& destinations);
// The rail's tabs open to every role, as destinations (label the tab, detail the section).
std::vector<paletteResult> palettePageDestinations();
// Sorted by label in byte order, stably.
void sortPaletteResults(std::vector<paletteResult>& results);

}  // namespace varnel::frontend
