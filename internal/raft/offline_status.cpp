/*
 * Rebuilds a stopped node's view of its raft state straight from its data directory.
 * ReadOfflineStatus checks the paths, opens the store and passes one OfflineStatus through
 * readTerm, readIndexBounds and readMembership in that order; the last step relies on the bounds
 * left by the second. Membership has two sources, a backward scan of the log and the snapshot
 * directories, and the higher configuration index decides between them. Trouble with the paths or
 * the open ends the read with an error, while trouble inside the store becomes text, so the other
 * parts are still reported.
 */
#include "internal/raft/offline_status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include "internal/raft/libraft.h"

#include "internal/core/atomic_file.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/server_id.h"

namespace varnel::raft {

namespace {

constexpr auto kLockWait = std::chrono::seconds(2);

// Folds in the highest byte first, so the first byte ends up lowest: bytes 2, 1, 0, 0, 0, 0, 0, 0
// give 1 * 256 + 2 = 258. The caller must have checked that eight bytes are readable.
std::uint64_t GetLE64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

core::Error Malformed(const std::string& why) { return core::Error::New("malformed configuration entry: " + why); }

void SortMembers(std::vector<ServerInfo>* members) {
  std::sort(members->begin(), members->end(), [](const ServerInfo& a, const ServerInfo& b) { return a.ID < b.ID; });
}

// The newest configuration entry at or below `status.LastIndex`, looking back at most
// kOfflineScanLimit entries.
struct LogScan {
  bool found = false;
  std::uint64_t index = 0;
  std::vector<ServerInfo> members;
  // True when the scan stopped with older entries still unexamined; a log of exactly
  // kOfflineScanLimit entries leaves it false.
  bool hit_limit = false;
  std::uint64_t examined = 0;
  std::uint64_t lowest = 0;  // the lowest index examined
};

LogScan ScanForConfiguration(RaftStore& store, const OfflineStatus& status) {
  LogScan scan;
  // The test for zero matters for an empty log, whose bounds are both 0: `i >= 0` holds for every
  // unsigned value, and the decrement would wrap.
  for (std::uint64_t i = status.LastIndex; i != 0 && i >= status.FirstIndex; i--) {
    if (scan.examined == kOfflineScanLimit) {
      scan.hit_limit = true;
      break;
    }
    scan.examined++;
    scan.lowest = i;
    auto entry = store.GetEntry(i);
    if (!entry.ok() || entry->type != RAFT_CHANGE) continue;
    auto members = DecodeConfigurationEntry(entry->data);
    if (!members.ok()) continue;
    scan.found = true;
    scan.index = i;
    scan.members = std::move(*members);
    break;
  }
  return scan;
}

}  // namespace

// Moves `at` over one version byte and an eight-byte count, then for each server an eight-byte id,
// a NUL-terminated address and a role byte. Every read is preceded by a length check and `at`
// never passes `len`, so `len - at` cannot wrap. A count larger than the data ends in an error;
// bytes after the last counted server are not looked at.
core::Result<std::vector<ServerInfo>> DecodeConfigurationEntry(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t len = data.size();
  if (len < 9) return Malformed("shorter than its header");
  if (p[0] != 1) return Malformed("format version " + std::to_string(p[0]));
  std::uint64_t n = GetLE64(p + 1);
  size_t at = 9;
  std::vector<ServerInfo> out;
  for (std::uint64_t i = 0; i < n; i++) {
    if (len - at < 8) return Malformed("server " + std::to_string(i) + " is cut short");
    RaftId id = GetLE64(p + at);
    at += 8;
    const void* nul = std::memchr(p + at, '\0', len - at);
    if (nul == nullptr) return Malformed("server " + std::to_string(i) + " has an unterminated address");
    size_t alen = static_cast<const unsigned char*>(nul) - (p + at);
    std::string_view address(data.data() + at, alen);
    at += alen + 1;
    if (at >= len) return Malformed("server " + std::to_string(i) + " has no role");
    int role = p[at++];
    // The stored address text carries the server's name along with its network address, so one
    // decode yields both.
    ServerName name = DecodeServerAddress(address, id);
    out.push_back(ServerInfo{name.id, name.address, SuffrageWord(role)});
  }
  return out;
}

void readTerm(RaftStore& store, OfflineStatus* status) {
  auto term = store.GetUint64(kKeyCurrentTerm);
  if (term.ok()) {
    status->Term = *term;
    status->TermObserved = true;
  } else if (core::Is(term.error(), ErrNotFound())) {
    // A missing key is the normal state of a fresh store, so it gets its own wording, apart from a
    // failed read.
    status->TermError = "no current term persisted yet (this node has never held raft state)";
  } else {
    status->TermError = term.error().message();
  }
}

void readIndexBounds(RaftStore& store, OfflineStatus* status) {
  auto first = store.FirstIndex();
  if (!first.ok()) {
    status->MembershipNote = "log first index unreadable: " + first.error().message();
    return;
  }
  auto last = store.LastIndex();
  if (!last.ok()) {
    status->MembershipNote = "log last index unreadable: " + last.error().message();
    return;
  }
  status->FirstIndex = *first;
  status->LastIndex = *last;
  // Set after both reads succeed; until then readMembership does not scan the log and relies on
  // the snapshots alone.
  status->IndexesObserved = true;
}

void readMembership(RaftStore& store, OfflineStatus* status, const Config& settings) {
  auto snapshot = readLatestSnapshotMeta(settings.DataDir);
  LogScan scan;
  if (status->IndexesObserved) scan = ScanForConfiguration(store, *status);

  // A log entry at 40 beats a snapshot configuration at 40, but loses to one at 90.
  if (scan.found && (!snapshot || scan.index >= snapshot->configuration_index)) {
    status->Members = std::move(scan.members);
    status->MembershipFrom = "log";
    status->MembershipIndex = scan.index;
  } else if (snapshot) {
    status->Members.clear();
    for (const auto& s : snapshot->configuration) status->Members.push_back(ServerInfo{s.id, s.address, s.suffrage});
    status->MembershipFrom = "snapshot";
    status->MembershipIndex = snapshot->configuration_index;
  } else {
    status->MembershipFrom = "unknown";
    // With unreadable bounds, the note that readIndexBounds wrote already gives the reason and is
    // kept.
    if (status->IndexesObserved) {
      if (scan.hit_limit) {
        status->MembershipNote = fmt::format(
            "scanned {} log entries back to index {} without finding a configuration entry and no snapshot carried "
            "one; membership is unknown, not empty",
            scan.examined, scan.lowest);
      } else if (status->LastIndex != 0) {
        status->MembershipNote = fmt::format(
            "no configuration entry found between log indexes {} and {} and no snapshot carried one; membership is "
            "unknown, not empty",
            status->FirstIndex, status->LastIndex);
      } else {
        status->MembershipNote = "log is empty (this node has never appended an entry), so no membership has been "
                                 "persisted yet";
      }
    }
  }
  SortMembers(&status->Members);
}

std::optional<SnapshotMeta> readLatestSnapshotMeta(const std::string& data_dir) {
  std::string dir = data_dir + "/snapshots";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the choice between equal snapshots repeatable.
  std::sort(names.begin(), names.end());

  std::optional<SnapshotMeta> newest;
  for (const auto& name : names) {
    // The length is tested first because the subtraction would wrap for a name shorter than the
    // suffix.
    if (name.size() >= std::strlen(kSnapshotTmpSuffix) &&
        name.compare(name.size() - std::strlen(kSnapshotTmpSuffix), std::string::npos, kSnapshotTmpSuffix) == 0) {
      continue;
    }
    std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = core::ReadFile(path + "/" + kSnapshotMetaFile);
    if (!text.ok()) continue;
    auto meta = ParseSnapshotMeta(*text);
    if (!meta.ok() || meta->version > kSnapshotFormatVersion) continue;
    if (!newest || SnapshotNewer(*meta, *newest)) newest = std::move(*meta);
  }
  return newest;
}

core::Result<OfflineStatus> ReadOfflineStatus(const Config& settings) {
  auto c = settings.withDefaults();
  if (!c.ok()) return c.error();
  OfflineStatus status;
  status.NodeID = c->NodeID;
  status.DataDir = c->DataDir;

  struct stat st;
  if (::stat(c->DataDir.c_str(), &st) != 0) {
    return core::Wrap("raft: reading offline status", core::PathError("stat", c->DataDir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::Error::New("raft: reading offline status: " + c->DataDir + " is not a directory");
  }
  std::string db = c->DataDir + "/raft.db";
  // Looking at the file before the open makes a missing store an error that names its path.
  if (::stat(db.c_str(), &st) != 0) return core::Wrap("raft: reading offline status", core::PathError("stat", db, errno));

  StoreOptions options;
  options.read_only = true;
  options.lock_wait = kLockWait;
  auto store = RaftStore::Open(db, options);
  if (!store.ok()) {
    if (core::Is(store.error(), ErrLocked())) return core::WrapMessage(kOfflineStatusLockedText, store.error());
    return core::Wrap("raft: opening bolt store read-only", store.error());
  }
  readTerm(**store, &status);
  readIndexBounds(**store, &status);
  readMembership(**store, &status, *c);
  (void)(*store)->Close();  // read-only: nothing to lose on close
  return status;
}

}  // namespace varnel::raft
