/*
 * Exercises the two redactors through in-memory readers and the export through real files in a
 * temporary directory. The redaction tests are tables of input and exact expected output, so bytes
 * that must survive are checked along with those that must go. The export tests start from three
 * freshly written sources, run the export, and then compare contents, modes and the directory
 * listing. Each source path they pass is non-empty, so the defaults under /etc are not read.
 */
#include "internal/hostconfig/hostconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::hostconfig {
namespace {

// Folds success and failure into one string, so a table row needs a single comparison and an
// unexpected error shows its message in the mismatch.
std::string RcConf(const std::string& in) {
  core::StringReader r(in);
  auto out = RedactRcConf(r);
  return out.ok() ? *out : "error: " + out.error().message();
}

std::string Passwd(const std::string& in) {
  core::StringReader r(in);
  auto out = RedactMasterPasswd(r);
  return out.ok() ? *out : "error: " + out.error().message();
}

// The rows pin where a value ends. A bare value stops at white space or "#", so "hunter2 # set by
// ops" keeps its comment, and a flag's value also stops at a quote, so the closing quote of
// svc_flags survives. The row with byte 0xff goes through the byte-wise patterns, which mask "ab",
// the odd byte and "cd" as one value.
TEST(RedactRcConf, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"double-quoted", "foo_token=\"abc def\"\n", "foo_token=\"REDACTED\"\n"},
      {"single-quoted", "foo_token='a'\n", "foo_token=\"REDACTED\"\n"},
      {"bare", "foo_token=abc\n", "foo_token=\"REDACTED\"\n"},
      {"bare keeps its comment", "db_password=hunter2 # set by ops\n", "db_password=\"REDACTED\" # set by ops\n"},
      {"blanks around =", "  my_Api_Key = 'k'\n", "  my_Api_Key = \"REDACTED\"\n"},
      {"case", "CF_TOKEN=\"x\"\n", "CF_TOKEN=\"REDACTED\"\n"},
      {"flags keep the other flags", "svc_flags=\"-v --db-password=s3cret -p 80\"\n",
       "svc_flags=\"-v --db-password=REDACTED -p 80\"\n"},
      {"flag with a blank", "svc_flags=\"--api-key abc123 -q\"\n", "svc_flags=\"--api-key REDACTED -q\"\n"},
      {"flag in a comment", "# run with -token=abc\n", "# run with -token=REDACTED\n"},
      {"commented-out assignment", "#foo_token=\"abc\"\n", "#foo_token=\"abc\"\n"},
      {"names without a secret word", "hostname=\"comb1\"\nifconfig_em0=\"DHCP\"\n",
       "hostname=\"comb1\"\nifconfig_em0=\"DHCP\"\n"},
      {"every match, not the first", "a_secret=1\nb_secret=2\n", "a_secret=\"REDACTED\"\nb_secret=\"REDACTED\"\n"},
      {"no final line feed", "x_token=y", "x_token=\"REDACTED\""},
      {"a value with characters beyond ASCII", "x_token=p\u00e4ss w\n", "x_token=\"REDACTED\" w\n"},
      {"a value with a byte that is not UTF-8", "x_token=ab\xff" "cd\n", "x_token=\"REDACTED\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RcConf(c.in), c.want) << c.name;
}

// Only the second colon-separated field changes. The hash "$6$salt$hash" holds no colon, so it is
// one field and goes as a whole, while the empty fields after it keep their places.
TEST(RedactMasterPasswd, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"hash masked, fields kept", "root:$6$salt$hash:0:0::0:0:Charlie &:/root:/bin/sh\n",
       "root:*:0:0::0:0:Charlie &:/root:/bin/sh\n"},
      {"comment and empty lines stay", "# $FreeBSD$\n\nnobody:*:65534:65534::0:0:Unprivileged:/nonexistent:/x\n",
       "# $FreeBSD$\n\nnobody:*:65534:65534::0:0:Unprivileged:/nonexistent:/x\n"},
      {"no colon stays", "garbage\n", "garbage\n"},
      {"last line gets its line feed", "a:b:c", "a:*:c\n"},
      {"CR before LF dropped", "a:b\r\nc:d\r\n", "a:*\nc:*\n"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Passwd(c.in), c.want) << c.name;
  // The limit is inclusive and does not count the line feed: 1048576 characters pass, one more
  // fails. The failing input has no line feed, so an unterminated last line is held to the limit
  // too.
  EXPECT_EQ(Passwd(std::string(1 << 20, 'x') + "\n"), std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(Passwd(std::string((1 << 20) + 1, 'x')), "error: hostconfig: reading master.passwd: line longer than 1 MiB");
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. A failed
// stat gives 0, which fails the comparisons below.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::testutil::TempDir("hostconfig");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    // The 0644 sources let the tests show that a source's mode is not carried over to its copy.
    ASSERT_FALSE(core::WriteFileAtomic(root_ + "/rc.conf", "foo_token='a'\nhostname=\"c1\"\n", 0644));
    ASSERT_FALSE(core::WriteFileAtomic(root_ + "/master.passwd", "root:$6$x:0:0::0:0:r:/root:/bin/sh\n", 0600));
    ASSERT_FALSE(core::WriteFileAtomic(root_ + "/pf.conf", pf_, 0644));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // An empty pf selects the fixture's own pf.conf; handed on as it is, it would make Export read
  // the one in /etc.
  core::Error Run(const std::string& out, const std::string& pf = "") {
    return Export(root_ + "/rc.conf", pf.empty() ? root_ + "/pf.conf" : pf, root_ + "/master.passwd", out);
  }
  std::string Read(const std::string& p) {
    auto r = core::ReadFile(p);
    return r.ok() ? *r : "<missing>";
  }
  std::string root_;
  // Words the rc.conf patterns would match stay in pf.conf.
  const std::string pf_ = "pass in on em0 # api_key=abc -token=x\nanchor \"varnel/*\"\n";
};

TEST_F(ExportTest, WritesTheThreeFilesPrivatelyInAPrivateDirectory) {
  const std::string out = root_ + "/a/b/snap";
  ASSERT_FALSE(core::MakeDirs(out, 0700));
  ASSERT_FALSE(::chmod(out.c_str(), 0700));
  // Removes just the empty leaf directory; its parents stay.
  std::filesystem::remove(out);
  // A file left by an older export with a wider mode must not keep it.
  ASSERT_FALSE(core::MakeDirs(out, 0700));
  ASSERT_FALSE(core::WriteFileAtomic(out + "/rc.conf.redacted", "old", 0644));
  ASSERT_FALSE(Run(out));
  EXPECT_EQ(Read(out + "/rc.conf.redacted"), "foo_token=\"REDACTED\"\nhostname=\"c1\"\n");
  EXPECT_EQ(Read(out + "/master.passwd.redacted"), "root:*:0:0::0:0:r:/root:/bin/sh\n");
  EXPECT_EQ(Read(out + "/pf.conf"), pf_);
  for (const char* f : {"/rc.conf.redacted", "/master.passwd.redacted", "/pf.conf"}) {
    EXPECT_EQ(Mode(out + f), 0600u) << f;
  }
  // The exact listing also shows that no temporary file is left beside the results.
  EXPECT_EQ(core::testutil::ListDir(out), (std::vector<std::string>{"master.passwd.redacted", "pf.conf",
                                                                    "rc.conf.redacted"}));
}

TEST_F(ExportTest, NewDirectoriesAre0700AndAnExistingOneKeepsItsMode) {
  ASSERT_FALSE(Run(root_ + "/new/dir"));
  EXPECT_EQ(Mode(root_ + "/new"), 0700u);
  EXPECT_EQ(Mode(root_ + "/new/dir"), 0700u);
  ASSERT_FALSE(core::MakeDirs(root_ + "/shared", 0755));
  // The creation mask may have narrowed the mode given to MakeDirs, so it is set again explicitly.
  ASSERT_FALSE(::chmod((root_ + "/shared").c_str(), 0755));
  ASSERT_FALSE(Run(root_ + "/shared"));
  EXPECT_EQ(Mode(root_ + "/shared"), 0755u);
}

TEST_F(ExportTest, AMissingSourceStopsAtItsStep) {
  const std::string out = root_ + "/out";
  core::Error err = Run(out, root_ + "/no-pf.conf");
  EXPECT_EQ(err.message(), "hostconfig: reading \"" + root_ + "/no-pf.conf\": open " + root_ +
                               "/no-pf.conf: no such file or directory");
  // The two redacted files were written before the failing step.
  EXPECT_EQ(core::testutil::ListDir(out), (std::vector<std::string>{"master.passwd.redacted", "rc.conf.redacted"}));

  std::filesystem::remove(root_ + "/rc.conf");
  const std::string out2 = root_ + "/out2";
  err = Run(out2);
  EXPECT_EQ(err.message(), "hostconfig: opening \"" + root_ + "/rc.conf\": open " + root_ +
                               "/rc.conf: no such file or directory");
  // The output directory is made before the first source is opened, so it exists here but is
  // empty.
  EXPECT_TRUE(core::testutil::ListDir(out2).empty());
}

}  // namespace
}  // namespace varnel::hostconfig
