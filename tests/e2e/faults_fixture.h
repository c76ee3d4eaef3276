// What the fault process tests share: a Colony of three simulated Combs with tallyd and keeperd
// each, a steady load of network writes through every keeperd (each write's outcome kept, so
// that what was acknowledged can be looked for afterwards), the killing of a daemon inside its
// Comb, and the waits for the Colony to agree again.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/text.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {

using FaultClock = std::chrono::steady_clock;

// One write's outcome: acknowledged when the call answered OK with no error.
struct WriteOutcome {
  std::string id, comb;
  FaultClock::time_point start, end;
  bool acked = false;
  std::string answer;  // the call's code and error, or the client's failure
};

class FaultsLabTest : public KeeperdLabTest {
 protected:
  static constexpr const char* kCombs[] = {"comb1", "comb2", "comb3"};

  // The three-Comb Colony the network cases share: comb1 leads at first.
  void StartNetworkColony() {
    if (Reuse("networks")) return;
    StartThreeCombColony();
  }

  // The Comb whose tallyd leads now, as every reachable one agrees ("" when none does in 60 s).
  std::string AwaitLeader(const std::set<std::string>& among = {"comb1", "comb2", "comb3"},
                          const std::string& not_this = "") {
    for (Patience p; p.More();) {
      for (const auto& c : among) {
        json s = Tallyd(c, "Status", json::object());
        if (c != not_this && s.value("code", "") == "OK" && s["response"].value("is_leader", false)) return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // Waits until every Comb's tallyd has applied the same index with the same state digest and
  // follows one leader; returns the digest ("" when they never agreed in 60 s).
  std::string AwaitAgreement(const std::vector<std::string>& combs = {"comb1", "comb2", "comb3"}) {
    std::string last;
    for (Patience p; p.More();) {
      std::set<std::string> digests, applied, leaders;
      last.clear();
      for (const auto& c : combs) {
        json s = Tallyd(c, "Status", json::object());
        const json& r = s["response"];
        if (s.value("code", "") != "OK" || !r.is_object()) {
          digests.insert("?" + c);
          continue;
        }
        digests.insert(r.value("state_digest", ""));
        applied.insert(r["applied_index"].dump());
        leaders.insert(r.value("leader_id", ""));
        last += c + ": " + r.dump() + "\n";
      }
      if (digests.size() == 1 && applied.size() == 1 && leaders.size() == 1 && !leaders.begin()->empty() &&
          !digests.begin()->empty()) {
        return *digests.begin();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the Combs never agreed:\n" << last;
    return "";
  }

  // The network ids in the Comb's own replica.
  std::set<std::string> LocalNetworks(const std::string& comb) {
    json r = Tallyd(comb, "ListNetworksLocal", json::object());
    std::set<std::string> ids;
    for (const auto& n : r["response"].value("networks", json::array())) ids.insert(n.value("id", ""));
    return ids;
  }

  // SIGKILLs the Comb's processes of that command name; returns their pids.
  std::vector<std::string> KillInComb(const std::string& comb, const std::string& comm) {
    auto r = lab_->Exec(comb, {"sh", "-c",
                               "ps -ax -o pid= -o comm= | while read -r pid c; do "
                               "if [ \"$c\" = \"$1\" ]; then kill -KILL \"$pid\" && echo \"$pid\"; fi; done",
                               "sh", comm});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    std::vector<std::string> pids;
    for (const auto& p : core::Fields(r.out)) pids.push_back(p);
    return pids;
  }
  // The Comb's processes whose arguments contain every one of the words.
  std::vector<std::string> Processes(const std::string& comb, const std::vector<std::string>& words) {
    auto r = lab_->Exec(comb, {"ps", "-ax", "-o", "args="});
    std::vector<std::string> out;
    for (const auto& line : core::Split(r.out, "\n")) {
      bool all = !line.empty();
      for (const auto& w : words) all = all && line.find(w) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  // Kills the Comb's keeperd (or tallyd) with SIGKILL and waits for the wrapper that ran it to end.
  void KillDaemon(const std::string& comb, const std::string& comm, std::unique_ptr<Daemon>& d) {
    ASSERT_FALSE(KillInComb(comb, comm).empty()) << "no " << comm << " ran on " << comb;
    for (Patience p; p.More() && d->Running();) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(d->Running());
  }

  // keeperd started again after a kill. At its start keeperd gives up when its tallyd does not
  // answer within its deadline, as a busy machine may make it; a supervisor would start it again,
  // and so does this, for 60 s at most.
  std::unique_ptr<Daemon> StartKeeperdAgain(const std::string& comb) {
    std::unique_ptr<Daemon> d;
    std::string err;
    for (Patience p; p.More();) {
      d = lab_->Spawn(comb, {kKeeperd});
      if (lab_->WaitPort(comb, 17700, std::chrono::seconds(60), &err)) return d;
      if (d->Running()) break;
    }
    ADD_FAILURE() << "keeperd on " << comb << " never served again: " << err << d->Log();
    return d;
  }

  // A steady load of CreateNetwork calls, one writer per Comb, each through that Comb's keeperd
  // from a client of its own inside the Comb. Subnets come round again after 49,152 writes (the
  // state machine takes the same subnet twice; a soak makes more writes than there are).
  class Load {
   public:
    Load(FaultsLabTest& t, const std::string& prefix, const std::vector<std::string>& combs) : prefix_(prefix) {
      for (const auto& c : combs) {
        clients_[c] = t.lab_->Serve(c, {t.Python(), t.Script("manager_client.py"), "serve", t.gen_.path()});
        targets_[c] = t.RPCAddr(c);
      }
    }
    ~Load() { Stop(); }
    void Start() {
      for (auto& [comb, client] : clients_) {
        threads_.emplace_back([this, comb = comb, client = client.get()] { Write(comb, *client); });
      }
    }
    void Stop() {
      stop_ = true;
      for (auto& t : threads_) t.join();
      threads_.clear();
    }
    std::vector<WriteOutcome> Outcomes() {
      std::lock_guard lock(mu_);
      return outcomes_;
    }
    // Writes acknowledged through the Combs that began at or after since.
    size_t AckedSince(FaultClock::time_point since, const std::set<std::string>& combs) {
      size_t n = 0;
      for (const auto& w : Outcomes()) n += w.acked && w.start >= since && combs.count(w.comb) ? 1 : 0;
      return n;
    }
    // Writes through the Combs that began at or after since and have been answered.
    size_t AnsweredSince(FaultClock::time_point since, const std::set<std::string>& combs) {
      size_t n = 0;
      for (const auto& w : Outcomes()) n += w.start >= since && combs.count(w.comb) ? 1 : 0;
      return n;
    }
    // Waits (60 s at most) until pred holds of the load.
    template <class Pred>
    bool Await(Pred pred) {
      for (Patience p; p.More();) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }

   private:
    void Write(const std::string& comb, LineClient& client) {
      for (int n = 0; !stop_; ++n) {
        const int k = next_subnet_++;
        WriteOutcome w{prefix_ + comb + "-" + std::to_string(n), comb, FaultClock::now()};
        const json req = {{"network",
                           {{"id", w.id},
                            {"name", w.id},
                            {"subnet", "10." + std::to_string(64 + k / 256 % 192) + "." + std::to_string(k % 256) + ".0/24"}}}};
        auto r = client.Run({"call", targets_[comb], "-", "CreateNetwork", req.dump()});
        w.end = FaultClock::now();
        if (!r.ok()) {
          w.answer = "client: " + r.error + r.err;
        } else {
          json a = json::parse(r.out, nullptr, false);
          const std::string code = a.is_object() ? a.value("code", "") : "";
          const std::string err = code == "OK" ? a["response"].value("error", "") : a.value("details", "");
          w.acked = code == "OK" && err.empty();
          w.answer = code + ": " + err;
          if (code == "OK" && !a["response"].value("leader_hint", "").empty()) w.answer += " (leader hint)";
        }
        std::lock_guard lock(mu_);
        outcomes_.push_back(std::move(w));
      }
    }

    std::string prefix_;
    std::map<std::string, std::unique_ptr<LineClient>> clients_;
    std::map<std::string, std::string> targets_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<WriteOutcome> outcomes_;
    inline static std::atomic<int> next_subnet_{0};
  };

  // Runs a Python script inside the Comb's mount namespace as root of the host (nsenter), for
  // what the Comb's own tools cannot do: mount a file system, fill one up.
  RunResult InCombMounts(const std::string& comb, const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", std::to_string(lab_->InitPid(comb)), "-m", "--",
                                     Python(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return detail::Capture(argv, "", std::chrono::seconds(60));
  }
  // Puts a tmpfs of the size ("4m") over the Comb's directory, holding what the directory held:
  // a small disk that a test can fill.
  void MountSmallDisk(const std::string& comb, const std::string& dir, const std::string& size) {
    static const char kScript[] = R"(import ctypes, os, sys
path, size = sys.argv[1], sys.argv[2]
saved = []
for root, dirs, files in os.walk(path):
    for d in dirs:
        p = os.path.join(root, d)
        saved.append((p, os.stat(p).st_mode, None))
    for f in files:
        p = os.path.join(root, f)
        with open(p, "rb") as fh:
            saved.append((p, os.stat(p).st_mode, fh.read()))
libc = ctypes.CDLL(None, use_errno=True)
if libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, ("size=" + size + ",mode=0755").encode()) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
for p, mode, data in saved:
    if data is None:
        os.makedirs(p, exist_ok=True)
    else:
        with open(p, "wb") as fh:
            fh.write(data)
    os.chmod(p, mode & 0o7777)
)";
    auto r = InCombMounts(comb, kScript, {dir, size});
    ASSERT_TRUE(r.ok()) << r.error << r.err;
  }
  // Fills the file system of the Comb's path with the file until no byte more fits.
  void FillDisk(const std::string& comb, const std::string& file) {
    static const char kScript[] = R"(import errno, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
block = bytes(65536)
while True:
    try:
        os.write(fd, block)
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        if len(block) == 1:
            break
        block = block[: len(block) // 2]
os.close(fd)
st = os.statvfs(sys.argv[1])
print(st.f_bavail * st.f_frsize)
)";
    auto r = InCombMounts(comb, kScript, {file});
    ASSERT_TRUE(r.ok()) << r.error << r.err;
    ASSERT_EQ(core::TrimSpace(r.out), "0") << "space left after filling " << file;
  }
  RunResult RemoveInComb(const std::string& comb, const std::string& file) {
    return InCombMounts(comb, "import os, sys\nos.remove(sys.argv[1])", {file});
  }
  std::string ReadInComb(const std::string& comb, const std::string& file) {
    auto r = InCombMounts(comb, "import sys\nsys.stdout.write(open(sys.argv[1]).read())", {file});
    return r.ok() ? r.out : "";
  }

  // Every write acknowledged in outcomes is in each Comb's replica; returns the lost ones.
  std::vector<std::string> Lost(const std::vector<WriteOutcome>& outcomes,
                                const std::vector<std::string>& combs = {"comb1", "comb2", "comb3"}) {
    std::vector<std::string> lost;
    for (const auto& c : combs) {
      auto have = LocalNetworks(c);
      for (const auto& w : outcomes) {
        if (w.acked && !have.count(w.id)) lost.push_back(c + " lacks " + w.id);
      }
    }
    return lost;
  }
};

}  // namespace varnel::e2e
