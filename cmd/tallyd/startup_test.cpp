/*
 * Runs the start-up steps against the real file system and real socket servers, comparing error
 * texts in full where they are fixed and in part where the system or gRPC supplies the wording.
 * The TLS and loopback checks go through tables of cases. The socket tests read file types and
 * modes back through ModeOf, and the join tests talk to a Member that records the request and
 * answers with the error and hint set beforehand.
 */
#include "cmd/tallyd/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/core/testutil.h"
#include "internal/internalrpc/server_testing.h"
#include "internal/raft/token.h"

namespace varnel::tallyd {
namespace {

namespace pb = varnel::internal::v1;

TEST(ResolveRaftTLS, AllOrNothing) {
  // The path is written out instead of taken from kConfigPath, so a changed constant fails the
  // test.
  const std::string mtls_absent =
      "tallyd: the Raft transport uses mutual TLS (raft_tls_enabled is absent or true), but raft_tls_cert, "
      "raft_tls_key and raft_tls_ca must all be set in /usr/local/etc/varnel/tallyd.json (set: cert=true key=true "
      "ca=false). Provision all three, or set \"raft_tls_enabled\": false in /usr/local/etc/varnel/tallyd.json to "
      "run the Raft transport in plaintext on purpose - that turns encryption off explicitly";
  // The last two cases expect this same text with explicit_set true and false, since the flag does
  // not touch this refusal.
  const std::string plain_with_files =
      "tallyd: raft_tls_enabled is false, but raft_tls_cert, raft_tls_key or raft_tls_ca is also set in "
      "/usr/local/etc/varnel/tallyd.json. Remove the certificate fields to run plaintext, or set raft_tls_enabled "
      "to true (or remove it) to use TLS";
  struct Case {
    bool on;
    std::string cert, key, ca;
    bool explicit_set;
    // Empty when the case must succeed.
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {true, "c", "k", "a", false, ""},
      {true, "c", "k", "", false, mtls_absent},
      {false, "", "", "", true, ""},
      {false, "", "", "a", true, plain_with_files},
      {false, "c", "", "", false, plain_with_files},
  };
  for (const Case& c : cases) {
    auto got = resolveRaftTLS(c.on, c.cert, c.key, c.ca, c.explicit_set);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // In the plaintext case the inputs are empty, so these comparisons also check that three
      // empty paths come back.
      EXPECT_EQ(got->cert, c.cert);
      EXPECT_EQ(got->key, c.key);
      EXPECT_EQ(got->ca, c.ca);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
  // The table has the "absent or true" wording; this call covers the explicit setting and all
  // three paths missing.
  auto none = resolveRaftTLS(true, "", "", "", true);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("(raft_tls_enabled is true), but"), std::string::npos);
  EXPECT_NE(none.error().message().find("(set: cert=false key=false ca=false)"), std::string::npos);
}

TEST(LoopbackRaftBindWarning, OnlyForLoopbackLiterals) {
  struct Case {
    std::string bind;
    bool single_node;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:17600", false, true},   {"127.9.8.7:17600", false, true}, {"[::1]:17600", false, true},
      {"[::ffff:127.0.0.1]:1", false, true}, {"127.0.0.1:17600", true, false}, {"localhost:17600", false, false},
      {"10.0.0.5:17600", false, false},   {"[::]:17600", false, false},     {"0.0.0.0:17600", false, false},
      {"127.0.0.1", false, false},        {":17600", false, false},         {"[fe80::1%lo]:17600", false, false},
  };
  for (const Case& c : cases) {
    std::string got = loopbackRaftBindWarning(c.bind, c.single_node);
    EXPECT_EQ(!got.empty(), c.warns) << c.bind;
  }
  EXPECT_EQ(loopbackRaftBindWarning("127.0.0.1:17600", false),
            "tallyd: WARNING: raft_bind (127.0.0.1:17600) is a loopback address - another host can never reach this "
            "Comb at it, and the first voter added to this cluster will strand it permanently unable to win an "
            "election. Set raft_bind to a routable hostname or address before joining or being joined, or set "
            "\"single_node\": true in tallyd.json if this Comb will never have peers");
}

// lstat does not follow symbolic links, so a link to a socket would not pass for one. The result
// holds type and permission bits, hence the 07777 masks in the callers. If lstat fails, the zeroed
// struct gives mode 0 and the test goes on.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(ListenUnix, CreatesTheDirectoryAndTheSocketWithTheirModes) {
  const std::string dir = core::testutil::TempDir("listen");
  const std::string sock = dir + "/run/varnel/tallyd.sock";
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the caller's umask
  auto listener = listenUnix(sock);
  ::umask(old_umask);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(ModeOf(dir + "/run") & 07777, 0700u);
  // Both levels were missing, so this checks that each created parent gets 0700, not just the last
  // one.
  EXPECT_EQ(ModeOf(dir + "/run/varnel") & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(sock)));
  // With umask 0 Linux creates a bound socket file as 0777, so 0660 can come only from the chmod
  // in listenUnix.
  EXPECT_EQ(ModeOf(sock) & 07777, 0660u);
  (*listener)->Close();
  EXPECT_TRUE(S_ISSOCK(ModeOf(sock))) << "closing leaves the file to the caller";
}

TEST(ListenUnix, AnExistingDirectoryKeepsItsModeAndAStaleFileIsReplaced) {
  const std::string dir = core::testutil::TempDir("listen");
  // Differs from the 0700 used for new directories, so a mode change by listenUnix would show.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string sock = dir + "/tallyd.sock";
  {
    auto first = listenUnix(sock);  // a killed run leaves its socket file behind
    ASSERT_TRUE(first.ok()) << first.error().message();
  }
  // The first listener's destructor closed its descriptor but left the file, so bind succeeds here
  // only if the file is removed first.
  auto second = listenUnix(sock);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(ModeOf(dir) & 07777, 0755u);

  (*second)->Close();
  ::unlink(sock.c_str());
  // A regular file takes the same unlink path as a stale socket. The old socket had to be unlinked
  // beforehand, because a socket file cannot be opened as a stream.
  std::ofstream(sock) << "not a socket";
  auto third = listenUnix(sock);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_TRUE(S_ISSOCK(ModeOf(sock)));

  // An empty directory in the socket's place goes too.
  (*third)->Close();
  ::unlink(sock.c_str());
  // unlink refuses a directory, so this case goes through the rmdir branch of RemoveStale.
  ASSERT_EQ(::mkdir(sock.c_str(), 0700), 0);
  auto fourth = listenUnix(sock);
  ASSERT_TRUE(fourth.ok()) << fourth.error().message();
  EXPECT_TRUE(S_ISSOCK(ModeOf(sock)));
}

TEST(ListenUnix, Refusals) {
  const std::string dir = core::testutil::TempDir("listen");
  std::ofstream(dir + "/file") << "x";
  // A regular file stands where a directory is needed, so the call fails at its first step, before
  // it touches the socket path.
  auto under_file = listenUnix(dir + "/file/tallyd.sock");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message().rfind("creating socket dir: mkdir " + dir + "/file: ", 0), 0u)
      << under_file.error().message();

  ASSERT_EQ(::mkdir((dir + "/full").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/full/tallyd.sock").c_str(), 0700), 0);
  // One entry is enough to make rmdir fail too, and the entry must not be deleted to clear the
  // way.
  std::ofstream(dir + "/full/tallyd.sock/keep") << "x";
  auto dir_in_the_way = listenUnix(dir + "/full/tallyd.sock");
  ASSERT_FALSE(dir_in_the_way.ok());
  EXPECT_EQ(dir_in_the_way.error().message(),
            "removing stale socket: remove " + dir + "/full/tallyd.sock: directory not empty");

  // The file name alone fills sun_path, 108 bytes on Linux. It is still a valid file name, so the
  // removal step simply finds nothing and the length check is what refuses the path.
  auto too_long = listenUnix(dir + "/" + std::string(sizeof(sockaddr_un::sun_path), 's'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().message().find(": bind: invalid argument"), std::string::npos)
      << too_long.error().message();
}

// A member's socket answering AddVoter as told.
class Member : public internalrpc::UnimplementedRaftInternalServer {
 public:
  grpc::Status AddVoter(const internalrpc::CallContext&, const pb::AddVoterRequest& request,
                        pb::AddVoterResponse* response) override {
    // Copied so that the test can read it after the call; joinCluster returns only once the answer
    // is in, so no lock is needed.
    got = request;
    response->set_error(error);
    response->set_leader_hint(hint);
    return grpc::Status::OK;
  }
  // Holds the latest request that got past the token check. error and hint below are read on each
  // call, so a test changes them between calls.
  pb::AddVoterRequest got;
  std::string error, hint;
};

TEST(JoinCluster, AsksTheMemberWithTheToken) {
  Member member;
  internalrpc::testing::SocketServer server(&member, raft::TokenUnaryInterceptor("tok"));
  ASSERT_TRUE(server.started());
  EXPECT_FALSE(joinCluster(server.socket(), "comb-2", "10.0.0.2:17600", "tok"));
  EXPECT_EQ(member.got.id(), "comb-2");
  EXPECT_EQ(member.got.address(), "10.0.0.2:17600");
  // joinCluster leaves these two fields unset, and an unset protobuf number reads as zero.
  EXPECT_EQ(member.got.prev_index(), 0u);
  EXPECT_EQ(member.got.timeout_ms(), 0u);

  // The interceptor refuses this call before Member sees it, so the text is the call's own error,
  // without a leader hint.
  EXPECT_EQ(joinCluster(server.socket(), "comb-2", "10.0.0.2:17600", "").message(),
            "rpc error: code = Unauthenticated desc = missing internal token");

  // From here the calls succeed as calls and carry the refusal inside the answer.
  member.error = "raft: this node is not the leader";
  member.hint = "10.0.0.1:17600";
  EXPECT_EQ(joinCluster(server.socket(), "comb-2", "10.0.0.2:17600", "tok").message(),
            "raft: this node is not the leader (leader hint: 10.0.0.1:17600)");
  // Without a hint the bracketed part must vanish, not appear empty.
  member.hint = "";
  EXPECT_EQ(joinCluster(server.socket(), "comb-2", "10.0.0.2:17600", "tok").message(),
            "raft: this node is not the leader");
}

TEST(JoinCluster, NoMemberAtThePath) {
  const std::string dir = core::testutil::TempDir("join");
  // Opening the channel succeeds even without a socket file, so the error comes from the call and
  // has no "dialing" prefix.
  core::Error err = joinCluster(dir + "/nobody.sock", "comb-2", "10.0.0.2:17600", "tok");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace varnel::tallyd
