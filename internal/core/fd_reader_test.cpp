/*
 * Checks reading, end of data, descriptor ownership and errno reporting against real descriptors.
 */
#include "internal/core/fd_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::core {
namespace {

TEST(FdReaderTest, ReadsToTheEndAndClosesOnlyWhatItOwns) {
  for (bool owns : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With the write end closed below, the second Read sees the end instead of blocking.
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    {
      FdReader r(fds[0], owns);
      char buf[8];
      auto got = r.Read(buf, sizeof buf);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(std::string(buf, *got), "abc");
      got = r.Read(buf, sizeof buf);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 0u);
    }
    // fcntl fails on a closed descriptor, so failure must coincide with ownership.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD) < 0, owns);
    if (!owns) ::close(fds[0]);
  }
}

TEST(FdReaderTest, AFailureCarriesItsErrno) {
  // A directory opens read-only, but read(2) on it fails with EISDIR.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FdReader r(fd, true);
  char buf[8];
  auto got = r.Read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Errno(), EISDIR);
  EXPECT_EQ(got.error().message(), ErrnoText(EISDIR));
}

}  // namespace
}  // namespace varnel::core
