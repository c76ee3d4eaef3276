/*
 * Exercises disk seeding, growth and capacity handling on scratch directories. The fixture wires a
 * Reconciler to a fake Raft and to a runner that starts real programs, so the host needs xz, gzip,
 * bzip2, zstd and qemu-img. Many tests call ensureDiskImage on the mount directory, then check the
 * content, size or mode of the result and list the directory, where a forgotten partial file would
 * show. Fakes for the runner, the image resolver and the capacity coordinator bring about cases
 * that real tools cannot produce on demand.
 */
#include "internal/cluster/disk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/cluster/reconciler.h"
#include "internal/cluster/reconciler_testing.h"
#include "internal/core/testutil.h"
#include "internal/isostore/disk.h"

namespace varnel::cluster {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class DiskTest : public ::testing::Test {
 protected:
  DiskTest() : raft(log) {
    dir = core::testutil::TempDir("disk");
    // The last part of this path is what the code takes as the VM's name, so "vm1" turns up in the
    // expected messages and capacity keys.
    mount = dir + "/vm1";
    ::mkdir(mount.c_str(), 0755);
    r.Raft = &raft;
    r.Tools = &runner;
    // A raw image of 1 MiB whose bytes are not all alike.
    raw.resize(1048576);
    // The pattern repeats every 251 bytes, and 65536 is not a multiple of 251 (the remainder is
    // 25), so a 64 KiB piece lost or put in the wrong place changes the content.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 7) % 251);
    WriteFile(dir + "/base.raw", raw);
  }
  ~DiskTest() override {
    std::error_code ignored;  // scratch only
    std::filesystem::remove_all(dir, ignored);
  }

  // The output of a real compressor run over base.raw.
  std::string Compress(const std::string& tool, std::vector<std::string> args) {
    core::Command cmd{tool, std::move(args)};
    cmd.args.push_back(dir + "/base.raw");
    core::Result<std::string> out = core::RunOutput(runner, ctx, cmd);
    // A failed compressor marks the test as failed but does not end it, and the caller then goes
    // on with an empty string.
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  std::vector<std::string> Files() { return core::testutil::ListDir(mount); }

  // Members are built in this order and destroyed in reverse: raft's constructor takes log, so log
  // comes first, and r points to raft and runner, so it comes after them.
  testing::Log log;
  testing::FakeRaft raft;
  core::PosixRunner runner;
  core::Context ctx;
  Reconciler r;
  std::string dir, mount, raw;
};

TEST_F(DiskTest, CompressedBaseImagesAreDecompressedAndGrown) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
  };
  // With -c each tool writes to standard output and leaves base.raw in place for the next round.
  for (const Case& c : std::vector<Case>{{"xz", {"-c"}}, {"gzip", {"-c"}}, {"bzip2", {"-c"}}, {"zstd", {"-q", "-c"}}}) {
    const std::string base = dir + "/base." + c.tool;
    WriteFile(base, Compress(c.tool, c.args));
    ::unlink((mount + "/disk.img").c_str());
    // The disk of the previous round had to be unlinked first, because ensureDiskImage returns an
    // existing one untouched. Here 1 MiB of data is grown to 2 MiB.
    core::Result<std::string> disk = r.ensureDiskImage(ctx, mount, base, 2, 1048576, "raw");
    ASSERT_TRUE(disk) << c.tool << ": " << disk.error().message();
    const std::string got = ReadFile(*disk);
    ASSERT_EQ(got.size(), 2u * 1048576) << c.tool;
    // Only the first 1 MiB is compared, the part that came from the base image; the rest was added
    // by the growth.
    EXPECT_EQ(got.substr(0, raw.size()), raw) << c.tool;
    struct stat st;
    ASSERT_EQ(::stat(disk->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.tool;
    // The listing must hold the disk alone, which proves that the partial file was renamed and not
    // copied.
    EXPECT_EQ(Files(), std::vector<std::string>{"disk.img"}) << c.tool;
  }
}

TEST_F(DiskTest, Qcow2BaseIsResizedWithQemuImg) {
  core::Result<std::string> made =
      core::RunOutput(runner, ctx, core::Command{"qemu-img", {"create", "-q", "-f", "qcow2", dir + "/base.qcow2", "1M"}});
  ASSERT_TRUE(made) << made.error().message();
  core::Result<std::string> disk = r.ensureDiskImage(ctx, mount, dir + "/base.qcow2", 3, 1048576, "qcow2");
  ASSERT_TRUE(disk) << disk.error().message();
  // A qcow2 file's length says little about the disk inside it, so the virtual size is measured
  // instead: 1 MiB grown to 3 MiB.
  core::Result<int64_t> size = isostore::MeasureQcow2VirtualSize(runner, *disk);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, 3 * 1048576);
  struct stat st;
  ASSERT_EQ(::stat(disk->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiskTest, FailuresLeaveNoDisk) {
  // A valid xz signature followed by junk passes the detection and makes the real xz fail. The
  // explicit length 6 is needed because the signature ends in a zero byte, which would otherwise
  // end the string early.
  std::string corruptXZ = std::string("\xFD\x37\x7A\x58\x5A\x00", 6) + std::string(100, 'x');
  WriteFile(dir + "/bad.xz", corruptXZ);
  struct Case {
    std::string name;
    std::string base;
    uint64_t sizeMB;
    std::string format;
    std::string wantPrefix;
  };
  // The two cases fail at different stages: the corrupt file inside copyDiskImage, which removes
  // its own output, and the vmdk format in expandDiskImage, after a good copy that ensureDiskImage
  // must delete.
  const std::vector<Case> cases = {
      {"corrupt xz", dir + "/bad.xz", 2, "raw", "seeding disk from base image: decompressing xz image with xz(1): exit status 1: "},
      {"vmdk", dir + "/base.raw", 2, "vmdk",
       "expanding the disk for VM \"vm1\": the source image's format \"vmdk\" is not supported for expansion"},
  };
  for (const Case& c : cases) {
    core::Result<std::string> disk = r.ensureDiskImage(ctx, mount, c.base, c.sizeMB, 1048576, c.format);
    ASSERT_FALSE(disk) << c.name;
    // Searching backwards from position 0 finds the text only at the very start. A prefix is
    // enough, as the rest of the xz case is the tool's own wording.
    EXPECT_EQ(disk.error().message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << disk.error().message();
    EXPECT_TRUE(Files().empty()) << c.name;
  }
  // The virtual size is taken from the argument, so the 1 MiB base.raw can stand for a 2 MiB
  // image: the requested 1048576 bytes are fewer than 2097152.
  core::Result<std::string> shrunk = r.ensureDiskImage(ctx, mount, dir + "/base.raw", 1, 2 * 1048576, "raw");
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().message(),
            "expanding the disk for VM \"vm1\": the requested size of 1 MiB is smaller than the source image's virtual "
            "size of 2097152 bytes; a disk is never shrunk");
  EXPECT_TRUE(Files().empty());
}

TEST_F(DiskTest, ACancelledPassGivesTheContextsErrorAndNoFile) {
  WriteFile(dir + "/base.xz", Compress("xz", {"-c"}));
  auto [cancelled, cancel] = core::WithCancel(ctx);
  // Cancelling before the call makes the outcome certain: however far the child gets,
  // copyDiskImage checks the context first when it picks the error.
  cancel();
  core::Result<std::string> disk = r.ensureDiskImage(cancelled, mount, dir + "/base.xz", 2, 1048576, "raw");
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(), "seeding disk from base image: " + cancelled.Err().message());
  EXPECT_TRUE(Files().empty());
}

// A decompressor that streams sixteen 64 KiB pieces unless its context ends first.
class StreamingRunner final : public core::Runner {
 public:
  // Counts the pieces handed over, including one whose write failed, since the increment follows
  // the callback.
  int delivered = 0;
  core::Result<core::ExitResult> Run(const core::Context& ctx, const core::Command& cmd) override {
    const std::string piece(65536, 'z');
    // The context is tested before each piece, so a stop() made inside the callback ends the loop
    // on the next turn.
    for (; delivered < 16 && !ctx.Done(); ++delivered) cmd.on_stdout(piece);
    if (core::Error err = ctx.Err()) return core::WrapMessage(cmd.Line() + ": " + err.message(), err);
    return core::ExitResult{};
  }
};

TEST_F(DiskTest, AFailedWriteStopsTheDecompressor) {
  // A real xz file is needed only for the detection to choose the decompressor path; the fake
  // runner never reads it.
  WriteFile(dir + "/base.xz", Compress("xz", {"-c"}));
  // A file size limit of one piece makes the second write fail, as a full dataset would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised to its old value again without privileges.
  small.rlim_cur = 65536;
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit returns an error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  StreamingRunner tool;
  core::Error err = copyDiskImage(tool, ctx, dir + "/out", dir + "/base.xz");
  // The limit holds for the whole process, so it is put back before the results are checked and
  // before other tests write files.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);

  // The first piece fills the 65536 bytes allowed and the second fails, which stops the run at 2
  // of 16 pieces.
  EXPECT_EQ(tool.delivered, 2);
  // The fake runner reports a cancelled context here, yet the message must name the write error
  // that caused it.
  EXPECT_EQ(err.message(), "decompressing xz image with xz(1): write " + dir + "/out: file too large");
  EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
}

TEST_F(DiskTest, ALeftoverPartialIsReplacedAndAnExistingDiskKept) {
  WriteFile(mount + "/.disk.img.partial", "cut short");
  core::Result<std::string> disk = r.ensureDiskImage(ctx, mount, dir + "/base.raw", 1, 1048576, "raw");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(ReadFile(*disk), raw);
  EXPECT_EQ(Files(), std::vector<std::string>{"disk.img"});
  // New content marks the file, so any reseeding or growth by the next call would show.
  WriteFile(*disk, "mine");
  // Deliberately asks for something else, a blank disk of 4 MiB; the existing file must still win.
  ASSERT_TRUE(r.ensureDiskImage(ctx, mount, "", 4, 0, ""));
  EXPECT_EQ(ReadFile(*disk), "mine");
}

TEST_F(DiskTest, BlankDiskDefaultsTo20GiBSparse) {
  core::Result<std::string> disk = r.ensureDiskImage(ctx, mount, "", 0, 0, "");
  ASSERT_TRUE(disk) << disk.error().message();
  struct stat st;
  ASSERT_EQ(::stat(disk->c_str(), &st), 0);
  // 20480 MiB is 21474836480 bytes. This is the apparent length, and the file is sparse, so the
  // test does not need 20 GiB of space.
  EXPECT_EQ(st.st_size, int64_t{20480} * 1048576);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiskTest, InstallerMediaMustBeUncompressed) {
  WriteFile(dir + "/inst.gz", Compress("gzip", {"-c"}));
  EXPECT_EQ(validateInstallerImage("inst.gz", dir + "/inst.gz").message(),
            "VM installer image \"inst.gz\" is compressed with gzip; compressed images can be used as Base image, but "
            "installer media must be uploaded uncompressed");
  // An error that converts to false is an empty one, so the uncompressed image was accepted.
  EXPECT_FALSE(validateInstallerImage("base.raw", dir + "/base.raw"));
}

TEST_F(DiskTest, ErrorBufferKeepsTheFirst4096Bytes) {
  DiskImageErrorBuffer buf(kDecompressorStderrLimit);
  EXPECT_EQ(buf.suffix(), "");
  // Two spaces and 5000 letters exceed the limit, so 2 spaces and 4094 letters are held. The later
  // "more" finds no room, and the suffix loses the spaces.
  buf.Write("  " + std::string(5000, 'e'));
  buf.Write("more");
  EXPECT_EQ(buf.size(), 4096u);
  EXPECT_EQ(buf.suffix(), ": " + std::string(4094, 'e'));
}

TEST_F(DiskTest, EffectiveSizeIsTheLargestOfVMCombAndColony) {
  VMPlacement vm;
  r.DiskSizeMB = 30000;
  raft.floorMB = 40000;
  EXPECT_EQ(*r.effectiveDiskSizeMB(ctx, vm), 40000u);
  // Without a colony floor the reconciler's 30000 is the largest, until the VM's own 50000
  // overtakes it below.
  raft.floorMB.reset();
  EXPECT_EQ(*r.effectiveDiskSizeMB(ctx, vm), 30000u);
  vm.DiskSizeMB = 50000;
  EXPECT_EQ(*r.effectiveDiskSizeMB(ctx, vm), 50000u);
}

class FakeImages final : public ISOResolver {
 public:
  std::map<std::string, std::string> paths;
  std::map<std::string, Sized> sizes;
  std::map<std::string, uint64_t> defaults;
  core::Result<std::pair<uint64_t, bool>> DefaultSizeMB(const std::string& name) override {
    // Looking up an unknown name inserts a zero, which is then reported as having no default.
    return std::make_pair(defaults[name], defaults[name] != 0);
  }
  core::Result<bool> IsISO9660(const std::string&) override { return false; }
  core::Result<Located> Path(const std::string& name) override {
    // Uses count so that a missing name gives an empty Located and not an empty path marked as
    // found.
    return paths.count(name) ? Located{paths[name], true} : Located{};
  }
  core::Result<Sized> VirtualSize(const std::string& name) override { return sizes[name]; }
};

TEST_F(DiskTest, TheBaseImageRaisesTheDiskSize) {
  ASSERT_TRUE(core::RunOutput(runner, ctx, core::Command{"qemu-img", {"create", "-q", "-f", "qcow2", dir + "/big.qcow2", "30G"}}));
  FakeImages images;
  images.paths = {{"small.raw", dir + "/base.raw"}, {"big.qcow2", dir + "/big.qcow2"}};
  images.sizes = {{"small.raw", {1048576, "raw"}}, {"big.qcow2", {int64_t{30} << 30, "qcow2"}}};
  // Only small.raw has a default size, so each image raises the disk for a different reason:
  // small.raw by its default of 40960 MiB, big.qcow2 by its virtual size of 30 GiB, or 30720 MiB.
  // Both exceed the 20480 set below.
  images.defaults = {{"small.raw", 40960}};
  testing::FakeZFS zfs(log);
  r.ZFS = &zfs;
  r.ISOs = &images;
  testing::FakeBhyve bhyve(log);
  r.Bhyve = &bhyve;
  r.DiskSizeMB = 20480;
  struct Case {
    std::string image;
    int64_t wantBytes;
  };
  for (const Case& c : std::vector<Case>{{"small.raw", int64_t{40960} << 20}, {"big.qcow2", int64_t{30720} << 20}}) {
    VMPlacement vm;
    // Cuts the name at the first dot, so "small.raw" gives the ID "vm-small" and each case has its
    // own mountpoint.
    vm.ID = "vm-" + c.image.substr(0, c.image.find('.'));
    vm.NodeID = "n1";
    vm.BaseImageName = c.image;
    const std::string mountpoint = dir + "/" + vm.ID;
    ::mkdir(mountpoint.c_str(), 0755);
    zfs.mountpoints[vm.ID] = mountpoint;
    // The call yields an error value, so false means that the VM was set up without one.
    ASSERT_FALSE(r.ensureVM(ctx, nullptr, nullptr, {}, vm)) << c.image;
    core::Result<isostore::Measured> got = isostore::MeasureVirtualSize(runner, mountpoint + "/disk.img");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->virtual_size, c.wantBytes) << c.image;
  }
}

// Records the calls in order as text, so a test can check both the figures passed in and how the
// admission ended.
class FakeCoordinator final : public CapacityCoordinator {
 public:
  class Admission final : public CapacityAdmission {
   public:
    explicit Admission(FakeCoordinator& c) : c_(c) {}
    void Release() override { c_.events.push_back("release"); }
    void Commit(const std::string& key) override { c_.events.push_back("commit " + key); }

   private:
    FakeCoordinator& c_;
  };
  // While this is empty, Admit grants the claim; when set, it is returned as the refusal.
  core::Error refuse;
  std::vector<std::string> events;
  core::Result<std::unique_ptr<CapacityAdmission>> Admit(const StorageDomain& domain, const std::string& key,
                                                         const CapacityObservation& obs,
                                                         const CapacityClaim& claim) override {
    events.push_back("admit " + domain.Name + " " + key + " free=" + std::to_string(obs.FreeBytes) +
                     " growth=" + std::to_string(claim.GrowthBytes));
    if (refuse) return refuse;
    return std::unique_ptr<CapacityAdmission>(new Admission(*this));
  }
  int64_t ReserveBytes() const override { return 1000; }
};

TEST_F(DiskTest, GrowthIsAdmittedByTheCoordinatorAndCommittedOrReleased) {
  FakeCoordinator coordinator;
  r.Capacity = &coordinator;
  r.CapacityDomain = StorageDomain{"pool", int64_t{1} << 40};
  // expandDiskImage asks for the free space twice, before and after the admission. The probe gives
  // the values in order and goes on repeating the last one.
  std::vector<int64_t> free = {int64_t{1} << 30, int64_t{1} << 30};
  r.CapacityFreeSpace = [&](const std::string&) -> core::Result<int64_t> {
    int64_t f = free.front();
    if (free.size() > 1) free.erase(free.begin());
    return f;
  };
  // Admitted and committed under the VM's name.
  ASSERT_TRUE(r.ensureDiskImage(ctx, mount, dir + "/base.raw", 2, 1048576, "raw"));
  // The growth is the difference between target and image, 2097152 - 1048576 = 1048576 bytes, and
  // not the full size.
  EXPECT_EQ(coordinator.events,
            (std::vector<std::string>{"admit pool vm1 free=1073741824 growth=1048576", "commit vm1"}));

  // Refused by the coordinator: its text unwrapped, no disk.
  ::unlink((mount + "/disk.img").c_str());
  coordinator.events.clear();
  coordinator.refuse = core::Error::New("capacity: no room");
  core::Result<std::string> refused = r.ensureDiskImage(ctx, mount, dir + "/base.raw", 2, 1048576, "raw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "capacity: no room");
  EXPECT_TRUE(Files().empty());

  // Free space gone below the reserve after the copy: released, no disk.
  coordinator.refuse = core::Error();
  coordinator.events.clear();
  // The first reading lets the admission pass; the second, 500, is below the fake's reserve of
  // 1000.
  free = {int64_t{1} << 30, 500};
  core::Result<std::string> late = r.ensureDiskImage(ctx, mount, dir + "/base.raw", 2, 1048576, "raw");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "expanding the disk for VM \"vm1\": storage domain \"pool\" has only 500 bytes free after the copy, which "
            "is below the 1000 byte minimum free-space reserve, so the expansion was abandoned and the incomplete disk "
            "removed. Check the target node's available storage");
  // The claim had been granted before the second reading, so it must be given back and not left
  // open.
  EXPECT_EQ(coordinator.events.back(), "release");
  EXPECT_TRUE(Files().empty());

  // A coordinator without a free-space probe cannot admit anything.
  r.CapacityFreeSpace = nullptr;
  core::Result<std::string> blind = r.ensureDiskImage(ctx, mount, dir + "/base.raw", 2, 1048576, "raw");
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().message(),
            "the disk capacity coordinator is configured but no free-space probe is available, so capacity cannot be "
            "checked");
}

}  // namespace
}  // namespace varnel::cluster
