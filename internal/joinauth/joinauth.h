// The join-authorization store, "/usr/local/etc/varnel/join-authorizations.json": the entries that
// root writes on a Colony member (varnelctl join-authorize) to let one named Comb, with one exact
// serving certificate, be approved. keeperd on the leader looks entries up when it approves a
// join and removes the ones the replicated state records as spent.
//
// The file is {"authorizations": [entries]}, written sorted by id, indented by two blanks, with a
// final line feed, mode 0600. It is read strictly: a repeated key, a key the format does not
// define (at any level) or anything after the object refuses the whole file, and a file that does
// not read is never replaced by a write.
//
// Writers serialise on an exclusive flock of "join-authorizations.json.lock" beside the store
// (created 0600 and kept): every read-modify-write of the file happens under it, so a prune that
// read the store before an entry was added cannot write the entry away. Readers take no lock; the
// rename means they see the old or the new file whole.
//
// Functions are safe from any thread; the lock also serialises writers within one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace varnel::joinauth {

// One authorization.
struct Entry {
  std::string ID;           // "auth-" and 16 lower-case hex digits
  std::string NodeID;       // the joining Comb's Raft identity, compared exactly
  std::string Fingerprint;  // its serving certificate, "SHA256:AA:..", compared normalised
  int64_t ExpiresAtUnix = 0;         // live while the time in whole seconds is below this
  std::string ColonyCAFingerprint;   // omitted from the file when empty
  std::string ColonyCAHolderNodeID;  // omitted from the file when empty

  bool operator==(const Entry&) const = default;
};

// Why Find found no usable entry; carried as the record of Find's error, whose text is Detail.
struct Refusal {
  std::string Reason;  // "expired", "fingerprint-mismatch" or "no-entry"
  std::string Detail;
};

struct Store {
  std::vector<Entry> Authorizations;

  // The first entry with the node id and (normalised) fingerprint decides: live, it is returned;
  // expired, the refusal "expired". Without one, an entry for the node id gives
  // "fingerprint-mismatch", none "no-entry". Consumes nothing.
  core::Result<Entry> Find(std::string_view node_id, std::string_view fingerprint,
                           std::chrono::system_clock::time_point now) const;
  // The entries whose id is not in ids, and the ids of those left out, both in store order.
  std::pair<Store, std::vector<std::string>> Without(const std::set<std::string>& ids) const;
  // Sorted by id, atomically (a temporary ".join-authorizations-*.tmp" beside it, synced, 0600,
  // renamed). The caller's order is untouched. Takes no lock; writers go through Update.
  core::Error Save(const std::string& path) const;
};

// The entries in file order. A missing file is an error of its own text (IsNotExist holds).
core::Result<Store> Load(const std::string& path);

// The lock file beside a store.
std::string LockPath(const std::string& path);

// Read-modify-write under the store's lock: the store as it is now (none at all when the file does
// not exist; a damaged or unreadable one fails and is left alone), given to change, which returns
// whether anything changed; a change is saved before the lock is let go.
core::Error Update(const std::string& path, const std::function<bool(Store&)>& change);

// Under the lock, removes the entries with those ids from the store as it is now; entries added
// meanwhile stay. The ids actually removed, in file order; nothing is written when none.
core::Result<std::vector<std::string>> Remove(const std::string& path, const std::set<std::string>& ids);

// One pending join request as this Comb's tallyd holds it.
struct PendingRequest {
  std::string RequestID;
  std::string NodeID;
  std::string RaftBindAddress;
  std::string Fingerprint;
  int64_t RequestedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;
  std::string Status;  // the status's value name (JOIN_REQUEST_STATUS_PENDING), or its number

  bool operator==(const PendingRequest&) const = default;
};

struct AuthorizeRequest {
  std::string store_path;  // empty: kDefaultPath
  std::string node_id;     // compared exactly
  std::string fingerprint;
  std::string request_id;  // narrows the match when set
  std::chrono::nanoseconds lifetime{0};  // zero or less: 24 hours
  std::string colony_ca_fingerprint;
  std::string colony_ca_holder;
  core::Clock* clock = nullptr;  // null: the system clock
  std::ostream* out = nullptr;   // null: the report is discarded
};

struct Authorized {
  Entry entry;
  PendingRequest request;
};

inline constexpr char kDefaultPath[] = "/usr/local/etc/varnel/join-authorizations.json";

// Writes one entry for the single pending request that names the node id and fingerprint (and the
// request id, when given), after printing that request. Refuses, writing nothing, when none or
// several match, or when the store already holds an entry, live or expired, for the same node id
// and fingerprint; that check and the write happen under the store's lock, on the store as it is
// then.
core::Result<Authorized> Authorize(const std::vector<PendingRequest>& pending, const AuthorizeRequest& request);

// A fresh id from the system's cryptographic random source.
core::Result<std::string> NewEntryID();

// Blanks trimmed, upper case, a leading "sha256:" in any case written "SHA256:".
std::string NormalizeFingerprint(std::string_view fingerprint);
// Blanks trimmed, lower case.
std::string NormalizeCAFingerprint(std::string_view fingerprint);

}  // namespace varnel::joinauth
