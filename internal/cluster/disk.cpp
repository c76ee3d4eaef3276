/*
 * Builds a VM's disk image in its mountpoint and grows it to the wanted size.
 * Reconciler::ensureDiskImage drives the work: it returns an existing disk as it is, otherwise
 * fills a partial file, either blank or through copyDiskImage, and renames it into place last.
 * copyDiskImage looks at the source's compression and either copies the bytes or streams a
 * decompressor's output into the file. expandDiskImage then does the growth, and when a capacity
 * coordinator is set it must hold an admission first, which ends in Commit or Release. Until the
 * rename nothing is visible as a finished disk, so failures only have a partial file to remove.
 */
#include "internal/cluster/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"
#include "internal/isostore/disk.h"

namespace varnel::cluster {

namespace {

// A name other than the three tested gets the zstd hint, so a further format needs its own line
// here to be given a fitting one.
const char* HintFor(const std::string& format) {
  if (format == "xz") return "install the xz package";
  if (format == "gzip") return "install gzip";
  if (format == "bzip2") return "install bzip2";
  return "install the zstd package";
}

// Reads errno when called, so it has to run before a cleanup call such as close or unlink can
// overwrite the value.
core::Error Errno(std::string_view op, const std::string& path) { return core::PathError(op, path, errno); }

// The program's path in the search path, as a start would find it.
core::Result<std::string> LookPath(const std::string& program) {
  const char* env = ::getenv("PATH");
  for (const std::string& dir : core::Split(env != nullptr ? env : "", ":")) {
    // An empty entry in PATH stands for the current directory, so "" and "xz" give "./xz".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    // The regular-file test is needed because access with X_OK also succeeds on a directory that
    // may be searched.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return core::Error::WithErrno(ENOENT, "exec: " + core::Quote(program) + ": executable file not found in $PATH");
}

// Creates path exclusively, mode 0600 whatever the umask.
core::Result<int> CreateExclusive(const std::string& path) {
  // O_EXCL makes the open fail when the path is already taken, so callers may unlink the path
  // after a success knowing that they created it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", path);
  // The umask only takes bits away from the mode given to open: with umask 0277 the file would
  // start as 0400. Setting the mode on the descriptor restores 0600.
  if (::fchmod(fd, 0600) != 0) {
    core::Error err = Errno("chmod", path);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  return fd;
}

// A write may accept only part of the data, so the loop drops what was taken and offers the rest:
// 65536 bytes with 40000 accepted leaves 25536 for the next turn. Empty data succeeds without a
// write.
core::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes the descriptor whether or not the sync worked and returns the first error; a close
// failure is reported only when the sync succeeded.
core::Error SyncAndClose(int fd, const std::string& path) {
  core::Error err;
  if (::fsync(fd) != 0) err = Errno("sync", path);
  if (::close(fd) != 0 && !err) err = Errno("close", path);
  return err;
}

// A rename changes the directory and not the file, so the directory needs a sync of its own.
// Failing to open it is ignored too.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the rename's durability is best effort; the file itself is synced
  ::close(fd);
}

// Trailing slashes are dropped first, so "/pool/vm1/" gives "vm1". A name without a slash comes
// back whole, and "/" gives an empty string.
std::string BaseName(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

}  // namespace

void DiskImageErrorBuffer::Write(std::string_view data) {
  if (data_.size() >= limit_) return;
  // Takes only what still fits: with a limit of 4096 and 4000 bytes held, a 200-byte piece adds
  // its first 96. The check above keeps the subtraction from wrapping.
  data_.append(data.substr(0, limit_ - data_.size()));
}

std::string DiskImageErrorBuffer::suffix() const {
  // Trimming happens on a view, so the held bytes stay unchanged and whitespace alone counts as
  // nothing held.
  std::string_view t = core::TrimSpace(data_);
  return t.empty() ? "" : ": " + std::string(t);
}

core::Result<std::optional<DiskCompression>> detectDiskCompressionFile(const std::string& path) {
  core::Result<isostore::Compression> c = isostore::DetectUploadCompression(path);
  if (!c) return c.error();
  // An empty tool name means no compression was recognised; that is a success with an empty
  // optional, distinct from a failed detection.
  if (c->tool.empty()) return std::optional<DiskCompression>();
  return std::optional<DiskCompression>(DiskCompression{c->tool, c->tool, c->args, HintFor(c->tool)});
}

// An empty error means the image is accepted. A file whose format cannot be checked is refused as
// well.
core::Error validateInstallerImage(const std::string& imageName, const std::string& path) {
  core::Result<std::optional<DiskCompression>> c = detectDiskCompressionFile(path);
  if (!c) return core::Wrap("checking image format", c.error());
  if (!c->has_value()) return {};
  return core::Error::New("VM installer image " + core::Quote(imageName) + " is compressed with " + (*c)->format +
                          "; compressed images can be used as Base image, but installer media must be uploaded "
                          "uncompressed");
}

core::Error copyFile(const std::string& destination, const std::string& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", source);
  core::Result<int> out = CreateExclusive(destination);
  if (!out) {
    ::close(in);
    // The destination is not unlinked here, because when the exclusive create fails the path may
    // belong to someone else.
    return out.error();
  }
  core::Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno("read", source);
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(*out, std::string_view(buf, static_cast<size_t>(n)), destination))) break;
  }
  // Written data may still be only in the page cache, and a late I/O error can first show up in
  // this sync, so success is not reported before it.
  if (!err && ::fsync(*out) != 0) err = Errno("sync", destination);
  ::close(*out);
  ::close(in);
  if (err) ::unlink(destination.c_str());
  return err;
}

core::Error copyDiskImage(core::Runner& runner, const core::Context& ctx, const std::string& destination,
                          const std::string& source) {
  core::Result<std::optional<DiskCompression>> detected = detectDiskCompressionFile(source);
  if (!detected) return detected.error();
  if (!detected->has_value()) return copyFile(destination, source);
  const DiskCompression& row = **detected;

  // The tool is looked up before the destination is created, so a missing one leaves no file
  // behind and yields a message with an install hint instead of a failed start.
  core::Result<std::string> program = LookPath(row.program);
  if (!program) {
    return core::WrapMessage(row.format + "-compressed disk image requires " + row.program +
                                 "(1), which was not found in PATH; " + row.hint + ": " + program.error().message(),
                             program.error());
  }
  core::Result<int> out = CreateExclusive(destination);
  if (!out) return out.error();

  DiskImageErrorBuffer stderrBuf(kDecompressorStderrLimit);
  core::Error writeErr;
  // After a failed write (a full dataset) the rest of the image has nowhere to go: the
  // decompressor is stopped rather than run to its end.
  auto [running, stop] = core::WithCancel(ctx);
  core::Command cmd;
  cmd.name = row.program;
  cmd.args = row.args;
  // The source goes last, after the row's fixed arguments. The child opens it itself, and its
  // output comes back through on_stdout.
  cmd.args.push_back(source);
  cmd.on_stdout = [&](std::string_view piece) {
    // Pieces may still arrive after stop() while the child is ending. Dropping them keeps the
    // first write error.
    if (writeErr) return;
    writeErr = WriteAll(*out, piece, destination);
    if (writeErr) stop();
  };
  cmd.on_stderr = [&](std::string_view piece) { stderrBuf.Write(piece); };

  core::Error err;
  core::Result<core::ExitResult> res = runner.Run(running, cmd);
  stop();
  // The order of these tests decides which cause is reported. The caller's cancellation comes
  // first, since it can also make the run fail. A write error precedes the run's result because
  // stop() cuts the run short, and the resulting failure would hide a full dataset behind a
  // cancellation message.
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (writeErr) {
    err = core::WrapMessage("decompressing " + row.format + " image with " + row.program +
                                "(1): " + writeErr.message(),
                            writeErr);
  } else if (!res) {
    err = core::WrapMessage("decompressing " + row.format + " image with " + row.program +
                                "(1): " + res.error().message() + stderrBuf.suffix(),
                            res.error());
  } else if (res->exit_code != 0) {
    // Adds standard error text carried by the result to what was streamed, still within the
    // buffer's limit.
    stderrBuf.Write(res->err);
    err = core::Error::New("decompressing " + row.format + " image with " + row.program +
                           "(1): " + core::ExitText(*res) + stderrBuf.suffix());
  } else if (::fsync(*out) != 0) {
    // The sync is reached only after exit code 0, so output that is about to be deleted is never
    // synced.
    err = core::Wrap("syncing decompressed disk image", Errno("sync", destination));
  }
  // Closes on success and failure alike, but its own error counts only when nothing failed before.
  if (::close(*out) != 0 && !err) err = Errno("close", destination);
  if (err) ::unlink(destination.c_str());
  return err;
}

// Zero means that no floor applies, either because no Raft is set or because the response holds no
// size.
core::Result<uint64_t> Reconciler::colonyDiskFloorMB(const core::Context& ctx) {
  if (Raft == nullptr) return uint64_t{0};
  core::Result<v1::GetColonyDiskSizeResponse> resp = Raft->GetColonyDiskSizeLocal(ctx);
  if (!resp) return core::Wrap("reading the Colony disk-size floor", resp.error());
  if (!resp->has_colony_disk_size()) return uint64_t{0};
  return static_cast<uint64_t>(resp->colony_disk_size().floor_mb());
}

// Takes the largest of the VM's own size, the reconciler's DiskSizeMB and the colony floor: 0,
// 30000 and 40000 give 40000. A floor that cannot be read is an error, so a disk is not made too
// small by ignoring it.
core::Result<uint64_t> Reconciler::effectiveDiskSizeMB(const core::Context& ctx, const VMPlacement& vm) {
  core::Result<uint64_t> floor = colonyDiskFloorMB(ctx);
  if (!floor) return floor.error();
  return std::max({vm.DiskSizeMB, DiskSizeMB, *floor});
}

// A sizeMB of zero leaves a seeded disk at its base image's size, while a blank disk falls back to
// diskSizeMB(). The path is returned only once the finished file has its final name.
core::Result<std::string> Reconciler::ensureDiskImage(const core::Context& ctx, const std::string& mountpoint,
                                                      const std::string& baseImagePath, uint64_t sizeMB,
                                                      int64_t virtualSize, const std::string& format) {
  const std::string path = mountpoint + "/" + kDiskImageName;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;  // an existing disk is never seeded or grown again
  // Only ENOENT proves that there is no disk. Going on after another error could end in a rename
  // over an existing one.
  if (errno != ENOENT) return Errno("stat", path);

  const std::string partial = mountpoint + "/" + kDiskImagePartialName;
  // The leftover has to go first because the partial file is created exclusively and would be
  // refused otherwise.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return Errno("remove", partial);

  if (!baseImagePath.empty()) {
    // No unlink is needed on this path: copyDiskImage removes what it created when it fails.
    if (core::Error err = copyDiskImage(tools(), ctx, partial, baseImagePath)) {
      return core::Wrap("seeding disk from base image", err);
    }
    if (sizeMB != 0) {
      if (core::Error err = expandDiskImage(ctx, partial, sizeMB, virtualSize, format)) {
        ::unlink(partial.c_str());
        return err;
      }
    }
  } else {
    const uint64_t mb = sizeMB != 0 ? sizeMB : diskSizeMB();
    core::Result<int> fd = CreateExclusive(partial);
    if (!fd) return fd.error();
    core::Error err;
    // Extending an empty file this way writes no data, so a blank disk starts sparse.
    if (::ftruncate(*fd, static_cast<off_t>(mb * 1048576)) != 0) err = Errno("truncate", partial);
    core::Error closed = SyncAndClose(*fd, partial);
    if (!err) err = closed;
    if (err) {
      ::unlink(partial.c_str());
      return err;
    }
  }
  // Both names are in the same directory, so the rename is a single atomic step: a reader sees no
  // disk or the whole one.
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    core::Error err = Errno("rename", partial);
    ::unlink(partial.c_str());
    return err;
  }
  SyncDir(mountpoint);
  return path;
}

// Grows diskPath in place from virtualSize bytes to sizeMB MiB. It leaves the file behind on
// failure, and ensureDiskImage deletes it.
core::Error Reconciler::expandDiskImage(const core::Context& ctx, const std::string& diskPath, uint64_t sizeMB,
                                        int64_t virtualSize, const std::string& format) {
  (void)ctx;
  // The VM is named after the directory holding the file: "/pool/vm1/.disk.img.partial" gives
  // "vm1". The same name is the key for the capacity admission.
  const std::string vmName = BaseName(diskPath.substr(0, diskPath.rfind('/')));
  const std::string prefix = "expanding the disk for VM " + core::Quote(vmName);
  if (virtualSize <= 0) {
    return core::Error::New(prefix +
                            ": the source image's virtual size is unknown, so it cannot be expanded safely; "
                            "re-upload the image so it can be measured");
  }
  core::Result<int64_t> target = isostore::MibToBytes(sizeMB);
  if (!target) return core::Wrap(prefix, target.error());
  // Equal sizes pass and give a growth of zero. For example, 1 MiB is 1048576 bytes and is refused
  // for an image of 2097152.
  if (*target < virtualSize) {
    return core::Error::New(prefix + ": the requested size of " + std::to_string(sizeMB) +
                            " MiB is smaller than the source image's virtual size of " + std::to_string(virtualSize) +
                            " bytes; a disk is never shrunk");
  }

  std::unique_ptr<CapacityAdmission> admission;
  if (Capacity != nullptr) {
    core::Result<int64_t> free = observeFree();
    if (!free) return free.error();
    CapacityClaim claim{CapacityDomain, *target - virtualSize, vmName, "", *target, virtualSize};
    core::Result<std::unique_ptr<CapacityAdmission>> admitted =
        Capacity->Admit(CapacityDomain, vmName, CapacityObservation{*free, {}}, claim);
    if (!admitted) return admitted.error();
    admission = std::move(*admitted);
  }
  // Once an admission may be held, each error return goes through here so that the claim is given
  // back.
  auto fail = [&](core::Error err) {
    if (admission) admission->Release();
    return err;
  };
  if (Capacity != nullptr) {
    // Free space is read again after the admission, since it may have dropped since the first
    // reading.
    core::Result<int64_t> free = observeFree();
    if (!free) return fail(free.error());
    const int64_t reserve = Capacity->ReserveBytes();
    const int64_t growth = *target - virtualSize;
    const std::string domain = core::Quote(CapacityDomain.Name);
    if (*free < reserve) {
      return fail(core::Error::New(prefix + ": storage domain " + domain + " has only " + std::to_string(*free) +
                                   " bytes free after the copy, which is below the " + std::to_string(reserve) +
                                   " byte minimum free-space reserve, so the expansion was abandoned and the "
                                   "incomplete disk removed. Check the target node's available storage"));
    }
    // With 1500 bytes free, a reserve of 1000 and a growth of 600, only 500 are usable and the
    // growth is refused. The check above has ensured that free is at least reserve, so the
    // difference is not negative.
    if (*free - reserve < growth) {
      return fail(core::Error::New(prefix + ": storage domain " + domain + " has " + std::to_string(*free) +
                                   " bytes free after the copy, which is not enough for the " +
                                   std::to_string(growth) + " bytes of growth needed while preserving the " +
                                   std::to_string(reserve) +
                                   " byte minimum free-space reserve, so the expansion was abandoned and the "
                                   "incomplete disk removed. Check the target node's available storage"));
    }
  }

  const std::string sizeText = " to " + std::to_string(sizeMB) + " MiB";
  if (format == "raw" || format.empty()) {
    if (core::Error err = isostore::ExpandRawDisk(tools(), diskPath, virtualSize, *target)) {
      return fail(core::Wrap("expanding the raw disk for VM " + core::Quote(vmName) + sizeText, err));
    }
  } else if (format == "qcow2") {
    if (core::Error err = isostore::ExpandQcow2Disk(tools(), diskPath, virtualSize, *target)) {
      return fail(core::Wrap("expanding the qcow2 disk for VM " + core::Quote(vmName) + sizeText, err));
    }
  } else {
    return fail(core::Error::New(prefix + ": the source image's format " + core::Quote(format) +
                                 " is not supported for expansion; expansion is implemented for raw and qcow2 images "
                                 "only, and an unknown format is never treated as raw"));
  }
  // The size is measured before Commit, so a claim is committed only for a disk that really
  // reached its target.
  if (core::Error err = isostore::VerifyVirtualSize(tools(), diskPath, *target)) {
    return fail(core::Wrap(prefix + ": the disk's size could not be verified after expansion", err));
  }
  if (admission) admission->Commit(vmName);
  return {};
}

core::Result<int64_t> Reconciler::observeFree() {
  // Without a probe this is an error and not a guess, which stops expandDiskImage before it asks
  // for an admission.
  if (!CapacityFreeSpace) {
    return core::Error::New(
        "the disk capacity coordinator is configured but no free-space probe is available, so capacity cannot be "
        "checked");
  }
  core::Result<int64_t> free = CapacityFreeSpace(CapacityDomain.Name);
  if (!free) {
    return core::Wrap("checking the free space on storage domain " + core::Quote(CapacityDomain.Name), free.error());
  }
  return free;
}

}  // namespace varnel::cluster
