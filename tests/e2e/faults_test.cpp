// Faults across three simulated Combs with the real tallyd and keeperd, driven from the Python
// ManagerService client: a leader cut off (both ways and one way), a flapping follower link and a
// killed tallyd, each under a steady load of writes through every keeperd; afterwards nothing
// acknowledged is missing from any replica and the replicas agree.
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/faults_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

class FaultsTest : public FaultsLabTest {
 protected:
  static constexpr char kBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";
  static constexpr char kISOs[] = "/var/db/varnel/isos";

  // Three Combs whose keeperds run VMs (bhyve configured, a one-second pass) and networks.
  void StartCellColony() {
    if (Reuse("cells")) return;
    StartThreeCombColony(
        [&] {
          for (const char* c : kCombs) {
            ASSERT_TRUE(lab_->WriteFile(c, kBootROM, "rom", "0644"));
            ASSERT_TRUE(lab_->Exec(c, {"zfs", "create", "-p", "zroot/varnel"}).ok());
          }
        },
        [&](const std::string&) {
          return json{{"peer_tls", false}, {"bhyve_bootrom", kBootROM}, {"reconcile_interval", 1000000000},
                      {"disk_size_mb", 64}, {"uplink", "em0"}};
        });
  }
  json R(const std::string& comb, const std::string& method, const json& req = json::object()) {
    json r = Call(comb, "-", method, req);
    EXPECT_EQ(r.value("code", ""), "OK") << method << " on " << comb << ": " << r.dump();
    return r["response"];
  }
  // Polls GetVM until pred holds of the record (null once it is gone).
  template <class Pred>
  json AwaitVM(const std::string& id, Pred pred, const char* what) {
    json rec;
    for (Patience p; p.More();) {
      json got = R("comb1", "GetVM", {{"id", id}});
      rec = got.value("found", false) ? got["vm"] : json();
      if (pred(rec)) return rec;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << id << " never became " << what << ": " << rec.dump() << "\nkeeperd log:\n" << k1_->Log();
    return rec;
  }
  static bool Ready(const json& vm) { return !vm.is_null() && vm.value("phase", "") == "VM_PHASE_READY"; }
  // Waits until a fault rule of the Comb has answered a call (the call is in progress while its
  // delay lasts).
  bool AwaitFaultHit(const std::string& comb) {
    const std::string hits = sim::CombLayout{lab_->StateDir(comb)}.Sim() + "/faults.hits";
    for (Patience p; p.More();) {
      if (!detail::ReadAll(hits).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void RestartKeeperd1() {
    lab_->ClearFaults("comb1");
    std::filesystem::remove(sim::CombLayout{lab_->StateDir("comb1")}.Sim() + "/faults.hits");
    k1_ = StartKeeperdAgain("comb1");
  }
  // The first answers to writes through the Combs begun since, for a failure's message.
  static std::string Answers(const std::vector<WriteOutcome>& outcomes, FaultClock::time_point since,
                             const std::set<std::string>& combs) {
    std::vector<std::string> lines;
    for (const auto& w : outcomes) {
      if (w.start < since || !combs.count(w.comb)) continue;
      const auto ms = [&](FaultClock::time_point t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - since).count());
      };
      lines.push_back(w.id + " [" + ms(w.start) + ".." + ms(w.end) + " ms] " + w.answer);
    }
    std::string out;
    for (size_t i = 0; i < lines.size() && i < 40; ++i) out += lines[i] + "\n";
    return out;
  }
  // Every daemon's log, for a failure's message.
  std::string Logs() {
    std::string out;
    const std::pair<const char*, std::unique_ptr<Daemon>*> daemons[] = {
        {"tallyd comb1", &t1_}, {"tallyd comb2", &t2_}, {"tallyd comb3", &t3_},
        {"keeperd comb1", &k1_}, {"keeperd comb2", &k2_}, {"keeperd comb3", &k3_}};
    for (const auto& [name, d] : daemons) {
      if (*d) out += std::string("---- ") + name + " ----\n" + (*d)->Log();
    }
    return out;
  }
  // The Comb's interfaces, as ifconfig -l names them.
  std::set<std::string> Interfaces(const std::string& comb) {
    auto r = lab_->Exec(comb, {"ifconfig", "-l"});
    std::set<std::string> out;
    for (const auto& f : core::Fields(r.out)) out.insert(f);
    return out;
  }
};

std::string Show(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 20; ++i) out += v[i] + "\n";
  return out;
}

// The leader's link cut both ways, then only what reaches it, then only what it sends: on its side
// nothing begun once the other two have a leader of their own is acknowledged (a write begun in
// the instant of the cut may still have been committed by all three), the other two go on
// accepting writes (a write forwarded to the old leader just before the cut gives up within its
// forwarding limit rather than holding its writer), and once the link is back every acknowledged
// write is in all three replicas and their digests agree.
TEST_F(FaultsTest, APartitionedLeaderAcknowledgesNothingAndLosesNothing) {
  StartNetworkColony();
  struct Variant {
    const char* name;
    int direction;  // 0 both ways, 1 only what goes to the leader, 2 only what it sends
  };
  const Variant variants[] = {{"both", 0}, {"in", 1}, {"out", 2}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string leader = AwaitLeader();
    ASSERT_FALSE(leader.empty());
    std::set<std::string> majority;
    for (const char* c : kCombs) {
      if (c != leader) majority.insert(c);
    }
    Load load(*this, std::string("part-") + v.name + "-", {"comb1", "comb2", "comb3"});
    load.Start();
    const auto begun = FaultClock::now();
    ASSERT_TRUE(load.Await([&] {
      for (const char* c : kCombs) {
        if (load.AckedSince(begun, {c}) < 3) return false;
      }
      return true;
    })) << "the writes did not flow through every keeperd";

    std::string err;
    const bool cut = v.direction == 0 ? lab_->Cut(leader, &err) : lab_->CutOneWay(leader, v.direction == 1, &err);
    ASSERT_TRUE(cut) << err;
    const auto cut_at = FaultClock::now();
    const std::string next = AwaitLeader(majority);
    ASSERT_FALSE(next.empty()) << "the majority elected no leader";
    const auto elected = FaultClock::now();
    EXPECT_TRUE(load.Await([&] { return load.AckedSince(elected, majority) >= 5; }))
        << "the majority accepted no writes under " << next << ":\n"
        << Answers(load.Outcomes(), elected, majority) << Logs();
    // The cut-off side has answered some of the writes begun after the cut.
    EXPECT_TRUE(load.Await([&] { return load.AnsweredSince(cut_at, {leader}) >= 2; }))
        << "the cut-off keeperd answered nothing";

    ASSERT_TRUE(lab_->Mend(leader, &err)) << err;
    const auto mended = FaultClock::now();
    // Back in the Colony, its keeperd takes writes again (it was never restarted).
    EXPECT_TRUE(load.Await([&] { return load.AckedSince(mended, {leader}) >= 2; }))
        << "writes through " << leader << " never succeeded again";
    load.Stop();
    const std::string digest = AwaitAgreement();
    EXPECT_FALSE(digest.empty());

    const auto outcomes = load.Outcomes();
    std::vector<std::string> minority_acked, minority_answers;
    size_t acked = 0;
    FaultClock::duration slowest_majority{};  // of the writes through the other two across the cut
    for (const auto& w : outcomes) {
      acked += w.acked;
      if (majority.count(w.comb) && w.end >= cut_at) slowest_majority = std::max(slowest_majority, w.end - w.start);
      if (w.comb != leader || w.start < elected || w.start >= mended) continue;
      minority_answers.push_back(w.id + " " + w.answer);
      if (w.acked) minority_acked.push_back(w.id);
    }
    EXPECT_EQ(minority_acked.size(), 0u) << "acknowledged on the cut-off side:\n" << Show(minority_acked);
    const auto lost = Lost(outcomes);
    EXPECT_EQ(lost.size(), 0u) << Show(lost);
    std::cout << "[ faults   ] " << v.name << ": leader " << leader << " -> " << next << ", " << acked
              << " acknowledged of " << outcomes.size() << ", cut-off side answered " << minority_answers.size()
              << " (first: " << (minority_answers.empty() ? "" : minority_answers.front()) << "), slowest write through "
              << "the others " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_majority).count()
              << " ms, digest " << digest << "\n";
  }
}

// One follower's link cut and mended every two seconds for a minute under writes: nothing
// acknowledged is lost and the follower catches up after the last mend.
TEST_F(FaultsTest, AFlappingFollowerLinkLosesNothingAndLeavesNoCombBehind) {
  StartNetworkColony();
  const std::string leader = AwaitLeader();
  ASSERT_FALSE(leader.empty());
  const std::string follower = leader == "comb3" ? "comb2" : "comb3";
  Load load(*this, "flap-", {"comb1", "comb2", "comb3"});
  load.Start();
  std::string err;
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(lab_->Cut(follower, &err)) << err;
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(lab_->Mend(follower, &err)) << err;
    std::this_thread::sleep_for(2s);
  }
  const auto mended = FaultClock::now();
  EXPECT_TRUE(load.Await([&] { return load.AckedSince(mended, {follower}) >= 2; }))
      << "writes through " << follower << " never succeeded after the last mend";
  load.Stop();
  EXPECT_FALSE(AwaitAgreement().empty());
  const auto outcomes = load.Outcomes();
  size_t acked = 0;
  for (const auto& w : outcomes) acked += w.acked;
  EXPECT_GT(acked, 0u);
  const auto lost = Lost(outcomes);
  EXPECT_EQ(lost.size(), 0u) << Show(lost);
  EXPECT_EQ(LocalNetworks(follower), LocalNetworks(leader));
}

// tallyd killed under a serving keeperd: keeperd's calls answer with an error while it is away
// (none hangs, none is acknowledged), and work again once it is back, keeperd never restarted.
TEST_F(FaultsTest, KeeperdAnswersWhileItsTallydIsDownAndRecoversWithoutARestart) {
  StartNetworkColony();
  const std::string comb = "comb2";
  std::unique_ptr<Daemon>& tallyd = t2_;
  std::unique_ptr<Daemon>& keeperd = k2_;
  KillDaemon(comb, "tallyd", tallyd);
  const json net = {{"network", {{"id", "while-down"}, {"name", "while-down"}, {"subnet", "10.250.1.0/24"}}}};
  for (const char* method : {"CreateNetwork", "ListNetworks", "GetNodeConfig", "Status"}) {
    json r = Call(comb, "-", method, std::string(method) == "CreateNetwork" ? net : json::object());
    const std::string code = r.value("code", "");
    ASSERT_NE(code, "") << method << ": the client got no answer: " << r.dump();
    if (std::string(method) == "CreateNetwork" || std::string(method) == "ListNetworks") {
      // Neither can be answered without the replicated state.
      EXPECT_TRUE(code != "OK" || !r["response"].value("error", "").empty()) << method << ": " << r.dump();
      EXPECT_NE(code, "DEADLINE_EXCEEDED") << method << ": " << r.dump();
    }
    std::cout << "[ faults   ] with tallyd down, " << method << ": " << r.dump().substr(0, 300) << "\n";
  }
  EXPECT_TRUE(keeperd->Running());
  tallyd = Start(comb);
  AwaitCall(comb, "-", "CreateNetwork", net, [](const json& r) {
    return r.value("code", "") == "OK" && (r["response"].value("error", "").empty() ||
                                           r["response"].value("error", "").find("already exists") != std::string::npos);
  });
  AwaitCall(comb, "-", "ListNetworks", json::object(), [](const json& r) {
    for (const auto& n : r["response"]["networks"]) {
      if (n.value("id", "") == "while-down") return true;
    }
    return false;
  });
  EXPECT_TRUE(keeperd->Running()) << keeperd->Log();
  EXPECT_FALSE(AwaitAgreement().empty());
  for (const char* c : kCombs) EXPECT_EQ(LocalNetworks(c).count("while-down"), 1u) << c;
}

// keeperd killed with an upload open: after its restart the half-received image is neither listed
// nor left on disk, and the same name uploads whole.
TEST_F(FaultsTest, AKeeperdKilledMidUploadLeavesNoPartialImage) {
  StartCellColony();
  const std::string dir = lab_->HostPath("comb1", kISOs);
  auto staged = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind(".upload-", 0) == 0) out.push_back(e.path().filename());
    }
    return out;
  };
  auto held = Client("comb1").Run({"hold", "killed-upload", RPCAddr("comb1"), "-", "1"});
  ASSERT_TRUE(held.ok()) << held.error << held.err;
  for (Patience p; p.More() && staged().empty();) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(staged().empty()) << "the upload never reached the store: " << k1_->Log();
  KillDaemon("comb1", "keeperd", k1_);
  ASSERT_TRUE(Client("comb1").Run({"release", "killed-upload"}).ok());
  RestartKeeperd1();
  json listed = R("comb1", "ListISOs");
  for (const auto& iso : listed.value("isos", json::array())) EXPECT_NE(iso.value("name", ""), "held.img") << listed.dump();
  EXPECT_EQ(staged(), std::vector<std::string>{}) << "the killed upload's staging file outlived the restart";
  ASSERT_TRUE(lab_->WriteFile("comb1", "/tmp/held.img", "whole image\n", "0644"));
  auto sha = lab_->Exec("comb1", {"openssl", "dgst", "-sha256", "-r", "/tmp/held.img"});
  ASSERT_TRUE(sha.ok()) << sha.err;
  json up = ClientJSON("comb1", {"upload", RPCAddr("comb1"), "-", "/tmp/held.img", "held.img", core::Fields(sha.out)[0]});
  EXPECT_EQ(up.value("code", ""), "OK") << up.dump();
  EXPECT_EQ(up["response"].value("error", ""), "") << up.dump();
  EXPECT_EQ(up["response"].value("name", ""), "held.img") << up.dump();
}

// keeperd killed during a VM's first start, once before bhyve runs (its launch held by a slow
// daemon(8)) and once just after bhyve has started: the next keeperd's pass brings the VM to
// READY, one bhyve runs for it, never two, and every tap left on the Comb is one a VM's record
// names.
TEST_F(FaultsTest, AKeeperdKilledAtAVMsFirstStartStartsItOnce) {
  StartCellColony();
  ASSERT_EQ(R("comb1", "CreateNetwork", {{"network", {{"id", "fsn"}, {"name", "fsn"}, {"subnet", "10.118.0.0/24"}}}})["error"],
            "");
  const std::string run_dir = lab_->HostPath("comb1", "/var/run/varnel/bhyve");
  // The taps on the Comb, and those the VMs' run records name.
  auto taps = [&] {
    std::set<std::string> out;
    for (const auto& i : Interfaces("comb1")) {
      if (i.rfind("tap", 0) == 0) out.insert(i);
    }
    return out;
  };
  auto recorded_taps = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(run_dir, ec)) {
      if (e.path().extension() == ".tap") out.insert(std::string(core::TrimSpace(detail::ReadAll(e.path()))));
    }
    return out;
  };
  for (const bool after_bhyve : {false, true}) {
    const std::string id = after_bhyve ? "first-b" : "first-a";
    SCOPED_TRACE(id);
    if (!after_bhyve) {
      lab_->AddFault("comb1", {{"argv", {"daemon", "-f", "-p", "/var/run/varnel/bhyve/varnel-" + id + ".pid"}},
                               {"match", "prefix"}, {"delay_ms", 30000}, {"exit", 1}, {"stderr", "held\n"},
                               {"times", 1}});
    }
    ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", id}, {"name", id}, {"vcpus", 1}, {"memory_mb", 256},
                                               {"node_id", "comb1"}, {"network_id", "fsn"}}}})["error"],
              "");
    if (!after_bhyve) {
      ASSERT_TRUE(AwaitFaultHit("comb1")) << k1_->Log();
    } else {
      bool started = false;
      for (Patience p; p.More() && !started;) {
        started = !Processes("comb1", {"bhyve", "varnel-" + id}).empty();
        if (!started) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(started) << k1_->Log();
    }
    KillDaemon("comb1", "keeperd", k1_);
    RestartKeeperd1();
    AwaitVM(id, Ready, "ready");
    // A pass or two more over the running VM.
    const size_t passes = lab_->Commands("comb1").size();
    for (Patience p; p.More() && lab_->Commands("comb1").size() < passes + 20;) std::this_thread::sleep_for(100ms);
    std::vector<std::string> guests;
    for (const auto& line : Processes("comb1", {"varnel-" + id})) {
      if (core::Fields(line).size() > 0 && core::Fields(line)[0] == "bhyve") guests.push_back(line);
    }
    EXPECT_EQ(guests.size(), 1u) << Show(guests);
    size_t starts = 0;
    for (const auto& r : lab_->Commands("comb1", "bhyve")) {
      starts += r.start && std::find(r.argv.begin(), r.argv.end(), "varnel-" + id) != r.argv.end();
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(taps(), recorded_taps()) << "a tap that no VM's record names";
    EXPECT_EQ(recorded_taps().size(), after_bhyve ? 2u : 1u);
  }
}

// keeperd killed between making a network's bridge and recording it: the next pass finishes the
// network, and once its VM and the network are deleted no bridge of it is left.
TEST_F(FaultsTest, AKeeperdKilledMidNetworkCreationLeavesNoUnnamedBridge) {
  StartCellColony();
  const std::set<std::string> before = Interfaces("comb1");
  ASSERT_EQ(R("comb1", "CreateNetwork", {{"network", {{"id", "kn"}, {"name", "kn"}, {"vlan_id", 17},
                                                       {"subnet", "10.117.0.0/24"}}}})["error"],
            "");
  // The bridge is made; bringing it up is held until keeperd has been killed.
  lab_->AddFault("comb1", {{"argv", {"ifconfig", "vanet-*", "up"}}, {"delay_ms", 30000}, {"exit", 1},
                           {"stderr", "held\n"}, {"times", 1}});
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "knvm"}, {"name", "knvm"}, {"vcpus", 1}, {"memory_mb", 256},
                                             {"node_id", "comb1"}, {"network_id", "kn"}}}})["error"],
            "");
  ASSERT_TRUE(AwaitFaultHit("comb1")) << k1_->Log();
  KillDaemon("comb1", "keeperd", k1_);
  std::set<std::string> made;
  for (const auto& i : Interfaces("comb1")) {
    if (!before.count(i)) made.insert(i);
  }
  EXPECT_FALSE(made.empty()) << "the kill came before the bridge was made";
  RestartKeeperd1();
  AwaitVM("knvm", Ready, "ready");
  json teardown = R("comb1", "GetNetworkTeardownStatus", {{"network_id", "kn"}});
  EXPECT_TRUE(teardown.value("present", false)) << teardown.dump();
  ASSERT_EQ(R("comb1", "DeleteVM", {{"id", "knvm"}})["error"], "");
  AwaitVM("knvm", [](const json& v) { return v.is_null(); }, "purged");
  ASSERT_EQ(R("comb1", "DeleteNetwork", {{"id", "kn"}})["error"], "");
  // The network's own interfaces: its bridge and its VLAN's.
  std::set<std::string> left;
  for (Patience p; p.More();) {
    left.clear();
    for (const auto& i : Interfaces("comb1")) {
      if (!before.count(i) && (i.rfind("vanet-", 0) == 0 || i == "vlan17")) left.insert(i);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(left, std::set<std::string>{}) << "left behind after the network was deleted:\n"
                                           << lab_->ReadFile("comb1", "/var/db/varnel/network-artifacts.json");
}

// The sending keeperd killed while a VM snapshot streams to another Comb: the receiver keeps no
// part of it (no snapshot, no receive in progress), and a later push, answered as a success, has
// delivered it whole (listed there, the disk's content the sender's).
TEST_F(FaultsTest, ASnapshotPushCutByAKilledSenderLeavesNothingAtTheReceiver) {
  StartCellColony();
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "snapvm"}, {"name", "snapvm"}, {"vcpus", 1}, {"memory_mb", 256},
                                             {"node_id", "comb1"}, {"desired_state", "VM_STATE_STOPPED"}}}})["error"],
            "");
  AwaitVM("snapvm", [](const json& v) { return !v.is_null() && v.value("phase", "") == "VM_PHASE_STOPPED"; }, "stopped");
  // A disk large enough that its stream is still running when the sender is killed.
  (void)lab_->Exec("comb1", {"zfs", "create", "-p", "zroot/varnel/snapvm"});
  {
    std::ofstream disk(lab_->HostPath("comb1", "/zroot/varnel/snapvm/disk.img"), std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int mb = 0; mb < 160; ++mb) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      disk << block;
    }
  }
  ASSERT_EQ(R("comb1", "CreateVMSnapshot", {{"id", "snapvm"}, {"snapshot_name", "s1"}})["error"], "");
  // comb2's pass reclaims what it holds of a VM that it neither runs nor replicates: a refused
  // destroy keeps whatever arrives there to be looked at.
  lab_->AddFault("comb2", {{"argv", {"zfs", "destroy", "zroot/varnel/snapvm*"}}, {"exit", 1},
                           {"stderr", "held by the test\n"}});
  const json push = {{"id", "snapvm"}, {"snapshot_name", "s1"}, {"target_node_id", "comb2"}};
  std::thread pusher([&] { (void)Call("comb1", "-", "PushVMSnapshotTo", push); });
  bool receiving = false;
  for (Patience p; p.More() && !receiving;) {
    receiving = !Processes("comb2", {"zfs", "receive", "snapvm"}).empty();
    if (!receiving) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(receiving) << k2_->Log();
  KillDaemon("comb1", "keeperd", k1_);
  pusher.join();
  for (Patience p; p.More() && !Processes("comb2", {"zfs", "receive", "snapvm"}).empty();) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Processes("comb2", {"zfs", "receive", "snapvm"}), std::vector<std::string>{});
  auto snaps = lab_->Exec("comb2", {"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "-r", "zroot/varnel"});
  EXPECT_EQ(snaps.out.find("snapvm@"), std::string::npos) << snaps.out;
  EXPECT_EQ(R("comb2", "ListVMSnapshots", {{"id", "snapvm"}})["snapshot_names"], json::array());
  RestartKeeperd1();
  // Pushed again once the sender is back, the snapshot arrives whole.
  json again = R("comb1", "PushVMSnapshotTo", push);
  EXPECT_EQ(again.value("error", ""), "") << again.dump();
  auto zfs_calls = [&](const std::string& comb) {
    std::string out;
    for (const auto& r : lab_->Commands(comb, "zfs")) out += core::Join(r.argv, " ") + " -> " + std::to_string(r.exit) + "\n";
    return out;
  };
  EXPECT_EQ(R("comb2", "ListVMSnapshots", {{"id", "snapvm"}})["snapshot_names"], json::array({"s1"}))
      << "comb1:\n" << zfs_calls("comb1") << "comb2:\n" << zfs_calls("comb2");
  // The command log: one receive took a whole stream, the last one (the cut one failed, or was
  // ended before it could log).
  std::vector<int> receives;
  for (const auto& r : lab_->Commands("comb2", "zfs")) {
    if (r.argv.size() > 1 && r.argv[1] == "receive" && r.argv.back() == "zroot/varnel/snapvm") receives.push_back(r.exit);
  }
  ASSERT_FALSE(receives.empty()) << zfs_calls("comb2");
  EXPECT_EQ(std::count(receives.begin(), receives.end(), 0), 1) << zfs_calls("comb2");
  EXPECT_EQ(receives.back(), 0) << zfs_calls("comb2");
  auto digest = [&](const std::string& comb) {
    auto r = lab_->Exec(comb, {"openssl", "dgst", "-sha256", "-r", "/zroot/varnel/snapvm/disk.img"});
    return r.ok() ? core::Fields(r.out)[0] : "(" + r.err + ")";
  };
  EXPECT_EQ(digest("comb2"), digest("comb1"));
  // Nor is anything of the cut receive still staged there.
  std::vector<std::string> staged;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sim::CombLayout{lab_->StateDir("comb2")}.Sim() + "/zfs/recv", ec)) {
    staged.push_back(e.path().filename());
  }
  EXPECT_EQ(staged, std::vector<std::string>{});
  lab_->ClearFaults("comb2");
  std::filesystem::remove(sim::CombLayout{lab_->StateDir("comb2")}.Sim() + "/faults.hits");
}

// The state directory (tallyd's data, the image store) and the configuration directory on small
// file systems filled to the last byte: a write to the replicated state, an upload and a
// configuration change each fail with a clear error, what was there stays as it was, and nothing
// is acknowledged that was not written; with room again everything works and survives a restart.
TEST_F(FaultsTest, AFullDiskRefusesWritesClearlyAndKeepsWhatWasWritten) {
  StartLab({"comb1"});
  Configure("comb1");
  ConfigureKeeperd("comb1", {{"peer_tls", false}});
  MountSmallDisk("comb1", "/var/db/varnel", "16m");
  MountSmallDisk("comb1", "/usr/local/etc/varnel", "1m");
  t1_ = Start("comb1");
  Await("comb1", Leading);
  k1_ = StartKeeperd("comb1");
  const json before = R("comb1", "GetNodeConfig");
  Load load(*this, "disk-", {"comb1"});
  load.Start();
  ASSERT_TRUE(load.Await([&] { return load.AckedSince(FaultClock::time_point(), {"comb1"}) >= 5; }));
  load.Stop();
  const std::string config_before = ReadInComb("comb1", kKeeperdConfig);
  ASSERT_NE(config_before, "");

  FillDisk("comb1", "/var/db/varnel/filler");
  FillDisk("comb1", "/usr/local/etc/varnel/filler");
  Load full(*this, "full-", {"comb1"});
  full.Start();
  ASSERT_TRUE(full.Await([&] { return full.AnsweredSince(FaultClock::time_point(), {"comb1"}) >= 3; }))
      << t1_->Log() << k1_->Log();
  full.Stop();
  // A write is either refused, saying why, or acknowledged, and then it must be there after the
  // restart below (tallyd's log may hold room set aside before the disk filled).
  size_t full_acked = 0;
  for (const auto& w : full.Outcomes()) {
    full_acked += w.acked;
    if (!w.acked) {
      EXPECT_NE(w.answer.find("no space left on device"), std::string::npos) << w.id << ": " << w.answer;
    }
  }
  std::cout << "[ faults   ] writes on a full disk: " << full_acked << " acknowledged of " << full.Outcomes().size()
            << "; first answer: " << full.Outcomes().front().answer << "\n";

  ASSERT_TRUE(lab_->WriteFile("comb1", "/tmp/full.img", std::string(4096, 'i'), "0644"));
  json up = ClientJSON("comb1", {"upload", RPCAddr("comb1"), "-", "/tmp/full.img", "full.img", std::string(64, 'a')});
  const std::string up_error = up["response"].value("error", "") + up.value("details", "");
  EXPECT_NE(up_error.find("isostore: refusing upload: only"), std::string::npos) << up.dump();
  EXPECT_EQ(R("comb1", "ListISOs").value("isos", json::array()).size(), 0u);

  json changed = Call("comb1", "-", "UpdateNodeConfig",
                      {{"uplink", "em1"}, {"change_rationale", "disk full"}, {"change_evidence", "test"}});
  const std::string change_error = changed["response"].value("error", "") + changed.value("details", "");
  EXPECT_NE(change_error.find("no space left on device"), std::string::npos) << changed.dump();
  EXPECT_EQ(ReadInComb("comb1", kKeeperdConfig), config_before);
  EXPECT_EQ(R("comb1", "GetNodeConfig"), before);
  std::cout << "[ faults   ] a configuration change on a full disk: " << change_error << "\n";

  // Room again: writes are taken, and every acknowledged one is there after both daemons restart.
  ASSERT_TRUE(RemoveInComb("comb1", "/var/db/varnel/filler").ok());
  ASSERT_TRUE(RemoveInComb("comb1", "/usr/local/etc/varnel/filler").ok());
  Load again(*this, "again-", {"comb1"});
  again.Start();
  EXPECT_TRUE(again.Await([&] { return again.AckedSince(FaultClock::time_point(), {"comb1"}) >= 3; }))
      << t1_->Log() << k1_->Log();
  again.Stop();
  k1_->Stop();
  t1_->Stop();
  t1_ = Start("comb1");
  Await("comb1", Leading);
  k1_ = StartKeeperd("comb1");
  auto outcomes = load.Outcomes();
  for (const auto& w : full.Outcomes()) outcomes.push_back(w);
  for (const auto& w : again.Outcomes()) outcomes.push_back(w);
  EXPECT_EQ(Lost(outcomes, {"comb1"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel::e2e
