/*
 * Writes, lists, checks and prunes state snapshots kept as directories on disk. Create makes a
 * temporary directory and hands out a sink; Write streams the body while counting and hashing it,
 * and Close adds the metadata, renames the directory into place and calls Reap through the store
 * pointer. The sink therefore must not outlive its store. List gives the newest first, an order
 * Reap relies on to pick what to drop. ReadBody takes an entry from List and checks the body
 * against the size and hash recorded at Close.
 */
#include "internal/raft/snapshot_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/core/sha256.h"

namespace varnel::raft {

namespace {

namespace fs = std::filesystem;

// Syncing a directory makes the names in it durable, which syncing the files alone doesn't ensure.
// The errno of fsync is saved because close may overwrite it.
core::Error SyncPath(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::PathError("fsync", path, err);
  return core::Error();
}

// write may take fewer bytes than offered, so the view shrinks by n each time: if 60 of 100 bytes
// go out, the next call offers the remaining 40. An interrupted call is repeated with the same
// range. The caller keeps ownership of fd.
core::Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Error();
}

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The ordered JSON type keeps the keys in the order given here, where the plain one would sort
// them.
std::string FormatSnapshotMeta(const SnapshotMeta& meta) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& s : meta.configuration) {
    servers.push_back(
        {{"suffrage", s.suffrage}, {"id", s.id}, {"address", s.address}, {"raft_id", static_cast<std::uint64_t>(s.raft_id)}});
  }
  nlohmann::ordered_json j = {
      {"version", meta.version},
      {"name", meta.name},
      {"index", meta.index},
      {"term", meta.term},
      {"configuration", {{"servers", servers}}},
      {"configuration_index", meta.configuration_index},
      {"size", meta.size},
      {"sha256", meta.sha256},
  };
  return j.dump(2) + "\n";
}

core::Result<SnapshotMeta> ParseSnapshotMeta(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value. The try block
  // below is still needed, because value() throws when a key holds the wrong type.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Error::New("snapshot metadata is not a JSON object");
  SnapshotMeta meta;
  try {
    // Missing keys fall back to defaults instead of failing. A missing version becomes 0, which
    // List then rejects as below 1.
    meta.version = j.value("version", 0);
    meta.name = j.value("name", "");
    meta.index = j.value("index", std::uint64_t{0});
    meta.term = j.value("term", std::uint64_t{0});
    meta.configuration_index = j.value("configuration_index", std::uint64_t{0});
    meta.size = j.value("size", std::uint64_t{0});
    meta.sha256 = j.value("sha256", "");
    if (j.contains("configuration") && j["configuration"].contains("servers")) {
      for (const auto& s : j["configuration"]["servers"]) {
        SnapshotServer server;
        server.suffrage = s.value("suffrage", "");
        server.id = s.value("id", "");
        server.address = s.value("address", "");
        server.raft_id = s.value("raft_id", std::uint64_t{0});
        meta.configuration.push_back(std::move(server));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(std::string("snapshot metadata: ") + e.what());
  }
  return meta;
}

// The term decides before the index: term 5, index 10 is newer than term 4, index 900. For equal
// pairs neither is newer, so List adds its own tie-break.
bool SnapshotNewer(const SnapshotMeta& a, const SnapshotMeta& b) {
  if (a.term != b.term) return a.term > b.term;
  return a.index > b.index;
}

// Owns the body's descriptor and the temporary directory. done_ means no more data is accepted,
// fd_ is -1 once the body is closed, and renamed_ means the directory has its final name and is no
// longer the sink's to delete.
class FileSnapshotSink : public SnapshotSink {
 public:
  FileSnapshotSink(SnapshotStore* store, SnapshotMeta meta, std::string tmp_dir, int fd)
      : store_(store), meta_(std::move(meta)), tmp_dir_(std::move(tmp_dir)), fd_(fd) {}
  ~FileSnapshotSink() override {
    if (!done_) Cancel();
  }

  core::Error Write(std::string_view data) override {
    if (done_) return core::Error::New("snapshot sink already closed");
    // Hashing and counting as the data passes spares Finish from reading the body back.
    hash_.Update(data);
    meta_.size += data.size();
    return WriteAll(fd_, tmp_dir_ + "/" + kSnapshotBodyFile, data);
  }

  core::Error Close() override {
    if (done_) return core::Error::New("snapshot sink already closed");
    // Set before Finish, so a failed Close can't be retried and the destructor won't cancel a
    // second time.
    done_ = true;
    auto err = Finish();
    if (err) Remove();
    return err;
  }

  void Cancel() override {
    if (done_ && fd_ < 0) return;
    done_ = true;
    Remove();
  }

  const SnapshotMeta& meta() const override { return meta_; }

 private:
  // The order is what makes a snapshot crash-proof: body, metadata and temporary directory are
  // synced before the rename, so the final name can't appear ahead of its contents. Syncing the
  // parent afterwards makes the rename itself durable.
  core::Error Finish() {
    std::string body = tmp_dir_ + "/" + kSnapshotBodyFile;
    if (::fsync(fd_) != 0) return core::PathError("fsync", body, errno);
    ::close(fd_);
    fd_ = -1;
    meta_.sha256 = hash_.HexDigest();
    std::string meta_path = tmp_dir_ + "/" + kSnapshotMetaFile;
    int mfd = ::open(meta_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (mfd < 0) return core::PathError("open", meta_path, errno);
    auto err = WriteAll(mfd, meta_path, FormatSnapshotMeta(meta_));
    if (!err && ::fsync(mfd) != 0) err = core::PathError("fsync", meta_path, errno);
    ::close(mfd);
    if (err) return err;
    if (auto e = SyncPath(tmp_dir_, true)) return e;
    std::string final_dir = store_->dir_ + "/" + meta_.name;
    if (::rename(tmp_dir_.c_str(), final_dir.c_str()) != 0) return core::PathError("rename", tmp_dir_, errno);
    renamed_ = true;
    if (auto e = SyncPath(store_->dir_, true)) return e;
    return store_->Reap();
  }

  void Remove() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (!renamed_) {
      std::error_code ec;
      fs::remove_all(tmp_dir_, ec);
    }
  }

  SnapshotStore* store_;
  SnapshotMeta meta_;
  std::string tmp_dir_;
  int fd_;
  core::Sha256 hash_;
  bool done_ = false;
  bool renamed_ = false;
};

core::Result<std::unique_ptr<SnapshotStore>> SnapshotStore::Open(const std::string& data_dir, int retain) {
  std::unique_ptr<SnapshotStore> store(new SnapshotStore);
  store->dir_ = data_dir + "/snapshots";
  // At least one is kept, so Reap can't be told to drop the whole list.
  store->retain_ = retain < 1 ? 1 : retain;
  if (::mkdir(store->dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::PathError("mkdir", store->dir_, errno);
  }
  struct stat st;
  if (::stat(store->dir_.c_str(), &st) != 0) return core::PathError("stat", store->dir_, errno);
  if (!S_ISDIR(st.st_mode)) return core::Error::New(store->dir_ + " is not a directory");
  // Leftovers of a write that a crash interrupted.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store->dir_, ec)) {
    auto name = entry.path().filename().string();
    if (name.size() > 4 && name.ends_with(kSnapshotTmpSuffix)) fs::remove_all(entry.path(), ec);
  }
  return store;
}

// Term, index and configuration come from the caller; version, size, hash and name are set by the
// store. Term 4, index 120 at 1700000000500 ms gives "4-120-1700000000500".
core::Result<std::unique_ptr<SnapshotSink>> SnapshotStore::Create(const SnapshotMeta& in) {
  SnapshotMeta meta = in;
  meta.version = kSnapshotFormatVersion;
  meta.size = 0;
  meta.sha256.clear();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  meta.name = std::to_string(meta.term) + "-" + std::to_string(meta.index) + "-" + std::to_string(now_ms);
  std::string tmp = dir_ + "/" + meta.name + kSnapshotTmpSuffix;
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (::mkdir(tmp.c_str(), 0755) != 0) return core::PathError("mkdir", tmp, errno);
  std::string body = tmp + "/" + kSnapshotBodyFile;
  int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    fs::remove_all(tmp, ec);
    return core::PathError("open", body, err);
  }
  return std::unique_ptr<SnapshotSink>(new FileSnapshotSink(this, std::move(meta), tmp, fd));
}

core::Result<std::vector<SnapshotMeta>> SnapshotStore::List() {
  std::vector<SnapshotMeta> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return core::Error::New("listing " + dir_ + ": " + ec.message());
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    if (name.ends_with(kSnapshotTmpSuffix) || !entry.is_directory(ec)) continue;
    auto text = ReadFile(entry.path().string() + "/" + kSnapshotMetaFile);
    if (!text.ok()) continue;
    auto meta = ParseSnapshotMeta(*text);
    if (!meta.ok() || meta->version > kSnapshotFormatVersion || meta->version < 1) continue;
    // The directory's actual name replaces the recorded one, since ReadBody and Reap build paths
    // from it.
    meta->name = name;
    out.push_back(std::move(*meta));
  }
  std::stable_sort(out.begin(), out.end(), [](const SnapshotMeta& a, const SnapshotMeta& b) {
    // With equal term and index the names differ only in the time, so the later one sorts first.
    if (a.term != b.term || a.index != b.index) return SnapshotNewer(a, b);
    return a.name > b.name;
  });
  return out;
}

core::Result<std::string> SnapshotStore::ReadBody(const SnapshotMeta& meta) {
  std::string path = dir_ + "/" + meta.name + "/" + kSnapshotBodyFile;
  auto body = ReadFile(path);
  if (!body.ok()) return body.error();
  // Compared before hashing, so a truncated body is reported with both sizes instead of as a bare
  // checksum mismatch.
  if (body->size() != meta.size) {
    return core::Error::New("snapshot " + meta.name + ": body has " + std::to_string(body->size()) +
                            " bytes, metadata says " + std::to_string(meta.size));
  }
  core::Sha256 hash;
  hash.Update(*body);
  if (hash.HexDigest() != meta.sha256) return core::Error::New("snapshot " + meta.name + ": body checksum mismatch");
  return body;
}

core::Error SnapshotStore::Reap() {
  auto list = List();
  if (!list.ok()) return list.error();
  // The list is newest first, so entries from retain_ on are the surplus: with 2 kept out of 3,
  // only index 2, the oldest, goes.
  for (size_t i = static_cast<size_t>(retain_); i < list->size(); i++) {
    // Renamed first, so that a crash halfway through the removal leaves only a leftover that Open
    // clears, never a listed snapshot with missing files.
    std::string doomed = dir_ + "/" + (*list)[i].name;
    std::string tmp = doomed + ".reap" + kSnapshotTmpSuffix;
    if (::rename(doomed.c_str(), tmp.c_str()) != 0) return core::PathError("rename", doomed, errno);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (ec) return core::Error::New("removing old snapshot " + (*list)[i].name + ": " + ec.message());
  }
  return core::Error();
}

}  // namespace varnel::raft
