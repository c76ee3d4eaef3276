/*
 * Turns a catalogue name into a raw image on disk. Ensure looks the name up, refuses unusable
 * entries, then runs two stages in order: DownloadTo streams the body through a hash into one
 * temporary file, and DecompressXZ pipes xz's output through a second hash into another. Both
 * stages share one ProgressTracker, and the byte count of the first is handed on as the base of
 * the second. Each stage leaves on the first error, and the temporary files go with their TempFile
 * objects. The final name is touched only by the last rename.
 */
#include "internal/freebsdimg/freebsdimg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "internal/core/temp_file.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/core/sha256.h"

namespace varnel::freebsdimg {

using core::Error;
using core::Quote;

namespace {

constexpr size_t kStderrKept = 4096;

using core::TempFile;


// The name is joined to the destination directory, so it must be a single path component:
// "img.raw" passes, while "a/b", "..", "." and the empty name are refused.
bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos;
}

struct Download {
  int64_t bytes = 0;
};

}  // namespace

ProgressTracker::ProgressTracker(ProgressFunc fn, int64_t size_bytes)
    : fn_(std::move(fn)), total_(size_bytes > 0 ? 4 * size_bytes : size_bytes) {}

void ProgressTracker::Add(int64_t base, int64_t n) {
  if (!fn_ || n <= 0) return;
  // Work counts on from whichever is further, the count so far or base. With 6 counted, Add(10,
  // 25) gives 10 + 25 = 35, not 31.
  counted_ = std::max(counted_, base) + n;
  int64_t value = total_ > 0 ? std::min(counted_, total_) : counted_;
  // The count itself is not capped, only the value reported. Once that reaches the total, further
  // bytes bring no call until Finish.
  if (value > reported_) {
    reported_ = value;
    fn_(value, total_);
  }
}

// Unlike Add, this calls back even when the value has not grown, so the final figure can be
// reported twice.
void ProgressTracker::Finish() {
  if (!fn_) return;
  if (total_ > 0) reported_ = total_;
  fn_(reported_, total_);
}

// The runner is borrowed and must outlive the Manager; the client is shared.
Manager::Manager(std::shared_ptr<HTTPClient> client, std::vector<OfficialImage> catalog, core::Runner* runner)
    : client_(std::move(client)), catalog_(std::move(catalog)), runner_(runner) {
  if (!client_) client_ = NewCurlClient();
}

std::vector<OfficialImage> Manager::Known() const { return catalog_.empty() ? BuiltinCatalog() : catalog_; }

// Matches the whole name, case included. The first of duplicates wins, and the caller gets a copy.
std::optional<OfficialImage> Manager::Lookup(std::string_view name) const {
  for (const auto& img : Known()) {
    if (img.Name == name) return img;
  }
  return std::nullopt;
}

namespace {

// Fetches the entry's URL into the file, hashing and counting as it is written.
core::Result<int64_t> DownloadTo(HTTPClient& client, const core::Context& ctx, const OfficialImage& img,
                                 TempFile& file, ProgressTracker& progress) {
  core::Sha256 hash;
  int64_t count = 0;
  // Kept outside the callback so that the cause of an early stop is returned as it stands, without
  // the "downloading" text that a failed Get is given.
  Error write_error;
  auto status = client.Get(ctx, img.URL, [&](std::string_view piece) -> Error {
    count += static_cast<int64_t>(piece.size());
    progress.Add(0, static_cast<int64_t>(piece.size()));
    // A body past the manifest's size is wrong whatever follows: stop before it fills the disk.
    if (img.SizeBytes > 0 && count > img.SizeBytes) {
      write_error = Error::New("freebsdimg: short read of " + img.Name + ": got " + std::to_string(count) +
                               " bytes, manifest says " + std::to_string(img.SizeBytes));
      return write_error;
    }
    hash.Update(piece);
    if (Error e = file.Write(piece)) {
      write_error = core::Wrap("freebsdimg: writing " + img.Name, e);
      return write_error;
    }
    return Error();
  });
  if (write_error) return write_error;
  if (!status) return core::Wrap("freebsdimg: downloading " + img.Name, status.error());
  if (*status != 200) {
    return Error::New("freebsdimg: downloading " + img.Name + ": HTTP " + std::to_string(*status) + " from " + img.URL);
  }
  // Catches a body that ended early; a longer one has already left through the callback.
  if (img.SizeBytes > 0 && count != img.SizeBytes) {
    return Error::New("freebsdimg: short read of " + img.Name + ": got " + std::to_string(count) +
                      " bytes, manifest says " + std::to_string(img.SizeBytes));
  }
  std::string got = hash.HexDigest();
  if (core::ToLower(got) != core::ToLower(img.SHA256)) {
    return Error::New("freebsdimg: sha256 mismatch for " + img.Name + ": got " + got + ", want " + img.SHA256);
  }
  return count;
}

struct Decompressed {
  int64_t bytes = 0;
  std::string sha256;
};

core::Result<Decompressed> DecompressXZ(core::Runner& runner, const core::Context& ctx, const std::string& xz_path,
                                        TempFile& out, ProgressTracker& progress, int64_t base) {
  std::string kept;
  core::Command cmd{"xz", {"-dc", xz_path}};
  cmd.on_stderr = [&](std::string_view s) {
    // Later output is dropped: with 4000 bytes kept, a piece of 200 adds only its first 96.
    if (kept.size() < kStderrKept) kept.append(s.substr(0, kStderrKept - kept.size()));
  };
  auto said = [&] {
    std::string t(core::TrimSpace(kept));
    return t.empty() ? std::string() : ": " + t;
  };
  auto p = runner.Start(ctx, cmd);
  if (!p) {
    if (p.error().Errno() == ENOENT) return core::Wrap("xz(1) not found in PATH (install the xz package)", p.error());
    return core::WrapMessage("starting xz: " + p.error().message() + said(), p.error());
  }
  core::Sha256 hash;
  Decompressed d;
  Error copy = core::Pump(**p, [&](std::string_view piece) -> Error {
    if (Error e = out.Write(piece)) return e;
    hash.Update(piece);
    d.bytes += static_cast<int64_t>(piece.size());
    progress.Add(base, static_cast<int64_t>(piece.size()));
    return Error();
  });
  auto end = (*p)->Wait();
  // The order decides which cause is named. An ended context can also break the copy or xz itself,
  // so it is asked first, then the copy, then xz's exit.
  if (ctx.Done()) return ctx.Err();
  if (copy) return core::Wrap("reading xz output", copy);
  if (!end) return core::WrapMessage("xz failed: " + end.error().message() + said(), end.error());
  if (end->exit_code != 0) {
    Error failure = Error::New(core::ExitText(*end));
    return core::WrapMessage("xz failed: " + failure.message() + said(), failure);
  }
  d.sha256 = hash.HexDigest();
  return d;
}

}  // namespace

core::Result<Result> Manager::Ensure(const core::Context& ctx, const std::string& dir, const std::string& name,
                                     const ProgressFunc& progress_fn) {
  auto img = Lookup(name);
  if (!img) return Error::New("freebsdimg: unknown image " + Quote(name));
  if (!PlainName(name)) {
    return Error::New("freebsdimg: invalid image name " + Quote(name) + ": must be a plain filename, no path separators");
  }
  // Without an expected digest any bytes the server sent would be taken as the image.
  if (core::TrimSpace(img->SHA256).empty()) {
    return Error::New("freebsdimg: no expected SHA-256 is configured for " + name);
  }
  if (Error e = core::MakeDirs(dir, 0755)) return core::Wrap("freebsdimg: creating destination dir", e);
  ProgressTracker progress(progress_fn, img->SizeBytes);

  // Both temporary files lie in the destination directory, so the rename stays within one
  // directory. The number is the length of the suffix, 3 for ".xz" and 4 for ".raw".
  auto xz = TempFile::Create(dir + "/.fetch-XXXXXX.xz", 3);
  if (!xz) return core::Wrap("freebsdimg: creating temp download", xz.error());
  auto got = DownloadTo(*client_, ctx, *img, **xz, progress);
  if (!got) return got.error();
  // xz opens the file by its path, so it is closed first, and a failure to close ends the fetch.
  if (Error e = (*xz)->Close()) return core::Wrap("freebsdimg: closing download of " + name, e);

  auto raw = TempFile::Create(dir + "/.fetch-XXXXXX.raw", 4);
  if (!raw) return core::Wrap("freebsdimg: creating temp output", raw.error());
  core::PosixRunner posix;
  core::Runner& runner = runner_ != nullptr ? *runner_ : posix;
  auto d = DecompressXZ(runner, ctx, (*xz)->path(), **raw, progress, *got);
  if (!d) return core::Wrap("freebsdimg: decompressing " + name, d.error());
  if (Error e = (*raw)->Close()) return core::Wrap("freebsdimg: closing decompressed " + name, e);
  xz->reset();

  std::string final_path = dir + "/" + name;
  if (::rename((*raw)->path().c_str(), final_path.c_str()) != 0) {
    return core::Wrap("freebsdimg: finalizing " + name, core::PathError("rename", (*raw)->path(), errno));
  }
  (*raw)->Keep();
  progress.Finish();
  return Result{final_path, d->bytes, d->sha256};
}

}  // namespace varnel::freebsdimg
