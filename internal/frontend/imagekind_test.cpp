/*
 * Runs a table of file names through classifyImageName and hasCompressionSuffix, then fixes the
 * display text of the kind numbers. The two functions are checked separately because the first
 * strips suffixes repeatedly while the second only looks at the end of the name.
 */
#include <gtest/gtest.h>

#include "internal/frontend/images.h"

namespace varnel::frontend {
namespace {

TEST(ImageKind, NamesClassifyInTestOrder) {
  struct Case {
    const char* name;
    imageKind kind;
    bool compressed;
  };
  // "base.txz" counts as uncompressed because it ends in "txz" with no dot before "xz", while
  // ".xz" alone keeps its suffix since stripping it would leave nothing.
  const Case cases[] = {
      {"install.iso.xz", kImageInstaller, true},
      {".xz", kImageUnrecognised, false},
      {"base.txz", kImageUserland, false},
      {"base.tar.xz", kImageUserland, true},
      {"FreeBSD-14.1-RELEASE-amd64-ufs.raw.xz", kImagePreparedDisk, true},
      {"freebsd-14.1-release-amd64-zfs.raw", kImagePreparedDisk, false},
      {"freebsd-14.1-release-amd64.qcow2", kImageRawDisk, false},
      {"disk.raw.xz.gz", kImageRawDisk, true},
      {"memstick.img", kImageUnrecognised, false},
      {"", kImageUnrecognised, false},
      {"   ", kImageUnrecognised, false},
      {"  Disk.VMDK.ZST ", kImageRawDisk, true},
      {"x.iso.xz.bz2.gz.zst", kImageInstaller, true},
      // The prefix and the suffix may overlap.
      {"freebsd-zfs.raw", kImagePreparedDisk, false},
      {"other-zfs.raw", kImageRawDisk, false},
      {"image.gz.", kImageUnrecognised, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyImageName(c.name), c.kind) << '"' << c.name << '"';
    EXPECT_EQ(hasCompressionSuffix(c.name), c.compressed) << '"' << c.name << '"';
  }
}

TEST(ImageKind, DisplayNames) {
  // Literal numbers pin the values behind the constants, so renumbering a kind fails here; 5 and
  // -1 reach the default branch.
  EXPECT_EQ(imageKindString(0), "image of unrecognised type");
  EXPECT_EQ(imageKindString(1), "installer image");
  EXPECT_EQ(imageKindString(2), "raw disk image");
  EXPECT_EQ(imageKindString(3), "userland archive");
  EXPECT_EQ(imageKindString(4), "prepared VM disk image");
  EXPECT_EQ(imageKindString(5), "image of unrecognised type");
  EXPECT_EQ(imageKindString(-1), "image of unrecognised type");
}

}  // namespace
}  // namespace varnel::frontend
