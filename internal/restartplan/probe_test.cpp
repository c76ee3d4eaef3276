/*
 * Checks how ProbeVoters classifies voters and how it reports a probe that ends early. The first
 * test passes a null dial and so connects to real loopback sockets, while the blocking and
 * no-dialler tests inject lambdas to force outcomes a socket would not give reliably. A duration
 * of 0ns selects the built-in limit, so only the budget test depends on short timeouts.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/restartplan/quorum.h"

namespace varnel::restartplan {
namespace {

using namespace std::chrono_literals;

// A loopback listener, and the port of one that was closed (so a connection is refused).
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool keep = true) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves sin_port at 0, so bind picks a free port and getsockname below
    // reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever calls accept: the kernel completes the handshake from the backlog, which is
    // enough for a connect to succeed.
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!keep) Close();
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    // Makes a second Close a no-op. A Listener built with keep false closes in its constructor and
    // again in its destructor, when the descriptor number may already belong to another socket.
    fd = -1;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(ProbeVotersTest, ReachableRefusedAndAddresslessOverRealSockets) {
  Listener up1, up2, down(false);
  auto r = ProbeVoters(core::Context::Background(),
                       {{"a", up1.Addr()}, {"b", down.Addr()}, {"c", ""}, {"d", up2.Addr()}}, 0ns, 0ns, nullptr);
  EXPECT_TRUE(r.ReadOK) << r.Error;
  ASSERT_EQ(r.Voters.size(), 4u);
  EXPECT_EQ(r.Voters[0].Reachability, "reachable");
  EXPECT_EQ(r.Voters[1].Reachability, "unreachable");
  EXPECT_NE(r.Voters[1].ProbeError.find("refused"), std::string::npos) << r.Voters[1].ProbeError;
  EXPECT_EQ(r.Voters[2].Reachability, "unknown");
  EXPECT_EQ(r.Voters[2].ProbeError, "no raft_bind_address known for this voter");
  // Reaching "d" shows that neither the refusal of "b" nor the missing address of "c" ended the
  // probe.
  EXPECT_EQ(r.Voters[3].Reachability, "reachable");
  EXPECT_EQ(r.Voters[3].RaftBindAddress, up2.Addr());
}

TEST(ProbeVotersTest, ADialThatBlocksUsesUpTheBudget) {
  // The first dial waits for its context: the overall limit ends before the per-dial one.
  DialFunc blocking = [](const core::Context& ctx, const std::string&) {
    ctx.Wait();
    return core::Error::New("dial tcp: i/o timeout");
  };
  // The 10s dial context derives from the 50ms overall one, so Wait returns after about 50ms with
  // the whole budget spent.
  auto r = ProbeVoters(core::Context::Background(), {{"a", "10.0.0.1:1"}, {"b", "10.0.0.2:1"}}, 10s, 50ms, blocking);
  EXPECT_FALSE(r.ReadOK);
  EXPECT_EQ(r.Error, "probe deadline reached while dialing 10.0.0.1:1: dial tcp: i/o timeout");
  ASSERT_EQ(r.Voters.size(), 2u);
  // Even "a", which was dialed, is "unknown": a dial cut off by the overall limit proves nothing
  // about the peer.
  for (const auto& v : r.Voters) {
    EXPECT_EQ(v.Reachability, "unknown");
    EXPECT_EQ(v.ProbeError, "not probed: overall probe deadline reached");
  }
  // A per-dial limit shorter than the budget only makes that voter unreachable.
  auto each = ProbeVoters(core::Context::Background(), {{"a", "10.0.0.1:1"}}, 20ms, 10s, blocking);
  EXPECT_TRUE(each.ReadOK);
  EXPECT_EQ(each.Voters[0].Reachability, "unreachable");
}

TEST(ProbeVotersTest, NoDialFunctionIsFoundThroughWrapping) {
  int calls = 0;
  DialFunc none = [&](const core::Context&, const std::string&) {
    ++calls;
    return core::Wrap("peer dialer", ErrNoDialFunction());
  };
  auto r = ProbeVoters(core::Context::Background(), {{"a", "h:1"}, {"b", "h:2"}}, 0ns, 0ns, none);
  // The second voter is not tried, since a missing dialler would fail for it in the same way.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.ReadOK);
  EXPECT_EQ(r.Error, "no dial function is available, so no peer reachability could be established: peer dialer: "
                     "restartplan: no dial function configured");
  EXPECT_EQ(r.Voters[1].ProbeError, "not probed: no dial function is available");
}

TEST(ProbeVotersTest, EmptyListAndCancelledCaller) {
  EXPECT_TRUE(ProbeVoters(core::Context::Background(), {}, 0ns, 0ns, nullptr).ReadOK);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // With no voters the loop never runs, so the check of the caller's context after the loop
  // reports the cancellation.
  auto r = ProbeVoters(ctx, {}, 0ns, 0ns, nullptr);
  EXPECT_FALSE(r.ReadOK);
  EXPECT_EQ(r.Error.rfind("probe cancelled: ", 0), 0u);
  // With a voter to dial, the check before the dial fires first and its message is kept.
  auto first = ProbeVoters(ctx, {{"a", "h:1"}}, 0ns, 0ns, nullptr);
  EXPECT_EQ(first.Error.rfind("probe deadline reached before all voters were dialed: ", 0), 0u);
}

}  // namespace
}  // namespace varnel::restartplan
