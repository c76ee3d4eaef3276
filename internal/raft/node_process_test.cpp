// Three nodes in three processes on loopback, driven over raft_testnode's line protocol: the
// leader is killed with SIGKILL under a steady stream of applies, and no acknowledged apply is
// lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/raft/node_test_support.h"
#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::FreeAddr;
using testing::TempDir;
using testing::WaitUntil;

// A non-empty RAFT_TESTNODE decides; otherwise the binary is taken from the directory of the
// running test executable, found through /proc/self/exe, so the working directory does not matter.
std::string TestNodeBinary() {
  if (const char* env = std::getenv("RAFT_TESTNODE"); env != nullptr && *env != '\0') return env;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "raft_testnode").string();
}

// One parsed "status" answer, with the fields in the order in which the words follow "status" on
// the line.
struct NodeStatus {
  std::string role, leader;
  std::uint64_t applied = 0;
  std::string digest;
  int servers = 0;
};

// One raft_testnode process. Requests are answered one at a time, in order; any thread may ask.
class TestNode {
 public:
  TestNode(std::string id, std::string dir, std::string address)
      : id_(std::move(id)), dir_(std::move(dir)), address_(std::move(address)) {}
  ~TestNode() { Kill(); }

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0; }

  // Runs the binary with its standard input and output on two pipes and returns true once it
  // prints "ready" within 30 seconds. After Kill or Quit it can be called again: the same id,
  // directory and address are used, and the log is appended to, so output from before a restart
  // stays.
  bool Start() {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of nodes forked later. A sibling that inherited
    // the write end of a node's output would keep that pipe open after the node died, and its
    // reader would not see the end. dup2 clears the flag on the child's descriptors 0 and 1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    // Both strings are built before the fork because other threads may be running, as the applier
    // is during a restart, and the child of such a process must not allocate memory before exec.
    std::string binary = TestNodeBinary();
    std::string log = dir_ + ".log";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execl(binary.c_str(), binary.c_str(), id_.c_str(), dir_.c_str(), address_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    // Held until the ready line is read, so a request from another thread cannot take that line as
    // its own answer.
    std::lock_guard lock(mu_);
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
    // Drops an unfinished line left by the previous process, which would otherwise be glued to the
    // front of "ready".
    buffer_.clear();
    auto ready = ReadLine(30s);
    return ready && *ready == "ready";
  }

  // The answer, or none when the process ended (or did not answer within the limit).
  std::optional<std::string> Request(const std::string& line, std::chrono::milliseconds limit = 30s) {
    // Held across the write and the read, which is what pairs each answer with its request when
    // several threads ask.
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return std::nullopt;
    std::string data = line + "\n";
    // With SIGPIPE ignored in SetUp, writing to a dead node fails here instead of ending the test
    // process.
    if (::write(to_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return std::nullopt;
    return ReadLine(limit);
  }

  std::optional<NodeStatus> Status() {
    auto line = Request("status");
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string word;
    NodeStatus s;
    // For example "status Leader n1 42 abcd 3" gives applied 42 and servers 3. A missing word or a
    // bad number fails the whole parse, so no half-filled status gets out.
    if (!(in >> word >> s.role >> s.leader >> s.applied >> s.digest >> s.servers) || word != "status") {
      return std::nullopt;
    }
    return s;
  }

  // The first word of the answer is skipped and the rest are the ids. An empty set also stands for
  // a node that gave no answer.
  std::set<std::string> Vms() {
    std::set<std::string> out;
    auto line = Request("vms");
    if (!line) return out;
    std::istringstream in(*line);
    std::string word;
    in >> word;
    while (in >> word) out.insert(word);
    return out;
  }

  // The signal goes out before mu_ is taken. A request on another thread may hold the lock for up
  // to 30 seconds, and it is the death of the process that makes it let go. Does nothing when no
  // process runs.
  void Kill() {
    pid_t pid;
    {
      // A request in flight ends with the process: its read sees the end of the pipe.
      pid = pid_;
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
    }
    std::lock_guard lock(mu_);
    ::waitpid(pid, nullptr, 0);
    CloseLocked();
  }

  // An orderly shutdown; true when the node stopped cleanly.
  bool Quit() {
    // Request takes mu_ itself and the mutex is not recursive, so the lock below has to come after
    // it.
    auto answer = Request("quit");
    std::lock_guard lock(mu_);
    // A Kill may have come in between; waitpid on -1 would then wait for any child, possibly
    // another node.
    if (pid_ <= 0) return false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    CloseLocked();
    return answer && *answer == "ok" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // The caller holds mu_ and has reaped the process. The pid of -1 turns later calls of Kill,
  // including the destructor's, into no-ops.
  void CloseLocked() {
    ::close(to_);
    ::close(from_);
    to_ = from_ = -1;
    pid_ = -1;
  }

  // The caller holds mu_. The limit covers the whole line, not each read, so output that trickles
  // in cannot extend it.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // With "ok 7\nrea" buffered this returns "ok 7" and keeps "rea" for the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupting signal goes back to the deadline check, which ends the loop
      // when no time is left.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string id_, dir_, address_;
  std::mutex mu_;
  // Atomic because Kill and running read it without mu_.
  std::atomic<pid_t> pid_{-1};
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

class ProcessClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* id : {"n1", "n2", "n3"}) {
      nodes_.push_back(std::make_unique<TestNode>(id, dir_.path() + "/" + id, FreeAddr()));
      ASSERT_TRUE(nodes_.back()->Start()) << "starting " << id;
    }
    // Only n1 bootstraps. The others are added through it, which needs a leader, hence the wait in
    // between.
    ASSERT_EQ(nodes_[0]->Request("bootstrap"), "ok");
    ASSERT_TRUE(WaitUntil([&] {
      auto s = nodes_[0]->Status();
      return s && s->role == "Leader";
    }));
    for (size_t i = 1; i < nodes_.size(); i++) {
      ASSERT_EQ(nodes_[0]->Request("add " + nodes_[i]->id() + " " + nodes_[i]->address()), "ok");
    }
    // Each node is asked for its own view, so the tests start with followers that already know all
    // three servers and n1 as leader.
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& n : nodes_) {
        auto s = n->Status();
        if (!s || s->servers != 3 || s->leader != "n1") return false;
      }
      return true;
    }));
  }

  void TearDown() override {
    for (auto& n : nodes_) {
      // Nodes a test left dead are passed over; those still running must also manage a clean exit.
      if (n->running()) {
        EXPECT_TRUE(n->Quit()) << n->id();
      }
    }
  }

  // The first running node that calls itself leader, or null, as during an election. A node that
  // does not answer is passed over.
  TestNode* Leader() {
    for (auto& n : nodes_) {
      if (!n->running()) continue;
      if (auto s = n->Status(); s && s->role == "Leader") return n.get();
    }
    return nullptr;
  }

  // Declared before nodes_, so it is destroyed after the processes that work under its path.
  TempDir dir_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

// Sends one apply after another to whichever node leads, and keeps the ids that were acknowledged.
class Applier {
 public:
  explicit Applier(std::function<TestNode*()> leader) : leader_(std::move(leader)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Applier() { Stop(); }
  // Waits for the request in flight, since the flag is read only between applies. A second call
  // finds nothing to join.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t acked() {
    std::lock_guard lock(mu_);
    return acked_.size();
  }
  std::vector<std::string> acked_ids() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  std::vector<std::string> unexpected() {
    std::lock_guard lock(mu_);
    return unexpected_;
  }

 private:
  void Run() {
    TestNode* target = nullptr;
    // The counter moves on even when an apply got no answer: if vm-57 is cut off, vm-58 comes
    // next. An id of unknown fate is therefore not sent again.
    for (int k = 0; !stop_; k++) {
      if (target == nullptr) {
        target = leader_();
        if (target == nullptr) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
      }
      std::string id = "vm-" + std::to_string(k);
      // Asked before mu_ is taken, so the test can read the counts while an answer is pending.
      auto answer = target->Request("apply " + id);
      std::lock_guard lock(mu_);
      if (answer && answer->rfind("ok ", 0) == 0) {
        acked_.push_back(id);
      } else if (!answer || answer->rfind("notleader", 0) == 0 || answer->rfind("err ", 0) == 0) {
        // Killed, moved on, or lost leadership with the entry in flight: ask again who leads.
        target = nullptr;
      } else {
        // Kept for the test to report; the target stays the same.
        unexpected_.push_back(*answer);
      }
    }
  }

  std::function<TestNode*()> leader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> acked_;
  std::vector<std::string> unexpected_;
  std::thread thread_;
};

TEST_F(ProcessClusterTest, KilledLeaderIsReplacedAndNoAcknowledgedApplyIsLost) {
  Applier applier([this] { return Leader(); });
  ASSERT_TRUE(WaitUntil([&] { return applier.acked() >= 100; }, 60s));

  TestNode* old = Leader();
  ASSERT_NE(old, nullptr);
  old->Kill();
  // With 130 acknowledged at this point, the second wait below needs 230, which takes a working
  // new leader.
  size_t at_kill = applier.acked();
  // A new leader takes over within a few election timeouts, and applies go on through it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        TestNode* l = Leader();
        return l != nullptr && l != old;
      },
      20s));
  ASSERT_TRUE(WaitUntil([&] { return applier.acked() >= at_kill + 100; }, 60s));

  // The old leader comes back on its own data directory and catches up while applies continue.
  ASSERT_TRUE(old->Start());
  size_t at_restart = applier.acked();
  ASSERT_TRUE(WaitUntil([&] { return applier.acked() >= at_restart + 100; }, 60s));
  // Applies must stop before the comparison below, or the applied indexes would keep moving
  // between one status call and the next.
  applier.Stop();
  EXPECT_TRUE(applier.unexpected().empty()) << applier.unexpected().front();

  std::vector<NodeStatus> statuses;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each try starts afresh, so answers from different rounds are not compared with each
        // other.
        statuses.clear();
        for (auto& n : nodes_) {
          auto s = n->Status();
          if (!s) return false;
          statuses.push_back(*s);
        }
        for (const auto& s : statuses) {
          if (s.applied != statuses[0].applied || s.digest != statuses[0].digest) return false;
        }
        return true;
      },
      60s));
  int leaders = 0;
  for (const auto& s : statuses) leaders += s.role == "Leader";
  EXPECT_EQ(leaders, 1);

  auto acked = applier.acked_ids();
  auto first = nodes_[0]->Vms();
  for (auto& n : nodes_) {
    auto vms = n->Vms();
    EXPECT_EQ(vms, first) << n->id();
    size_t missing = 0;
    for (const auto& id : acked) missing += vms.count(id) == 0;
    EXPECT_EQ(missing, 0u) << n->id() << " lacks acknowledged applies";
  }
  // Not equality: an apply may have been committed although its answer was lost with the killed
  // leader, so nodes can hold more ids than were acknowledged.
  EXPECT_GE(first.size(), acked.size());
}

}  // namespace
}  // namespace varnel::raft
