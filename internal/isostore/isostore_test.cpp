/*
 * Runs the image store's Manager against a temporary directory and checks what it returns and what
 * it leaves on disk: file contents, modes, directory listings and exact error texts. Uploads
 * arrive through small readers that produce their bytes on demand or fail part-way. Free space
 * comes from a callback, so a test can change the answer between calls or during a copy. A
 * scripted runner and a counting client stand in for a decompressor and for the network, while
 * other fixtures are built by running shell tools such as qemu-img and xz. The tests rely on names
 * being checked first and on files being staged under dot names before they take their final name.
 */
#include "internal/isostore/isostore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <thread>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/sha256.h"

namespace varnel::isostore {
namespace {

using core::testutil::ListDir;

using TextReader = core::StringReader;

// A stream of n zero bytes, never held whole.
class ZeroReader final : public core::Reader {
 public:
  explicit ZeroReader(int64_t n) : left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Takes the smaller of what is left and what fits in buf. Once left_ reaches 0 this returns 0,
    // which marks the end of the stream.
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::fill_n(buf, k, '\0');
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

std::string Sha(std::string_view s) {
  core::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

// A path that cannot be read by stat gives 0, so a comparison with an expected mode fails instead
// of stopping the test. The mask drops the file type and keeps the permission, setuid, setgid and
// sticky bits.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

core::PosixRunner posix;

// SetUp names dir_ but does not create it, so tests can also see how the store behaves before its
// directory exists. gtest builds a new fixture for each test, so changes to free_ do not carry
// over.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = core::testutil::TempDir("isostore");
    dir_ = base_ + "/isos";
  }
  Options Plenty() {
    Options o;
    // The callback reads free_ at each call, so a test may change it after building the Manager.
    // It holds this, so the Manager must not outlive the fixture.
    o.free_space = [this](const std::string&) -> Result<int64_t> { return free_; };
    return o;
  }
  // Runs a shell line for fixtures (qemu-img, gzip) and fails the test when it fails.
  void Sh(const std::string& line) {
    auto r = posix.Run(core::Context::Background(), core::Command{"sh", {"-c", line}});
    // A fatal assertion returns only from this helper. The calling test is marked as failed but
    // goes on running.
    ASSERT_TRUE(r && r->exit_code == 0) << line << ": " << (r ? r->err : r.error().message());
  }
  // A file that cannot be read looks the same as an empty one, so comparing with "" does not prove
  // that the file exists.
  std::string File(const std::string& path) {
    auto r = core::ReadFile(path);
    return r ? *r : "";
  }
  std::string base_, dir_;
  // 1 TiB, which is 1024 times the 1 GiB reserve that the store insists on keeping.
  int64_t free_ = int64_t{1} << 40;
};

TEST_F(StoreTest, SaveStoresTheBytesAndSidecars) {
  Manager m(dir_, Plenty());
  std::string disk(4096, 'r');
  TextReader in(disk);
  auto info = m.Save("disk.raw", in, Sha(disk), "first");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->SizeBytes, 4096);
  EXPECT_EQ(info->VirtualSizeBytes, 4096);
  EXPECT_EQ(info->DiskFormat, "raw");
  EXPECT_EQ(File(dir_ + "/disk.raw"), disk);
  EXPECT_EQ(File(dir_ + "/disk.raw.sha256"), Sha(disk));
  EXPECT_EQ(File(dir_ + "/.comments/disk.raw"), "first");
  EXPECT_EQ(File(dir_ + "/.metadata/disk.raw"), "{\"virtual_size_bytes\":4096,\"disk_format\":\"raw\"}");
  EXPECT_EQ(Mode(dir_ + "/disk.raw"), 0600u);
  EXPECT_EQ(Mode(dir_ + "/disk.raw.sha256"), 0644u);
  EXPECT_EQ(Mode(dir_ + "/.comments/disk.raw"), 0600u);
  EXPECT_EQ(Mode(dir_ + "/.metadata/disk.raw"), 0600u);
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(dir_ + "/.metadata"), 0755u);

  // Replacing without a comment leaves an empty one and clears the default size.
  ASSERT_FALSE(m.SetDefaultSizeMB("disk.raw", 5));
  // The wanted digest may be in upper case, so the comparison with the computed one must ignore
  // case.
  std::string upper = Sha(disk);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  TextReader again(disk);
  ASSERT_TRUE(m.Save("disk.raw", again, upper));
  EXPECT_EQ(File(dir_ + "/.comments/disk.raw"), "");
  EXPECT_FALSE(m.DefaultSizeMB("disk.raw")->second);
  // The exact listing includes dot names, so a staging file left by either save would fail here.
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{".comments", ".metadata", "disk.raw", "disk.raw.sha256"}));
}

TEST_F(StoreTest, RefusedUploadsLeaveNothing) {
  Manager m(dir_, Plenty());
  std::string disk(4096, 'r');
  TextReader wrong(disk);
  // A well-formed digest that belongs to other bytes, so the refusal comes from comparing digests
  // after the data was read.
  auto got = m.Save("disk.raw", wrong, std::string(64, '0'));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "isostore: sha256 mismatch: got " + Sha(disk) + ", want " + std::string(64, '0'));
  TextReader spaced(disk);
  // White space around the digest is not trimmed away; a leading space is enough for a refusal.
  EXPECT_FALSE(m.Save("disk.raw", spaced, " " + Sha(disk)));
  // Delivers four bytes and then fails, which checks that the reader's own error text survives
  // behind the store's prefix.
  TextReader cut("part", Error::New("connection reset"));
  EXPECT_EQ(m.Save("disk.raw", cut, Sha(disk)).error().message(), "isostore: writing upload: connection reset");
  TextReader empty("");
  // The digest of the empty upload is correct, so only the measuring step can refuse it.
  EXPECT_NE(m.Save("empty.raw", empty, Sha("")).error().message().find("could not be measured and was rejected"),
            std::string::npos);
  // Not even .comments or .metadata remains after the four refusals.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{});
}

TEST_F(StoreTest, NamesAreCheckedBeforeAnyFile) {
  Manager m(dir_, Plenty());
  for (std::string bad : {"", ".", "..", "a/b", "/"}) {
    TextReader in("x");
    EXPECT_FALSE(m.Save(bad, in, Sha("x")));
    EXPECT_FALSE(m.Path(bad));
    // An Error converts to true when it holds a failure, so EXPECT_TRUE here means the call was
    // refused. A Result works the other way round and is false on failure.
    EXPECT_TRUE(m.Delete(bad));
    EXPECT_TRUE(m.UpdateComment(bad, "c"));
    EXPECT_FALSE(m.IsISO9660(bad));
    EXPECT_FALSE(m.VirtualSize(bad));
  }
  EXPECT_EQ(m.Path("a/b").error().message(), "isostore: invalid name \"a/b\": must be a plain filename, no path separators");
  EXPECT_EQ(m.Path("").error().message(), "isostore: name must not be empty");
  // New names that would reach bhyve's options or a sidecar are refused.
  for (std::string bad : {".metadata", ".comments", "x.sha256", "-x", "a,b", "a b", "disk\n"}) {
    TextReader in("x");
    auto r = m.Save(bad, in, Sha("x"));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("for a new image"), std::string::npos) << bad;
  }
  // Listing base_ instead of dir_ shows that the refused names did not even cause the store's
  // directory to be created.
  EXPECT_EQ(ListDir(base_), std::vector<std::string>{});
  // Stored names of any form stay readable and deletable.
  ASSERT_FALSE(core::MakeDirs(dir_, 0755));
  // Written straight to disk because Save would refuse this name for its space and comma.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/old image,1", "x", 0600));
  // The second member tells whether the file exists, so a valid name without a file is still a
  // successful Result.
  EXPECT_TRUE(m.Path("old image,1")->second);
  EXPECT_FALSE(m.Delete("old image,1"));
  EXPECT_FALSE(m.Path("old image,1")->second);
}

TEST_F(StoreTest, CapAndReserve) {
  Options o = Plenty();
  o.max_upload_size = 10000;
  Manager m(dir_, o);
  // The cap is inclusive: 10000 bytes pass and 10001 do not.
  ZeroReader exact(10000);
  EXPECT_TRUE(m.Save("exact.raw", exact, Sha(std::string(10000, '\0'))));
  ZeroReader over(10001);
  // The digest given is wrong as well, but the cap ends the copy before digests are compared, so
  // the size error is the one reported.
  EXPECT_EQ(m.Save("over.raw", over, Sha("")).error().message(),
            "isostore: writing upload: isostore: upload exceeds maximum size of 10000 bytes");
  EXPECT_FALSE(m.Path("over.raw")->second);

  // Having exactly the reserve free is not enough, even for a single byte. One byte more, as set
  // further down, lets the same upload through.
  free_ = kFreeSpaceReserve;
  Manager tight(dir_, Plenty());
  ZeroReader in(1);
  EXPECT_EQ(tight.Save("a.raw", in, Sha(std::string(1, '\0'))).error().message(),
            "isostore: refusing upload: only 1073741824 bytes free in " + dir_ + ", must keep at least 1073741824 free");
  free_ = kFreeSpaceReserve + 1;
  ZeroReader in2(1);
  EXPECT_TRUE(tight.Save("a.raw", in2, Sha(std::string(1, '\0'))));

  // Space running out during the upload ends it at the next check.
  int calls = 0;
  Options shrinking;
  shrinking.free_space_check_interval = 4096;
  shrinking.free_space = [&](const std::string&) -> Result<int64_t> {
    // The first answer lets the upload start and later ones report 5 bytes. With a check every
    // 4096 bytes, the 1 MiB stream meets the low figure long before its end. The "writing upload"
    // prefix in the message shows that the refusal came during the copy.
    return ++calls == 1 ? kFreeSpaceReserve * 2 : int64_t{5};
  };
  Manager m2(dir_, shrinking);
  ZeroReader big(1 << 20);
  auto r = m2.Save("big.raw", big, Sha(""));
  EXPECT_EQ(r.error().message(), "isostore: writing upload: isostore: refusing upload: only 5 bytes free in " + dir_ +
                                     ", must keep at least 1073741824 free");
  Options unavailable;
  // A system that cannot report its free space does not block uploads; this particular error is
  // passed over.
  unavailable.free_space = [](const std::string&) -> Result<int64_t> { return ErrFreeSpaceUnavailable(); };
  Manager m3(dir_, unavailable);
  ZeroReader small(1);
  EXPECT_TRUE(m3.Save("b.raw", small, Sha(std::string(1, '\0'))));
  EXPECT_EQ(ListDir(dir_).size(), 8u);  // exact, a, b with their sidecars and the two directories
}

TEST_F(StoreTest, GzipOfAQcow2RecordsTheDiskInside) {
  ASSERT_FALSE(core::MakeDirs(base_ + "/src", 0755));
  // A new qcow2 file takes little room whatever its virtual size, so a 1 GiB disk is cheap to
  // build and compress here.
  Sh("qemu-img create -q -f qcow2 " + base_ + "/src/d.qcow2 1G && gzip -c " + base_ + "/src/d.qcow2 > " + base_ +
     "/src/d.qcow2.gz");
  std::string gz = File(base_ + "/src/d.qcow2.gz");
  Manager m(dir_, Plenty());
  TextReader in(gz);
  auto info = m.Save("d.qcow2.gz", in, Sha(gz));
  ASSERT_TRUE(info) << info.error().message();
  // The size and format recorded are those of the qcow2 disk after unpacking, not those of the
  // gzip file that is stored.
  EXPECT_EQ(File(dir_ + "/.metadata/d.qcow2.gz"), "{\"virtual_size_bytes\":1073741824,\"disk_format\":\"qcow2\"}");
  EXPECT_EQ(Mode(dir_ + "/.metadata/d.qcow2.gz"), 0600u);
  EXPECT_EQ(File(dir_ + "/d.qcow2.gz"), gz);  // stored as uploaded
  EXPECT_EQ(*m.VirtualSize("d.qcow2.gz"), (std::pair<int64_t, std::string>{1073741824, "qcow2"}));
  // The virtual size is 1073741824 / 1048576 = 1024 MiB. A default of 1023 is refused, and exactly
  // 1024 is accepted below.
  EXPECT_EQ(m.SetDefaultSizeMB("d.qcow2.gz", 1023).message(),
            "isostore: image \"d.qcow2.gz\" has a virtual size of 1024 MiB, so its default disk size cannot be less "
            "than 1024 MiB");
  EXPECT_FALSE(m.SetDefaultSizeMB("d.qcow2.gz", 1024));
  EXPECT_EQ(*m.DefaultSizeMB("d.qcow2.gz"), (std::pair<uint64_t, bool>{1024, true}));
  // rfind with position 0 matches only at the start, so this asserts that no temporary file from
  // measuring is left behind.
  for (const auto& n : ListDir(dir_)) EXPECT_NE(n.rfind(".measure-", 0), 0u) << n;
}

TEST_F(StoreTest, UploadsThatReadThroughOrExpandWithoutBoundAreRejected) {
  ASSERT_FALSE(core::MakeDirs(base_ + "/src", 0755));
  // The overlay names its backing file by absolute path, so the error text can be predicted in
  // full.
  Sh("cd " + base_ + "/src && qemu-img create -q -f qcow2 base.qcow2 1M && "
     "qemu-img create -q -f qcow2 -b " + base_ + "/src/base.qcow2 -F qcow2 over.qcow2");
  std::string over = File(base_ + "/src/over.qcow2");
  Manager m(dir_, Plenty());
  TextReader in(over);
  auto r = m.Save("over.qcow2", in, Sha(over));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "isostore: the uploaded image \"over.qcow2\" names the backing file \"" + base_ +
                                     "/src/base.qcow2\", which would read through to another file, and was rejected");

  // 64 MiB of zeros compress to a few KiB; the reserve gives out as the copy grows.
  Sh("head -c 67108864 /dev/zero | xz -1 -c > " + base_ + "/src/bomb.xz");
  std::string bomb = File(base_ + "/src/bomb.xz");
  int calls = 0;
  Options o;
  o.free_space_check_interval = 8 << 20;
  o.free_space = [&](const std::string&) -> Result<int64_t> {
    // The first two answers leave room and the third does not. The unpacked copy spans eight
    // intervals of 8 MiB, so a further check is sure to come. The message names xz(1), which
    // places the refusal in the unpacking and not in the upload itself.
    return ++calls <= 2 ? kFreeSpaceReserve * 4 : int64_t{100};
  };
  Manager tight(dir_, o);
  TextReader bin(bomb);
  r = tight.Save("bomb.raw.xz", bin, Sha(bomb));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "isostore: the uploaded image \"bomb.raw.xz\" could not be decompressed with xz(1) "
                                 "and was rejected: isostore: refusing upload: only 100 bytes free in " + dir_ +
                                     ", must keep at least 1073741824 free");

  // Not really bzip2 data.
  TextReader fake(std::string("BZh") + std::string(100, 'q'));
  // The data starts with the bzip2 signature but does not continue as a valid stream, so the tool
  // itself fails and its exit status ends up in the message.
  r = m.Save("fake.bz2", fake, Sha(std::string("BZh") + std::string(100, 'q')));
  EXPECT_EQ(r.error().message(),
            "isostore: the uploaded image \"fake.bz2\" could not be decompressed with bzip2(1) and was rejected: exit "
            "status 2");
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{});
}

TEST_F(StoreTest, AMissingDecompressorNamesItselfTwice) {
  core::ScriptedRunner r;
  // The "*" stands for whatever arguments follow, since the staged file's name cannot be known
  // beforehand.
  r.ExpectError({"zstd", "*"}, core::Error::WithErrno(ENOENT, "exec: \"zstd\": executable file not found in $PATH"));
  Options o = Plenty();
  o.runner = &r;
  Manager m(dir_, o);
  std::string z = "\x28\xB5\x2F\xFD" + std::string(10, 'z');
  TextReader in(z);
  EXPECT_EQ(m.Save("d.zst", in, Sha(z)).error().message(),
            "isostore: the uploaded image \"d.zst\" is zstd-compressed, but zstd(1) was not found in PATH: exec: "
            "\"zstd\": executable file not found in $PATH");
  ASSERT_EQ(r.CallLines().size(), 1u);
  // The path handed to zstd is the staged upload, so unpacking happens before the image gets its
  // final name. Only the prefix is compared because the rest of the name varies.
  EXPECT_EQ(r.CallLines()[0].rfind("zstd -q -d -c -- " + dir_ + "/.upload-", 0), 0u);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{});
}

TEST_F(StoreTest, TwoUploadsOfOneNameKeepTheirOwnSidecars) {
  Manager m(dir_, Plenty());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. The Manager can be
    // captured by reference because it outlives the joins.
    ts.emplace_back([&, i] {
      std::string disk(4096 + i, static_cast<char>('a' + i));
      TextReader in(disk);
      (void)m.Save("same.raw", in, Sha(disk), std::to_string(i));
    });
  }
  for (auto& t : ts) t.join();
  std::string disk = File(dir_ + "/same.raw");
  EXPECT_EQ(File(dir_ + "/same.raw.sha256"), Sha(disk));
  // Content, length and comment all derive from i, so the winner can be read back from its first
  // byte. If the file starts with 'd', the comment must be "3" and the size 4099. A mix of two
  // uploads would break one of these checks.
  EXPECT_EQ(File(dir_ + "/.comments/same.raw"), std::to_string(disk[0] - 'a'));
  EXPECT_EQ(File(dir_ + "/.metadata/same.raw"), "{\"virtual_size_bytes\":" + std::to_string(disk.size()) +
                                                     ",\"disk_format\":\"raw\"}");
}

// What a save killed mid-way leaves goes at the next start; images, sidecars and other dot files stay.
TEST_F(StoreTest, RemoveAbandonedUploadsClearsOnlyStagingFiles) {
  Manager m(dir_, Plenty());
  // A missing directory counts as nothing to remove, not as an error.
  EXPECT_TRUE(m.RemoveAbandonedUploads()->empty());  // no directory yet
  std::string disk(100, 'd');
  TextReader in(disk);
  ASSERT_TRUE(m.Save("kept.raw", in, Sha(disk)));
  // The first three names carry staging prefixes and must go. The last two only look similar and
  // must stay.
  for (const char* n : {".upload-AbC123", ".measure-x1y2z3", ".sha256-q9", ".hidden", ".fetch-abcdef.xz"}) {
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/" + n, "partial", 0600));
  }
  auto removed = m.RemoveAbandonedUploads();
  ASSERT_TRUE(removed) << removed.error().message();
  // The names come back sorted, not in the order in which the files were written.
  EXPECT_EQ(*removed, (std::vector<std::string>{".measure-x1y2z3", ".sha256-q9", ".upload-AbC123"}));
  EXPECT_EQ(File(dir_ + "/kept.raw"), disk);
  EXPECT_EQ(File(dir_ + "/kept.raw.sha256"), Sha(disk));
  EXPECT_EQ(File(dir_ + "/.hidden"), "partial");
  EXPECT_EQ(File(dir_ + "/.fetch-abcdef.xz"), "partial");
  // The file held "partial", so an empty result here means that it is gone.
  EXPECT_EQ(File(dir_ + "/.upload-AbC123"), "");
  ASSERT_EQ(m.List()->size(), 1u);
}

TEST_F(StoreTest, ListDeleteCommentsAndISO) {
  Manager m(dir_, Plenty());
  EXPECT_TRUE(m.List()->empty());
  // ISO 9660 keeps its first volume descriptor in sector 16, at 16 * 2048 = 32768, with "CD001"
  // one byte further on. 32769 + 5 = 32774 is therefore the shortest file that holds the whole
  // signature.
  std::string iso(32774, '\0');
  iso.replace(32769, 5, "CD001");
  // Saved in reverse order, so the listing below also proves that List sorts by name.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{{"b.iso", iso}, {"a.raw", "abc"}}) {
    TextReader in(bytes);
    ASSERT_TRUE(m.Save(name, in, Sha(bytes), "c-" + name));
  }
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/.hidden", "x", 0600));
  auto list = m.List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a.raw");
  EXPECT_EQ((*list)[0].Comment, "c-a.raw");
  EXPECT_EQ((*list)[1].SHA256, Sha(iso));
  EXPECT_TRUE(*m.IsISO9660("b.iso"));
  // Three bytes are too short to reach the signature; the answer is a plain false and not a read
  // error.
  EXPECT_FALSE(*m.IsISO9660("a.raw"));
  EXPECT_EQ(m.UpdateComment("nope", "c").message(),
            "isostore: image \"nope\": stat " + dir_ + "/nope: no such file or directory");
  // The refused update must not leave a comment for an image that does not exist.
  EXPECT_FALSE(core::ReadFile(dir_ + "/.comments/nope"));
  ASSERT_FALSE(m.Delete("a.raw"));
  // Deleting an image that is already gone succeeds, so a repeated call does no harm.
  ASSERT_FALSE(m.Delete("a.raw"));
  // The image file is gone by now, yet its recorded size and format can still be read.
  EXPECT_EQ(*m.VirtualSize("a.raw"), (std::pair<int64_t, std::string>{3, "raw"}));
  EXPECT_EQ(m.List()->size(), 1u);
  // The image was deleted above, so this message shows that the value 0 is refused before the
  // image is looked up.
  EXPECT_EQ(m.SetDefaultSizeMB("a.raw", 0).message(),
            "isostore: a default disk size of 0 MB is not a usable value; omit the field to take the Colony's own "
            "floor instead");
  EXPECT_EQ(m.SetDefaultSizeMB("a.raw", 4).message(), "isostore: image \"a.raw\" does not exist");
}


// Serves one body for every URL, counting requests, slowly enough for callers to overlap.
class CountingClient final : public freebsdimg::HTTPClient {
 public:
  explicit CountingClient(std::string body) : body_(std::move(body)) {}
  Result<int> Get(const core::Context&, const std::string&,
                  const std::function<Error(std::string_view)>& sink) override {
    ++requests;
    // Keeps the first request open long enough for a second caller to arrive while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The whole body goes to the sink in one piece, and an error from the sink is returned in
    // place of a status.
    if (Error e = sink(body_)) return e;
    return 200;
  }
  std::atomic<int> requests{0};

 private:
  std::string body_;
};

TEST_F(StoreTest, OfficialImagesAreFetchedOncePerName) {
  // Random bytes barely compress, so the download is about as large as the image, roughly 100 kB.
  Sh("mkdir -p " + base_ + "/src && head -c 100000 /dev/urandom > " + base_ + "/src/raw && xz -1 -c " + base_ +
     "/src/raw > " + base_ + "/src/img.xz");
  std::string xz = File(base_ + "/src/img.xz");
  std::string raw = File(base_ + "/src/raw");
  auto client = std::make_shared<CountingClient>(xz);
  // The digest in the entry is that of the compressed download. The sidecar written after
  // installation holds the digest of the unpacked image.
  freebsdimg::OfficialImage entry{"img.raw", "http://images.invalid/img.xz", Sha(xz), "ufs", true, "15.1-RELEASE",
                                  "amd64", static_cast<int64_t>(xz.size())};
  Options o = Plenty();
  o.freebsd_images = std::make_shared<freebsdimg::Manager>(client, std::vector<freebsdimg::OfficialImage>{entry});
  Manager m(dir_, o);
  EXPECT_FALSE(m.FreeBSDImages()[0].Present);
  EXPECT_EQ(m.EnsureFreeBSDImage(core::Context::Background(), "nope").error().message(),
            "isostore: \"nope\" is not a FreeBSD official image (known images: img.raw)");

  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      if (m.EnsureFreeBSDImage(core::Context::Background(), "img.raw")) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 2);
  // Both callers succeed on one request, so the second must have shared the first one's result or
  // found it complete.
  EXPECT_EQ(client->requests, 1);
  EXPECT_EQ(File(dir_ + "/img.raw"), raw);
  EXPECT_EQ(File(dir_ + "/img.raw.sha256"), Sha(raw));
  EXPECT_EQ(Mode(dir_ + "/img.raw"), 0600u);

  // Complete: no request, one report of the whole requirement.
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto info = m.EnsureFreeBSDImage(core::Context::Background(), "img.raw",
                                   [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SHA256, Sha(raw));
  EXPECT_EQ(client->requests, 1);
  const int64_t need = 4 * static_cast<int64_t>(xz.size());
  // With nothing to fetch, progress is still reported once, as finished, so a caller's display can
  // reach its end.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{need, need}}));
  auto listed = m.FreeBSDImages();
  EXPECT_TRUE(listed[0].Present);
  EXPECT_EQ(listed[0].RequiredBytes, need);

  // A damaged sidecar is not complete; the preflight then wants 4x the download.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/img.raw.sha256", std::string(63, 'a'), 0644));
  // One byte below the requirement is refused without a request, and exactly the requirement
  // passes. That is about 400 kB, far below kFreeSpaceReserve, so the upload reserve does not
  // apply here.
  free_ = need - 1;
  EXPECT_EQ(m.EnsureFreeBSDImage(core::Context::Background(), "img.raw").error().message(),
            "isostore: not enough free space in " + dir_ + " for img.raw: need about " + std::to_string(need) +
                " bytes (the " + std::to_string(xz.size()) + "-byte download plus decompressed headroom), have " +
                std::to_string(need - 1));
  free_ = need;
  EXPECT_TRUE(m.EnsureFreeBSDImage(core::Context::Background(), "img.raw"));
  EXPECT_EQ(client->requests, 2);
  // A newline after the digest is tolerated; the image still counts as complete and is not fetched
  // again.
  ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/img.raw.sha256", Sha(raw) + "\n", 0644));
  EXPECT_TRUE(m.EnsureFreeBSDImage(core::Context::Background(), "img.raw"));
  EXPECT_EQ(client->requests, 2);
}

}  // namespace
}  // namespace varnel::isostore
