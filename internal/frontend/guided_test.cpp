// The guided creation rules: the label tables, the image-field verdicts and cues, the placement
// verdicts, every re-check rule of a submitted form and their order, the replica choices, the
// clone sources and their script JSON; then the page, the replica fragment and the create
// endpoints against a scripted keeperd.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/guided.h"
#include "internal/frontend/labels.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using namespace std::chrono_literals;

// Exact wording is pinned as well as table sizes, so adding a row or rewording a label in the
// label tables fails here until the expected values are changed too.
TEST(LabelTables, HoldEveryKeyAndNothingElse) {
  const auto& t = packageLabels();
  // The size is asserted fatally because the loop below reads four elements by index; a shorter
  // table would otherwise be read past its end.
  ASSERT_EQ(t.evidenceStatusOptions.size(), 4u);
  const char* order[] = {"unobserved", "supported", "contradicted", "not_applicable"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.evidenceStatusOptions[i].Value, order[i]);
    // Each option's label must equal the entry under the same key in the label map, so a choice
    // offered in a form and the text shown for a stored value can't drift apart.
    EXPECT_EQ(t.evidenceStatusOptions[i].Label, labelOf(t.evidenceStatusLabels, order[i]));
  }
  EXPECT_EQ(t.evidenceStatusOptions[1].Label, "supported - a check confirmed the evidence; requires a last-verified time");
  // Three tables share one key set of five claim states. Lookup is exact and case-sensitive and a
  // miss gives "", so "Supported" with a capital finds nothing although "supported" is an evidence
  // status key.
  for (const auto* table : {&t.claimStateShort, &t.claimStateLong, &t.claimStateBadge}) {
    EXPECT_EQ(table->size(), 5u);
    EXPECT_EQ(labelOf(*table, "verified"), "");
    EXPECT_EQ(labelOf(*table, "Supported"), "");
  }
  // A badge's text may differ from its key: "contradicted" is shown as "contradictory", so the
  // label can't be used as a key again.
  EXPECT_EQ(labelOf(t.claimStateBadge, "contradicted"), "contradictory");
  EXPECT_EQ(labelOf(t.claimStateLong, "unknown"), "Unknown - no evidence either way, which is not the same as true");
  // Rank 0 is a real rank, which is why an unlisted service has to come back as nullopt and not as
  // zero.
  EXPECT_EQ(nodeServiceRank("varnel_keeperd"), 0);
  EXPECT_EQ(nodeServiceRank("varnel_tallyd"), 3);
  EXPECT_EQ(nodeServiceRank("sshd"), std::nullopt);
  // This table's key is spelled with a hyphen, while the evidence status key above has an
  // underscore. The two are not interchangeable.
  EXPECT_EQ(labelOf(t.overviewStateLabels, "not-applicable"), "Not applicable");
  EXPECT_EQ(combViewLabel("matrix"), "Matrix");
  EXPECT_EQ(combViewLabel("grid"), "");
  EXPECT_EQ(t.installerCues.size(), 2u);
  EXPECT_EQ(t.baseImageReasons.size(), 2u);
  EXPECT_EQ(t.baseArchiveCues.size(), 3u);
}

// Trimming and lowering come before an exact match, so " JAIL " is accepted while "vms" is not
// taken as a form of "vm". Anything unrecognised becomes "".
TEST(GuidedKind, ParsesTrimmedAndLowered) {
  EXPECT_EQ(parseGuidedKind(" JAIL "), "jail");
  EXPECT_EQ(parseGuidedKind("Vm"), "vm");
  EXPECT_EQ(parseGuidedKind("x"), "");
  EXPECT_EQ(parseGuidedKind(""), "");
  EXPECT_EQ(parseGuidedKind("vms"), "");
  EXPECT_EQ(guidedKindAction("jail"), "/jails");
  // An empty kind falls back to the VM endpoint. Together with the parser this makes an unknown
  // kind in a URL behave as a VM, which the page test below relies on.
  EXPECT_EQ(guidedKindAction(""), "/vms");
}

// The same file names are tried against several roles because a verdict depends on the field as
// much as on the file: "memstick.img" passes all three, while "base.txz" is refused both as
// installer and as base image.
TEST(GuidedImageRoles, VerdictsAndCuesOfEveryTableRow) {
  struct Case {
    // The role is held by address, so the accessors must return references to objects that outlive
    // the table of cases.
    const guidedImageRole* role;
    std::string name;
    bool available;
    std::string cue;     // when refused
    std::string reason;  // when refused; "" to skip
  };
  const auto& inst = installerImageRole();
  const auto& base = baseImageRole();
  const auto& arch = baseArchiveRole();
  // Compression is judged per field. "install.iso.xz" is refused as installer media for being
  // compressed, but as a base image for being boot media; the prepared ".raw.xz" disk is refused
  // in the first field and accepted in the second.
  std::vector<Case> cases = {
      {&inst, "install.iso", true, "", ""},
      {&inst, "disk.raw", true, "", ""},
      {&inst, "memstick.img", true, "", ""},
      {&inst, "install.iso.xz", false, "compressed media cannot be attached as installer media",
       "install.iso.xz is compressed. Compressed images can seed a VM's Base image, but installer media must be "
       "uploaded uncompressed"},
      {&inst, "base.txz", false, "a jail userland archive, not boot media",
       "Installer image cannot be \"base.txz\": base.txz is a compressed userland archive (.txz-style): that is "
       "extracted into a jail's root filesystem, and bhyve has no way to boot or attach one. Use it as the base "
       "archive on a jail instead."},
      {&inst, "FreeBSD-14.1-RELEASE-amd64-ufs.raw", false, "a prepared VM disk, not boot media", ""},
      {&inst, "FreeBSD-14.1-RELEASE-amd64-ufs.raw.xz", false, "compressed media cannot be attached as installer media",
       ""},
      {&base, "install.iso.xz", false, "boot media, not a starting disk", ""},
      {&base, "base.txz", false, "a jail userland archive, not a disk", ""},
      {&base, "FreeBSD-14.1-RELEASE-amd64-ufs.raw.xz", true, "", ""},
      {&base, "disk.qcow2", true, "", ""},
      {&base, "memstick.img", true, "", ""},
      {&arch, "base.tar.xz", true, "", ""},
      {&arch, "memstick.img", true, "", ""},
      {&arch, "install.iso", false, "installer media, not a userland archive",
       "Base archive cannot be \"install.iso\": install.iso is a bootable installer image. A jail's root is "
       "populated by extracting a userland archive into it, never by attaching install media. Use install.iso as a "
       "VM's installer image instead."},
      {&arch, "disk.raw", false, "a VM disk image, not a userland archive", ""},
      {&arch, "FreeBSD-14.1-RELEASE-amd64-zfs.raw", false, "a VM disk image, not a userland archive", ""},
  };
  for (const auto& c : cases) {
    auto v = c.role->verdict(c.name);
    EXPECT_EQ(v.available, c.available) << c.role->label << " " << c.name;
    // A reason is present exactly when the file is refused. This runs for each row, so rows that
    // leave out the full sentence still prove that some reason was given.
    EXPECT_EQ(v.reason.empty(), c.available) << c.name;
    if (!c.available) {
      // The cue is the short text for an option label and the reason the full sentence. They come
      // from separate calls, so both have to be checked to see that they agree on the cause.
      EXPECT_EQ(cueFor(c.name, *c.role), c.cue) << c.role->label << " " << c.name;
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(v.reason, c.reason) << c.name;
    }
  }
}

TEST(GuidedImageRoles, NamesAreFilledOnceAndQuoted) {
  // A name holding the placeholder is put in as it is, never expanded again.
  EXPECT_EQ(fillNameFormat("%[1]s and %[1]s.", "a%[1]s"), "a%[1]s and a%[1]s.");
  // The name holds a quote and angle brackets. In the sentence its first mention is quoted with a
  // backslash escape and later mentions are put in raw; HTML escaping is left to the page.
  auto v = baseArchiveRole().verdict("x\"<b>.iso");
  EXPECT_FALSE(v.available);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with this text". The same idiom is used throughout these tests.
  EXPECT_EQ(v.reason.rfind("Base archive cannot be \"x\\\"<b>.iso\": x\"<b>.iso is a bootable", 0), 0u) << v.reason;
  EXPECT_NE(v.reason.find("Use x\"<b>.iso as a VM's installer image instead."), std::string::npos);
  // A kind outside the reason table: the generic sentence and cue.
  guidedImageRole bare = baseArchiveRole();
  // This changes a local copy, so clearing the two tables doesn't disturb the role that the other
  // tests read.
  bare.reasons = nullptr;
  bare.cues = nullptr;
  EXPECT_EQ(bare.verdict("a.iso").reason,
            "Base archive \"a.iso\" is a installer image, which this field cannot use");
  EXPECT_EQ(cueFor("a.iso", bare), "wrong type for this field");
}

// Refused images stay in the list, in their original place and with a label that says why, so a
// user can see that a file was found but can't be used here.
TEST(GuidedImageRoles, OptionsKeepRowOrderAndLabelRefusals) {
  std::vector<isoRowView> rows(3);
  rows[0].Name = "install.iso.xz";
  rows[0].Comment = "14.1 installer";
  rows[1].Name = "disk.raw";
  // Only this row sets a size, to show that the value travels with its own row: 20480 must come
  // out at index 1.
  rows[1].DefaultSizeMB = 20480;
  rows[2].Name = "base.txz";
  auto opts = guidedImageOptions(rows, baseImageRole());
  ASSERT_EQ(opts.size(), 3u);
  // The label is built from the name, then " - " and the comment if there is one, then the cue if
  // the file is refused. "disk.raw" has neither, so its label is the bare name.
  EXPECT_EQ(opts[0].Label, "install.iso.xz - 14.1 installer \u2014 unavailable: boot media, not a starting disk");
  EXPECT_FALSE(opts[0].Available);
  EXPECT_EQ(opts[0].Comment, "14.1 installer");
  EXPECT_EQ(opts[1].Label, "disk.raw");
  EXPECT_TRUE(opts[1].Available);
  EXPECT_EQ(opts[1].Reason, "");
  EXPECT_EQ(opts[1].DefaultSizeMB, 20480u);
  EXPECT_EQ(opts[2].Value, "base.txz");
  EXPECT_FALSE(opts[2].Available);
}

// Only a definite "no" makes a Comb unavailable. One that did not answer stays selectable for both
// kinds, even though its flags are all false.
TEST(GuidedPlacement, VerdictsPerKind) {
  placementHiveView silent{"c1", false, false, false, "connection refused"};
  // This row and the next differ only in the last flag. That flag separates a jail setting that
  // was never stated from one that is switched off, and only the second refuses a jail.
  placementHiveView noJailSetting{"c2", true, false, false, ""};
  placementHiveView jailsOff{"c3", true, false, true, ""};
  placementHiveView noBhyve{"c4", false, true, true, ""};
  EXPECT_FALSE(placementUnavailable(silent, "vm"));
  EXPECT_FALSE(placementUnavailable(silent, "jail"));
  EXPECT_FALSE(placementUnavailable(noJailSetting, "jail"));
  EXPECT_TRUE(placementUnavailable(jailsOff, "jail"));
  EXPECT_FALSE(placementUnavailable(jailsOff, "vm"));
  EXPECT_TRUE(placementUnavailableFor(noBhyve, "vm"));
  // Without a kind the VM rule applies, in line with the fallback to the VM endpoint. The same
  // Comb is still fine for a jail on the next line.
  EXPECT_TRUE(placementUnavailableFor(noBhyve, ""));
  EXPECT_FALSE(placementUnavailableFor(noBhyve, "jail"));
}

// Turns the validator's result into text, with "" standing for an accepted form. An expectation of
// "" below therefore means that the form passed every rule.
std::string vmRule(vmCreateForm f) {
  auto err = validateVMCreateForm(f);
  return err ? err.message() : "";
}
std::string jailRule(jailCreateForm f) {
  auto err = validateJailCreateForm(f);
  return err ? err.message() : "";
}

// Where a form breaks several rules the message shows which is tested first, so these cases fix
// the order of the checks as well as their wording. The designated initialisers must follow the
// member order of the form struct, so reordering its members stops this from compiling.
TEST(GuidedValidation, EachVMRuleAloneAndInOrder) {
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
  // An empty form passes: these rules refuse contradictions and misplaced fields, and don't report
  // that a required value is absent.
  EXPECT_EQ(vmRule({}), "");
  EXPECT_EQ(vmRule({.kind = "jail"}),
            "This form says it is creating a FreeBSD jail, but it was submitted to the virtual machine create "
            "endpoint. Reload the page and pick the workload type again - the two halves of the form have to agree");
  EXPECT_EQ(vmRule({.kind = " VM "}), "");
  // An unrecognised kind parses to "" and is let through. Only a kind that clearly names the other
  // workload is refused.
  EXPECT_EQ(vmRule({.kind = "x"}), "");
  // Both hostname and VNET are jail fields; the hostname message wins because it is checked first.
  // The value is echoed untrimmed and quoted, so its spaces and inner quote stay visible.
  EXPECT_EQ(vmRule({.vnet = "1", .hostname = " a\"b "}),
            "Hostname is a jail field: a VM has no persisted hostname field, so \" a\\\"b \" would be silently "
            "dropped. Remove it, or create a jail instead (jail(8) sets the hostname inside the jail; a VM's is set "
            "by its image or DHCP)");
  EXPECT_TRUE(starts(vmRule({.base_template = "t"}), "Base template is a jail field:"));
  EXPECT_TRUE(starts(vmRule({.base_archive_name = "base.txz"}), "Base archive is a jail field:"));
  EXPECT_TRUE(starts(vmRule({.vnet = "1"}), "VNET is a jail field:"));
  // The owner and replica are compared before the replica is weighed against images or clone
  // sources.
  EXPECT_EQ(vmRule({.node_id = "c1", .replica_node_id = "c1"}),
            "Replica node \"c1\" is the same node as the owner node \"c1\": HAST replication runs between two "
            "different Combs, so it cannot replicate a disk onto the node already holding it. Pick a different "
            "replica node, or leave it as None");
  EXPECT_EQ(vmRule({.replica_node_id = "c1"}), "");  // an empty owner never matches
  EXPECT_EQ(vmRule({.node_id = "c1", .replica_node_id = "c1 "}), "");  // untrimmed
  // Replica, base image and clone source: rule 7 first.
  EXPECT_TRUE(starts(vmRule({.replica_node_id = "c2", .base_image_name = "disk.raw", .clone_source_vm_id = "v1",
                             .clone_snapshot_name = "s1"}),
                     "Replica node and base image are mutually exclusive:"));
  // With the base image gone, the same replica and clone source now reach the next rule. A clone
  // source counts only when both the VM and the snapshot are given.
  EXPECT_EQ(vmRule({.replica_node_id = "c2", .clone_source_vm_id = "v1", .clone_snapshot_name = "s1"}),
            "clone source and replica node are mutually exclusive: a HAST-replicated VM cannot be cloned from a "
            "snapshot");
  EXPECT_TRUE(starts(vmRule({.base_image_name = "disk.raw", .clone_source_vm_id = "v1", .clone_snapshot_name = "s"}),
                     "Clone source and base image are mutually exclusive: a clone already has the source snapshot's "
                     "contents, so \"disk.raw\""));
  // Half a clone source is none: the image checks decide.
  EXPECT_EQ(vmRule({.base_image_name = "disk.raw", .clone_source_vm_id = "v1"}), "");
  // The incomplete clone source is ignored, so the form goes on to the image checks, where the
  // jail archive is refused on its own account.
  EXPECT_TRUE(starts(vmRule({.base_image_name = "base.txz", .clone_source_vm_id = "v1"}),
                     "Base image cannot be \"base.txz\":"));
  // Both images are wrong for their fields, and the installer's complaint is the one returned, so
  // the installer is checked before the base image.
  EXPECT_EQ(vmRule({.iso_name = "install.iso.xz", .base_image_name = "base.txz"}),
            "install.iso.xz is compressed. Compressed images can seed a VM's Base image, but installer media must be "
            "uploaded uncompressed");
  // The same file is valid as installer and invalid as base image. The installer check passes and
  // the message comes from the second check.
  EXPECT_TRUE(starts(vmRule({.iso_name = "install.iso", .base_image_name = "install.iso"}),
                     "Base image cannot be \"install.iso\":"));
}

// The jail validator mirrors the VM one with the fields turned round: disk, CPU, memory and
// firewall input is refused because it would be dropped without a word.
TEST(GuidedValidation, EachJailRuleAloneAndInOrder) {
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
  EXPECT_EQ(jailRule({}), "");
  EXPECT_EQ(jailRule({.kind = "vm"}),
            "This form says it is creating a virtual machine, but it was submitted to the FreeBSD jail create "
            "endpoint. Reload the page and pick the workload type again - the two halves of the form have to agree");
  EXPECT_EQ(jailRule({.kind = " JAIL "}), "");
  EXPECT_EQ(jailRule({.iso_name = "a.iso"}),
            "Installer image is a VM field: jails have no disk to attach install media to, so \"a.iso\" would be "
            "silently dropped");
  EXPECT_TRUE(starts(jailRule({.base_image_name = "d.raw"}), "Base image is a VM field:"));
  EXPECT_TRUE(starts(jailRule({.clone_source_vm_id = "v1"}), "Clone source is a VM field: `zfs clone`"));
  EXPECT_TRUE(starts(jailRule({.desired_state = "running"}),
                     "Initial state is a VM field: a jail is created stopped and started from its own lifecycle "
                     "control afterwards, so \"running\""));
  EXPECT_TRUE(starts(jailRule({.vcpus = "1"}), "vCPUs is a VM field:"));
  EXPECT_TRUE(starts(jailRule({.memory_mb = "512"}), "Memory is a VM field:"));
  // Only the number of submitted directions matters. The form keeps a count, so even one blank
  // firewall row is enough to be refused.
  EXPECT_EQ(jailRule({.fwDirections = 1}),
            "Firewall rules are a VM field: a jail uses the owning Comb's own pf ruleset rather than a per-jail one, "
            "so these would be silently dropped");
  EXPECT_TRUE(starts(jailRule({.node_id = "c1", .replica_node_id = "c1"}),
                     "Replica node \"c1\" is the same node as the owner node \"c1\": HAST replication runs between "
                     "two different Combs, so it cannot replicate a root"));
  // This form breaks several rules at once: template with archive, template with replica, VNET
  // without a network, and an installer given as archive. The clash between template and archive
  // must be reported first.
  EXPECT_EQ(jailRule({.node_id = "c1", .replica_node_id = "c2", .base_template = "t", .base_archive_name = "x.iso",
                      .vnet = "1"}),
            "Base template and base archive are mutually exclusive: they are two different ways to populate an empty "
            "jail root, and only one can apply. Set base template \"t\" or base archive \"x.iso\", not both");
  // Dropping the archive from the form leaves the clash between template and replica as the next
  // one to surface.
  EXPECT_TRUE(starts(jailRule({.replica_node_id = "c2", .base_template = "t"}),
                     "Base template and replica node are mutually exclusive:"));
  // "x.iso" would be refused as an archive too, yet the VNET message comes out, so the fitness of
  // the archive is judged after the network rule.
  EXPECT_TRUE(starts(jailRule({.base_archive_name = "x.iso", .vnet = "1"}), "VNET needs a network:"));
  // The same VNET request passes once a network is named and the archive is a real userland
  // archive.
  EXPECT_EQ(jailRule({.base_archive_name = "base.txz", .network_id = "n1", .vnet = "1"}), "");
  EXPECT_TRUE(starts(jailRule({.base_archive_name = "disk.raw"}), "Base archive cannot be \"disk.raw\":"));
}

// Form values are looked up in body and query together with the body winning, while firewall
// directions are counted from the body alone. The two maps passed to the form reader are therefore
// not interchangeable.
TEST(GuidedValidation, FormsReadBodyFirstAndCountBodyDirectionsOnly) {
  httpserver::TestRequest r("POST", "/jails?kind=vm&fw_direction=in&hostname=q",
                            "hostname=b&fw_direction=&fw_direction=in");
  r.Set("Content-Type", "application/x-www-form-urlencoded");
  // ParseForm returns an error value, so false here means success. It has to run before the form
  // maps are read.
  ASSERT_FALSE(r->ParseForm());
  auto f = jailCreateFormFrom(r->Form(), r->PostForm());
  // The kind appears only in the query and is still found; the hostname appears in both places,
  // and the body's "b" beats the query's "q".
  EXPECT_EQ(f.kind, "vm");
  EXPECT_EQ(f.hostname, "b");
  // The body holds two directions, one of them empty, and the query a third. The result is 2:
  // blanks count, query values don't.
  EXPECT_EQ(f.fwDirections, 2u);
  httpserver::TestRequest q("POST", "/jails?fw_direction=in", "");
  ASSERT_FALSE(q->ParseForm());
  EXPECT_EQ(jailCreateFormFrom(q->Form(), q->PostForm()).fwDirections, 0u);
}

// The remaining ids keep the order they were given in, c2 before c3, and a blank or all-space
// owner removes nobody.
TEST(GuidedReplicas, OwnerLeftOutAfterTrimming) {
  std::vector<std::string> ids = {"c2", "c1", "c3"};
  EXPECT_EQ(replicaNodeOptions(ids, " c1 "), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(replicaNodeOptions(ids, ""), ids);
  EXPECT_EQ(replicaNodeOptions(ids, "  "), ids);
  EXPECT_EQ(replicaNodeOptions({"c1"}, "c1"), std::vector<std::string>{});
}

// Builds a snapshot reply that may carry an error inside a successful call. That is a different
// failure from a call that returns an error itself, and the clone source test uses both.
api::ListVMSnapshotsResponse snaps(std::vector<std::string> names, std::string error = "") {
  api::ListVMSnapshotsResponse r;
  for (auto& n : names) r.add_snapshot_names(n);
  r.set_error(error);
  return r;
}

// Twelve VMs go in, ten are asked, and four of those are dropped for different reasons, which
// leaves six. The fake also proves that the ten calls overlap in time.
TEST(GuidedCloneSources, FirstTenAtOnceSortedAndBounded) {
  std::vector<VMView> vms;
  for (int i = 1; i <= 12; ++i) {
    VMView v;
    v.ID = fmt::format("vm{:02}", i);
    v.Name = "n" + std::to_string(i);
    // Odd numbers belong to c1 and even ones to c2, so vm01 is expected on c1 at the end.
    v.NodeID = i % 2 ? "c1" : "c2";
    vms.push_back(v);
  }
  // After this the order is vm10 down to vm01, then vm11 and vm12. The last two fall outside the
  // ten, and the sorted result below can't be an accident of input order.
  std::reverse(vms.begin(), vms.begin() + 10);  // the order given decides which ten are asked
  std::mutex mu;
  // The callback runs on several threads at once, so this list is guarded by the mutex while the
  // two counters are atomic.
  std::vector<std::string> asked;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  auto list = [&](const core::Context& ctx, const std::string& id) -> core::Result<api::ListVMSnapshotsResponse> {
    {
      std::lock_guard lock(mu);
      asked.push_back(id);
    }
    int now = ++inFlight;
    // Raises the recorded peak without a lock. A failed exchange reloads m with the current peak,
    // so the loop ends either when this thread has stored its value or when another has stored one
    // at least as high.
    for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
    }
    // The destructor lowers the in-flight count on whichever return is taken below, so none of the
    // early exits can leave it too high.
    struct leave {
      std::atomic<int>& n;
      ~leave() { --n; }
    } l{inFlight};
    // This call comes back only after its context is done, so the test also shows that the
    // gatherer's time limit reaches the context handed to each call.
    if (id == "vm03") {  // slower than its own limit
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      return core::Error::New("deadline exceeded");
    }
    // Everyone waits until all ten are in: the calls must run at once to get here.
    for (auto start = std::chrono::steady_clock::now();
         maxInFlight < 10 && std::chrono::steady_clock::now() - start < 60s;)
      std::this_thread::sleep_for(1ms);
    // Three ways to yield nothing: no snapshots at all, names that come with an error in the
    // reply, and a failed call. In the second case the name "s" must not be offered.
    if (id == "vm04") return snaps({}, "");
    if (id == "vm05") return snaps({"s"}, "zfs: dataset busy");
    if (id == "vm06") return core::Error::New("unavailable");
    // The names are deliberately out of order, to show that they are sorted within each VM.
    return snaps({"zeta", "alpha", "Mid"});
  };
  auto out = gatherCloneSources(core::Context::Background(), vms, list, 200ms, 60s);
  // Failures and empty answers don't lead to further VMs being asked in their place: the total
  // stays at ten and vm11 is never tried.
  EXPECT_EQ(asked.size(), 10u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "vm11"), 0);
  // The peak is read instead of the current count because it never falls again. The waiting loop
  // in the callback uses it for the same reason: a late thread isn't stranded once others have
  // left.
  EXPECT_EQ(maxInFlight.load(), 10);
  std::vector<std::string> ids;
  for (const auto& c : out) ids.push_back(c.VMID);
  // Ten asked, less vm03 to vm06, gives six, in ascending order although the input was reversed.
  EXPECT_EQ(ids, (std::vector<std::string>{"vm01", "vm02", "vm07", "vm08", "vm09", "vm10"}));
  ASSERT_FALSE(out.empty());
  // The order is by byte value, so the capital in "Mid" puts it ahead of "alpha".
  EXPECT_EQ(out[0].Snapshots, (std::vector<std::string>{"Mid", "alpha", "zeta"}));
  EXPECT_EQ(out[0].VMName, "n1");
  EXPECT_EQ(out[0].NodeID, "c1");
}

TEST(GuidedCloneSources, ScriptJSON) {
  EXPECT_EQ(*cloneSourceSnapshotsJSON({}), "{}");
  // The source with id "b" comes first here, yet the expected text starts with "a": the object is
  // ordered by VM id, not by input.
  std::vector<cloneSourceView> sources = {{"b", "B", "c2", {"s1"}},
                                          {"a", "<x>&\u2028\u2029", "c1", {"pre</script>", "z"}}};
  auto text = cloneSourceSnapshotsJSON(sources);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"a\":{\"name\":\"\\u003cx\\u003e\\u0026\\u2028\\u2029\",\"node_id\":\"c1\",\"snapshots\":[\"pre\\u003c/"
            "script\\u003e\",\"z\"]},\"b\":{\"name\":\"B\",\"node_id\":\"c2\",\"snapshots\":[\"s1\"]}}");
  EXPECT_TRUE(nlohmann::json::accept(*text));
  // The byte 0xFF can't occur in valid UTF-8. The call reports an error in that case instead of
  // dropping or replacing the byte.
  EXPECT_FALSE(cloneSourceSnapshotsJSON({{"a", "\xff", "c1", {"s"}}}).ok());
}

// ---- The page and the endpoints against a scripted keeperd.

class guidedKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Guards the call log and the snapshot lookup, since handlers may be entered from several
  // threads. The other members are read without it, so tests set them before making a request.
  std::mutex mu;
  std::vector<std::string> calls;
  bool statusFails = false;
  api::StatusResponse status;
  api::ListISOsResponse isos;
  api::ListVMsLocalResponse vms;
  api::ListNetworksResponse networks;
  std::map<std::string, api::ListVMSnapshotsResponse> snapshots;
  bool bhyve = true;
  // Three states are needed: on, off and not set. When empty, the reply leaves its jail field out,
  // and the page then says that this Comb uses its startup jail setting.
  std::optional<bool> jails;
  bool hostStatsFails = false;

  // Counting by RPC name lets a test prove that a call was not made, which a look at the page
  // alone can't show.
  size_t count(const std::string& m) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), m));
  }
  void note(const char* m) {
    std::lock_guard lock(mu);
    calls.push_back(m);
  }
  using CO = managerrpc::CallOptions;
  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&, const CO&) override {
    note("Status");
    if (statusFails) return core::Error::New("connection refused");
    return status;
  }
  core::Result<api::ListISOsResponse> ListISOs(const core::Context&, const api::ListISOsRequest&, const CO&) override {
    note("ListISOs");
    return isos;
  }
  core::Result<api::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const api::ListVMsLocalRequest&,
                                                       const CO&) override {
    note("ListVMsLocal");
    return vms;
  }
  core::Result<api::ListNetworksResponse> ListNetworks(const core::Context&, const api::ListNetworksRequest&,
                                                       const CO&) override {
    note("ListNetworks");
    return networks;
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context&, const api::GetLocalNetworkBridgeStatusRequest&, const CO&) override {
    // This call is answered without being logged, so count() would report zero for it however
    // often it is made.
    return api::GetLocalNetworkBridgeStatusResponse();
  }
  core::Result<api::ListVMSnapshotsResponse> ListVMSnapshots(const core::Context&, const api::ListVMSnapshotsRequest& r,
                                                             const CO&) override {
    // The lock is taken only after note() has returned. note() locks the same mutex, which is not
    // recursive, so calling it with the lock held would deadlock.
    note("ListVMSnapshots");
    std::lock_guard lock(mu);
    auto it = snapshots.find(r.id());
    // A VM without a scripted entry gets an empty reply, the same as one that has no snapshots, so
    // it doesn't appear as a clone source.
    return it == snapshots.end() ? api::ListVMSnapshotsResponse() : it->second;
  }
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const api::HostStatsRequest&,
                                                 const CO&) override {
    note("HostStats");
    if (hostStatsFails) return core::Error::New("rpc error: code = Unavailable desc = connection refused");
    api::HostStatsResponse r;
    r.set_bhyve_configured(bhyve);
    return r;
  }
  core::Result<api::GetNodeConfigResponse> GetNodeConfig(const core::Context&, const api::GetNodeConfigRequest&,
                                                         const CO&) override {
    note("GetNodeConfig");
    api::GetNodeConfigResponse r;
    if (jails) r.set_jail_enabled(*jails);
    return r;
  }
  core::Result<api::CreateVMResponse> CreateVM(const core::Context&, const api::CreateVMRequest&, const CO&) override {
    note("CreateVM");
    // An empty reply counts as success. The endpoint tests look at whether this was called at all,
    // not at what it returns.
    return api::CreateVMResponse();
  }
  core::Result<api::CreateJailResponse> CreateJail(const core::Context&, const api::CreateJailRequest&,
                                                   const CO&) override {
    note("CreateJail");
    return api::CreateJailResponse();
  }
};

// Other Combs' host statistics; c3 cannot be reached.
class guidedPeers : public peerHostStatsClient {
 public:
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const std::string& address) override {
    // Matching on the prefix works because the address passed in is the node id followed by a
    // suffix.
    if (address.starts_with("c3")) return core::Error::New("dialing peer keeperd at c3:17700: connection refused");
    api::HostStatsResponse r;
    r.set_bhyve_configured(!address.starts_with("c2"));
    return r;
  }
  core::Result<api::StatusResponse> Status(const core::Context&, const std::string&) override {
    return core::Error::New("unused");
  }
};

class GuidedPage : public ::testing::Test {
 protected:
  // Sets up three Combs with one trait each: c1 is the local one behind the scripted keeperd, c2
  // has neither bhyve nor jails, and c3 can't be reached.
  void SetUp() override {
    keeperd = std::make_shared<guidedKeeperd>();
    keeperd->status.set_manager_node_id("c1");
    for (auto id : {"c1", "c2", "c3"}) keeperd->status.add_known_node_ids(id);
    keeperd->status.set_raft_reachable(true);
    // One compressed installer, one disk and one jail archive, so each image field has something
    // to accept or refuse. The markup in the comment is there to show whether the page escapes it.
    for (auto [name, comment] : std::vector<std::pair<std::string, std::string>>{
             {"install.iso.xz", "<b>14.1</b>"}, {"disk.raw", ""}, {"base.txz", ""}}) {
      auto* i = keeperd->isos.add_isos();
      i->set_name(name);
      i->set_sha256(std::string(64, 'a'));
      i->set_comment(comment);
    }
    Deps d;
    d.client = keeperd;
    d.peers = std::make_shared<guidedPeers>();
    d.peerNodeConfig = [](const core::Context&, const std::string& address) -> core::Result<api::GetNodeConfigResponse> {
      api::GetNodeConfigResponse r;
      // Only c2 states a jail setting, and it states "off". For other peers the field stays unset,
      // which is not a refusal.
      if (address.starts_with("c2")) r.set_jail_enabled(false);
      return r;
    };
    d.peerHostnameSuffix = ".lab";  // peers dialled as <id>.lab
    auto s = Server::NewServer(std::move(d));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // server.
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  httpserver::Recorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    httpserver::TestRequest r(method, target, body);
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpserver::Serve(server->AsHandler(), r);
  }
  // The server shares this object with the fixture, so a test can change the script after
  // construction and read the call log afterwards.
  std::shared_ptr<guidedKeeperd> keeperd;
  std::unique_ptr<Server> server;
};

TEST_F(GuidedPage, KindFromEveryRouteAndPlacementLines) {
  auto jail = Do("GET", "/create?kind=%20JAIL%20");
  ASSERT_EQ(jail.code(), 200) << jail.body();
  EXPECT_NE(jail.body().find("id=\"kind-jail\" value=\"jail\" checked"), std::string::npos);
  EXPECT_NE(jail.body().find("hx-post=\"/jails\""), std::string::npos);
  // The three placement lines show the three outcomes: a setting left unset, a setting switched
  // off, and a Comb that didn't answer. Only the second is marked as not available.
  EXPECT_NE(jail.body().find("<strong>c1</strong>: uses startup jail setting"), std::string::npos);
  EXPECT_NE(jail.body().find("<strong>c2</strong>: jail provisioning disabled - not available for this workload type"),
            std::string::npos);
  EXPECT_NE(jail.body().find("<strong>c3</strong>: unreachable - not evidence either way, so this Comb stays "
                             "selectable"),
            std::string::npos);
  EXPECT_EQ(keeperd->count("ListVMSnapshots"), 0u);  // no clone sources for a jail
  // A missing kind, an unknown kind and the VM route must all end in the same VM form.
  for (auto target : {"/create", "/create?kind=x", "/vms/new"}) {
    auto vm = Do("GET", target);
    EXPECT_NE(vm.body().find("id=\"kind-vm\" value=\"vm\" checked"), std::string::npos) << target;
    EXPECT_NE(vm.body().find("hx-post=\"/vms\""), std::string::npos) << target;
    // c2 is refused here for lacking bhyve and in the jail form for its jail setting, so the
    // reason follows the chosen kind.
    EXPECT_NE(vm.body().find("<strong>c2</strong>: no bhyve provisioning - not available"), std::string::npos);
    EXPECT_NE(vm.body().find("<strong>c1</strong>: VM-capable"), std::string::npos);
  }
  auto newJail = Do("GET", "/jails/new");
  EXPECT_NE(newJail.body().find("Create Jail"), std::string::npos);
}

TEST_F(GuidedPage, OwnerOptionsImagesAndScriptData) {
  keeperd->vms.add_vms()->set_id("src");
  keeperd->vms.mutable_vms(0)->set_node_id("c2");
  // The second snapshot name would close a script element if it were written into the page raw.
  keeperd->snapshots["src"] = snaps({"b", "a</script>"});
  auto page = Do("GET", "/vms/new");
  const auto& b = page.body();
  // Each owner option carries the verdict for both kinds, whichever kind the page was opened with.
  // An empty attribute means available, so unreachable c3 below looks like c1 and stays
  // selectable.
  EXPECT_NE(b.find("<option value=\"c1\" data-unavailable-vm=\"\" data-unavailable-jail=\"\" selected>c1</option>"),
            std::string::npos) << b;
  EXPECT_NE(b.find("<option value=\"c2\" data-unavailable-vm=\"1\" data-unavailable-jail=\"1\" disabled>c2</option>"),
            std::string::npos);
  EXPECT_NE(b.find("<option value=\"c3\" data-unavailable-vm=\"\" data-unavailable-jail=\"\">c3</option>"),
            std::string::npos);
  // The replica slot leaves out this Comb.
  EXPECT_NE(b.find("<option value=\"\">None</option><option value=\"c2\">c2</option><option value=\"c3\">c3</option>"
                   "</select>"),
            std::string::npos);
  // A refused image: disabled, its label escaped, and its reason beside the field.
  EXPECT_NE(b.find("&lt;b&gt;14.1&lt;/b&gt; \u2014 unavailable: compressed media cannot be attached as installer "
                   "media</option>"),
            std::string::npos);
  // The escaped label was found above; this makes sure the raw comment isn't written somewhere
  // else on the page as well.
  EXPECT_EQ(b.find("<b>14.1</b>"), std::string::npos);
  EXPECT_NE(b.find("<li><code>base.txz</code>: Base image cannot be &quot;base.txz&quot;:"), std::string::npos);
  EXPECT_NE(b.find("<option value=\"src\" data-node-id=\"c2\">src - on c2</option>"), std::string::npos);
  EXPECT_EQ(b.find("a</script>"), std::string::npos);
  // The page data travels as a string literal that is parsed in the browser, so it passes through
  // string quoting on top of the JSON escaping.
  EXPECT_NE(b.find("window.varnelPage = JSON.parse(\""), std::string::npos);
  EXPECT_NE(b.find("<script src=\"/static/guided.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
}

// A failed status call doesn't fail the page. With no node list to choose from, the owner becomes
// a required text field and the placement list is left out.
TEST_F(GuidedPage, WithoutStatusTheOwnerIsTyped) {
  keeperd->statusFails = true;
  auto page = Do("GET", "/create?kind=jail");
  ASSERT_EQ(page.code(), 200);
  EXPECT_NE(page.body().find("<input type=\"text\" name=\"node_id\" id=\"owner-node\" required"), std::string::npos);
  EXPECT_EQ(page.body().find("id=\"placement-list\""), std::string::npos);
  // Without known nodes there is nobody to ask, so not even the local host statistics are fetched.
  EXPECT_EQ(keeperd->count("HostStats"), 0u);
}

TEST_F(GuidedPage, ReplicaFragment) {
  // The fixture's nodes are replaced, and the manager id c1 is no longer among them. What is left
  // out of the fragment is thus shown to depend on the owner parameter alone.
  keeperd->status.clear_known_node_ids();
  for (auto id : {"a", "b", "c"}) keeperd->status.add_known_node_ids(id);
  auto r = Do("GET", "/create/replica-nodes?owner=%20b%20");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body(),
            "<select name=\"replica_node_id\" id=\"replica-node\" title=\"A second Comb to keep a live HAST-replicated "
            "copy of this workload's disk on. Leave as None for no replica.\"><option value=\"\">None</option><option "
            "value=\"a\">a</option><option value=\"c\">c</option></select>");
  // An owner of two spaces trims to nothing, so all the nodes are offered, "b" included.
  auto all = Do("GET", "/create/replica-nodes?owner=%20%20");
  EXPECT_NE(all.body().find("<option value=\"b\">b</option>"), std::string::npos);
  keeperd->status.clear_known_node_ids();
  keeperd->status.add_known_node_ids("a");
  auto none = Do("GET", "/create/replica-nodes?owner=a");
  EXPECT_EQ(none.code(), 200);
  // When the owner is the only Comb the select is still sent, but disabled and with a title that
  // says why, so the slot on the page isn't left empty.
  EXPECT_EQ(none.body(),
            "<select name=\"replica_node_id\" id=\"replica-node\" disabled title=\"No Comb other than the owner can "
            "hold a replica.\"><option value=\"\">None</option></select>");
  keeperd->statusFails = true;
  auto failed = Do("GET", "/create/replica-nodes");
  EXPECT_EQ(failed.code(), 200);
  // A failed status call gives the same disabled select with code 200, so the fragment can be
  // swapped in without a separate error case.
  EXPECT_EQ(failed.body(), none.body());
}

TEST_F(GuidedPage, ReplicaFragmentIsThePagesSelectEscapedAlike) {
  // The id contains the five characters that matter in HTML: both quotes, both angle brackets and
  // the ampersand. It has to be escaped in the attribute as well as in the visible text.
  keeperd->status.add_known_node_ids("x\"<&>'y");
  auto fragment = Do("GET", "/create/replica-nodes?owner=c1").body();
  EXPECT_NE(fragment.find("<option value=\"x&quot;&lt;&amp;&gt;&#39;y\">x&quot;&lt;&amp;&gt;&#39;y</option>"),
            std::string::npos)
      << fragment;
  EXPECT_EQ(fragment.find("x\"<"), std::string::npos);
  const std::string page = Do("GET", "/create?kind=vm").body();
  const std::string open = "<div id=\"replica-node-slot\">";
  const size_t at = page.find(open);
  ASSERT_NE(at, std::string::npos);
  // The select holds no div of its own, so the first closing tag after the slot opens is the
  // slot's end.
  const size_t end = page.find("</div>", at);
  // Cuts out exactly what lies between the slot's tags and compares it byte for byte. The owner c1
  // in the fragment request matches the Comb the page selects by default; with another owner the
  // two lists would differ.
  EXPECT_EQ(page.substr(at + open.size(), end - at - open.size()), fragment);
}

TEST_F(GuidedPage, RefusedFormsSendNothing) {
  auto kind = Do("POST", "/vms", "kind=jail&id=v1&node_id=c1&vcpus=1&memory_mb=512");
  // A refusal is sent with code 200 and the message as the body, so callers must look at the
  // content, not at the status code.
  EXPECT_EQ(kind.code(), 200);
  EXPECT_EQ(kind.body(),
            "This form says it is creating a FreeBSD jail, but it was submitted to the virtual machine create "
            "endpoint. Reload the page and pick the workload type again - the two halves of the form have to agree");
  // One empty direction is enough: the count is 1 even though nothing was chosen.
  auto fw = Do("POST", "/jails", "id=j1&node_id=c1&fw_direction=");
  EXPECT_EQ(fw.body().rfind("Firewall rules are a VM field: ", 0), 0u) << fw.body();
  // The hostname decodes to a tag followed by "%[1]s". The reply must show the tag escaped and the
  // placeholder as plain text, which covers escaping and single expansion together.
  auto quoted = Do("POST", "/vms", "id=v1&hostname=%3Cb%3E%25%5B1%5Ds");
  EXPECT_EQ(quoted.body().find("<b>"), std::string::npos);
  EXPECT_NE(quoted.body().find("so &quot;&lt;b&gt;%[1]s&quot; would be"), std::string::npos) << quoted.body();
  // These counts have to be read before the requests below, because the next jail form is valid
  // and does reach CreateJail.
  EXPECT_EQ(keeperd->count("CreateVM"), 0u);
  EXPECT_EQ(keeperd->count("CreateJail"), 0u);
  // The query's fw_direction is not counted; a bodiless POST passes every rule and keeperd decides.
  auto query = Do("POST", "/jails?fw_direction=in", "id=j1&node_id=c1");
  // Success is signalled by a redirect header to the list page, which sets it apart from a
  // refusal.
  EXPECT_EQ(query.header().Get("HX-Redirect"), "/jails");
  auto empty = Do("POST", "/vms");
  // Exactly one jail was created, by the request whose only firewall direction was in the query.
  // The bodiless VM request adds none.
  EXPECT_EQ(keeperd->count("CreateJail"), 1u);
  EXPECT_NE(empty.code(), 0);
}

}  // namespace
}  // namespace varnel::frontend
