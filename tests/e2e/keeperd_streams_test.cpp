// Two Combs with tallyd and keeperd each, the simulated zfs and bhyve beneath: images uploaded and
// pushed across, the upload limit, jail templates and VM snapshots sent between the Combs, a VM's
// console and serial log, and the orphaned HAST backing datasets.
#include <openssl/sha.h>

#include <thread>

#include "internal/core/text.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

class KeeperdStreamsTest : public KeeperdLabTest {
 protected:
  // comb1 leads, comb2 follows; keeperd's own node id on comb1 is keeperd1 when apart is set;
  // with tls, keeperds serve TLS and reach each other over peer TLS against the Colony CA.
  // The plain Colony is shared by the cases that ask for it.
  void StartColony(bool apart = false, bool tls = false) {
    if (!apart && !tls && Reuse("plain")) return;
    StartLab({"comb1", "comb2"});
    StartTallydColony({"comb1", "comb2"});
    for (const char* c : {"comb1", "comb2"}) {
      ASSERT_TRUE(lab_->Exec(c, {"zfs", "create", "-p", "zroot/varnel"}).ok());
      json extra = {{"peer_tls", false}};
      if (tls) {
        if (pki_.empty()) MakeCertificates({"comb1", "comb2"});
        extra = TLSSettings({"comb1", "comb2"});
      }
      if (apart && std::string(c) == "comb1") extra["node_id"] = "keeperd1";
      extra["bhyve_bootrom"] = "/tmp/rom/ROM";  // bhyve configured: consoles, serial logs, the VM list
      ConfigureKeeperd(c, extra);
    }
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
  }
  json R(const std::string& comb, const std::string& method, const json& req = json::object()) {
    json r = pki_.empty() ? Call(comb, "-", method, req) : Call(comb, "-", method, req, pki_ + "/ca.pem", comb);
    EXPECT_EQ(r.value("code", ""), "OK") << method << " on " << comb << ": " << r.dump();
    return r["response"];
  }
  json Upload(const std::string& comb, const std::string& target, const std::string& file, const std::string& name,
              const std::string& sha) {
    return ClientJSON(comb, {"upload", RPCAddr(target), "-", file, name, sha});
  }
  json Console(const std::string& comb, const json& first) {
    return ClientJSON(comb, {"console", RPCAddr(comb), "-", first.dump()});
  }
  std::string Sh(const std::string& comb, const std::string& script) {
    auto r = lab_->Shell(comb, script);
    EXPECT_TRUE(r.ok()) << script << ": " << r.err;
    return r.out;
  }
  json CreateVM(const std::string& id, const std::string& node, json extra = json::object()) {
    json vm = {{"id", id}, {"name", id}, {"vcpus", 1}, {"memory_mb", 256}, {"node_id", node},
               {"desired_state", "VM_STATE_STOPPED"}};
    vm.update(extra);
    json r = R("comb1", "CreateVM", {{"vm", vm}});
    EXPECT_EQ(r.value("error", ""), "") << r.dump();
    return r;
  }
  std::string PeerAddr(const std::string& comb) { return lab_->Address(comb) + ":17700"; }
  // A simulated bhyve guest named for the physical identity id on comb1, its console on 5900.
  void StartGuest(const std::string& id) {
    Sh("comb1", "mkdir -p /var/run/varnel/bhyve /tmp/rom && echo > /tmp/rom/ROM && "
                "daemon -f -p /var/run/varnel/bhyve/varnel-" + id + ".pid bhyve -c 1 -m 256M -H -s 0,hostbridge "
                "-s 29,fbuf,tcp=127.0.0.1:5900,w=1024,h=768 -s 30,xhci,tablet -s 31,lpc -l bootrom,/tmp/rom/ROM "
                "varnel-" + id + " && printf 5900 > /var/run/varnel/bhyve/varnel-" + id + ".vnc");
  }
};

TEST_F(KeeperdStreamsTest, ImagesUploadWithTheirDigestPushAcrossAndAreLimited) {
  StartColony();
  std::string image;
  for (uint64_t i = 0; i < 1000000; ++i) image += static_cast<char>(i * 7919 % 251);
  ASSERT_TRUE(lab_->WriteFile("comb1", "/tmp/disk.img", image, "0644"));
  const std::string isos = "ls -A /var/db/varnel/isos 2>/dev/null; true";

  json wrong = Upload("comb1", "comb1", "/tmp/disk.img", "disk.img", std::string(64, 'a'));
  ASSERT_EQ(wrong.value("code", ""), "OK") << wrong.dump();
  EXPECT_EQ(wrong["response"].value("error", "").rfind("isostore: sha256 mismatch: got " + Sha256Hex(image), 0), 0u)
      << wrong.dump();
  EXPECT_EQ(Sh("comb1", isos), "");

  json right = Upload("comb1", "comb1", "/tmp/disk.img", "disk.img", Sha256Hex(image));
  ASSERT_EQ(right["response"].value("error", ""), "") << right.dump();
  EXPECT_EQ(right["response"].value("size_bytes", ""), "1000000");
  EXPECT_EQ(right["response"].value("sha256", ""), Sha256Hex(image));

  // Pushed to comb2 with the digest recorded beside it; comb2's store checks and keeps it.
  json pushed = R("comb1", "PushISOTo", {{"name", "disk.img"}, {"target_node_id", "comb2"}});
  EXPECT_EQ(pushed.value("error", ""), "") << pushed.dump() << k1_->Log() << k2_->Log();
  json listed = R("comb2", "ListISOs");
  ASSERT_EQ(listed["isos"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["isos"][0]["sha256"], Sha256Hex(image));
  EXPECT_TRUE(lab_->ReadFile("comb2", "/var/db/varnel/isos/disk.img") == image);
  EXPECT_EQ(R("comb1", "PushISOTo", {{"name", "disk.img"}, {"target_node_id", "comb9"}})["error"],
            "unknown node \"comb9\"");
  EXPECT_EQ(R("comb1", "PushISOTo", {{"name", "none.img"}, {"target_node_id", "comb2"}})["error"],
            "\"none.img\" is not present on this node");

  // Four uploads held open from two hosts; the fifth is refused before any frame.
  for (const char* c : {"comb1", "comb2"}) {
    auto held = Client(c).Run({"hold", "uploads", RPCAddr("comb1"), "-", "2"});
    ASSERT_TRUE(held.ok()) << held.error << held.err;
  }
  const std::string full =
      "manager: too many concurrent ISO uploads in progress (4); try again once one finishes";
  json fifth;
  for (Patience p; p.More();) {
    fifth = Upload("comb2", "comb1", "/dev/null", "fifth.img", Sha256Hex(""));
    if (fifth.value("details", "") == full) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(fifth.value("code", ""), "UNKNOWN") << fifth.dump() << k1_->Log();
  EXPECT_EQ(fifth.value("details", ""), full);
  // Their calls end, and so do their admissions.
  for (const char* c : {"comb1", "comb2"}) EXPECT_TRUE(Client(c).Run({"release", "uploads"}).ok());
  json again;
  for (Patience p; p.More();) {
    again = Upload("comb1", "comb1", "/tmp/disk.img", "again.img", Sha256Hex(image));
    if (again.value("code", "") == "OK") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(again["response"].value("error", ""), "") << again.dump();
}

TEST_F(KeeperdStreamsTest, TemplatesSnapshotsAndConsoleAcrossCombs) {
  StartColony();
  // A jail template on comb1, sent to comb2; a second push meets the existing one.
  Sh("comb1", "zfs create -p zroot/varnel/templates/base && echo hi > /zroot/varnel/templates/base/f && "
              "zfs snapshot zroot/varnel/templates/base@varnel-template");
  json tpl = R("comb1", "PushJailTemplateTo", {{"name", "base"}, {"target_node_id", "comb2"}});
  EXPECT_EQ(tpl.value("error", ""), "") << tpl.dump() << k2_->Log();
  EXPECT_EQ(R("comb2", "ListJailTemplateNames")["names"], json::array({"base"}));
  EXPECT_EQ(R("comb1", "PushJailTemplateTo", {{"name", "base"}, {"target_node_id", "comb2"}})
                .value("error", "")
                .rfind("pushing to \"comb2\": " + PeerAddr("comb2") + " rejected the jail template: zfs receive ", 0),
            0u);

  EXPECT_EQ(R("comb1", "PushJailTemplateTo", {{"name", "a/../b"}, {"target_node_id", "comb2"}})["error"],
            "reading local template \"a/../b\": zfs: invalid dataset name \"templates/a/../b\"");

  // A receive whose client goes away mid-stream: zfs receive is stopped and leaves nothing.
  auto cut = Client("comb2").Run({"cut-template", RPCAddr("comb2"), "-", "cut"});
  ASSERT_TRUE(cut.ok()) << cut.err;
  std::string left;
  for (Patience p; p.More();) {
    left = Sh("comb2", "ps -o args= -ax | while read -r l; do case \"$l\" in *rece[i]ve*templates/c[u]t*) echo \"$l\";; "
                       "esac; done; zfs list -H -o name -r zroot/varnel/templates");
    if (left == "zroot/varnel/templates\nzroot/varnel/templates/base\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "zroot/varnel/templates\nzroot/varnel/templates/base\n") << k2_->Log();

  // A VM's snapshot: taken on comb1, pushed to comb2 twice, restored and deleted on comb1.
  CreateVM("web", "comb1");
  Sh("comb1", "zfs create zroot/varnel/web && echo disk > /zroot/varnel/web/disk.img");
  EXPECT_EQ(R("comb1", "CreateVMSnapshot", {{"id", "web"}, {"snapshot_name", "s1"}})["error"], "");
  json snap = {{"id", "web"}, {"snapshot_name", "s1"}, {"target_node_id", "comb2"}};
  EXPECT_EQ(R("comb1", "PushVMSnapshotTo", snap)["error"], "") << k2_->Log();
  EXPECT_EQ(R("comb2", "ListVMSnapshots", {{"id", "web"}})["snapshot_names"], json::array({"s1"}));
  EXPECT_EQ(R("comb1", "PushVMSnapshotTo", snap)["error"],
            "pushing to \"comb2\": " + PeerAddr("comb2") +
                " rejected the VM snapshot: VM \"web\" already has a snapshot named \"s1\" on this node");
  Sh("comb1", "echo changed > /zroot/varnel/web/disk.img");
  EXPECT_EQ(R("comb1", "RestoreVMSnapshot", {{"id", "web"}, {"snapshot_name", "s1"}})["error"], "");
  EXPECT_EQ(Sh("comb1", "cat /zroot/varnel/web/disk.img"), "disk\n");
  EXPECT_EQ(R("comb1", "DeleteVMSnapshot", {{"id", "web"}, {"snapshot_name", "s1"}})["error"], "");
  EXPECT_EQ(R("comb1", "ListVMSnapshots", {{"id", "web"}})["snapshot_names"], json::array());

  // A sender naming another dataset (here a disk comb2 holds) is refused before any data.
  Sh("comb1", "zfs create zroot/varnel/other && zfs snapshot zroot/varnel/other@s2");
  Sh("comb2", "zfs create zroot/varnel/other && echo precious > /zroot/varnel/other/disk.img");
  json hijack = R("comb1", "PushVMSnapshotTo",
                  {{"id", "web"}, {"snapshot_name", "s2"}, {"target_node_id", "comb2"}, {"physical_id", "other"}});
  EXPECT_EQ(hijack["error"], "pushing to \"comb2\": " + PeerAddr("comb2") +
                                 " rejected the VM snapshot: physical_id \"other\" is not the physical identity of VM "
                                 "\"web\"; refusing to receive a snapshot into another dataset");
  EXPECT_EQ(Sh("comb2", "cat /zroot/varnel/other/disk.img; zfs list -H -o name -t snapshot -r zroot/varnel/other"),
            "precious\n");

  // Renamed, the VM keeps its dataset; the follower finds it through its own replica.
  json renamed = R("comb2", "RenameVMIdentity", {{"source_id", "web"}, {"destination_id", "web2"},
                                                 {"expected_node_id", "comb1"}});
  ASSERT_EQ(renamed.value("error", ""), "") << renamed.dump();
  json onFollower;
  for (Patience p; p.More();) {
    onFollower = R("comb2", "ListVMSnapshots", {{"id", "web2"}});
    if (onFollower["snapshot_names"] == json::array({"s1"})) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(onFollower["snapshot_names"], json::array({"s1"})) << onFollower.dump();

  // The renamed VM's console and serial log are found by its physical identity.
  StartGuest("web");
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/run/varnel/bhyve/varnel-web.serial.log", std::string(2097152, 'a'),
                              "0600"));
  json badFirst = Console("comb1", {{"data", "aGVsbG8="}});
  EXPECT_EQ(badFirst.value("code", ""), "UNKNOWN") << badFirst.dump();
  EXPECT_EQ(badFirst.value("details", ""), "first console tunnel frame must open a VM");
  json banner;
  for (Patience p; p.More();) {
    banner = Console("comb1", {{"open", {{"id", "web2"}}}});
    if (banner.value("data", "").rfind("RFB", 0) == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(banner.value("data", "").substr(0, 12), "RFB 003.008\n") << banner.dump() << k1_->Log();
  json outOfOrder = Console("comb1", json::array({{{"open", {{"id", "web2"}}}}, {{"data", ""}}}));
  EXPECT_EQ(outOfOrder.value("code", ""), "UNKNOWN") << outOfOrder.dump();
  EXPECT_EQ(outOfOrder.value("details", ""), "console tunnel accepts only data after open");
  // Desired stopped, but bhyve runs it here (its console answered): its disk is not rolled back under it.
  EXPECT_EQ(R("comb1", "RestoreVMSnapshot", {{"id", "web2"}, {"snapshot_name", "s1"}})["error"],
            "VM \"web2\" must be stopped before restoring a snapshot");
  json log = R("comb1", "GetVMSerialLog", {{"id", "web2"}, {"max_bytes", 5000000}});
  EXPECT_EQ(log.value("content", "").size(), 1048576u) << log.dump().substr(0, 300);
  EXPECT_EQ(log.value("truncated", false), true);
  EXPECT_EQ(R("comb2", "GetVMSerialLog", {{"id", "web2"}})["error"], "raft: this node is not the leader");
  Sh("comb1", "bhyvectl --vm=varnel-web --destroy; true");
}

TEST_F(KeeperdStreamsTest, AConsoleTunnelFromAnotherCombCarriesTheGuestsBanner) {
  StartColony(false, /*tls=*/true);
  CreateVM("web", "comb1");
  StartGuest("web");
  const std::string probe = "/usr/local/libexec/varnel/console-probe";
  std::string err;
  ASSERT_TRUE(lab_->InstallProgram("comb2", probe, detail::Env("VARNEL_BINARY_DIR") + "/tests/e2e/console-probe", &err))
      << err;
  RunResult banner;
  for (Patience p; p.More();) {
    banner = lab_->Exec("comb2", {probe, PeerAddr("comb1"), kColonyCA, "comb1", "web", "12"});
    if (banner.out == "RFB 003.008\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(banner.out, "RFB 003.008\n") << banner.err << k1_->Log();
  // On a plaintext peer link the tunnel is refused before anything is dialled.
  auto plain = lab_->Exec("comb2", {probe, PeerAddr("comb1"), "-", "comb1", "web", "12"});
  EXPECT_EQ(plain.out.rfind("error: refusing to open a VM console tunnel to a peer: peer_tls is false", 0), 0u)
      << plain.out;
  Sh("comb1", "bhyvectl --vm=varnel-web --destroy; true");
}

// A console tunnel left open holds a stop only for keeperd's grace; then it is cancelled and
// keeperd exits as after any stop.
TEST_F(KeeperdStreamsTest, SIGTERMWithAConsoleTunnelOpenExitsWithinTheGrace) {
  StartColony(false, /*tls=*/true);
  CreateVM("web", "comb1");
  StartGuest("web");
  const std::string probe = "/usr/local/libexec/varnel/console-probe";
  std::string err;
  ASSERT_TRUE(lab_->InstallProgram("comb2", probe, detail::Env("VARNEL_BINARY_DIR") + "/tests/e2e/console-probe", &err))
      << err;
  // It asks for more than the banner, so the tunnel stays open until keeperd ends it.
  Sh("comb2", probe + " " + PeerAddr("comb1") + " " + kColonyCA + " comb1 web 100000 >/tmp/probe.out 2>&1 &");
  // keeperd's own connection to the guest's console (port 5900 is 170C), established.
  bool open = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !open && std::chrono::steady_clock::now() < deadline;) {
    open = Sh("comb1", "cat /proc/net/tcp").find(":170C 01 ") != std::string::npos;
    if (!open) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(open) << k1_->Log();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(k1_->Stop(30s), 0) << k1_->Log();
  // The probe itself gives up after 20 s; keeperd must not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(k1_->Log().find("keeperd: shutting down"), std::string::npos) << k1_->Log();
  Sh("comb1", "bhyvectl --vm=varnel-web --destroy; true");
}

// An upload in flight holds a stop no longer than a console tunnel does, and the part of the
// image it had written goes with it.
TEST_F(KeeperdStreamsTest, SIGTERMWithAnUploadInFlightExitsWithinTheGraceAndKeepsNoPartialImage) {
  StartColony();
  const std::string isos = "ls -A /var/db/varnel/isos 2>/dev/null; true";
  // The shared Colony may hold images of earlier cases: the store must end as it was.
  const std::string before = Sh("comb1", isos);
  const size_t listed = R("comb1", "ListISOs").value("isos", json::array()).size();
  auto held = Client("comb2").Run({"hold", "upload", RPCAddr("comb1"), "-", "1"});
  ASSERT_TRUE(held.ok()) << held.error << held.err;
  // The upload's first chunk is staged beside the store.
  std::string staged;
  for (Patience p; p.More() && staged.find(".upload-") == std::string::npos; std::this_thread::sleep_for(100ms)) {
    staged = Sh("comb1", isos);
  }
  ASSERT_NE(staged.find(".upload-"), std::string::npos) << staged << k1_->Log();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(k1_->Stop(30s), 0) << k1_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(k1_->Log().find("keeperd: shutting down"), std::string::npos) << k1_->Log();
  EXPECT_EQ(Sh("comb1", isos), before);
  EXPECT_TRUE(Client("comb2").Run({"release", "upload"}).ok());
  // Started again, keeperd lists no new image.
  k1_ = StartKeeperd("comb1");
  EXPECT_EQ(R("comb1", "ListISOs").value("isos", json::array()).size(), listed);
  EXPECT_EQ(Sh("comb1", isos), before);
}

TEST_F(KeeperdStreamsTest, OrphanedBackingDatasetsCountTallydsNodeId) {
  StartColony(/*apart=*/true);
  CreateVM("db", "comb1");
  CreateVM("web", "comb2", {{"replica_node_id", "comb1"}});
  Sh("comb1", "zfs create zroot/varnel/hast-vm-db && zfs create zroot/varnel/hast-vm-web && "
              "zfs create zroot/varnel/hast-vm-gone && zfs create -p zroot/varnel/x/hast-vm-nested");
  json listed;
  for (Patience p; p.More();) {
    listed = R("comb1", "ListOrphanedHASTResources");
    if (listed["resources"].size() == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(listed["resources"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["resources"][0]["dataset_name"], "hast-vm-gone");
  EXPECT_NE(listed["resources"][0].value("used_size", ""), "");
  EXPECT_EQ(R("comb1", "CleanupOrphanedHASTResource", {{"resource_type", "VM"}, {"resource_id", "gone"}})["error"],
            "resource_type must be \"vm\" or \"jail\", got \"VM\"");
  EXPECT_EQ(R("comb1", "CleanupOrphanedHASTResource", {{"resource_type", "vm"}, {"resource_id", "db"}})["error"],
            "vm \"db\" is no longer orphaned - a record on this node now references it again; refusing to destroy "
            "its data");
  EXPECT_EQ(R("comb1", "CleanupOrphanedHASTResource", {{"resource_type", "vm"}, {"resource_id", "gone"}})["error"],
            "");
  std::string left;
  for (const std::string& line : core::Fields(Sh("comb1", "zfs list -H -o name -r zroot/varnel"))) {
    if (line.find("hast-") != std::string::npos) left += line + "\n";
  }
  EXPECT_EQ(left, "zroot/varnel/hast-vm-db\nzroot/varnel/hast-vm-web\nzroot/varnel/x/hast-vm-nested\n");
}

}  // namespace
}  // namespace varnel::e2e
