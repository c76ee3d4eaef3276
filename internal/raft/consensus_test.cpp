// Our raft_io against libraft itself: real instances on loopback, with a counter state machine.
#include "internal/raft/consensus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "internal/raft/message_codec.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/snapshot_store.h"
#include "internal/raft/test_support.h"
#include "internal/raft/tls_transport.h"
#include "internal/raft/transport.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::CounterFsm;
using testing::TempDir;
using testing::WaitUntil;

// All three are file paths rather than PEM text; Start hands them to NewTLSConfig in the order
// certificate, key, CA.
struct Tls {
  std::string cert, key, ca;
};

// A node that can be stopped and started again: dir and address outlive a restart, while the state
// machine and the instance are made anew. The instance works with a raw pointer to fsm, so fsm is
// declared before it and is destroyed after it.
struct TestNode {
  std::string id;
  std::string dir;
  std::string address = "127.0.0.1:0";
  std::optional<Tls> tls;
  unsigned threshold = 8192;
  unsigned trailing = 10240;
  unsigned snapshot_interval_ms = 0;
  std::unique_ptr<CounterFsm> fsm;
  std::unique_ptr<Consensus> consensus;

  // Returns an empty Error on success. On a node that is already running, call Stop first: fsm is
  // replaced further down while the old instance would still be using the previous one.
  core::Error Start() {
    std::filesystem::create_directories(dir);
    auto store = RaftStore::Open(dir + "/raft.db", {});
    if (!store.ok()) return store.error();
    auto snaps = SnapshotStore::Open(dir);
    if (!snaps.ok()) return snaps.error();
    // The Result needs some content before the branch is chosen; both branches below overwrite
    // this placeholder, or return early.
    core::Result<std::unique_ptr<StreamLayer>> layer = core::Error::New("unset");
    if (tls) {
      auto config = NewTLSConfig(tls->cert, tls->key, tls->ca);
      if (!config.ok()) return config.error();
      layer = NewTLSStreamLayer(address, *config);
    } else {
      layer = NewTcpStreamLayer(address);
    }
    if (!layer.ok()) return layer.error();
    auto transport = std::make_unique<Transport>(std::move(*layer));
    address = transport->Addr();  // keeps the port across restarts
    ConsensusConfig config;
    config.node_id = id;
    // The resolved address goes in here, with the port the system picked in place of 0, since
    // peers have to dial it.
    config.address = address;
    // At 50 ms, about six heartbeats fit into one election timeout of 300 ms, so a single late one
    // does not start an election, while a real change of leader still passes quickly.
    config.election_timeout_ms = 300;
    config.heartbeat_timeout_ms = 50;
    config.snapshot_threshold = threshold;
    config.snapshot_trailing = trailing;
    config.snapshot_interval_ms = snapshot_interval_ms;
    // With a new state machine per start, a value seen after a restart was rebuilt from the stores
    // or sent by the leader, not left over in memory.
    fsm = std::make_unique<CounterFsm>();
    auto c = Consensus::Start(config, fsm.get(), std::move(*store), std::move(*snaps), std::move(transport));
    if (!c.ok()) return c.error();
    consensus = std::move(*c);
    return core::Error();
  }

  // Does nothing on a node that was not started or is already stopped. The state machine is left
  // in place, and so are dir and address for the next Start.
  void Stop() {
    if (consensus) (void)consensus->Shutdown();
    consensus.reset();
  }
  // Reads the view as the loop last refreshed it, so the answer can lag: an old leader may still
  // say yes for a moment after another was elected.
  bool Leads() const { return consensus && consensus->view().state == State::kLeader; }
};

// Nodes live in a std::map, whose elements do not move on insertion, so references from Add and
// nodes_[id] stay valid while further nodes are added.
class ClusterTest : public ::testing::Test {
 protected:
  // Registers the node without starting it, which leaves a test room to set thresholds, the
  // interval or TLS before Form calls Start.
  TestNode& Add(const std::string& id) {
    auto& n = nodes_[id];
    n.id = id;
    n.dir = dir_.path() + "/" + id;
    return n;
  }

  // n1 bootstraps alone, then adds the others as voters.
  void Form(const std::vector<std::string>& ids) {
    // Everyone is started before any member is added, because a node's port is known only once its
    // Start has bound it.
    for (const auto& id : ids) ASSERT_FALSE(nodes_[id].Start()) << id;
    auto& first = nodes_[ids[0]];
    ASSERT_FALSE(first.consensus->Bootstrap({Member{first.id, first.address, Role::kVoter, 0}}));
    ASSERT_TRUE(WaitUntil([&] { return first.Leads(); }));
    // The previous index 0 switches off the check for a changed configuration, so the additions
    // can follow one another without reading the index in between.
    for (size_t i = 1; i < ids.size(); i++) {
      auto& n = nodes_[ids[i]];
      ASSERT_FALSE(first.consensus->AddMember(n.id, n.address, Role::kVoter, 0, 5s)) << n.id;
    }
  }

  // Takes the first node in id order that claims to lead. While leadership moves, two views may
  // claim it or none may; ApplyOnes copes by asking again.
  TestNode* Leader() {
    for (auto& [id, n] : nodes_) {
      if (n.Leads()) return &n;
    }
    return nullptr;
  }

  // Applies "1" `count` times through whoever leads, retrying a refusal during a change of leader.
  void ApplyOnes(int count) {
    // The leader is looked up afresh on each attempt, so a change of leader between two ones, or
    // between two attempts, is followed. A failed Apply makes the predicate false and WaitUntil
    // tries again.
    for (int i = 0; i < count; i++) {
      bool done = WaitUntil([&] {
        TestNode* leader = Leader();
        if (leader == nullptr) return false;
        auto r = leader->consensus->Apply("1", 5s);
        return r.ok();
      });
      ASSERT_TRUE(done) << "apply " << i;
    }
  }

  // Demands exact equality on every registered node, and a stopped node makes it false. Tests
  // therefore wait on it when all their nodes are running.
  bool AllAt(long long value) {
    for (auto& [id, n] : nodes_) {
      if (!n.consensus || n.fsm->value() != value) return false;
    }
    return true;
  }

  // Runs also after a failed assertion, so the instances are shut down before the fixture's
  // members, the directory with their stores among them, are destroyed.
  void TearDown() override {
    for (auto& [id, n] : nodes_) n.Stop();
  }

  // Declared before nodes_, and so destroyed after it: the directory outlasts the nodes that keep
  // files in it.
  TempDir dir_;
  std::map<std::string, TestNode> nodes_;
};

TEST_F(ClusterTest, ReplicatesAndReturnsResultsOnTheLeader) {
  for (const char* id : {"n1", "n2", "n3"}) Add(id);
  Form({"n1", "n2", "n3"});
  auto& leader = nodes_["n1"];
  for (int i = 1; i <= 20; i++) {
    auto r = leader.consensus->Apply(std::to_string(i), 5s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The counter adds the number in the command and returns the running sum. For i = 4 that is 1
    // + 2 + 3 + 4 = 10, which is 4 * 5 / 2.
    EXPECT_EQ(std::any_cast<long long>(*r), i * (i + 1) / 2);
  }
  // Apply returns once the leader has applied the entry, while followers may apply it later, hence
  // the wait. The final sum is 20 * 21 / 2 = 210.
  ASSERT_TRUE(WaitUntil([&] { return AllAt(210); }));
  for (auto& [id, n] : nodes_) EXPECT_TRUE(n.fsm->ordered()) << id;

  auto follower = nodes_["n2"].consensus->Apply("1", 5s);
  ASSERT_FALSE(follower.ok());
  EXPECT_TRUE(core::Is(follower.error(), ErrRaftNotLeader()));
  // The view of a follower names the leader by id and address, which is what a caller refused
  // above needs to find the right node.
  auto view = nodes_["n2"].consensus->view();
  EXPECT_EQ(view.leader_id, "n1");
  EXPECT_EQ(view.leader_address, leader.address);
  ASSERT_EQ(view.configuration.size(), 3u);
  EXPECT_FALSE(leader.consensus->Barrier(5s));
  EXPECT_TRUE(core::Is(nodes_["n3"].consensus->Barrier(5s), ErrRaftNotLeader()));
}

// Concurrent applies are appended together in batches, yet each caller gets the value of its
// own command: the running sums of 320 ones, each once. Callers still waiting when the leader
// shuts down get an error, none hangs.
TEST_F(ClusterTest, ConcurrentAppliesEachGetTheirOwnResult) {
  for (const char* id : {"n1", "n2", "n3"}) Add(id);
  Form({"n1", "n2", "n3"});
  auto& leader = nodes_["n1"];
  std::mutex mu;
  std::vector<long long> results;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&] {
      for (int i = 0; i < 40; i++) {
        auto r = leader.consensus->Apply("1", 5s);
        std::lock_guard lock(mu);
        // A failure is recorded as -1, which sorts to the front and so breaks the comparison at
        // index 0.
        results.push_back(r.ok() ? std::any_cast<long long>(*r) : -1);
      }
    });
  }
  for (auto& w : writers) w.join();
  // The writers finish in no fixed order, so the values are sorted first. 8 threads of 40 applies
  // must then give exactly 1 to 320; a value handed to two callers, or a lost one, shifts the row
  // and shows up.
  std::sort(results.begin(), results.end());
  ASSERT_EQ(results.size(), 320u);
  for (size_t i = 0; i < results.size(); i++) ASSERT_EQ(results[i], static_cast<long long>(i + 1)) << i;
  ASSERT_TRUE(WaitUntil([&] { return AllAt(320); }));

  // While the leader and its followers' stores are busy, a follower still refuses at once.
  std::atomic<bool> stop{false};
  writers.clear();
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&] {
      while (!stop) (void)leader.consensus->Apply("1", 5s);
    });
  }
  for (int i = 0; i < 20; i++) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(nodes_["n2"].consensus->Apply("1", 5s).ok());
    // The bound of 2 s lies well below the 5 s timeout of the call, so a refusal that merely came
    // from timing out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << i;
  }
  stop = true;
  for (auto& w : writers) w.join();

  stop = false;
  std::atomic<int> errors{0};
  writers.clear();
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&] {
      while (!stop) {
        if (!leader.consensus->Apply("1", 5s).ok()) errors++;
      }
    });
  }
  // Gives the writers time to have applies under way when Shutdown arrives. They loop until stop
  // is set after it, so the joins below return only if every waiting call was ended.
  std::this_thread::sleep_for(100ms);
  (void)leader.consensus->Shutdown();
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_GE(errors.load(), 1);
}

// Leader reads after the first of a term are confirmed by probes, not by log entries; a follower
// refuses, and a leader whose voters are gone never confirms.
TEST_F(ClusterTest, LeaderReadsAreConfirmedWithoutGrowingTheLog) {
  for (const char* id : {"n1", "n2", "n3"}) Add(id);
  Form({"n1", "n2", "n3"});
  auto& leader = nodes_["n1"];
  ASSERT_TRUE(leader.consensus->Apply("1", 5s).ok());
  ASSERT_FALSE(leader.consensus->ConfirmLeadership(5s));  // the term's first: a barrier
  ASSERT_FALSE(leader.consensus->ConfirmLeadership(5s));
  // Waits until everything in the log is committed and applied, so that the index taken next is a
  // settled baseline and not one that is still growing.
  ASSERT_TRUE(WaitUntil([&] {
    auto v = leader.consensus->view();
    return v.last_applied == v.last_index && v.commit_index == v.last_index;
  }));
  const auto last = leader.consensus->view().last_index;

  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        // A core::Error tests true when it holds an error, so this counts the failures among the 4
        // * 25 = 100 reads.
        if (leader.consensus->ConfirmLeadership(5s)) failed++;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed.load(), 0);
  // The view is refreshed after a turn of the loop, so an entry appended by the last reads gets
  // time to appear before the index is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(leader.consensus->view().last_index, last);

  // A write and then a read: the read's confirmation covers the write, as applied.
  auto w = leader.consensus->Apply("2", 5s);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(leader.consensus->ConfirmLeadership(5s));
  // The earlier 1 plus this 2. The value is read straight from the leader's state machine without
  // waiting, since the confirmation promises that the write is applied.
  EXPECT_EQ(leader.fsm->value(), 3);

  EXPECT_TRUE(core::Is(nodes_["n2"].consensus->ConfirmLeadership(5s), ErrRaftNotLeader()));

  // One voter of three gone: the other answers for the majority, still without a log entry.
  nodes_["n3"].Stop();
  EXPECT_FALSE(leader.consensus->ConfirmLeadership(5s));
  // The one entry beyond the baseline is the write of "2"; the confirmation with n3 gone added
  // none. The leader and n2 make two of three voters.
  EXPECT_EQ(leader.consensus->view().last_index, last + 1);
  nodes_["n2"].Stop();
  // With n2 stopped as well, the leader is one voter of three and can reach no majority, so an
  // error is expected here.
  EXPECT_TRUE(leader.consensus->ConfirmLeadership(3s));
}

TEST_F(ClusterTest, RestartedNodeResumesFromItsStore) {
  for (const char* id : {"n1", "n2", "n3"}) Add(id);
  Form({"n1", "n2", "n3"});
  ApplyOnes(10);
  ASSERT_TRUE(WaitUntil([&] { return AllAt(10); }));
  // n3 misses ten entries while it is down, and n1 and n2 still form a majority that commits them.
  // After its restart it must reach 10 + 10 = 20.
  nodes_["n3"].Stop();
  ApplyOnes(10);
  ASSERT_FALSE(nodes_["n3"].Start());
  ASSERT_TRUE(WaitUntil([&] { return AllAt(20); }));
  EXPECT_TRUE(nodes_["n3"].fsm->ordered());

  // The whole cluster down and up again: terms and votes come back from raft.db.
  for (auto& [id, n] : nodes_) n.Stop();
  for (auto& [id, n] : nodes_) ASSERT_FALSE(n.Start()) << id;
  ASSERT_TRUE(WaitUntil([&] { return Leader() != nullptr; }));
  // Raft commits entries of earlier terms only together with one of the current term, so a write
  // under the new leader also settles what came before. The sum goes from 20 to 21.
  ApplyOnes(1);
  ASSERT_TRUE(WaitUntil([&] { return AllAt(21); }));
}

TEST_F(ClusterTest, LaggingNodeCatchesUpThroughASnapshot) {
  for (const char* id : {"n1", "n2", "n3"}) {
    auto& n = Add(id);
    // With a threshold of 16 and a trail of 4, the 80 entries written while n3 is down cause
    // several snapshots, and the entries n3 lacks are dropped from the log. The log alone can then
    // no longer bring it up to 5 + 80 = 85.
    n.threshold = 16;
    n.trailing = 4;
  }
  Form({"n1", "n2", "n3"});
  ApplyOnes(5);
  ASSERT_TRUE(WaitUntil([&] { return AllAt(5); }));
  nodes_["n3"].Stop();
  ApplyOnes(80);
  // n3 has too few entries to have taken a snapshot of its own: a restore means an install.
  ASSERT_FALSE(nodes_["n3"].Start());
  ASSERT_TRUE(WaitUntil([&] { return AllAt(85); }));
  EXPECT_GE(nodes_["n3"].fsm->restores(), 1);
  for (auto& [id, n] : nodes_) {
    auto snaps = std::filesystem::directory_iterator(n.dir + "/snapshots");
    // A default-constructed directory_iterator is the end, so the distance is the number of
    // entries in the directory. Older snapshots must have been removed, leaving two at most.
    EXPECT_LE(std::distance(snaps, std::filesystem::directory_iterator()), 2) << id;
  }
  // A node restarted with snapshots and a compacted log comes back to the same state.
  nodes_["n1"].Stop();
  ASSERT_FALSE(nodes_["n1"].Start());
  // Checked without a wait: Start loads what the stores hold before it returns, so the restore has
  // happened by now.
  EXPECT_GE(nodes_["n1"].fsm->restores(), 1);
  ASSERT_TRUE(WaitUntil([&] { return AllAt(85); }));
  ApplyOnes(1);
  ASSERT_TRUE(WaitUntil([&] { return AllAt(86); }));
}

// With an interval, a node past the threshold waits for the next look before it snapshots, and
// then takes one at the next applied entry.
TEST_F(ClusterTest, SnapshotsWaitForTheInterval) {
  auto& n = Add("n1");
  n.threshold = 16;
  n.trailing = 4;
  n.snapshot_interval_ms = 1500;
  // Taken before the node starts, so the time measured from here is at least as long as the node's
  // own interval has run, and the lower bound of 1500 ms below holds.
  const auto started = std::chrono::steady_clock::now();
  Form({"n1"});
  // The error_code overload keeps a directory that cannot be opened from throwing; it counts as
  // zero snapshots.
  auto snapshots = [&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(n.dir + "/snapshots", ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  };
  ApplyOnes(40);
  // On a slow machine the first look may already have come and a snapshot would be right, so the
  // count is checked only while 300 ms are left before it.
  if (std::chrono::steady_clock::now() - started < 1200ms) {
    EXPECT_EQ(snapshots(), 0);
  }
  // Each poll applies one more entry, because a snapshot that has become due is taken at the next
  // applied entry; polling without writing could wait in vain.
  ASSERT_TRUE(WaitUntil([&] {
    ApplyOnes(1);
    return snapshots() > 0;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  // The next one waits for the next look too (3 s after the node started, at the earliest).
  ApplyOnes(40);
  // The second look comes no earlier than 2 * 1500 = 3000 ms, and the check keeps 100 ms clear of
  // it. The 40 new entries are past the threshold of 16, so the interval is what holds the
  // snapshot back.
  if (std::chrono::steady_clock::now() - started < 2900ms) {
    EXPECT_EQ(snapshots(), 1);
  }
}

TEST_F(ClusterTest, BootstrapIsRefusedOnceStateExists) {
  Add("n1");
  Form({"n1"});
  ApplyOnes(1);
  auto& n = nodes_["n1"];
  auto err = n.consensus->Bootstrap({Member{"n1", n.address, Role::kVoter, 0}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bootstrap only works on new clusters");
  // The refused bootstrap must not have harmed the stored state: after a restart the single voter
  // elects itself again and the count of 1 returns.
  n.Stop();
  ASSERT_FALSE(n.Start());
  ASSERT_TRUE(WaitUntil([&] { return n.Leads() && n.fsm->value() == 1; }));
}

TEST_F(ClusterTest, MutualTlsClusterReplicates) {
  auto pki = testing::MakePki(dir_.path(), "colony-ca");
  for (const char* id : {"n1", "n2", "n3"}) {
    auto& n = Add(id);
    Tls tls;
    // The certificate carries the address that peers dial, since the dialler compares the two; all
    // three nodes share one CA.
    pki.Leaf(id, "IP:127.0.0.1", &tls.cert, &tls.key);
    tls.ca = pki.ca;
    n.tls = tls;
  }
  Form({"n1", "n2", "n3"});
  ApplyOnes(10);
  ASSERT_TRUE(WaitUntil([&] { return AllAt(10); }));
}

// A transport endpoint that counts what it receives.
struct Endpoint {
  std::unique_ptr<Transport> transport;
  std::atomic<int> received{0};
};

// Binds a free loopback port and returns a transport that is not yet started. The port can be read
// from Addr() already, and the caller calls Start before sending.
core::Result<std::unique_ptr<Transport>> TlsTransport(const std::string& cert, const std::string& key, const std::string& ca) {
  auto config = NewTLSConfig(cert, key, ca);
  if (!config.ok()) return config.error();
  auto layer = NewTLSStreamLayer("127.0.0.1:0", *config);
  if (!layer.ok()) return layer.error();
  return std::make_unique<Transport>(std::move(*layer));
}

TEST(TlsTransportTest, PeerFromAnotherCaIsRefusedBothWays) {
  TempDir dir;
  auto colony = testing::MakePki(dir.path(), "colony");
  auto other = testing::MakePki(dir.path(), "other");
  Tls server, good, rogue;
  colony.Leaf("server", "IP:127.0.0.1", &server.cert, &server.key);
  colony.Leaf("good", "IP:127.0.0.1", &good.cert, &good.key);
  other.Leaf("rogue", "IP:127.0.0.1", &rogue.cert, &rogue.key);
  // The rogue trusts the colony's CA, so only the server's check of its certificate stops it.
  std::string both = dir.path() + "/both.pem";
  ASSERT_EQ(std::system(("cat " + colony.ca + " " + other.ca + " > " + both).c_str()), 0);

  auto recv = TlsTransport(server.cert, server.key, colony.ca);
  ASSERT_TRUE(recv.ok()) << recv.error().message();
  std::atomic<int> received{0};
  (*recv)->Start(1, "server@" + (*recv)->Addr());
  (*recv)->Attach([&](raft_id, const std::string&, raft_message* m) {
    // The handler is given the message to keep, so it frees it after counting.
    received++;
    FreeMessage(m);
  });

  raft_message vote;
  // raft_message is a plain C struct, so fields that are not set below would otherwise be encoded
  // with whatever was in memory.
  std::memset(&vote, 0, sizeof vote);
  vote.type = RAFT_IO_REQUEST_VOTE;
  vote.request_vote.term = 1;
  // Sends one vote request and blocks until the transport reports its status, 0 meaning success.
  // Waiting here also keeps the promise alive for the callback, which refers to it.
  auto send = [&](Transport& t) {
    std::promise<int> status;
    t.Send(1, (*recv)->Addr(), RAFT_IO_REQUEST_VOTE, EncodeMessage(vote), [&](int s) { status.set_value(s); });
    return status.get_future().get();
  };

  for (auto* client_tls : {&rogue}) {
    // With only its own CA the rogue itself rejects the server. With both, it accepts the server,
    // and the refusal has to come from the other side.
    for (const std::string& ca : {other.ca, both}) {
      auto client = TlsTransport(client_tls->cert, client_tls->key, ca);
      ASSERT_TRUE(client.ok());
      (*client)->Start(2, "rogue@127.0.0.1:1");
      // The status is not checked: in TLS 1.3 a client can finish its handshake and write before
      // the server has refused its certificate. What proves the refusal is the count of received
      // messages.
      send(**client);
      send(**client);
      (*client)->Close();
    }
  }
  // A server whose name does not match the dialled host is refused by the dialler.
  Tls misnamed;
  colony.Leaf("misnamed", "DNS:elsewhere.example", &misnamed.cert, &misnamed.key);
  auto wrong = TlsTransport(misnamed.cert, misnamed.key, colony.ca);
  ASSERT_TRUE(wrong.ok());
  std::atomic<int> wrong_received{0};
  (*wrong)->Start(3, "misnamed@" + (*wrong)->Addr());
  (*wrong)->Attach([&](raft_id, const std::string&, raft_message* m) {
    wrong_received++;
    FreeMessage(m);
  });

  auto client = TlsTransport(good.cert, good.key, colony.ca);
  ASSERT_TRUE(client.ok());
  (*client)->Start(4, "good@127.0.0.1:1");
  EXPECT_EQ(send(**client), 0);
  ASSERT_TRUE(WaitUntil([&] { return received.load() >= 1; }));
  // The rogue made four sends before this one. Had any got through, the count would be above 1.
  EXPECT_EQ(received.load(), 1);

  std::promise<int> status;
  (*client)->Send(3, (*wrong)->Addr(), RAFT_IO_REQUEST_VOTE, EncodeMessage(vote), [&](int s) { status.set_value(s); });
  // The good client has just reached the other server, and this one's certificate is from the same
  // CA, so the name mismatch is what is left to stop the connection.
  EXPECT_EQ(status.get_future().get(), RAFT_NOCONNECTION);
  EXPECT_EQ(wrong_received.load(), 0);
}

TEST(TlsTransportTest, CommonNameAloneDoesNotNameTheDialledHost) {
  TempDir dir;
  auto colony = testing::MakePki(dir.path(), "colony");
  Tls server, client_tls;
  // The subject names "localhost", but no DNS subject alternative name does.
  colony.Leaf("localhost", "IP:127.0.0.2", &server.cert, &server.key);
  colony.Leaf("client", "IP:127.0.0.1", &client_tls.cert, &client_tls.key);
  auto recv = TlsTransport(server.cert, server.key, colony.ca);
  ASSERT_TRUE(recv.ok()) << recv.error().message();
  std::atomic<int> received{0};
  (*recv)->Start(1, "server@" + (*recv)->Addr());
  (*recv)->Attach([&](raft_id, const std::string&, raft_message* m) {
    received++;
    FreeMessage(m);
  });
  auto client = TlsTransport(client_tls.cert, client_tls.key, colony.ca);
  ASSERT_TRUE(client.ok());
  (*client)->Start(2, "client@127.0.0.1:1");
  raft_message vote;
  std::memset(&vote, 0, sizeof vote);
  vote.type = RAFT_IO_REQUEST_VOTE;
  vote.request_vote.term = 1;
  const std::string addr = (*recv)->Addr();
  const std::string by_name = "localhost" + addr.substr(addr.rfind(':'));
  std::promise<int> status;
  (*client)->Send(1, by_name, RAFT_IO_REQUEST_VOTE, EncodeMessage(vote), [&](int s) { status.set_value(s); });
  EXPECT_EQ(status.get_future().get(), RAFT_NOCONNECTION);
  EXPECT_EQ(received.load(), 0);
}

TEST(TlsTransportTest, ConfigErrorsNameTheirCause) {
  TempDir dir;
  auto pki = testing::MakePki(dir.path(), "ca");
  Tls leaf;
  pki.Leaf("n1", "IP:127.0.0.1", &leaf.cert, &leaf.key);
  std::string empty = dir.path() + "/empty.pem";
  // This file can be read but holds no certificate, which separates "nothing usable in the file"
  // from "file cannot be read", tested next with an absent path.
  ASSERT_EQ(std::system(("echo nothing > " + empty).c_str()), 0);
  auto none = NewTLSConfig(leaf.cert, leaf.key, empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "raft: no valid certificates found in CA file " + empty);
  auto missing = NewTLSConfig(leaf.cert, leaf.key, dir.path() + "/absent.pem");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix. The rest of the message depends on the system, so it
  // is not compared.
  EXPECT_EQ(missing.error().message().rfind("raft: reading TLS CA file: ", 0), 0u) << missing.error().message();
  auto badkey = NewTLSConfig(leaf.cert, empty, pki.ca);
  ASSERT_FALSE(badkey.ok());
  EXPECT_EQ(badkey.error().message().rfind("raft: loading TLS certificate/key: ", 0), 0u);
}

TEST(StreamTest, UnspecifiedBindHostsAreNotAdvertisable) {
  // The IPv4 wildcard, the IPv6 wildcard and an empty host: fine to listen on, but no peer could
  // dial them.
  for (const char* addr : {"0.0.0.0:17600", "[::]:17600", ":17600"}) {
    auto err = CheckAdvertisable(addr);
    ASSERT_TRUE(err) << addr;
    EXPECT_EQ(err.message(), "local bind address is not advertisable");
  }
  EXPECT_FALSE(CheckAdvertisable("127.0.0.1:17600"));
  EXPECT_FALSE(CheckAdvertisable("comb1.example:17600"));
}

}  // namespace
}  // namespace varnel::raft
