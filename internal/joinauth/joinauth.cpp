/*
 * Keeps join authorizations in a JSON file that is read strictly and replaced whole. Load passes
 * the text through a duplicate-key check, a parse and a member-by-member decode, and the first
 * deviation ends it with an error that names the path. Changes go through Update, which takes the
 * writer lock, loads the store, lets a callback edit it in memory and saves it if the callback
 * returns true; Remove is built on that. The lock is a process-wide mutex followed by a flock on a
 * separate file. Searching and filtering work on a Store in memory and touch no file.
 */
#include "internal/joinauth/joinauth.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/jsonstrict/jsonstrict.h"

namespace varnel::joinauth {

namespace {

using json = nlohmann::ordered_json;

core::Error Parsing(const std::string& path, const std::string& cause) {
  return core::Error::New("joinauth: parsing " + path + ": " + cause);
}

// The entry's members, each with its type; anything else refuses the file.
core::Error DecodeEntry(const json& v, Entry* e) {
  // Only the kind of the value is named in the error; the caller adds the path.
  if (!v.is_object()) return core::Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into an entry");
  // Only keys that are present are visited, so an absent member keeps its default. An entry
  // written as {} decodes to empty strings and an expiry of 0.
  for (const auto& [key, value] : v.items()) {
    // Points at the string member to fill. The expiry branch and the unknown-key branch both leave
    // before the code after the chain, so text is set by the time it is written through.
    std::string* text = nullptr;
    if (key == "id") text = &e->ID;
    else if (key == "node_id") text = &e->NodeID;
    else if (key == "fingerprint") text = &e->Fingerprint;
    else if (key == "colony_ca_fingerprint") text = &e->ColonyCAFingerprint;
    else if (key == "colony_ca_holder_node_id") text = &e->ColonyCAHolderNodeID;
    else if (key == "expires_at_unix") {
      // A null is treated like an absent member and leaves the default in place, here and for the
      // strings below.
      if (value.is_null()) continue;
      // A number with a fraction part, such as 5.0, is held as floating point and refused here
      // too.
      if (!value.is_number_integer()) {
        return core::Error::New("json: cannot unmarshal " + std::string(value.type_name()) +
                                " into field \"expires_at_unix\" of type int64");
      }
      // Values above INT64_MAX have to be caught before the conversion: 9223372036854775808 would
      // otherwise come out negative and look like a time long past.
      if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return core::Error::New("json: cannot unmarshal number into field \"expires_at_unix\" of type int64");
      }
      e->ExpiresAtUnix = value.get<int64_t>();
      continue;
    } else {
      return core::Error::New("json: unknown field " + core::Quote(key));
    }
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return core::Error::New("json: cannot unmarshal " + std::string(value.type_name()) + " into field " +
                              core::Quote(key) + " of type string");
    }
    *text = value.get<std::string>();
  }
  return core::Error();
}

core::Result<Store> Decode(const std::string& path, std::string_view data) {
  // Has to work on the raw text, because a parsed object no longer shows that a key was given
  // twice.
  if (core::Error err = jsonstrict::RejectDuplicateKeys(data)) {
    return core::WrapMessage("joinauth: parsing " + path + ": " + err.message(), err);
  }
  // The strict reader has refused a second value already, with its position.
  auto doc = jsonstrict::Parse(data);
  if (!doc.ok()) {
    return core::WrapMessage("joinauth: parsing " + path + ": " + doc.error().message(), doc.error());
  }
  if (!doc->is_object()) {
    return Parsing(path, "json: cannot unmarshal " + std::string(doc->type_name()) + " into the store");
  }
  Store store;
  for (const auto& [key, value] : doc->items()) {
    // An object without the key, or with null for it, decodes to an empty store. Any other key
    // refuses the file.
    if (key != "authorizations") return Parsing(path, "json: unknown field " + core::Quote(key));
    if (value.is_null()) continue;
    if (!value.is_array()) {
      return Parsing(path, "json: cannot unmarshal " + std::string(value.type_name()) +
                               " into field \"authorizations\" of type array");
    }
    for (const auto& item : value) {
      Entry e;
      // One bad entry refuses the whole file; the entries decoded before it are dropped with the
      // local store.
      if (core::Error err = DecodeEntry(item, &e)) return Parsing(path, err.message());
      store.Authorizations.push_back(std::move(e));
    }
  }
  return store;
}

std::string Encode(const Store& store) {
  // Sorting a copy leaves the caller's order alone. The sort is stable, so entries that share an
  // id keep their relative order and equal stores give equal text.
  std::vector<Entry> sorted = store.Authorizations;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.ID < b.ID; });
  json list = json::array();
  for (const Entry& e : sorted) {
    // The ordered JSON type keeps members in the order of insertion, so these assignments fix the
    // order of the keys in the file.
    json v = json::object();
    v["id"] = e.ID;
    v["node_id"] = e.NodeID;
    v["fingerprint"] = e.Fingerprint;
    v["expires_at_unix"] = e.ExpiresAtUnix;
    // Leaving out an empty value loses nothing, since decoding gives an empty string for an absent
    // member.
    if (!e.ColonyCAFingerprint.empty()) v["colony_ca_fingerprint"] = e.ColonyCAFingerprint;
    if (!e.ColonyCAHolderNodeID.empty()) v["colony_ca_holder_node_id"] = e.ColonyCAHolderNodeID;
    list.push_back(std::move(v));
  }
  json doc = json::object();
  doc["authorizations"] = std::move(list);
  return doc.dump(2) + "\n";
}

// Load, except that a store that does not exist yet is an empty one. Anything else that fails is
// returned unchanged, so a damaged or unreadable store is never overwritten.
core::Result<Store> loadForWrite(const std::string& path) {
  auto loaded = Load(path);
  if (loaded.ok()) return loaded;
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link whose target is gone counts as existing.
  // Load's error is then returned instead of an empty store that a save would put in the link's
  // place.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Store{};
  return loaded.error();
}

// The exclusive lock of a store's writers. flock locks belong to the open file, so two holders in
// one process would not exclude each other through it alone; the mutex covers that.
class WriterLock {
 public:
  // Blocks until both locks are held, the mutex first. There is one mutex for all paths, so
  // writers of different stores in one process also wait for each other.
  static core::Result<std::unique_ptr<WriterLock>> Take(const std::string& path) {
    std::unique_lock<std::mutex> in_process(Mutex());
    const std::string lock_path = LockPath(path);
    // The lock sits on a file of its own because saving renames a new file over the store: a flock
    // on the store would stay with the replaced file, and the next writer would lock a different
    // one. O_CLOEXEC keeps an executed program from inheriting the descriptor and with it the
    // lock.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // errno is copied before the message is built, since those calls may change it.
      int e = errno;
      return core::WrapMessage("joinauth: opening lock file " + lock_path + ": " + core::ErrnoText(e),
                               core::PathError("open", lock_path, e));
    }
    while (::flock(fd, LOCK_EX) != 0) {
      // A signal can interrupt the wait, which is no failure, so the call is repeated. On a real
      // error the descriptor is closed here, because no WriterLock exists yet to do it.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::WrapMessage("joinauth: locking " + lock_path + ": " + core::ErrnoText(e),
                               core::PathError("flock", lock_path, e));
    }
    return std::unique_ptr<WriterLock>(new WriterLock(fd, std::move(in_process)));
  }
  // The body runs before the members are destroyed, so the flock goes first and the mutex after
  // it. A waiting thread of this process thus gets the mutex when this holder's flock is already
  // released.
  ~WriterLock() { ::close(fd_); }  // closing the descriptor lets the flock go

 private:
  WriterLock(int fd, std::unique_lock<std::mutex> held) : fd_(fd), held_(std::move(held)) {}
  // A static inside a function is initialised once, on first use, even when several threads arrive
  // together.
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  int fd_;
  std::unique_lock<std::mutex> held_;
};

}  // namespace

std::string LockPath(const std::string& path) { return path + ".lock"; }

core::Result<Store> Load(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data.ok()) {
    if (core::IsNotExist(data.error())) {
      return core::WrapMessage("joinauth: " + path +
                                   " does not exist - no Comb has been authorized to join on this one, and "
                                   "`/usr/local/sbin/varnelctl install` creates this file empty",
                               data.error());
    }
    return core::WrapMessage("joinauth: reading " + path + ": " + data.error().message(), data.error());
  }
  return Decode(path, *data);
}

core::Error Store::Save(const std::string& path) const {
  core::AtomicWriteOptions options;
  options.temp_pattern = ".join-authorizations-*.tmp";
  core::Error err = core::WriteFileAtomic(path, Encode(*this), 0600, options);
  if (!err) return err;
  std::string text = err.message();
  // 18 is the length of "finalizing write: ". A message "finalizing write: X" becomes "joinauth:
  // renaming into place: X"; other messages only get the prefix.
  if (core::StartsWith(text, "finalizing write: ")) text = "renaming into place: " + text.substr(18);
  return core::WrapMessage("joinauth: " + text, err);
}

core::Result<Entry> Store::Find(std::string_view node_id, std::string_view fingerprint,
                                std::chrono::system_clock::time_point now) const {
  const std::string wanted = NormalizeFingerprint(fingerprint);
  const int64_t now_unix = core::UnixSeconds(now);
  // The message and the record's Detail carry the same text. The copy is made first because detail
  // is moved into the record within the same call.
  auto refuse = [](std::string reason, std::string detail) {
    std::string text = detail;
    return core::Error::WithRecord(std::move(text), Refusal{std::move(reason), std::move(detail)});
  };
  for (const Entry& e : Authorizations) {
    if (e.NodeID != node_id || NormalizeFingerprint(e.Fingerprint) != wanted) continue;
    // With now at 1000, an expiry of 1001 is returned and one of 1000 is refused.
    if (e.ExpiresAtUnix > now_unix) return e;
    return refuse("expired", "the authorization entry " + core::Quote(e.ID) + " for node_id " + core::Quote(node_id) +
                                 " expired at " + core::FormatRFC3339Unix(e.ExpiresAtUnix, true) +
                                 "; create another one");
  }
  // Reached only when no entry had both values, so an entry for this node here names another
  // fingerprint. A single pass would report that mismatch even if an exact match stood further
  // down.
  for (const Entry& e : Authorizations) {
    if (e.NodeID != node_id) continue;
    return refuse("fingerprint-mismatch",
                  "the authorization file holds entry " + core::Quote(e.ID) + " for node_id " + core::Quote(node_id) +
                      " naming certificate fingerprint " + core::Quote(e.Fingerprint) +
                      ", but this join request presented " + core::Quote(fingerprint) +
                      "; the entry has to name the exact certificate, so it is not a match");
  }
  return refuse("no-entry", "no authorization entry in the file names node_id " + core::Quote(node_id) +
                                " with certificate fingerprint " + core::Quote(fingerprint));
}

std::pair<Store, std::vector<std::string>> Store::Without(const std::set<std::string>& ids) const {
  Store kept;
  std::vector<std::string> removed;
  for (const Entry& e : Authorizations) {
    // Ids that are not in the store have no effect. If two entries share an id, both are left out
    // and the id is listed twice.
    if (ids.count(e.ID) != 0) {
      removed.push_back(e.ID);
    } else {
      kept.Authorizations.push_back(e);
    }
  }
  return {std::move(kept), std::move(removed)};
}

core::Error Update(const std::string& path, const std::function<bool(Store&)>& change) {
  // The lock has to be taken before the load and lives until the function returns, so no other
  // writer using it can save in between. change must not call Update or Remove itself, because the
  // mutex is not recursive.
  auto lock = WriterLock::Take(path);
  if (!lock.ok()) return lock.error();
  auto store = loadForWrite(path);
  if (!store.ok()) return store.error();
  // When change returns false nothing is written, even if it altered the store it was given.
  if (!change(*store)) return core::Error();
  return store->Save(path);
}

core::Result<std::vector<std::string>> Remove(const std::string& path, const std::set<std::string>& ids) {
  std::vector<std::string> removed;
  core::Error err = Update(path, [&](Store& store) {
    auto [kept, gone] = store.Without(ids);
    // Returning false here spares the write when none of the ids is present, and removed stays
    // empty.
    if (gone.empty()) return false;
    store = std::move(kept);
    removed = std::move(gone);
    return true;
  });
  // If the save fails, the ids already collected are dropped and the error is returned alone.
  if (err) return err;
  return removed;
}

core::Result<std::string> NewEntryID() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::Error::New("joinauth: reading the random source failed");
  static const char kHex[] = "0123456789abcdef";
  std::string id = "auth-";
  // Each byte gives two digits, the high half first, so 0xa7 becomes "a7" and 8 bytes become 16
  // digits.
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

std::string NormalizeFingerprint(std::string_view fingerprint) {
  std::string s(core::TrimSpace(fingerprint));
  // The unsigned char parameter matters because toupper is undefined for negative values other
  // than EOF. Colons and the prefix are neither added nor removed, so "ab:cd" does not equal
  // "SHA256:AB:CD".
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Upper-casing already writes any "sha256:" as "SHA256:".
  return s;
}

// Lower case here, upper case in NormalizeFingerprint: results of the two functions must not be
// compared with each other. " ABC " becomes "abc".
std::string NormalizeCAFingerprint(std::string_view fingerprint) { return core::ToLower(core::TrimSpace(fingerprint)); }

}  // namespace varnel::joinauth
