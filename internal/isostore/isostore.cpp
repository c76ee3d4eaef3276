/*
 * Keeps images as plain files and what is known of each in sidecar files. An upload streams into a
 * temporary file, is hashed on the way, compared with the expected digest and measured, and only
 * then takes its final name and gets its sidecars. Later calls rebuild their answers from those
 * files. Official images take another path: a completeness check, a fetch by the catalogue's
 * manager, then the digest sidecar that marks them complete. Public methods check a name before
 * joining it to the directory, and the private helpers rely on that.
 */
#include "internal/isostore/isostore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "internal/core/temp_file.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/core/sha256.h"

namespace varnel::isostore {

using core::Quote;

const Error& ErrFreeSpaceUnavailable() {
  static const Error e = Error::Sentinel("isostore: free space unavailable on this platform");
  return e;
}

// State that copies of a Manager have in common through one shared_ptr. mu guards the two maps and
// the creation of fetcher; it is not held during a save or a fetch.
struct Manager::Shared {
  std::mutex mu;
  // Taken by Save from its rename to its last sidecar.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> save_locks;
  // Taken by EnsureFreeBSDImage for the whole check and download of a name.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> fetch_locks;
  core::PosixRunner posix;
  // Comes from the options, or stays null until Fetcher() first needs it.
  std::shared_ptr<freebsdimg::Manager> fetcher;

  // The name's mutex, made on first use; entries stay for the store's life.
  std::unique_lock<std::mutex> Lock(std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>& locks,
                                    std::string_view name) {
    std::shared_ptr<std::mutex> m;
    {
      // mu is released at the end of this block, before the name's own mutex is waited for. Held
      // through that wait, one long download would stall every other name.
      std::lock_guard<std::mutex> g(mu);
      auto& slot = locks[std::string(name)];
      if (!slot) slot = std::make_shared<std::mutex>();
      m = slot;
    }
    // The map never drops an entry, so the mutex outlives the lock.
    return std::unique_lock<std::mutex>(*m);
  }
};

namespace {

// Without "/", "." and ".." the joined path stays a direct child of the store. Names with a
// leading dot still pass here; ValidateNewName refuses them for new images.
Error ValidateName(std::string_view name) {
  if (name.empty()) return Error::New("isostore: name must not be empty");
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Error::New("isostore: invalid name " + Quote(name) + ": must be a plain filename, no path separators");
  }
  return Error();
}

// The stricter rule for names that a Save would create.
Error ValidateNewName(std::string_view name) {
  // front() needs a non-empty name, so ValidateName must have passed first.
  bool ok = name.front() != '.' && name.front() != '-' && !core::EndsWith(name, ".sha256");
  for (char c : name) {
    // The ASCII ranges are spelled out, so the result does not depend on the locale and bytes
    // above 127 are refused.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (ok) return Error();
  return Error::New("isostore: invalid name " + Quote(name) +
                    " for a new image: use letters, digits, \".\", \"_\" and \"-\", not starting with \".\" or \"-\" "
                    "and not ending in \".sha256\"");
}

// got is the lower-case digest computed here, so only want is folded: "AB" matches a computed
// "ab". The lengths are compared first, which keeps want[i] in range.
bool DigestsMatch(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    char w = want[i];
    if (w >= 'A' && w <= 'F') w = static_cast<char>(w - 'A' + 'a');
    if (got[i] != w) return false;
  }
  return true;
}

// A temporary file of the store, removed on every return unless renamed away.
using Staged = core::TempFile;


// rename replaces an existing target in one step, so whoever opens the name gets the earlier image
// or the new one, not a mixture.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::PathError("rename", from, errno);
  return Error();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::PathError("stat", path, errno);
  return st;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  // The cast is needed where the clock's tick is coarser than a nanosecond; the finer part is then
  // dropped.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Turns any read failure into an empty string, so a missing sidecar does not fail a listing.
// Callers cannot tell a missing file from an empty one.
std::string ReadOr(const std::string& path) {
  auto r = core::ReadFile(path);
  return r ? *r : std::string();
}

}  // namespace

Manager::Manager(std::string dir, Options options)
    : dir_(std::move(dir)), opts_(std::move(options)), shared_(std::make_shared<Shared>()) {
  shared_->fetcher = opts_.freebsd_images;
}

// The runner in the options is borrowed, so it must outlive this Manager and its copies. The
// fallback lives in Shared.
core::Runner& Manager::Runner() { return opts_.runner != nullptr ? *opts_.runner : shared_->posix; }

Result<int64_t> Manager::DiskFreeSpace() {
  if (opts_.free_space) return opts_.free_space(dir_);
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return core::PathError("statfs", dir_, errno);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. For example,
  // 262144 blocks of 4096 bytes are 1073741824 bytes, exactly the reserve, which
  // CheckFreeSpaceReserve still refuses because it asks for more.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Error Manager::CheckFreeSpaceReserve() {
  auto free = DiskFreeSpace();
  if (!free) {
    if (core::Is(free.error(), ErrFreeSpaceUnavailable())) return Error();
    return core::Wrap("isostore: checking free space in " + dir_, free.error());
  }
  if (*free > kFreeSpaceReserve) return Error();
  return Error::New("isostore: refusing upload: only " + std::to_string(*free) + " bytes free in " + dir_ +
                    ", must keep at least " + std::to_string(kFreeSpaceReserve) + " free");
}

Result<Info> Manager::Save(std::string_view name, core::Reader& stream, std::string_view expected,
                           std::string_view comment) {
  if (Error e = ValidateName(name)) return e;
  if (Error e = ValidateNewName(name)) return e;
  if (expected.empty()) return Error::New("isostore: expectedSHA256 must not be empty");
  if (Error e = core::MakeDirs(dir_, 0755)) return core::Wrap("isostore: creating store dir", e);
  if (Error e = CheckFreeSpaceReserve()) return e;
  // Staged inside the store's own directory so that the later rename stays on one filesystem.
  // Until Keep() is called, each return from here on removes the file.
  auto tmp = Staged::Create(dir_ + "/.upload-XXXXXX");
  if (!tmp) return core::Wrap("isostore: creating temp file", tmp.error());

  // One pass: each chunk is checked against the cap, written and hashed; the reserve is checked
  // again every interval.
  const int64_t cap = opts_.max_upload_size > 0 ? opts_.max_upload_size : kDefaultMaxUploadSize;
  const int64_t interval =
      opts_.free_space_check_interval > 0 ? opts_.free_space_check_interval : kDefaultFreeSpaceCheckInterval;
  core::Sha256 hash;
  int64_t written = 0, since_check = 0;
  Error copy = core::Pump(stream, [&](std::string_view chunk) -> Error {
    int64_t len = static_cast<int64_t>(chunk.size());
    // Tested before the write, so the staged file cannot pass the cap: with a cap of 100 and 90
    // written, a chunk of 20 is refused and the file stays at 90.
    if (written + len > cap) {
      return Error::New("isostore: upload exceeds maximum size of " + std::to_string(cap) + " bytes");
    }
    if (Error e = (*tmp)->Write(chunk)) return e;
    hash.Update(chunk);
    written += len;
    since_check += len;
    // The counter restarts at 0 and carries no remainder, so checks fall on chunk ends: with an
    // interval of 250 and chunks of 100, they come after 300 and 600 bytes.
    if (since_check >= interval) {
      since_check = 0;
      if (Error e = CheckFreeSpaceReserve()) return e;
    }
    return Error();
  });
  // Closed before either result is looked at, so the file is closed on the failure path too. A
  // copy error is reported first, as it is the earlier cause; a close error matters because a
  // delayed write failure can surface there.
  Error closed = (*tmp)->Close();
  if (copy) return core::Wrap("isostore: writing upload", copy);
  if (closed) return core::Wrap("isostore: closing upload", closed);
  std::string got = hash.HexDigest();
  // Comes before the measurement, so no decompressor or qemu-img runs on bytes that differ from
  // what the caller announced.
  if (!DigestsMatch(got, expected)) {
    return Error::New("isostore: sha256 mismatch: got " + got + ", want " + std::string(expected));
  }
  // Measured under the temporary name, so a refused image does not displace one already stored.
  auto md = MeasureStagedUpload((*tmp)->path(), name);
  if (!md) return md.error();

  // From the rename to the last sidecar one upload of a name at a time, so the sidecars left are
  // the image's own.
  auto lock = shared_->Lock(shared_->save_locks, name);
  std::string path = dir_ + "/" + std::string(name);
  if (Error e = Rename((*tmp)->path(), path)) return core::Wrap("isostore: finalizing upload", e);
  (*tmp)->Keep();
  // Records the computed digest, which is lower case whatever the caller sent. The temporary name
  // starts with a dot, so List skips it and RemoveAbandonedUploads finds it.
  if (Error e = core::WriteFileAtomic(path + ".sha256", got, 0644, {.temp_pattern = ".sha256-*", .sync = false})) {
    return core::Wrap("isostore: recording hash", e);
  }
  if (Error e = WriteComment(name, comment)) return core::Wrap("isostore: recording comment", e);
  // This replaces the whole record. A fresh measurement carries a default size of 0, so a default
  // set for an earlier image of this name is dropped.
  if (Error e = WriteMetadata(name, *md)) return core::Wrap("isostore: recording disk metadata", e);
  auto st = Stat(path);
  if (!st) return core::Wrap("isostore: stat after save", st.error());
  // The size is that of the bytes as uploaded; the virtual size describes the disk inside and can
  // be far larger. The 0 is the default size, not yet set.
  return Info{std::string(name), written, got, std::string(comment), ModTime(*st), md->virtual_size_bytes, 0,
              md->disk_format};
}

// Finds the disk's format and virtual size, from the staged file itself or, for a compressed
// upload, from a decompressed copy that exists only during this call. The store keeps the
// compressed bytes.
Result<Manager::Metadata> Manager::MeasureStagedUpload(const std::string& staged, std::string_view name) {
  const std::string qname = Quote(name);
  auto rejected = [&](const Error& e) {
    return core::WrapMessage("isostore: " + e.message() + ": the uploaded image " + qname +
                                 " could not be measured and was rejected",
                             e);
  };
  // A qcow2 image that names a backing file would read through to another file of the host.
  auto measure = [&](const std::string& path) -> Result<Metadata> {
    auto format = DetectDiskFormat(path);
    if (!format) return rejected(format.error());
    if (*format == kQcow2) {
      auto info = InspectQcow2(Runner(), path);
      if (!info) return rejected(info.error());
      if (!info->backing_filename.empty()) {
        return Error::New("isostore: the uploaded image " + qname + " names the backing file " +
                          Quote(info->backing_filename) + ", which would read through to another file, and was rejected");
      }
      return Metadata{info->virtual_size, std::string(kQcow2), 0};
    }
    auto size = MeasureRawVirtualSize(path);
    if (!size) return rejected(size.error());
    return Metadata{*size, std::string(kRaw), 0};
  };

  auto comp = DetectUploadCompression(staged);
  if (!comp) return core::Wrap("isostore: inspecting the uploaded image " + qname, comp.error());
  if (comp->tool.empty()) return measure(staged);

  auto out = Staged::Create(dir_ + "/.measure-XXXXXX");
  if (!out) return core::Wrap("isostore: creating a measurement staging file", out.error());
  std::string failed = "isostore: the uploaded image " + qname + " could not be decompressed with " + comp->tool +
                       "(1) and was rejected";
  core::Command cmd{comp->tool, comp->args};
  // The path goes after the tool's own arguments, so a zstd upload runs with -q -d -c -- and then
  // the staged path. The result arrives on standard output and the staged file is left as it is.
  cmd.args.push_back(staged);
  auto p = Runner().Start(core::Context::Background(), cmd);
  if (!p) {
    // A missing program gets its own message, so that an operator can tell an uninstalled tool
    // from a damaged upload.
    if (p.error().Errno() == ENOENT) {
      return core::Wrap("isostore: the uploaded image " + qname + " is " + comp->tool + "-compressed, but " +
                            comp->tool + "(1) was not found in PATH",
                        p.error());
    }
    return core::Wrap(failed, p.error());
  }
  // The decompressed copy can be far larger than the upload: the reserve is checked as it grows.
  const int64_t interval =
      opts_.free_space_check_interval > 0 ? opts_.free_space_check_interval : kDefaultFreeSpaceCheckInterval;
  int64_t since_check = 0;
  Error copy = core::Pump(**p, [&](std::string_view piece) -> Error {
    if (Error e = (*out)->Write(piece)) return e;
    since_check += static_cast<int64_t>(piece.size());
    if (since_check >= interval) {
      since_check = 0;
      if (Error e = CheckFreeSpaceReserve()) return e;
    }
    return Error();
  });
  if (copy) {
    p->reset();  // kills the decompressor
    return core::Wrap(failed, copy);
  }
  // Output that ended normally is not proof of success: a decompressor can write part of the data
  // and then fail on a truncated archive, which only its exit status shows.
  auto end = (*p)->Wait();
  if (!end) return core::Wrap(failed, end.error());
  if (end->exit_code != 0) return core::Wrap(failed, Error::New(core::ExitText(*end)));
  // Closed before measuring, because measure opens the copy again by its path.
  if (Error e = (*out)->Close()) return core::Wrap(failed, e);
  return measure((*out)->path());
}

// An empty text writes an empty file, which replaces the earlier comment.
Error Manager::WriteComment(std::string_view name, std::string_view text) {
  std::string dir = dir_ + "/.comments";
  if (Error e = core::MakeDirs(dir, 0755)) return e;
  return core::WriteFileAtomic(dir + "/" + std::string(name), text, 0600, {.temp_pattern = ".comment-*", .sync = false});
}

// Writes the full record, so a caller that changes one field must pass the others along. A raw
// disk of 1048576 bytes with no default becomes
// {"virtual_size_bytes":1048576,"disk_format":"raw"}.
Error Manager::WriteMetadata(std::string_view name, const Metadata& md) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (md.virtual_size_bytes != 0) j["virtual_size_bytes"] = md.virtual_size_bytes;
  if (!md.disk_format.empty()) j["disk_format"] = md.disk_format;
  if (md.default_size_mb != 0) j["default_size_mb"] = md.default_size_mb;
  std::string dir = dir_ + "/.metadata";
  if (Error e = core::MakeDirs(dir, 0755)) return e;
  return core::WriteFileAtomic(dir + "/" + std::string(name), j.dump(), 0600,
                               {.temp_pattern = ".metadata-*", .sync = false});
}

Result<Manager::Metadata> Manager::ReadMetadata(std::string_view name) {
  auto text = core::ReadFile(dir_ + "/.metadata/" + std::string(name));
  if (!text) {
    // No record is a normal state and reads as all zero values; other read failures are passed on.
    if (core::IsNotExist(text.error())) return Metadata{};
    return text.error();
  }
  auto fail = [&](const std::string& why) {
    return Error::New("isostore: reading the metadata for " + Quote(name) + ": " + why);
  };
  // With exceptions off, malformed text gives a discarded value. The typed reads below can still
  // throw, for instance on a string where a number belongs, hence the try block.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  Metadata md;
  try {
    if (j.contains("virtual_size_bytes")) md.virtual_size_bytes = j.at("virtual_size_bytes").get<int64_t>();
    if (j.contains("disk_format")) md.disk_format = j.at("disk_format").get<std::string>();
    if (j.contains("default_size_mb")) md.default_size_mb = j.at("default_size_mb").get<uint64_t>();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return md;
}

Result<std::vector<Info>> Manager::List() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<Info>{};
    return core::Wrap("isostore: listing " + dir_, core::PathError("open", dir_, errno));
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Info> out;
  for (const auto& n : names) {
    // Skips "." and "..", the sidecar directories and temporary files in one test.
    if (n.empty() || n[0] == '.') continue;
    // Only the last extension counts: "a.sha256" is a sidecar, while "a.sha256.iso" is listed as
    // an image.
    size_t dot = n.rfind('.');
    if (dot != std::string::npos && n.substr(dot) == ".sha256") continue;
    auto st = Stat(dir_ + "/" + n);
    // A file removed between the directory scan and this stat is left out and does not fail the
    // whole list.
    if (!st || S_ISDIR(st->st_mode)) continue;
    Info info{n, static_cast<int64_t>(st->st_size), ReadOr(dir_ + "/" + n + ".sha256"),
              ReadOr(dir_ + "/.comments/" + n), ModTime(*st)};
    // A record that cannot be read leaves the three fields at their zero values, and the image is
    // still listed.
    if (auto md = ReadMetadata(n)) {
      info.VirtualSizeBytes = md->virtual_size_bytes;
      info.DefaultSizeMB = md->default_size_mb;
      info.DiskFormat = md->disk_format;
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<std::string>> Manager::RemoveAbandonedUploads() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return core::Wrap("isostore: listing " + dir_, core::PathError("open", dir_, errno));
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    // These prefixes start with a dot, which ValidateNewName refuses, so an image stored by Save
    // cannot match them.
    if (core::StartsWith(n, ".upload-") || core::StartsWith(n, ".measure-") || core::StartsWith(n, ".sha256-")) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = dir_ + "/" + n;
    // A file that is already gone counts as cleared and is still returned. The first other failure
    // ends the loop, leaving the names after it in place.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Wrap("isostore: clearing " + path, core::PathError("unlink", path, errno));
    }
  }
  return names;
}

Result<std::pair<std::string, bool>> Manager::Path(std::string_view name) {
  if (Error e = ValidateName(name)) return e;
  std::string path = dir_ + "/" + std::string(name);
  auto st = Stat(path);
  if (st) return std::pair{path, true};
  // False therefore means that the image is missing; a failure such as a denied search of the
  // directory comes back as an error.
  if (core::IsNotExist(st.error())) return std::pair{std::string(), false};
  return st.error();
}

Error Manager::Delete(std::string_view name) {
  if (Error e = ValidateName(name)) return e;
  std::string path = dir_ + "/" + std::string(name);
  // The image goes first: if it cannot be removed, its sidecars stay with it. When it is already
  // missing, the sidecars are still cleared, and failures there are ignored.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Wrap("isostore: deleting " + std::string(name), core::PathError("remove", path, errno));
  }
  (void)::unlink((path + ".sha256").c_str());
  (void)::unlink((dir_ + "/.comments/" + std::string(name)).c_str());
  return Error();
}

Error Manager::UpdateComment(std::string_view name, std::string_view comment) {
  if (Error e = ValidateName(name)) return e;
  // Checked first so that no comment is written for an image that does not exist.
  auto st = Stat(dir_ + "/" + std::string(name));
  if (!st) return core::Wrap("isostore: image " + Quote(name), st.error());
  return WriteComment(name, comment);
}

Error Manager::SetDefaultSizeMB(std::string_view name, uint64_t mib) {
  // 0 is how the record expresses "no default", so it cannot also be a value to set.
  if (mib == 0) {
    return Error::New(
        "isostore: a default disk size of 0 MB is not a usable value; omit the field to take the Colony's own floor "
        "instead");
  }
  auto p = Path(name);
  if (!p) return p.error();
  if (!p->second) return Error::New("isostore: image " + Quote(name) + " does not exist");
  // Read first so that the virtual size and format survive the rewrite of the record.
  auto md = ReadMetadata(name);
  if (!md) return md.error();
  // Without a recorded virtual size there is no floor, and any non-zero value is taken. With
  // 1048577 bytes recorded the floor is 2, so 1 is refused and 2 accepted.
  if (md->virtual_size_bytes > 0) {
    auto floor = BytesToMibRoundedUp(md->virtual_size_bytes);
    if (!floor) return floor.error();
    if (mib < *floor) {
      return Error::New("isostore: image " + Quote(name) + " has a virtual size of " + std::to_string(*floor) +
                        " MiB, so its default disk size cannot be less than " + std::to_string(*floor) + " MiB");
    }
  }
  md->default_size_mb = mib;
  return WriteMetadata(name, *md);
}

Result<std::pair<uint64_t, bool>> Manager::DefaultSizeMB(std::string_view name) {
  if (Error e = ValidateName(name)) return e;
  auto md = ReadMetadata(name);
  if (!md) return md.error();
  return std::pair{md->default_size_mb, md->default_size_mb != 0};
}

// Answers from the metadata record alone; the image is neither opened nor measured again.
Result<std::pair<int64_t, std::string>> Manager::VirtualSize(std::string_view name) {
  if (Error e = ValidateName(name)) return e;
  auto md = ReadMetadata(name);
  if (!md) return md.error();
  return std::pair{md->virtual_size_bytes, md->disk_format};
}

Result<bool> Manager::IsISO9660(std::string_view name) {
  if (Error e = ValidateName(name)) return e;
  std::string path = dir_ + "/" + std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  char buf[5];
  // ISO 9660 puts its first volume descriptor at sector 16, and 16 x 2048 is 32768. Its first byte
  // is the type, so the identifier starts at 32769. A file too short to hold it gives false, not
  // an error.
  ssize_t n = ::pread(fd, buf, sizeof buf, 32769);
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return core::PathError("read", path, err);
  return n == 5 && std::string_view(buf, 5) == "CD001";
}

// ---- official images ----

freebsdimg::Manager& Manager::Fetcher() {
  // Creation happens under mu, so threads that arrive together get one instance. The reference
  // stays valid as long as Shared does. mu is not recursive, so this must not be called with it
  // held.
  std::lock_guard<std::mutex> g(shared_->mu);
  if (!shared_->fetcher) shared_->fetcher = std::make_shared<freebsdimg::Manager>();
  return *shared_->fetcher;
}

namespace {
// Room for the download and its decompressed form: 600000000 bytes require 2400000000. An unknown
// size, 0 or less, passes through unchanged, and a free space of 0 or more then satisfies the
// check in EnsureFreeBSDImage.
int64_t Required(int64_t size) { return size > 0 ? 4 * size : size; }

bool SixtyFourHex(std::string_view s) {
  s = core::TrimSpace(s);
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}
}  // namespace

// An image is complete when the file and a well-formed digest sidecar are both there. The digest's
// form is checked, and the image is not hashed again.
Result<bool> Manager::IsComplete(const std::string& name) {
  std::string path = dir_ + "/" + name;
  auto st = Stat(path);
  if (!st) {
    if (core::IsNotExist(st.error())) return false;
    return core::Wrap("isostore: checking " + name, st.error());
  }
  if (S_ISDIR(st->st_mode)) return Error::New("isostore: " + name + " is a directory, not an image");
  auto digest = core::ReadFile(path + ".sha256");
  if (!digest) {
    if (core::IsNotExist(digest.error())) return false;
    return core::Wrap("isostore: reading hash sidecar for " + name, digest.error());
  }
  return SixtyFourHex(*digest);
}

// Built from the file and its digest sidecar; the comment and the metadata fields stay at their
// empty values.
Result<Info> Manager::ImageInfo(const std::string& name, const std::string& path) {
  auto st = Stat(path);
  if (!st) return core::Wrap("isostore: stat " + path, st.error());
  return Info{name, static_cast<int64_t>(st->st_size), std::string(core::TrimSpace(ReadOr(path + ".sha256"))), "",
              ModTime(*st)};
}

std::vector<FreeBSDImage> Manager::FreeBSDImages() {
  std::vector<FreeBSDImage> out;
  for (const auto& img : Fetcher().Known()) {
    FreeBSDImage f{img.Name, img.Release, img.Architecture, img.Filesystem, img.CloudInit, img.SizeBytes,
                   Required(img.SizeBytes)};
    auto complete = IsComplete(img.Name);
    // A failed check counts as not present, so one unreadable image does not spoil the catalogue.
    f.Present = complete && *complete;
    if (f.Present) f.LocalPath = dir_ + "/" + img.Name;
    out.push_back(std::move(f));
  }
  return out;
}

bool Manager::IsFreeBSDImage(std::string_view name) { return Fetcher().Lookup(name).has_value(); }

Result<Info> Manager::EnsureFreeBSDImage(const core::Context& ctx, std::string_view name_view,
                                         const freebsdimg::ProgressFunc& progress) {
  if (Error e = ValidateName(name_view)) return e;
  std::string name(name_view);
  freebsdimg::Manager& fetcher = Fetcher();
  auto img = fetcher.Lookup(name);
  if (!img) {
    std::vector<std::string> names;
    for (const auto& k : fetcher.Known()) names.push_back(k.Name);
    return Error::New("isostore: " + Quote(name) + " is not a FreeBSD official image (known images: " +
                      core::Join(names, ", ") + ")");
  }
  // Held until return, so a second caller for the same name waits for the first download and then
  // finds the image complete.
  auto lock = shared_->Lock(shared_->fetch_locks, name);
  auto complete = IsComplete(name);
  if (!complete) return complete.error();
  int64_t required = Required(img->SizeBytes);
  if (*complete) {
    // Reports done equal to total, so a caller's progress display finishes even though nothing is
    // downloaded.
    if (progress) progress(required, required);
    return ImageInfo(name, dir_ + "/" + name);
  }
  auto free = DiskFreeSpace();
  // A platform that cannot tell its free space skips the check below; any other probe failure
  // stops the fetch.
  if (!free && !core::Is(free.error(), ErrFreeSpaceUnavailable())) {
    return core::Wrap("isostore: checking free space in " + dir_, free.error());
  }
  if (free && *free < required) {
    return Error::New("isostore: not enough free space in " + dir_ + " for " + name + ": need about " +
                      std::to_string(required) + " bytes (the " + std::to_string(img->SizeBytes) +
                      "-byte download plus decompressed headroom), have " + std::to_string(*free));
  }
  auto got = fetcher.Ensure(ctx, dir_, name, progress);
  if (!got) return core::Wrap("isostore: fetching official image " + name, got.error());
  // Written last, as the mark IsComplete looks for: if the process ends before this, the next call
  // goes through the fetcher again.
  if (Error e = core::WriteFileAtomic(dir_ + "/" + name + ".sha256", got->SHA256, 0644,
                                      {.temp_pattern = ".sha256-*", .sync = false})) {
    return core::Wrap("isostore: recording hash for " + name, e);
  }
  return ImageInfo(name, got->Path);
}

}  // namespace varnel::isostore
