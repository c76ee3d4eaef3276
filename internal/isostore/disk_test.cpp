/*
 * Exercises the size conversions, the parser of qemu-img's report, detection by first bytes, and
 * growth. The conversions and the parser are called with literals, while the other tests need real
 * files, which the fixture writes into a temporary directory. Growth goes through a scripted
 * runner that stands in for truncate and qemu-img, so those tests check the exact command lines
 * and not a resized disk.
 */
#include "internal/isostore/disk.h"

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::isostore {
namespace {

TEST(DiskSizes, Conversions) {
  EXPECT_EQ(*MibToBytes(1), 1048576);
  // The largest size that fits: 8796093022207 MiB is 2^63 - 2^20 bytes. One MiB more would be
  // 2^63, one past the top of int64_t, so it must be refused before it is multiplied.
  EXPECT_EQ(*MibToBytes(8796093022207ULL), 9223372036853727232LL);
  EXPECT_EQ(MibToBytes(8796093022208ULL).error().message(),
            "isostore: 8796093022208 MiB is beyond the supported maximum disk size");
  EXPECT_EQ(MibToBytes(0).error().message(), "isostore: a size of 0 MiB is not a usable disk size");
  EXPECT_EQ(*BytesToMibRoundedUp(1), 1u);
  // Rounding goes up only past a full MiB: 1048576 bytes give 1, and a single byte more gives 2.
  EXPECT_EQ(*BytesToMibRoundedUp(1048576), 1u);
  EXPECT_EQ(*BytesToMibRoundedUp(1048577), 2u);
  EXPECT_EQ(BytesToMibRoundedUp(0).error().message(),
            "isostore: a virtual size of 0 bytes does not represent a usable disk size");
  EXPECT_FALSE(BytesToMibRoundedUp(-1));
}

TEST(DiskQemuImg, VirtualSizeMustBeAnInteger) {
  EXPECT_EQ(ParseQemuImgInfo("d", R"({"virtual-size": 10737418240, "format": "qcow2"})")->virtual_size, 10737418240);
  // The nested "virtual-size" of 2 must not replace the top-level 1.
  auto backed = ParseQemuImgInfo("d", R"({"virtual-size": 1, "backing-filename": "/etc/x", "children": [{"virtual-size": 2}]})");
  EXPECT_EQ(backed->backing_filename, "/etc/x");
  EXPECT_EQ(backed->virtual_size, 1);
  // 1.5e9 is a whole number in value, yet it is refused for how it is written, and the message
  // quotes the token as it stood in the report.
  EXPECT_EQ(ParseQemuImgInfo("d", R"({"virtual-size": 1.5e9})").error().message(),
            "isostore: qemu-img reported an unparseable virtual size \"1.5e9\" for \"d\": invalid syntax");
  EXPECT_EQ(ParseQemuImgInfo("d", R"({"format": "qcow2"})").error().message(),
            "isostore: qemu-img info reported no virtual size for \"d\"");
  EXPECT_EQ(ParseQemuImgInfo("d", R"({"virtual-size": 0})").error().message(),
            "isostore: qemu-img reported a virtual size of 0 bytes for \"d\"; a disk image must be larger than zero "
            "bytes");
  EXPECT_NE(ParseQemuImgInfo("d", "{").error().message().find("isostore: parsing qemu-img info output for \"d\": "),
            std::string::npos);
}

class DiskFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = core::testutil::TempDir("disk"); }
  // Returns the full path. EXPECT_FALSE means success here, since an Error is true when it holds a
  // failure.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(core::WriteFileAtomic(p, bytes, 0600));
    return p;
  }
  std::string dir_;
};

TEST_F(DiskFiles, FormatsAndCompressions) {
  core::PosixRunner r;
  EXPECT_EQ(*DetectDiskFormat(Put("three", "QFI")), "raw");
  EXPECT_EQ(*DetectDiskFormat(Put("empty", "")), "raw");
  // Relies on the empty file that the line before has written.
  EXPECT_FALSE(MeasureRawVirtualSize(dir_ + "/empty"));
  EXPECT_EQ(*DetectDiskFormat(Put("q", "QFI\xFB....")), "qcow2");
  EXPECT_TRUE(DetectUploadCompression(Put("xz5", std::string("\xFD\x37\x7A\x58\x5A", 5)))->tool.empty());
  // The length is passed because the sixth byte is a NUL, which building from a plain literal
  // would drop. The five-byte case above shows that a shorter prefix is not enough.
  EXPECT_EQ(DetectUploadCompression(Put("xz6", std::string("\xFD\x37\x7A\x58\x5A\x00", 6)))->tool, "xz");
  auto z = DetectUploadCompression(Put("z", "\x28\xB5\x2F\xFDxx"));
  // "--" comes last, so the path appended after it cannot be read as an option.
  EXPECT_EQ(z->args, (std::vector<std::string>{"-q", "-d", "-c", "--"}));
  EXPECT_EQ(DetectUploadCompression(Put("bz", "BZh9"))->tool, "bzip2");
  EXPECT_EQ(DetectUploadCompression(Put("gz", "\x1F\x8B"))->tool, "gzip");
  EXPECT_EQ(VerifyVirtualSize(r, Put("four", "1234"), 5).message(),
            "isostore: \"" + dir_ + "/four\" has a virtual size of 4 bytes, but 5 bytes were requested");
}

TEST_F(DiskFiles, Growth) {
  std::string raw = Put("raw", std::string(100, 'r'));
  core::ScriptedRunner r;
  r.Expect({"truncate", "-s", "200", raw});
  r.Expect({"qemu-img", "info", "--output=json", dir_ + "/q"}, {0, R"({"virtual-size": 1048576})", ""});
  r.Expect({"qemu-img", "resize", dir_ + "/q", "1048576"});
  r.ExpectError({"truncate", "*"}, core::Error::WithErrno(ENOENT, "exec: \"truncate\": executable file not found in $PATH"));
  // An expected size of 0 turns off the check that the copy is whole.
  EXPECT_FALSE(ExpandRawDisk(r, raw, 0, 100));  // equal: nothing runs
  EXPECT_EQ(ExpandRawDisk(r, raw, 0, 99).message(),
            "isostore: refusing to shrink \"" + raw + "\" from 100 bytes to 99 bytes");
  // The file has 100 bytes where 101 were expected, so it is refused although growing to 200 would
  // be valid in itself.
  EXPECT_EQ(ExpandRawDisk(r, raw, 101, 200).message(),
            "isostore: \"" + raw + "\" is 100 bytes, but 101 bytes were expected; refusing to expand a destination "
            "whose copy did not complete correctly");
  EXPECT_EQ(ExpandRawDisk(r, raw, 0, -1).message(), "isostore: refusing to expand \"" + raw + "\" to a negative size of -1 bytes");
  EXPECT_FALSE(ExpandRawDisk(r, raw, 100, 200));
  EXPECT_FALSE(ExpandQcow2Disk(r, dir_ + "/q", 1048576, 1048576));  // equal still resizes
  EXPECT_EQ(ExpandRawDisk(r, raw, 0, 300).message(),
            "isostore: expanding a raw disk requires truncate(1), which was not found in PATH: exec: \"truncate\": "
            "executable file not found in $PATH");
  // Each scripted command must have been used, which proves that the accepted calls did reach
  // their tools.
  EXPECT_TRUE(r.Unused().empty());
}

}  // namespace
}  // namespace varnel::isostore
