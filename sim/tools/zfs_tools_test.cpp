// zfs and zpool over the host model's pool, with the datasets' files in a scratch Comb root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "sim/tools/fstree.h"
#include "sim/tools/host.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tooltest.h"

namespace varnel::sim {
namespace {

// Each test starts from a newly saved host state and an empty `/zroot` directory. A Comb path such
// as `/zroot/vm/conf` is a real file at `env_.root` plus that path, so tests plant and inspect
// dataset content with plain system calls while the tools run through `Run` and `Check`.
class ZfsToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Both set-up calls return a value that tests true on failure, hence `ASSERT_FALSE`. A fatal
    // failure here stops the test before its body runs.
    ASSERT_FALSE(SaveHost(env_, FreshHost("comb1")));
    ASSERT_FALSE(core::MakeDirs(env_.root + "/zroot", 0755));
  }
  // A file of the given size with data only at its start and its end: a sparse disk image.
  void Sparse(const std::string& comb_path, off_t size) {
    // `O_TRUNC` drops old blocks, so a file written earlier at this path can't add to the
    // allocation measured later.
    int fd = ::open((env_.root + comb_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "boot", 4, 0), 4);
    // Writing at `size - 4` stretches the file to exactly `size` and leaves the middle unwritten,
    // which the file system can keep as a hole. For 64 << 20 the tail lands at offset 67108860.
    // `size` must be at least 8 for the two marks not to overlap.
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  off_t Allocated(const std::string& comb_path) {
    struct stat st {};
    ::stat((env_.root + comb_path).c_str(), &st);
    // `st_blocks` counts 512-byte units whatever the file system's block size, so this is the
    // space really taken, where `st_size` would count the holes too.
    return st.st_blocks * 512;
  }
  // `File` and `Put` go through the base fixture's helpers, whose paths start at `dir_`; the
  // `root` prefix leads to the same tree that `env_.root` names.
  std::string File(const std::string& comb_path) { return Read("root" + comb_path); }
  void Put(const std::string& comb_path, const std::string& text) { Write("root" + comb_path, text); }
  // Runs `zfs send` with the given arguments and returns its standard output, the raw stream,
  // ready to be cut, damaged or fed to a receive. `args` is taken by value, so the insert changes
  // only this copy.
  std::string Send(std::vector<std::string> args) {
    args.insert(args.begin(), {"zfs", "send"});
    auto r = Run(args);
    // `EXPECT` rather than `ASSERT`, because gtest's fatal assertions return void and can't be
    // used in a function that returns a string.
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
};

TEST_F(ZfsToolsTest, DatasetsWithRealDirectoriesAndTheirRefusals) {
  // A row holds the arguments, exit code, standard output and standard error. Rows depend on those
  // above them: `-p` accepts the dataset that plain `create` has just refused, and later creates
  // both `a` and `b` at once. The quota reads `10G`, or 10 * 1024^3 = 10737418240 with `-p`.
  // `varnel:owner` is set on `a` but read on `a/b`, so it must be inherited.
  Check({
      {{"zfs", "create", "zroot/varnel"}, 0, "", ""},
      {{"zfs", "create", "zroot/varnel"}, 1, "", "cannot create 'zroot/varnel': dataset already exists\n"},
      {{"zfs", "create", "-p", "zroot/varnel"}, 0, "", ""},
      {{"zfs", "create", "zroot/varnel/a/b"}, 1, "", "cannot create 'zroot/varnel/a/b': parent does not exist\n"},
      {{"zfs", "create", "-p", "zroot/varnel/a/b"}, 0, "", ""},
      {{"zfs", "create", "tank/x"}, 1, "", "cannot create 'tank/x': no such pool 'tank'\n"},
      {{"zfs", "create", "zroot/../etc"}, 1, "", "cannot create 'zroot/../etc': invalid dataset name\n"},
      {{"zfs", "list", "-H", "-o", "name", "-r", "zroot/varnel"}, 0, "zroot/varnel\nzroot/varnel/a\nzroot/varnel/a/b\n", ""},
      {{"zfs", "list", "-H", "-o", "name", "zroot/varnel/nope"}, 1, "",
       "cannot open 'zroot/varnel/nope': dataset does not exist\n"},
      {{"zfs", "get", "-H", "-o", "value", "mountpoint", "zroot/varnel/a"}, 0, "/zroot/varnel/a\n", ""},
      {{"zfs", "get", "-H", "-o", "value", "origin", "zroot/varnel/a"}, 0, "-\n", ""},
      {{"zfs", "get", "-H", "-o", "value", "quota", "zroot/varnel/a"}, 0, "none\n", ""},
      {{"zfs", "get", "-H", "-o", "value", "receive_resume_token", "zroot/varnel/a"}, 0, "-\n", ""},
      {{"zfs", "set", "quota=10G", "zroot/varnel/a"}, 0, "", ""},
      {{"zfs", "get", "-H", "-o", "value", "quota", "zroot/varnel/a"}, 0, "10G\n", ""},
      {{"zfs", "get", "-Hp", "-o", "value", "quota", "zroot/varnel/a"}, 0, "10737418240\n", ""},
      {{"zfs", "get", "-H", "-o", "name,property,value,source", "quota", "zroot/varnel/a"}, 0,
       "zroot/varnel/a\tquota\t10G\tlocal\n", ""},
      {{"zfs", "set", "used=1", "zroot/varnel/a"}, 1, "", "cannot set property for 'zroot/varnel/a': 'used' is readonly\n"},
      {{"zfs", "set", "quota=lots", "zroot/varnel/a"}, 1, "",
       "cannot set property for 'zroot/varnel/a': bad numeric value 'lots'\n"},
      {{"zfs", "set", "varnel:owner=comb1", "zroot/varnel/a"}, 0, "", ""},
      {{"zfs", "get", "-H", "-o", "value", "varnel:owner", "zroot/varnel/a/b"}, 0, "comb1\n", ""},
      {{"zfs", "destroy", "zroot/varnel/a"}, 1, "",
       "cannot destroy 'zroot/varnel/a': filesystem has children\nuse '-r' to destroy the following datasets:\n"
       "zroot/varnel/a/b\n"},
      {{"zfs", "destroy", "zroot/varnel/nope"}, 1, "", "cannot open 'zroot/varnel/nope': dataset does not exist\n"},
      {{"zfs", "destroy", "zroot"}, 1, "",
       "cannot destroy 'zroot': operation does not apply to pools\nuse 'zfs destroy -r zroot' to destroy all datasets "
       "in the pool\nuse 'zpool destroy zroot' to destroy the pool itself\n"},
  });
  // Usage errors exit with 2, unlike the refusals above, which exit with 1.
  for (const auto& [argv, first] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"zfs", "get", "-H", "-o", "value", "bogus", "zroot/varnel/a"}, "bad property list: invalid property 'bogus'\n"},
           {{"zfs", "frobnicate"}, "unrecognized command 'frobnicate'\n"},
           {{"zfs", "list", "-Z"}, "invalid option 'Z'\n"},
       }) {
    auto r = Run(argv);
    EXPECT_EQ(r.code, 2);
    // Only the start of the error text is compared: the specific complaint, then the first usage
    // line. The rest of the usage text may change without breaking this test.
    EXPECT_TRUE(core::StartsWith(r.err, first + "usage: zfs command args ...\n")) << r.err;
  }
  struct stat st {};
  // The dataset must exist as a directory on disk as well as in the host state. It also shows that
  // the refused `destroy` of its parent removed nothing.
  EXPECT_EQ(::stat((env_.root + "/zroot/varnel/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  Check({{{"zfs", "destroy", "-r", "zroot/varnel/a"}, 0, "", ""}});
  // `destroy -r` has to take the directory tree along with the records, and the listing below
  // checks the records.
  EXPECT_NE(::stat((env_.root + "/zroot/varnel/a").c_str(), &st), 0);
  EXPECT_EQ(Run({"zfs", "list", "-H", "-o", "name"}).out, "zroot\nzroot/varnel\n");
}

TEST_F(ZfsToolsTest, ListingsInColumnsAndSnapshotsOfOneDataset) {
  // Without `-r` a snapshot listing covers only the named dataset; with it, descendants follow.
  // Order goes by dataset first: `vm1/disk@a` was taken before `vm1@b` yet is listed after it. A
  // snapshot also counts as a child, so `vm1/disk` can't be destroyed plainly while `@a` exists.
  Check({
      {{"zfs", "create", "-p", "zroot/varnel/vm1"}, 0, "", ""},
      {{"zfs", "create", "zroot/varnel/vm1/disk"}, 0, "", ""},
      {{"zfs", "snapshot", "zroot/varnel/vm1@a"}, 0, "", ""},
      {{"zfs", "snapshot", "zroot/varnel/vm1@a"}, 1, "",
       "cannot create snapshot 'zroot/varnel/vm1@a': dataset already exists\n"},
      {{"zfs", "snapshot", "zroot/varnel/vm1/disk@a"}, 0, "", ""},
      {{"zfs", "snapshot", "zroot/varnel/vm1@b"}, 0, "", ""},
      {{"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1"}, 0,
       "zroot/varnel/vm1@a\nzroot/varnel/vm1@b\n", ""},
      {{"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "-r", "zroot/varnel"}, 0,
       "zroot/varnel/vm1@a\nzroot/varnel/vm1@b\nzroot/varnel/vm1/disk@a\n", ""},
      {{"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1@b"}, 0, "zroot/varnel/vm1@b\n", ""},
      {{"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1@c"}, 1, "",
       "cannot open 'zroot/varnel/vm1@c': dataset does not exist\n"},
      {{"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/gone"}, 1, "",
       "cannot open 'zroot/varnel/gone': dataset does not exist\n"},
      {{"zfs", "destroy", "zroot/varnel/vm1/disk"}, 1, "",
       "cannot destroy 'zroot/varnel/vm1/disk': filesystem has children\nuse '-r' to destroy the following datasets:\n"
       "zroot/varnel/vm1/disk@a\n"},
      {{"zfs", "destroy", "zroot/varnel/vm1@zz"}, 1, "", "could not find any snapshots to destroy; check snapshot names.\n"},
      {{"zfs", "destroy", "zroot/varnel/vm1/disk@a"}, 0, "", ""},
  });
  // Without `-H` there is a header, and columns are padded to the widest cell plus two spaces.
  // `zroot/varnel/vm1/disk` has 21 characters, so the second column starts after 23.
  auto r = Run({"zfs", "list", "-o", "name,mountpoint", "-r", "zroot/varnel"});
  EXPECT_EQ(r.out,
            "NAME                   MOUNTPOINT\n"
            "zroot/varnel           /zroot/varnel\n"
            "zroot/varnel/vm1       /zroot/varnel/vm1\n"
            "zroot/varnel/vm1/disk  /zroot/varnel/vm1/disk\n");
  r = Run({"zfs", "list", "-Hp", "-o", "name,used,available,referenced", "zroot/varnel/vm1/disk"});
  auto f = core::Fields(r.out);
  // Stops before the indexing below if a column is missing. The third field, the available space,
  // is not compared.
  ASSERT_EQ(f.size(), 4u) << r.out;
  EXPECT_EQ(f[1], "98304");  // an empty dataset takes 96K
  EXPECT_EQ(f[3], "98304");
}

TEST_F(ZfsToolsTest, SnapshotCloneAndRollbackKeepContentAndHoles) {
  Check({{{"zfs", "create", "zroot/vm"}, 0, "", ""}});
  Sparse("/zroot/vm/disk.img", 64 << 20);
  Put("/zroot/vm/conf", "one\n");
  // `@s1` holds `conf` as "one" and no `extra`; the writes after it go into `@s2` only. The
  // rollback below can therefore be told apart by both a changed file and an added one.
  Check({
      {{"zfs", "snapshot", "zroot/vm@s1"}, 0, "", ""},
  });
  Put("/zroot/vm/conf", "two\n");
  Put("/zroot/vm/extra", "x\n");
  // A rollback to `@s1` would drop `@s2`, so it needs `-r`. Once `zroot/vm2` is cloned from `@s2`,
  // that is no longer enough: destroying the snapshot, destroying `zroot/vm` with `-r` and rolling
  // back with `-r` are each refused, and each names the clone that stands in the way.
  Check({
      {{"zfs", "snapshot", "zroot/vm@s2"}, 0, "", ""},
      {{"zfs", "rollback", "zroot/vm@s1"}, 1, "",
       "cannot rollback to 'zroot/vm@s1': more recent snapshots or bookmarks exist\nuse '-r' to force deletion of the "
       "following snapshots and bookmarks:\nzroot/vm@s2\n"},
      {{"zfs", "clone", "zroot/vm@s2", "zroot/vm2"}, 0, "", ""},
      {{"zfs", "clone", "zroot/vm@s2", "zroot/vm2"}, 1, "", "cannot create 'zroot/vm2': dataset already exists\n"},
      {{"zfs", "clone", "zroot/vm@s9", "zroot/vm3"}, 1, "", "cannot open 'zroot/vm@s9': dataset does not exist\n"},
      {{"zfs", "get", "-H", "-o", "value", "origin", "zroot/vm2"}, 0, "zroot/vm@s2\n", ""},
      {{"zfs", "destroy", "zroot/vm@s2"}, 1, "",
       "cannot destroy 'zroot/vm@s2': snapshot has dependent clones\nuse '-R' to destroy the following datasets:\n"
       "zroot/vm2\n"},
      {{"zfs", "destroy", "-r", "zroot/vm"}, 1, "",
       "cannot destroy 'zroot/vm': filesystem has dependent clones\nuse '-R' to destroy the following datasets:\n"
       "zroot/vm2\n"},
      {{"zfs", "rollback", "-r", "zroot/vm@s1"}, 1, "",
       "cannot rollback to 'zroot/vm@s1': clones of previous snapshots exist\nuse '-R' to force deletion of the "
       "following clones and dependents:\nzroot/vm2\n"},
  });
  EXPECT_EQ(File("/zroot/vm2/conf"), "two\n");
  // The image is 64 MiB long but holds 8 bytes of data. Staying under 1 MiB shows that the clone
  // kept the hole instead of writing zeros.
  EXPECT_LT(Allocated("/zroot/vm2/disk.img"), 1 << 20);
  // `-R` removes the clone as well as the later snapshot, so `zroot/vm2` must be gone from disk
  // afterwards.
  Check({{{"zfs", "rollback", "-R", "zroot/vm@s1"}, 0, "", ""}});
  EXPECT_EQ(File("/zroot/vm/conf"), "one\n");
  // `extra` was first written after `@s1`, so restoring old content over the current files would
  // not do; the rollback must also delete what the snapshot lacks.
  EXPECT_EQ(File("/zroot/vm/extra"), "");
  EXPECT_EQ(::access((env_.root + "/zroot/vm2").c_str(), F_OK), -1);
  std::string disk = File("/zroot/vm/disk.img");
  // A fatal check, because the `substr` calls below need the full length to find both marks.
  ASSERT_EQ(disk.size(), 64u << 20);
  EXPECT_EQ(disk.substr(0, 4), "boot");
  EXPECT_EQ(disk.substr(disk.size() - 4), "tail");
  EXPECT_LT(Allocated("/zroot/vm/disk.img"), 1 << 20);
}

TEST_F(ZfsToolsTest, FullSendReceivesByteForByteAndASecondReceiveIsRefused) {
  Check({{{"zfs", "create", "zroot/a"}, 0, "", ""}});
  Sparse("/zroot/a/disk.img", 32 << 20);
  ASSERT_FALSE(core::MakeDirs(env_.root + "/zroot/a/etc/deep", 0755));
  Put("/zroot/a/etc/deep/rc.conf", "hostname=\"vm\"\n");
  // A relative link, so the receiving side can be checked for the link text itself and not for the
  // file it leads to.
  ASSERT_EQ(::symlink("etc/deep/rc.conf", (env_.root + "/zroot/a/link").c_str()), 0);
  ASSERT_EQ(::chmod((env_.root + "/zroot/a/etc/deep/rc.conf").c_str(), 0600), 0);
  Check({{{"zfs", "snapshot", "zroot/a@s"}, 0, "", ""}});
  // Written after the snapshot, so it must be missing from the stream and from `zroot/b`. This
  // shows that the send reads the snapshot and not the live directory.
  Put("/zroot/a/after", "not in the snapshot\n");
  std::string stream = Send({"zroot/a@s"});
  EXPECT_LT(stream.size(), 64u << 10);  // holes are not sent
  auto r = Run({"zfs", "receive", "zroot/b"}, stream);
  ASSERT_EQ(r.code, 0) << r.err;
  // Reading fills holes with zeros, so this compares all 32 MiB; the allocation check after it
  // shows that the holes were kept too.
  EXPECT_EQ(File("/zroot/b/disk.img"), File("/zroot/a/disk.img"));
  EXPECT_LT(Allocated("/zroot/b/disk.img"), 1 << 20);
  EXPECT_EQ(File("/zroot/b/etc/deep/rc.conf"), "hostname=\"vm\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((env_.root + "/zroot/b/etc/deep/rc.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // `readlink` adds no terminating zero. The zeroed 64-byte buffer supplies it, since the expected
  // target is only 16 characters long.
  char target[64] = {};
  ASSERT_GT(::readlink((env_.root + "/zroot/b/link").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "etc/deep/rc.conf");
  EXPECT_EQ(::access((env_.root + "/zroot/b/after").c_str(), F_OK), -1);
  // The received snapshot must carry the source's guid. The expected text comes from a `Run` on
  // `zroot/a@s`, which happens while the table is being built, before `Check` is entered.
  Check({
      {{"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/b"}, 0, "zroot/b@s\n", ""},
      {{"zfs", "get", "-H", "-o", "value", "guid", "zroot/b@s"}, 0, Run({"zfs", "get", "-H", "-o", "value", "guid", "zroot/a@s"}).out, ""},
  });
  r = Run({"zfs", "receive", "zroot/b"}, stream);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: destination 'zroot/b' exists\nmust specify -F to overwrite it\n");
  // `-F` overrides an existing destination but not one with snapshots, and the first receive left
  // `zroot/b@s` behind.
  r = Run({"zfs", "receive", "-F", "zroot/b"}, stream);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: destination has snapshots (eg. zroot/b@s)\nmust destroy them "
                   "to overwrite it\n");
  r = Run({"zfs", "receive", "zroot/x/y"}, stream);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: parent of 'zroot/x/y' does not exist\n");
  // The call log holds the digest of the whole stream the receive took.
  auto log = Log();
  // The last logged call is the refused receive into `zroot/x/y`, so the digest must cover the
  // whole input even when the command fails.
  EXPECT_EQ(log.back()["stdin_sha256"], Sha256Hex(stream));
}

TEST_F(ZfsToolsTest, ACutOrDamagedStreamLeavesNothingUnlessResumable) {
  Check({{{"zfs", "create", "zroot/a"}, 0, "", ""}});
  Sparse("/zroot/a/disk.img", 4 << 20);
  // Each file gets its own letter, 1000 bytes of 'a' up to 't', so content that ends up in the
  // wrong file shows in the comparison.
  for (int i = 0; i < 20; ++i) Put("/zroot/a/f" + std::to_string(i), std::string(1000, static_cast<char>('a' + i)));
  Check({{{"zfs", "snapshot", "zroot/a@s"}, 0, "", ""}});
  std::string stream = Send({"zroot/a@s"});

  auto r = Run({"zfs", "receive", "zroot/b"}, stream.substr(0, stream.size() / 2));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: checksum mismatch or incomplete stream.\n");
  std::string damaged = stream;
  // Flips one bit and keeps the length, so the damage can't be noticed as a short stream; the
  // checksum has to catch it.
  damaged[damaged.size() / 2] ^= 0x20;
  r = Run({"zfs", "receive", "zroot/b"}, damaged);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: checksum mismatch or incomplete stream.\n");
  r = Run({"zfs", "receive", "zroot/b"}, "not a stream at all");
  EXPECT_EQ(r.err, "cannot receive: invalid stream (bad magic number)\n");
  // After three failed receives there must be no dataset, no directory and, as checked below,
  // nothing in the staging area.
  EXPECT_EQ(Run({"zfs", "list", "-H", "-o", "name"}).out, "zroot\nzroot/a\n");
  EXPECT_EQ(::access((env_.root + "/zroot/b").c_str(), F_OK), -1);
  auto staged = ListTree(dir_ + "/sim/zfs/recv");
  ASSERT_TRUE(staged.ok());
  EXPECT_TRUE(staged->empty());

  // With -s the part that arrived stays, and its token resumes the send.
  r = Run({"zfs", "receive", "-s", "zroot/b"}, stream.substr(0, stream.size() * 2 / 3));
  EXPECT_EQ(r.code, 1);
  // The failed `-s` receive still leaves `zroot/b` answering `zfs get`, which is where the token
  // is read from.
  auto token = Run({"zfs", "get", "-H", "-o", "value", "receive_resume_token", "zroot/b"}).out;
  // The trailing newline has to go, since the token is used both as an argument and inside the
  // expected message.
  token = std::string(core::TrimSpace(token));
  ASSERT_TRUE(core::StartsWith(token, "1-")) << token;
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: checksum mismatch or incomplete stream.\n"
                   "Partially received snapshot is saved.\n"
                   "A resuming stream can be generated on the sending system by running:\n"
                   "    zfs send -t " + token + "\n");
  // Even the complete stream is refused while partial state exists; only a resumed one can
  // continue it.
  r = Run({"zfs", "receive", "zroot/b"}, stream);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: destination 'zroot/b' contains partially-complete state "
                   "from \"zfs receive -s\".\n");
  // FreeBSD's zfs receive has no -t: a resume is a send -t into a plain receive -s.
  r = Run({"zfs", "receive", "-t", token, "zroot/b"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(core::StartsWith(r.err, "invalid option 't'\nusage: zfs command args ...\n")) << r.err;
  std::string rest = Send({"-t", token});
  // A resumed stream must be shorter than the full one, or it would be sending again what has
  // already arrived.
  EXPECT_LT(rest.size(), stream.size());
  r = Run({"zfs", "receive", "-s", "zroot/b"}, rest);
  ASSERT_EQ(r.code, 0) << r.err;
  // The files are compared with the source across the whole set, so those from the first part and
  // those from the resumed part are both covered.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(File("/zroot/b/f" + std::to_string(i)), File("/zroot/a/f" + std::to_string(i)));
  EXPECT_EQ(File("/zroot/b/disk.img"), File("/zroot/a/disk.img"));
  Check({
      {{"zfs", "get", "-H", "-o", "value", "receive_resume_token", "zroot/b"}, 0, "-\n", ""},
      {{"zfs", "send", "-t", "1-00"}, 1, "", "cannot resume send: invalid token\n"},
  });
}

// A receive that was killed leaves its staging directory with no live holder: the next receive
// removes it, and keeps a live receive's and a resumable partial's.
TEST_F(ZfsToolsTest, AKilledReceivesStagingGoesAtTheNextReceiveAndALiveOnesStays) {
  Check({{{"zfs", "create", "zroot/a"}, 0, "", ""}});
  for (int i = 0; i < 20; ++i) Put("/zroot/a/f" + std::to_string(i), std::string(1000, static_cast<char>('a' + i)));
  Check({{{"zfs", "snapshot", "zroot/a@s"}, 0, "", ""}});
  const std::string stream = Send({"zroot/a@s"});
  // Leaves a resumable partial in the staging area, the first of the two things that the later
  // cleanup must keep.
  ASSERT_EQ(Run({"zfs", "receive", "-s", "zroot/p"}, stream.substr(0, stream.size() * 2 / 3)).code, 1);
  const std::string recv = dir_ + "/sim/zfs/recv";
  auto before = ListTree(recv);
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(before->empty());  // the resumable partial's directory
  const std::string partial = before->front().path;
  // Three more staging directories follow: `dead` has a lock file that nobody holds, `nolock` has
  // no lock file, and `live` has one that this test holds.
  ASSERT_FALSE(core::MakeDirs(recv + "/dead/sub", 0755));
  Write("sim/zfs/recv/dead/sub/chunk", "half a disk");
  Write("sim/zfs/recv/dead.lock", "");
  ASSERT_FALSE(core::MakeDirs(recv + "/nolock", 0755));
  ASSERT_FALSE(core::MakeDirs(recv + "/live", 0755));
  Write("sim/zfs/recv/live.lock", "");
  // `flock` belongs to the open file description, so a separate open of `live.lock` by the tool
  // meets a conflict. `O_CLOEXEC` keeps the descriptor out of any program that is executed.
  int held = ::open((recv + "/live.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // A receive into an unrelated dataset is what sets off the cleanup, and it must itself succeed.
  ASSERT_EQ(Run({"zfs", "receive", "zroot/b"}, stream).code, 0);
  EXPECT_EQ(File("/zroot/b/f3"), File("/zroot/a/f3"));
  auto after = ListTree(recv);
  ASSERT_TRUE(after.ok());
  std::set<std::string> left;
  for (const auto& e : *after) {
    // Only top-level names matter; entries inside a kept directory have a slash in their path.
    if (e.path.find('/') == std::string::npos) left.insert(e.path);
  }
  // The set must match exactly: `dead`, `dead.lock` and `nolock` are gone, and the successful
  // receive left no staging of its own. The partial survives although no lock file stands beside
  // it.
  EXPECT_EQ(left, (std::set<std::string>{partial, "live", "live.lock"}));
  ::close(held);
}

TEST_F(ZfsToolsTest, IncrementalStreamsNeedTheirOrigin) {
  Check({{{"zfs", "create", "zroot/a"}, 0, "", ""}});
  Put("/zroot/a/keep", "same\n");
  Put("/zroot/a/gone", "removed later\n");
  Put("/zroot/a/edit", "v1\n");
  Check({{{"zfs", "snapshot", "zroot/a@1"}, 0, "", ""}});
  // The full stream of `@1` is taken here and used twice below, to give `zroot/b` and later
  // `zroot/c` the same starting snapshot.
  std::string full = Send({"zroot/a@1"});
  ::unlink((env_.root + "/zroot/a/gone").c_str());
  Put("/zroot/a/edit", "v2\n");
  Check({{{"zfs", "snapshot", "zroot/a@2"}, 0, "", ""}});
  Put("/zroot/a/new", "three\n");
  Check({{{"zfs", "snapshot", "zroot/a@3"}, 0, "", ""}});

  // `@1` is short for a snapshot of the dataset being sent; the next incremental names its source
  // in full, so both forms are tried.
  std::string inc12 = Send({"-i", "@1", "zroot/a@2"});
  auto r = Run({"zfs", "receive", "zroot/b"}, inc12);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot receive incremental stream: destination 'zroot/b' does not exist\n");
  ASSERT_EQ(Run({"zfs", "receive", "zroot/b"}, full).code, 0);
  std::string inc23 = Send({"-i", "zroot/a@2", "zroot/a@3"});
  // `zroot/b` has only `@1` at this point, while this stream starts from `@2`. Applying the `@1`
  // to `@2` stream first is what makes the order right.
  r = Run({"zfs", "receive", "zroot/b"}, inc23);
  EXPECT_EQ(r.err, "cannot receive incremental stream: most recent snapshot of zroot/b does not\nmatch incremental source\n");
  ASSERT_EQ(Run({"zfs", "receive", "zroot/b"}, inc12).code, 0);
  EXPECT_EQ(File("/zroot/b/edit"), "v2\n");
  // The incremental has to carry deletions as well as changes, and leave the untouched `keep` in
  // place.
  EXPECT_EQ(::access((env_.root + "/zroot/b/gone").c_str(), F_OK), -1);
  EXPECT_EQ(File("/zroot/b/keep"), "same\n");

  // -I carries every snapshot in between; a modified destination needs -F.
  Check({{{"zfs", "create", "zroot/c"}, 0, "", ""}});
  // Creating and destroying `zroot/c` first checks that a destroyed name is free again for a full
  // receive.
  ASSERT_EQ(Run({"zfs", "destroy", "zroot/c"}).code, 0);
  ASSERT_EQ(Run({"zfs", "receive", "zroot/c"}, full).code, 0);
  // Makes `zroot/c` differ from its latest snapshot, which is enough to refuse the incremental
  // although its source snapshot matches.
  Put("/zroot/c/local", "edit\n");
  std::string inc13 = Send({"-I", "@1", "zroot/a@3"});
  r = Run({"zfs", "receive", "zroot/c"}, inc13);
  EXPECT_EQ(r.err, "cannot receive incremental stream: destination zroot/c has been modified\nsince most recent snapshot\n");
  // `-F` discards the local change and then applies the stream, so `local` must be gone and `@2`
  // and `@3` must both appear.
  r = Run({"zfs", "receive", "-F", "zroot/c"}, inc13);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Run({"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/c"}).out, "zroot/c@1\nzroot/c@2\nzroot/c@3\n");
  EXPECT_EQ(File("/zroot/c/new"), "three\n");
  EXPECT_EQ(::access((env_.root + "/zroot/c/local").c_str(), F_OK), -1);
  // The source of an incremental must be older than its target; here `@3` comes after `@1`.
  r = Run({"zfs", "send", "-i", "@3", "zroot/a@1"});
  EXPECT_EQ(r.err, "cannot send 'zroot/a@1': not an earlier snapshot from the same fs\n");
}

TEST_F(ZfsToolsTest, ZpoolListsThePool) {
  auto r = Run({"zpool", "list", "-Hp", "-o", "name,size,alloc,free,capacity,health"});
  ASSERT_EQ(r.code, 0) << r.err;
  // `-H` separates the columns with tabs and prints no header, so the single line splits straight
  // into the six requested fields.
  auto cols = core::Split(std::string(core::TrimSpace(r.out)), "\t");
  ASSERT_EQ(cols.size(), 6u) << r.out;
  EXPECT_EQ(cols[0], "zroot");
  EXPECT_EQ(cols[1], "107374182400");
  // The size is 100 * 1024^3 bytes. Used and free space are checked by their sum, so the test does
  // not depend on how much a new pool already takes.
  EXPECT_EQ(std::stoull(cols[2]) + std::stoull(cols[3]), 107374182400ULL);
  EXPECT_EQ(cols[4], "0");
  EXPECT_EQ(cols[5], "ONLINE");
  Check({
      {{"zpool", "list", "-H", "tank"}, 1, "", "cannot open 'tank': no such pool\n"},
  });
}

}  // namespace
}  // namespace varnel::sim
