/*
 * These tests drive the serial-log and console-tunnel handlers of a real Server whose neighbours
 * are fakes: its raft client, the leader's keeperd and the VM run files. Fixture hands the Server
 * pointers to those fakes, so a test changes a fake's fields between calls and the next call sees
 * the change. A serial-log request first passes the ownership check, fed by the scripted tallyd
 * answer and, on a follower, by the scripted peer, before the run files are asked. The tunnel
 * tests feed scripted client frames; the last one adds a loopback socket as the VNC server and
 * holds a send back to force one order of events.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_testing.h"

namespace varnel::manager {
namespace console_handlers_test {

namespace api = rpc::v1;
namespace rep = internal::v1;

// Answers from its fields and records the names it was asked for, so a test can tell whether the
// handler looked a VM up by its physical identity or by its id.
class RunFiles : public VMRunFiles {
 public:
  std::map<std::string, std::string> logs;  // physical id -> path
  std::vector<std::string> asked;
  // Left empty, the console lookup succeeds without a port, and the handler answers with
  // `available` unset instead of an error.
  std::optional<int> vnc;
  core::Result<std::optional<int>> VNCPort(const std::string& name) override {
    asked.push_back(name);
    return vnc;
  }
  core::Result<std::optional<std::string>> SerialLogPath(const std::string& name) override {
    asked.push_back(name);
    auto it = logs.find(name);
    // A missing entry is an empty optional, not an error: the handler then reports no error and no
    // available log.
    return it == logs.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  core::Result<std::vector<std::string>> ListVMs(const core::Context&) override { return std::vector<std::string>(); }
};

class Peers : public testing::UnscriptedPeerForwarder {
 public:
  // The default failure text shows up inside the forwarding error, where the first follower check
  // looks for it.
  core::Result<api::GetVMResponse> getVM = core::Error::New("down");
  core::Result<api::GetVMResponse> GetVM(const PeerCall&, const std::string&, const std::string&) override {
    return getVM;
  }
};

// The fakes the Server points to are declared before it, so they are destroyed after it. The raft
// callback captures `this`, so a Fixture has to stay where it was built.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  RunFiles bhyve;
  std::unique_ptr<Server> server;
  v1::GetVMResponse tallyd;
  explicit Fixture(const std::string& tallyd_id = "") {
    ServerDeps deps;
    deps.raft = &raft;
    deps.peers = &peers;
    // With a tallyd id given, keeperd's own id becomes host-a, so a record naming comb1 can match
    // only through tallyd's id.
    deps.nodeID = tallyd_id.empty() ? "comb1" : "host-a";
    deps.tallydNodeID = tallyd_id;
    deps.stores.vmRunFiles = &bhyve;
    server = NewServer(std::move(deps));
    // Copies the current `tallyd` at each call and ignores the id asked for.
    raft.getVM = [this](const std::string&) { return core::Result<v1::GetVMResponse>(tallyd); };
  }
  // Overwrites the owner and the resource id together: calling it without a resource id drops one
  // set earlier. An error or leader hint already in `tallyd` stays.
  void Owned(const std::string& owner, const std::string& resource_id = "") {
    tallyd.set_found(true);
    tallyd.mutable_vm()->set_id("web");
    tallyd.mutable_vm()->set_node_id(owner);
    tallyd.mutable_vm()->set_resource_id(resource_id);
  }
  // The status is dropped because the handler returns OK on each path and puts failures in the
  // response's error.
  api::GetVMSerialLogResponse Log(uint32_t max = 0) {
    api::GetVMSerialLogRequest req;
    req.set_id("web");
    req.set_max_bytes(max);
    api::GetVMSerialLogResponse r;
    (void)server->GetVMSerialLog({}, req, &r);
    return r;
  }
};

TEST(GetVMSerialLog, TheTailOfTheLogNamedByThePhysicalIdentity) {
  Fixture f;
  f.Owned("comb1", "web-r1");
  const std::string dir = core::testutil::TempDir("serial");
  // The temporary stream closes at the end of this statement, so the 2 MiB are on file before the
  // handler reads. The request below asks for 5000000 bytes, more than the file holds, yet 1048576
  // come back: the tail is capped at 1 MiB and marked truncated.
  std::ofstream(dir + "/log") << std::string(2 * 1048576, 'a');
  f.bhyve.logs["web-r1"] = dir + "/log";
  auto r = f.Log(5000000);
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(r.available());
  EXPECT_TRUE(r.truncated());
  EXPECT_EQ(r.content().size(), 1048576u);
  EXPECT_EQ(f.bhyve.asked, std::vector<std::string>{"web-r1"});

  // Another owner is refused by name, while a cleared answer, with neither error nor record,
  // counts as not found.
  f.Owned("comb2");
  EXPECT_EQ(f.Log().error(),
            "VM \"web\" is assigned to node \"comb2\"; query that node's keeperd directly for its serial log");
  f.tallyd.Clear();
  EXPECT_EQ(f.Log().error(), "VM \"web\" not found");
}

TEST(GetVMSerialLog, OnAFollowerOnlyTheLeadersRecordOfAVMOwnedHerePasses) {
  Fixture f;
  // An error together with a leader hint is what sends the ownership check to the peer; without
  // the hint the raft error would be returned at once.
  f.tallyd.set_error("raft: this node is not the leader");
  f.tallyd.set_leader_hint("10.0.0.1:7000");
  EXPECT_EQ(f.Log().error(),
            "raft: this node is not the leader (forwarding to leader hint \"10.0.0.1:7000\" also failed: down)");
  api::GetVMResponse leader;
  leader.set_found(true);
  leader.mutable_vm()->set_id("web");
  // The leader answers, but its record names another Comb, so the caller gets the original raft
  // error and not the "assigned to node" text.
  leader.mutable_vm()->set_node_id("comb2");
  f.peers.getVM = leader;
  EXPECT_EQ(f.Log().error(), "raft: this node is not the leader");
  leader.mutable_vm()->set_node_id("comb1");
  f.peers.getVM = leader;
  auto r = f.Log();
  EXPECT_EQ(r.error(), "");
  EXPECT_FALSE(r.available());  // owned here, with no log file
}

TEST(GetVMSerialLog, AVMNamingTallydsNodeIdIsOwnedHere) {
  Fixture f("comb1");  // keeperd's own node id is host-a
  f.Owned("comb1");
  EXPECT_EQ(f.Log().error(), "");
  f.Owned("comb2");
  EXPECT_EQ(f.Log().error(),
            "VM \"web\" is assigned to node \"comb2\"; query that node's keeperd directly for its serial log");
}

TEST(ProxyVMConsole, TheFirstFrameMustOpenAVM) {
  Fixture f;
  api::VMConsoleTunnelFrame data;
  data.set_data("hello");
  api::VMConsoleTunnelFrame emptyOpen;
  // Makes the open field present while its id stays empty, which reaches the second half of the
  // handler's check.
  emptyOpen.mutable_open();
  for (const auto& first : {data, emptyOpen}) {
    testing::ScriptedStream s;
    s.Add(first);
    managerrpc::ProxyVMConsoleServer typed(s);
    grpc::Status st = f.server->ProxyVMConsole(typed);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "first console tunnel frame must open a VM");
  }
  // Now the open frame is valid and the VM owned here, but `vnc` is empty, so the tunnel ends
  // before dialing.
  f.Owned("comb1");
  testing::ScriptedStream s;
  api::VMConsoleTunnelFrame open;
  open.mutable_open()->set_id("web");
  s.Add(open);
  managerrpc::ProxyVMConsoleServer typed(s);
  EXPECT_EQ(f.server->ProxyVMConsole(typed).error_message(), "VM console is not available");
}

// A stream whose first frame sent to the client blocks until `release` is set, and whose second
// frame arrives only once that send has begun: the tunnel's console side is kept busy while its
// client side ends.
class HeldStream : public testing::ScriptedStream {
 public:
  core::Error RecvMsg(google::protobuf::Message* m) override {
    if (received == 1) Wait([this] { return sending_; });
    return ScriptedStream::RecvMsg(m);
  }
  // The inner scope gives the mutex up before Wait takes it again; holding it across that call
  // would lock it twice on one thread.
  core::Error SendMsg(const google::protobuf::Message& m) override {
    {
      std::lock_guard lock(mu_);
      sending_ = true;
    }
    cv_.notify_all();
    Wait([this] { return released_; });
    return ScriptedStream::SendMsg(m);
  }
  // The flag stays set, so a release that comes before the send is not lost and later sends pass
  // straight through.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  template <class Pred>
  void Wait(Pred pred) {
    std::unique_lock lock(mu_);
    // The time limit's result is ignored: after 30 seconds the stream carries on, and the test
    // reaches its expectations instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(30), pred);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool sending_ = false, released_ = false;
};

// The banner's send to the client blocks, which lets the empty second frame through; the inbound
// task reports it and shuts the connection down. The VNC thread then reads end of stream, sends
// "late", waits for the reset and releases the send. The tunnel's next read finds the connection
// ended, and the status must carry the inbound report, not the read's error.
TEST(ProxyVMConsole, AFrameOtherThanDataIsTheReasonEvenWhenTheConsoleResetsTheConnection) {
  // A VNC server that sends its banner, and more once the tunnel has shut its side down: data
  // after that shutdown makes the kernel reset the tunnel's connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the tunnel dials lets the connection queue up even if the thread has not
  // reached accept yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  // The bind used port 0, so the kernel chose one; this reads it back for the `vnc` port set
  // below.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  HeldStream s;
  std::thread vnc([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) {
      (void)!::send(c, "RFB 003.008\n", 12, MSG_NOSIGNAL);
      char buf[64];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      (void)!::send(c, "late", 4, MSG_NOSIGNAL);
      // The reset comes back; the tunnel's connection is then in error.
      pollfd p{c, POLLIN, 0};
      // At most 100 polls of 100 ms each, so the wait is bounded at about 10 seconds if no reset
      // is seen.
      for (int i = 0; i < 100 && ::poll(&p, 1, 100) >= 0; ++i) {
        if (p.revents != 0 && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == ECONNRESET) break;
      }
      ::close(c);
    }
    // Outside the branch, so a failed accept does not leave a send held until its time limit.
    s.Release();
  });

  Fixture f;
  f.Owned("comb1");
  f.bhyve.vnc = ntohs(addr.sin_port);
  api::VMConsoleTunnelFrame open, empty;
  open.mutable_open()->set_id("web");
  // Sets the data field to an empty string: the frame does have data, but the tunnel refuses it
  // like a frame of another kind.
  empty.set_data("");
  s.Add(open).Add(empty);
  managerrpc::ProxyVMConsoleServer typed(s);
  grpc::Status st = f.server->ProxyVMConsole(typed);
  // Joined before the assertions, since ASSERT_EQ may return early and destroying a joinable
  // thread ends the program.
  vnc.join();
  ::close(listener);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "console tunnel accepts only data after open");
  // Only the banner was forwarded; "late" did not become a second frame.
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.Answer<api::VMConsoleTunnelFrame>().data(), "RFB 003.008\n");
}

}  // namespace console_handlers_test
}  // namespace varnel::manager
