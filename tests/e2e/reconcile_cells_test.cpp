// Jails, HAST replicas and fetching through keeperd's reconciler, in simulated Combs with the real
// tallyd: a VNET jail from a base archive gets its epair, address and rules and loses all of them
// when deleted; a replicated VM runs on its HAST device with the replica secondary, and a keeperd
// restart over unchanged roles neither restarts hastd nor re-creates a resource; a VM whose
// installer image no Comb holds names the search in its phase error.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "internal/core/text.h"
#include "tests/e2e/reconcile_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// Each test sets a desired state through comb1's RPCs, polls the record until the reconciler has
// acted on it, and then checks the result from outside keeperd: files in the Comb, what the host
// tools print, and the log of tool runs. Those runs are logged from the Comb's start, so a test
// that cares about a later stretch takes a count first and compares against it.
class ReconcileCellsTest : public ReconcileLabTest {
 protected:
  // Waits for n more passes to end on the Comb, read from its keeperd's figures.
  void AwaitPasses(const std::string& comb, int n) {
    // The attempt stamp moves when a pass begins, so each turn of this loop sees one more pass
    // start. The turns share no deadline: every one gets its own Patience, and one that runs out
    // moves on without failing the test.
    for (int i = 0; i < n; ++i) {
      const std::string before = R(comb, "HostStats").value("last_reconcile_attempt_unix", "0");
      for (Patience pt; pt.More() && R(comb, "HostStats").value("last_reconcile_attempt_unix", "0") == before;) {
        std::this_thread::sleep_for(100ms);
      }
    }
    std::this_thread::sleep_for(1500ms);  // the pass that just started has ended
  }
  // One line for each logged run, in log order, so an index into the result is also an index into
  // Commands(comb).
  std::vector<std::string> Calls(const std::string& comb) {
    std::vector<std::string> out;
    for (const auto& r : lab_->Commands(comb)) out.push_back(core::Join(r.argv, " "));
    return out;
  }
  // Matches a whole command line, arguments included; a call with one more flag does not count.
  static bool Has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // The tool log keeps standard input as a digest, so a test that knows the text it expects hashes
  // it here and compares the two. The text goes in as an argument, byte for byte, and only print's
  // own newline is trimmed off.
  std::string Sha256(const std::string& comb, const std::string& text) {
    auto r = lab_->Exec(comb, {Python(), "-c", "import hashlib,sys;print(hashlib.sha256(sys.argv[1].encode()).hexdigest())",
                               text});
    return std::string(core::TrimSpace(r.out));
  }
};

TEST_F(ReconcileCellsTest, AVMWhoseISOIsMissingEverywhereNamesTheSearch) {
  StartColony({"comb1"});
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "inst"}, {"name", "inst"}, {"node_id", "comb1"},
                                             {"iso_name", "deb.iso"}}}})["error"],
            "");
  // With a single Comb there is no peer to fetch from, so the search has to end in an error phase.
  // The text below is compared in full: the step that failed, then the search's own message.
  json vm = Await("comb1", "VM", "inst", [](const json& v) { return Phase(v, "VM_PHASE_ERROR"); }, "failed");
  EXPECT_EQ(vm.value("phase_error", ""),
            "resolving ISO \"deb.iso\": image \"deb.iso\" not found on any known cluster node");
}

// An installer image that only comb2 holds: comb1's pass asks comb2 to push it, and the VM starts
// from the same bytes.
TEST_F(ReconcileCellsTest, AnImageOnlyAnotherCombHoldsIsPulledAndTheVMStarts) {
  StartColony({"comb1", "comb2"});
  // Hashes the file where it lies inside the Comb, so the same helper serves the source on comb2
  // and the copy on comb1.
  auto digest = [&](const std::string& comb, const std::string& path) {
    return std::string(core::TrimSpace(
        lab_->Exec(comb, {Python(), "-c", "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
                          path})
            .out));
  };
  // Random bytes make the digest unique to this run: equal digests at the end mean that comb1
  // holds this very content, whole and in order.
  ASSERT_TRUE(lab_->Exec("comb2", {Python(), "-c", "import os;open('/tmp/deb.iso','wb').write(os.urandom(1000000))"}).ok());
  const std::string sha = digest("comb2", "/tmp/deb.iso");
  // The upload goes to comb2 alone, while the VM below is placed on comb1, which leaves comb1 no
  // local copy to start from.
  auto up = Client("comb2").Run({"upload", RPCAddr("comb2"), "-", "/tmp/deb.iso", "deb.iso", sha});
  ASSERT_TRUE(up.ok()) << up.error << up.err;
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "inst"}, {"name", "inst"}, {"node_id", "comb1"},
                                             {"iso_name", "deb.iso"}}}})["error"],
            "");
  Await("comb1", "VM", "inst", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready");
  EXPECT_EQ(digest("comb1", "/var/db/varnel/isos/deb.iso"), sha);
}

TEST_F(ReconcileCellsTest, AVNETJailFromAnArchiveGetsItsEpairAddressAndRulesAndLosesThemWhenDeleted) {
  // The uplink matters here although the jail sits on a managed network: without one keeperd does
  // not drive pf, and the rule checks below would find nothing loaded.
  StartColony({"comb1"}, {{"uplink", "em0"}, {"jail_enabled", true}, {"jail_disk_size_mb", 16}});
  // A base archive made by the real tar.
  ASSERT_TRUE(lab_->Exec("comb1", {"mkdir", "-p", "/tmp/base/bin", "/var/db/varnel/isos"}).ok());
  ASSERT_TRUE(lab_->WriteFile("comb1", "/tmp/base/bin/sh", "#!/bin/sh\n", "0755"));
  // Archiving "." from within /tmp/base keeps the member names relative, so bin/sh unpacks at the
  // root of the jail and not under tmp/base.
  auto tar = lab_->Exec("comb1", {"tar", "-cJf", "/var/db/varnel/isos/base.txz", "-C", "/tmp/base", "."});
  ASSERT_TRUE(tar.ok()) << tar.error << tar.err;
  ASSERT_EQ(R("comb1", "CreateNetwork", {{"network", {{"id", "n1"}, {"name", "lan"}, {"vlan_id", 5},
                                                      {"subnet", "10.20.0.0/24"}}}})
                .value("error", ""),
            "");
  // The rule's extra pair of braces makes firewall_rules an array holding one object; with one
  // pair fewer it would be a bare object.
  json created = R("comb1", "CreateJail",
                   {{"jail", {{"id", "j1"}, {"name", "j1"}, {"node_id", "comb1"}, {"vnet", true}, {"network_id", "n1"},
                              {"base_archive_name", "base.txz"}, {"ip_address", "10.20.0.10"},
                              {"firewall_rules", {{{"direction", "in"}, {"action", "pass"}, {"protocol", "tcp"},
                                                   {"port_range", "8000-8080"}}}}}}});
  ASSERT_EQ(created.value("error", ""), "") << created.dump();
  json jail = Await("comb1", "Jail", "j1", [](const json& j) { return Phase(j, "JAIL_PHASE_READY"); }, "ready");
  const std::string ip = jail.value("ip_address", "");
  ASSERT_FALSE(ip.empty()) << jail.dump();

  const std::string record = lab_->ReadFile("comb1", "/var/db/varnel/jail-epairs.json");
  // With exceptions off, an empty or broken file parses to a discarded value, which the is_object
  // check turns into a readable failure instead of a throw.
  json parsed = json::parse(record, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << record;
  const std::string host = parsed["epairs"]["j1"].value("host_side", ""), inside = parsed["epairs"]["j1"].value("jail_side", "");
  ASSERT_FALSE(host.empty() || inside.empty()) << record;
  // The interface names are picked on the host, so they are read from the record first and then
  // put back into the expected text. That pins everything else: key order, two-space indent and no
  // newline at the end.
  EXPECT_EQ(record, "{\n  \"epairs\": {\n    \"j1\": {\n      \"host_side\": \"" + host +
                        "\",\n      \"jail_side\": \"" + inside + "\"\n    }\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat(lab_->HostPath("comb1", "/var/db/varnel/jail-epairs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::vector<std::string> calls = Calls("comb1");
  bool created_jail = std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
    // The closing " persist" bounds the interface name, so a longer name that merely begins with
    // the jail side does not match.
    return core::StartsWith(c, "jail -c ") && c.find(" vnet vnet.interface=" + inside + " persist") != std::string::npos;
  });
  EXPECT_TRUE(created_jail) << core::Join(calls, "\n");
  auto inet = lab_->Exec("comb1", {"jexec", "varnel-j1", "ifconfig", inside});
  EXPECT_NE(inet.out.find("inet " + ip + " "), std::string::npos) << inet.out << inet.err;
  // The range was given as 8000-8080 and pf writes ranges with a colon, so the text fed to pfctl
  // must read 8000:8080. The newline is part of the digest.
  const std::string want = Sha256("comb1", "pass in proto tcp from any to any port 8000:8080\n");
  bool loaded = false;
  for (const auto& r : lab_->Commands("comb1", "pfctl")) {
    if (core::Join(r.argv, " ").find("varnel/jail/j1") != std::string::npos && r.stdin_sha256 == want) loaded = true;
  }
  EXPECT_TRUE(loaded) << want;

  ASSERT_EQ(R("comb1", "DeleteJail", {{"id", "j1"}})["error"], "");
  // Await passes a null record once GetJail no longer finds the jail, so this waits for the purge
  // and not just for the deletion to be accepted.
  Await("comb1", "Jail", "j1", [](const json& j) { return j.is_null(); }, "purged");
  EXPECT_EQ(lab_->ReadFile("comb1", "/var/db/varnel/jail-epairs.json"), "{\n  \"epairs\": {}\n}");
  // Destroying either end of an epair removes both, so the host side's absence covers the jail
  // side too.
  EXPECT_FALSE(lab_->Exec("comb1", {"ifconfig", host}).ok());
  calls = Calls("comb1");
  EXPECT_TRUE(Has(calls, "ifconfig " + host + " destroy")) << core::Join(calls, "\n");
  EXPECT_TRUE(Has(calls, "pfctl -a varnel/jail/j1 -F rules")) << core::Join(calls, "\n");
  EXPECT_NE(::stat(lab_->HostPath("comb1", "/zroot/varnel/j1").c_str(), &st), 0);
}

// pfctl prints loaded rules in its own spelling; a pass over rules pf already enforces reads them
// back and loads nothing. keeperd drives pf once it has an uplink.
TEST_F(ReconcileCellsTest, APassOverAnUnchangedVMFirewallLoadsNothing) {
  StartColony({"comb1"}, {{"uplink", "em0"}});
  json rules = json::array();
  // One shape for each form a rule can take here: a single port, a range, an outbound block, and
  // icmp, which has no port and so an empty port_range.
  const std::vector<std::vector<std::string>> shapes = {
      {"in", "pass", "tcp", "22"}, {"in", "pass", "tcp", "8000-8080"}, {"out", "block", "udp", "53"}, {"in", "pass", "icmp", ""}};
  for (const auto& s : shapes) {
    rules.push_back({{"direction", s[0]}, {"action", s[1]}, {"protocol", s[2]}, {"port_range", s[3]}});
  }
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "fw"}, {"name", "fw"}, {"node_id", "comb1"},
                                             {"firewall_rules", rules}}}})["error"],
            "");
  Await("comb1", "VM", "fw", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready");
  // Counts exact command lines on this VM's anchor: "-f -" is a load from standard input, "-sr" a
  // read of the loaded rules.
  auto count = [&](const std::string& args) {
    int n = 0;
    for (const auto& c : Calls("comb1")) n += c == "pfctl -a varnel/vm-fw " + args;
    return n;
  };
  RunResult shown;
  for (Patience p; p.More(); std::this_thread::sleep_for(100ms)) {
    shown = lab_->Exec("comb1", {"pfctl", "-a", "varnel/vm-fw", "-sr"});
    // The rule was given as plain port 22; pf prints it as "port = 22" and adds the state options
    // it implies. Comparing the read-back with the sent text would therefore never match.
    if (shown.out.find("port = 22 flags S/SA keep state") != std::string::npos) break;
  }
  ASSERT_NE(shown.out.find("port = 22 flags S/SA keep state"), std::string::npos) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("port 8000:8080"), std::string::npos) << shown.out;
  // Both counts are taken after the poll above, so the -sr runs the test made itself cannot pass
  // for keeperd's reads later.
  const int loads = count("-f -"), reads = count("-sr");
  ASSERT_GE(loads, 1);
  // The pass that begins after the count has ended by the time the one after it begins.
  AwaitPasses("comb1", 2);
  EXPECT_EQ(count("-f -"), loads) << core::Join(Calls("comb1"), "\n");
  // More reads prove that the passes did look at the anchor; an unchanged load count alone would
  // also hold if no pass had run.
  EXPECT_GT(count("-sr"), reads);
}

// Covers both halves of the pair: the files and roles each Comb ends up with, then a second
// keeperd on comb1 that must recognise them as already right.
TEST_F(ReconcileCellsTest, AReplicatedVMRunsOnItsHASTDeviceAndARestartKeepsHastdAsItIs) {
  StartColony({"comb1", "comb2"}, {{"hast_enabled", true}});
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb1"},
                                           {"replica_node_id", "comb2"}}}})["error"],
            "");
  Await("comb1", "VM", "db", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready");

  const std::string a = lab_->Address("comb1"), b = lab_->Address("comb2");
  // Each Comb lists itself first, and the remote in a block is the other side's address. On comb1
  // the block "on comb1" names comb2's address and "on comb2" names comb1's; on comb2 the blocks
  // swap places, but each keeps its remote.
  auto conf = [](const std::string& self, const std::string& peer, const std::string& selfAddr,
                 const std::string& peerAddr) {
    const std::string local = "/zroot/varnel/hast-vm-db/backing.img";
    return "resource vm-db {\n  on " + self + " {\n    local " + local + "\n    remote " + peerAddr + "\n  }\n  on " +
           peer + " {\n    local " + local + "\n    remote " + selfAddr + "\n  }\n}\n";
  };
  EXPECT_EQ(lab_->ReadFile("comb1", "/etc/hast.conf"), conf("comb1", "comb2", a, b));
  // The VM being ready says nothing about comb2, whose own keeperd writes this file in a pass of
  // its own, hence the poll.
  for (Patience p; p.More() && lab_->ReadFile("comb2", "/etc/hast.conf").empty();) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab_->ReadFile("comb2", "/etc/hast.conf"), conf("comb2", "comb1", b, a));
  for (const char* c : {"comb1", "comb2"}) {
    auto mode = lab_->Exec(c, {Python(), "-c", "import os;print(oct(os.stat('/etc/hast.conf').st_mode & 0o777))"});
    EXPECT_EQ(core::TrimSpace(mode.out), "0o644") << c << mode.err;
  }
  EXPECT_NE(lab_->Exec("comb1", {"hastctl", "list", "vm-db"}).out.find("role: primary"), std::string::npos);
  std::string replica;
  for (Patience p; p.More() && replica.find("role: secondary") == std::string::npos;) {
    replica = lab_->Exec("comb2", {"hastctl", "list", "vm-db"}).out;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(replica.find("role: secondary"), std::string::npos) << replica;
  std::vector<std::string> calls = Calls("comb1");
  // The guest must be given the HAST device; running on backing.img directly would work too, but
  // nothing would reach the replica.
  bool onDevice = std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return core::StartsWith(c, "bhyve ") && c.find("/dev/hast/vm-db") != std::string::npos;
  });
  EXPECT_TRUE(onDevice) << core::Join(calls, "\n");

  // A keeperd restart over unchanged roles: two passes, no hastd restart, no resource re-created.
  keeperds_["comb1"].reset();
  // Taken after the old keeperd is gone and before the new one starts, so everything from this
  // index on belongs to the restarted one.
  const size_t before = lab_->Commands("comb1").size();
  keeperds_["comb1"] = StartKeeperd("comb1");
  AwaitPasses("comb1", 2);
  calls = Calls("comb1");
  for (size_t i = before; i < calls.size(); ++i) {
    EXPECT_NE(calls[i], "service hastd onerestart");
    // hastctl create initialises a resource's metadata afresh, so running it on a live resource
    // would discard what HAST knows of the replica's state.
    EXPECT_FALSE(core::StartsWith(calls[i], "hastctl create")) << calls[i];
  }
  EXPECT_NE(lab_->Exec("comb1", {"hastctl", "list", "vm-db"}).out.find("role: primary"), std::string::npos);
}

// A replicated jail's file system lies on the HAST device, and every start has to tell a new
// device from one that already holds the jail.
TEST_F(ReconcileCellsTest, AReplicatedJailIsFormattedOnceAcrossAStopAndStart) {
  StartColony({"comb1", "comb2"}, {{"hast_enabled", true}, {"jail_enabled", true}, {"jail_disk_size_mb", 16}});
  ASSERT_TRUE(lab_->Exec("comb1", {"mkdir", "-p", "/tmp/base/bin", "/var/db/varnel/isos"}).ok());
  ASSERT_TRUE(lab_->WriteFile("comb1", "/tmp/base/bin/sh", "#!/bin/sh\n", "0755"));
  ASSERT_TRUE(lab_->Exec("comb1", {"tar", "-czf", "/var/db/varnel/isos/base.tgz", "-C", "/tmp/base", "."}).ok());
  json created = R("comb1", "CreateJail", {{"jail", {{"id", "rj"}, {"name", "rj"}, {"node_id", "comb1"},
                                                     {"replica_node_id", "comb2"}, {"base_archive_name", "base.tgz"}}}});
  ASSERT_EQ(created.value("error", ""), "") << created.dump();
  Await("comb1", "Jail", "rj", [](const json& j) { return Phase(j, "JAIL_PHASE_READY"); }, "ready");
  ASSERT_EQ(R("comb1", "SetJailDesiredState", {{"id", "rj"}, {"desired_state", "JAIL_STATE_STOPPED"}})["error"], "");
  // Waiting for the stopped phase matters: otherwise the ready phase awaited below could be the
  // one left over from the first start.
  Await("comb1", "Jail", "rj", [](const json& j) { return Phase(j, "JAIL_PHASE_STOPPED"); }, "stopped");
  ASSERT_EQ(R("comb1", "SetJailDesiredState", {{"id", "rj"}, {"desired_state", "JAIL_STATE_RUNNING"}})["error"], "");
  Await("comb1", "Jail", "rj", [](const json& j) { return Phase(j, "JAIL_PHASE_READY"); }, "ready again");
  // Counts over the Comb's whole log, both starts included, so 1 means that the first start
  // formatted the device and the second left it alone.
  int newfs = 0;
  for (const auto& r : lab_->Commands("comb1", "newfs")) newfs += core::Join(r.argv, " ").find("/dev/hast/jail-rj") != std::string::npos;
  EXPECT_EQ(newfs, 1);
  EXPECT_EQ(lab_->ReadFile("comb1", "/varnel-jails/rj/bin/sh"), "#!/bin/sh\n");
}

// Three Combs, so that cutting off the owner still leaves two of three voters to agree on the
// move. comb1 leads and holds neither side of the resource, which keeps it reachable for every
// request here.
TEST_F(ReconcileCellsTest, AReplicatedVMFailsOverToItsReplicaAndTheMendedOwnerTurnsSecondary) {
  StartColony({"comb1", "comb2", "comb3"}, {{"hast_enabled", true}});
  ASSERT_EQ(R("comb1", "CreateVM", {{"vm", {{"id", "db"}, {"name", "db"}, {"node_id", "comb2"},
                                           {"replica_node_id", "comb3"}}}})["error"],
            "");
  Await("comb1", "VM", "db", [](const json& v) { return Phase(v, "VM_PHASE_READY"); }, "ready on comb2");
  auto role = [&](const std::string& comb) {
    std::string out = lab_->Exec(comb, {"hastctl", "list", "vm-db"}).out;
    size_t at = out.find("role: ");
    // Takes the text between "role: " (6 characters) and the end of its line: with the label at 2
    // and the newline at 15, the length is 15 - 2 - 6 = 7, "primary". Output without the label
    // gives an empty string, which matches no awaited role.
    return at == std::string::npos ? std::string() : out.substr(at + 6, out.find('\n', at) - at - 6);
  };
  auto awaitRole = [&](const std::string& comb, const std::string& want) {
    for (Patience p; p.More() && role(comb) != want;) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(role(comb), want) << comb;
  };
  // comb3 must be seen as secondary before the cut, so that finding it primary later shows a
  // promotion.
  awaitRole("comb3", "secondary");

  std::string err;
  ASSERT_TRUE(lab_->Cut("comb2", &err)) << err;
  json moved = R("comb1", "MigrateVM", {{"id", "db"}, {"target_node_id", "comb3"}});
  ASSERT_EQ(moved.value("error", ""), "") << moved.dump();
  Await("comb1", "VM", "db",
        [](const json& v) { return Phase(v, "VM_PHASE_READY") && v.value("node_id", "") == "comb3"; }, "ready on comb3");
  // The phase read above may still be the one comb2 reported before the move; what shows the takeover
  // is comb3 promoting its side and starting the guest on the HAST device.
  auto startedOnHAST = [&] {
    // The log is read anew on each call, since the poll below waits for it to grow.
    std::vector<std::string> calls = Calls("comb3");
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
      return core::StartsWith(c, "bhyve ") && c.find("/dev/hast/vm-db") != std::string::npos;
    });
  };
  for (Patience p; p.More() && !startedOnHAST();) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(startedOnHAST()) << core::Join(Calls("comb3"), "\n") << keeperds_["comb3"]->Log();
  awaitRole("comb3", "primary");

  // While cut off, comb2 could not learn of the move, so it comes back as the former primary and
  // must stop its guest and step down to follow comb3.
  ASSERT_TRUE(lab_->Mend("comb2", &err)) << err;
  awaitRole("comb2", "secondary");
  bool stopped = false;
  for (Patience p; p.More() && !stopped;) {
    // A bhyve guest has its node under /dev/vmm until it is destroyed. Comparing with "False"
    // means that a probe which fails and prints nothing is not taken for a stopped guest.
    stopped = core::TrimSpace(lab_->Exec("comb2", {Python(), "-c", "import os;print(os.path.exists('/dev/vmm/varnel-db'))"}).out) == "False";
    if (!stopped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stopped) << keeperds_["comb2"]->Log();
  // The dataset has to outlive the guest: it is the backing store of the side that is now
  // secondary.
  EXPECT_TRUE(lab_->Exec("comb2", {"zfs", "list", "-H", "-o", "name", "zroot/varnel/hast-vm-db"}).ok());
}

}  // namespace
}  // namespace varnel::e2e
