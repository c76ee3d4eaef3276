/*
 * Turns plain records into the decisions and texts of the guided creation page. An image name is
 * classified and judged by a role, and that one verdict serves both the option lists and the check
 * of a submitted form, so the two agree. Submitted forms are first copied into flat records, then
 * run through ordered rules that stop at the first refusal. Clone sources are collected on
 * parallel threads, joined, sorted and then encoded as JSON for a script. The only state kept
 * between calls is the three image roles, built on first use and constant afterwards.
 */
#include "internal/frontend/guided.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

guidedKind parseGuidedKind(std::string_view text) {
  std::string k(core::TrimSpace(text));
  // The unsigned char parameter matters: a byte above 0x7f passed as a negative char would make
  // tolower undefined. " VM " ends up as "vm", while "vms" matches neither kind and gives "".
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (k == "vm" || k == "jail") return k;
  return "";
}

std::string guidedKindAction(std::string_view kind) { return kind == "jail" ? "/jails" : "/vms"; }

std::string guidedKindDisplayName(std::string_view kind) {
  return kind == "jail" ? "FreeBSD jail" : "virtual machine";
}

bool placementUnavailableFor(const placementHiveView& hive, std::string_view kind) {
  // A failed probe leaves the capability flags at their default of false, so without this line an
  // unreachable Comb would read as one without bhyve.
  if (!hive.ProbeError.empty()) return false;
  // JailCapable means something only when JailKnown is set. A Comb that says nothing about jails
  // stays available.
  if (kind == "jail") return hive.JailKnown && !hive.JailCapable;
  return !hive.VMCapable;
}

bool placementUnavailable(const placementHiveView& hive, const guidedKind& kind) {
  return placementUnavailableFor(hive, kind);
}

// The search runs over format alone and the name is appended as plain text, so nothing inside a
// name is ever expanded. "%[1]s is compressed" with the name "a.gz" gives "a.gz is compressed".
std::string fillNameFormat(std::string_view format, std::string_view name) {
  static constexpr std::string_view mark = "%[1]s";
  std::string out;
  size_t from = 0;
  for (size_t at = format.find(mark); at != std::string_view::npos; at = format.find(mark, from)) {
    out.append(format.substr(from, at - from));
    out.append(name);
    // Continues behind the five characters of the mark. The append after the loop adds the
    // remaining tail, or the whole format when it holds no mark.
    from = at + mark.size();
  }
  out.append(format.substr(from));
  return out;
}

namespace {

// Null covers both a role without a table and a table without an entry for this kind; callers then
// fall back to a general wording. The pointer leads into the table itself, so it is valid only
// while that entry exists.
const std::string* textFor(const imageKindTexts* table, imageKind kind) {
  if (!table) return nullptr;
  auto it = table->find(kind);
  return it == table->end() ? nullptr : &it->second;
}

// The two tables are kept by address, not copied. They must outlive the role, and as the roles
// below are function statics, that means until the program ends. Never pass a temporary here.
guidedImageRole makeRole(std::string label, std::vector<imageKind> accepts, const imageKindTexts& cues,
                         const imageKindTexts& reasons, bool refuseCompressed) {
  guidedImageRole role;
  role.label = std::move(label);
  role.accepts = std::move(accepts);
  role.cues = &cues;
  role.reasons = &reasons;
  role.refuseCompressed = refuseCompressed;
  // For other roles both compressed texts stay empty. verdict and cueFor read them only after
  // testing refuseCompressed, and a new reader has to do the same.
  if (refuseCompressed) {
    role.compressedCue = "compressed media cannot be attached as installer media";
    role.compressedReason =
        "%[1]s is compressed. Compressed images can seed a VM's Base image, but installer media must be uploaded "
        "uncompressed";
  }
  return role;
}

}  // namespace

// Accepting kImageUnrecognised means that a name is refused only when it is recognised as some
// other kind, or is compressed. The static is initialised once even when several request threads
// arrive together, and the returned reference stays valid.
const guidedImageRole& installerImageRole() {
  static const guidedImageRole role =
      makeRole("Installer image", {kImageInstaller, kImageRawDisk, kImageUnrecognised}, packageLabels().installerCues,
               packageLabels().installerReasons, true);
  return role;
}

// Compressed names are not refused here, in contrast to the installer role; they go straight to
// the check of their kind.
const guidedImageRole& baseImageRole() {
  static const guidedImageRole role =
      makeRole("Base image", {kImageRawDisk, kImagePreparedDisk, kImageUnrecognised}, packageLabels().baseImageCues,
               packageLabels().baseImageReasons, false);
  return role;
}

const guidedImageRole& baseArchiveRole() {
  static const guidedImageRole role = makeRole("Base archive", {kImageUserland, kImageUnrecognised},
                                               packageLabels().baseArchiveCues, packageLabels().baseArchiveReasons,
                                               false);
  return role;
}

// Compression is tested before the kind, because a compressed name could otherwise pass as an
// accepted kind, the unrecognised one included. After that the reason goes from specific to
// general: the table's text for this kind, or else a sentence naming the kind. Each refusal is a
// complete message that validateVMCreateForm and validateJailCreateForm return unchanged.
guidedImageVerdict guidedImageRole::verdict(std::string_view name) const {
  if (refuseCompressed && hasCompressionSuffix(name)) return {false, fillNameFormat(compressedReason, name)};
  const imageKind kind = classifyImageName(name);
  if (std::find(accepts.begin(), accepts.end(), kind) != accepts.end()) return {true, ""};
  // The table's text is filled in before it reaches fmt, and only as an argument, so braces in a
  // file name are not taken for format fields.
  if (const std::string* reason = textFor(reasons, kind))
    return {false, fmt::format("{} cannot be {}: {}.", label, core::Quote(name), fillNameFormat(*reason, name))};
  return {false, fmt::format("{} {} is a {}, which this field cannot use", label, core::Quote(name),
                             imageKindString(kind))};
}

// Tests in the same order as verdict, so the short cue and the long reason name the same cause. It
// does not look at the accepted kinds and returns a text for an accepted name too, so call it only
// after a refusal.
std::string cueFor(std::string_view name, const guidedImageRole& role) {
  if (role.refuseCompressed && hasCompressionSuffix(name)) return role.compressedCue;
  if (const std::string* cue = textFor(role.cues, classifyImageName(name))) return *cue;
  return "wrong type for this field";
}

// Refused images stay in the list, marked unavailable, so the operator sees why a file cannot be
// picked instead of missing it.
std::vector<guidedImageOption> guidedImageOptions(const std::vector<isoRowView>& rows, const guidedImageRole& role) {
  std::vector<guidedImageOption> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    guidedImageOption o;
    // Value stays the bare name, because Label gathers extra text. A refused row "x" with the
    // comment "lab" is labelled "x - lab", then a dash, "unavailable:" and the cue.
    o.Value = row.Name;
    o.Label = row.Name;
    if (!row.Comment.empty()) o.Label += " - " + row.Comment;
    auto v = role.verdict(row.Name);
    if (!v.available) o.Label += " \u2014 unavailable: " + cueFor(row.Name, role);
    o.Available = v.available;
    o.Reason = std::move(v.reason);
    o.Comment = row.Comment;
    o.DefaultSizeMB = row.DefaultSizeMB;
    out.push_back(std::move(o));
  }
  return out;
}

// ---- The submitted form.

vmCreateForm vmCreateFormFrom(const httpserver::Values& form) {
  // hostname, vnet, base_template and base_archive_name do not apply to a VM. They are copied all
  // the same, so that validateVMCreateForm can refuse them instead of letting them vanish.
  vmCreateForm f;
  f.kind = form.Get("kind");
  f.node_id = form.Get("node_id");
  f.replica_node_id = form.Get("replica_node_id");
  f.iso_name = form.Get("iso_name");
  f.base_image_name = form.Get("base_image_name");
  f.clone_source_vm_id = form.Get("clone_source_vm_id");
  f.clone_snapshot_name = form.Get("clone_snapshot_name");
  f.vnet = form.Get("vnet");
  f.hostname = form.Get("hostname");
  f.base_template = form.Get("base_template");
  f.base_archive_name = form.Get("base_archive_name");
  return f;
}

jailCreateForm jailCreateFormFrom(const httpserver::Values& form, const httpserver::Values& body) {
  // Here too the fields of the other kind are copied only to be refused: the images, the clone
  // source, desired_state, vcpus and memory_mb.
  jailCreateForm f;
  f.kind = form.Get("kind");
  f.hostname = form.Get("hostname");
  f.node_id = form.Get("node_id");
  f.replica_node_id = form.Get("replica_node_id");
  f.base_template = form.Get("base_template");
  f.base_archive_name = form.Get("base_archive_name");
  f.network_id = form.Get("network_id");
  f.vnet = form.Get("vnet");
  f.iso_name = form.Get("iso_name");
  f.base_image_name = form.Get("base_image_name");
  f.clone_source_vm_id = form.Get("clone_source_vm_id");
  f.desired_state = form.Get("desired_state");
  f.vcpus = form.Get("vcpus");
  f.memory_mb = form.Get("memory_mb");
  // A null list means the body has no such field and counts as 0. Only the number matters, since a
  // jail may not have a single firewall rule.
  const auto* directions = body.All("fw_direction");
  f.fwDirections = directions ? directions->size() : 0;
  return f;
}

core::Error checkSubmittedKind(std::string_view submitted, std::string_view routeKind) {
  const guidedKind kind = parseGuidedKind(submitted);
  // An empty Error tests false, which lets the callers carry on. On the "vm" route " Jail" parses
  // to "jail" and is refused, while "foo" parses to "" and passes on to the field rules.
  if (kind.empty() || kind == routeKind) return {};
  return core::Error::New(fmt::format(
      "This form says it is creating a {}, but it was submitted to the {} create endpoint. Reload the page and pick "
      "the workload type again - the two halves of the form have to agree",
      guidedKindDisplayName(kind), guidedKindDisplayName(routeKind)));
}

namespace {

core::Error refusal(std::string text) { return core::Error::New(std::move(text)); }

}  // namespace

// The order of the rules decides which message the operator gets. The kind comes first, because a
// jail form sent here would otherwise be answered with a complaint about a single field. Then come
// fields a VM lacks, then pairs that exclude each other, and last the image names. Fields are not
// trimmed, so even one space counts as filled in.
core::Error validateVMCreateForm(const vmCreateForm& f) {
  if (auto err = checkSubmittedKind(f.kind, "vm")) return err;
  if (!f.hostname.empty())
    return refusal(fmt::format(
        "Hostname is a jail field: a VM has no persisted hostname field, so {} would be silently dropped. Remove it, "
        "or create a jail instead (jail(8) sets the hostname inside the jail; a VM's is set by its image or DHCP)",
        core::Quote(f.hostname)));
  if (!f.base_template.empty())
    return refusal(
        "Base template is a jail field: it names a ZFS template dataset on the owning Comb to clone a jail root from "
        "(ADR-0084), and a VM has no jail root. Use Base image for a VM");
  if (!f.base_archive_name.empty())
    return refusal(
        "Base archive is a jail field: a base.txz-style userland archive populates a jail root (ADR-0098), and a VM "
        "boots from a disk image instead. Use Base image for a VM");
  if (!f.vnet.empty())
    return refusal(
        "VNET is a jail field: a VM always gets its own tap interface on the selected network, so there is nothing "
        "to opt in to. Remove it, or create a jail instead");
  // Two blank fields are equal strings, so without the emptiness tests every form that names
  // neither node would be refused.
  if (!f.replica_node_id.empty() && !f.node_id.empty() && f.replica_node_id == f.node_id)
    return refusal(fmt::format(
        "Replica node {} is the same node as the owner node {}: HAST replication runs between two different Combs, "
        "so it cannot replicate a disk onto the node already holding it. Pick a different replica node, or leave it "
        "as None",
        core::Quote(f.replica_node_id), core::Quote(f.node_id)));
  if (!f.replica_node_id.empty() && !f.base_image_name.empty())
    return refusal(fmt::format(
        "Replica node and base image are mutually exclusive: a HAST-replicated VM's disk is the replicated device "
        "itself, and the base image is only copied onto a local disk, so {} would be silently dropped. Pick one way "
        "to seed this VM's disk - a HAST-replicated blank disk, or a local disk seeded from a base image",
        core::Quote(f.base_image_name)));
  // A clone needs both the source and the snapshot name; with just one of them the two rules below
  // do not apply. A form with a clone, a replica and a base image breaks three rules, and the
  // replica and base image rule above answers first.
  const bool clone = !f.clone_source_vm_id.empty() && !f.clone_snapshot_name.empty();
  if (clone && !f.replica_node_id.empty())
    return refusal(
        "clone source and replica node are mutually exclusive: a HAST-replicated VM cannot be cloned from a "
        "snapshot");
  if (clone && !f.base_image_name.empty())
    return refusal(fmt::format(
        "Clone source and base image are mutually exclusive: a clone already has the source snapshot's contents, so "
        "{} could never be copied in on top of it. Pick one way to seed this VM's disk - a clone, a base image, or a "
        "blank disk",
        core::Quote(f.base_image_name)));
  // An empty name means the field was not used and must not be judged as a file name.
  if (!f.iso_name.empty()) {
    auto v = installerImageRole().verdict(f.iso_name);
    if (!v.available) return refusal(std::move(v.reason));
  }
  // The same name may pass here and fail as an installer, since each field is judged by its own
  // role.
  if (!f.base_image_name.empty()) {
    auto v = baseImageRole().verdict(f.base_image_name);
    if (!v.available) return refusal(std::move(v.reason));
  }
  return {};
}

// Built like validateVMCreateForm: the kind, then the fields only a VM has, then combinations that
// cannot work, then the archive name. A new rule for a VM field belongs before the combinations,
// so that a stray field is reported first.
core::Error validateJailCreateForm(const jailCreateForm& f) {
  if (auto err = checkSubmittedKind(f.kind, "jail")) return err;
  if (!f.iso_name.empty())
    return refusal(fmt::format(
        "Installer image is a VM field: jails have no disk to attach install media to, so {} would be silently "
        "dropped",
        core::Quote(f.iso_name)));
  if (!f.base_image_name.empty())
    return refusal(fmt::format(
        "Base image is a VM field: a jail's root is populated from a base template or a base archive, not from a raw "
        "disk image, so {} would be silently dropped",
        core::Quote(f.base_image_name)));
  if (!f.clone_source_vm_id.empty())
    return refusal(
        "Clone source is a VM field: `zfs clone` from a VM snapshot seeds a VM's disk dataset, and a jail's root is "
        "a separate jail(8) dataset, so this would be silently dropped");
  if (!f.desired_state.empty())
    return refusal(fmt::format(
        "Initial state is a VM field: a jail is created stopped and started from its own lifecycle control "
        "afterwards, so {} would be silently dropped",
        core::Quote(f.desired_state)));
  if (!f.vcpus.empty())
    return refusal(
        "vCPUs is a VM field: a jail shares the owning Comb's kernel and CPU, so it has no vCPU count of its own");
  if (!f.memory_mb.empty())
    return refusal(
        "Memory is a VM field: a jail shares the owning Comb's memory, so it has no memory limit of its own");
  if (f.fwDirections > 0)
    return refusal(
        "Firewall rules are a VM field: a jail uses the owning Comb's own pf ruleset rather than a per-jail one, so "
        "these would be silently dropped");
  // As for VMs, two blank nodes must not count as the same node. Ids are compared exactly as
  // submitted.
  if (!f.replica_node_id.empty() && !f.node_id.empty() && f.replica_node_id == f.node_id)
    return refusal(fmt::format(
        "Replica node {} is the same node as the owner node {}: HAST replication runs between two different Combs, "
        "so it cannot replicate a root onto the node already holding it. Pick a different replica node, or leave it "
        "as None",
        core::Quote(f.replica_node_id), core::Quote(f.node_id)));
  if (!f.base_template.empty() && !f.base_archive_name.empty())
    return refusal(fmt::format(
        "Base template and base archive are mutually exclusive: they are two different ways to populate an empty "
        "jail root, and only one can apply. Set base template {} or base archive {}, not both",
        core::Quote(f.base_template), core::Quote(f.base_archive_name)));
  // Comes after the template and archive rule, so a form with a template, an archive and a replica
  // is told about the first pair. An archive together with a replica passes both rules.
  if (!f.base_template.empty() && !f.replica_node_id.empty())
    return refusal(
        "Base template and replica node are mutually exclusive: a base template is a ZFS template dataset on the "
        "owning Comb that the jail root is cloned from, and a HAST-replicated root is a raw device that has no "
        "template to clone from. Use a base archive with a replica node (it is extracted into the new root either "
        "way), or drop the replica node");
  // Whatever text vnet holds counts as ticked, even "0". A network without VNET is allowed.
  if (!f.vnet.empty() && f.network_id.empty())
    return refusal(
        "VNET needs a network: it wires this jail's own network stack to a named managed network's bridge via a "
        "private epair(4) pair, so there is nothing for it to attach to without one. Pick a network, or uncheck "
        "VNET to keep the default ip4=inherit networking");
  if (!f.base_archive_name.empty()) {
    auto v = baseArchiveRole().verdict(f.base_archive_name);
    if (!v.available) return refusal(std::move(v.reason));
  }
  return {};
}

// ---- Replicas.

std::vector<std::string> replicaNodeOptions(const std::vector<std::string>& nodeIDs, std::string_view owner) {
  const std::string_view trimmed = core::TrimSpace(owner);
  std::vector<std::string> out;
  // Only the owner is trimmed, not the ids: "a", "b", "c" with the owner " b " gives "a", "c". An
  // owner that is not in the list removes nothing.
  for (const auto& id : nodeIDs)
    if (trimmed.empty() || id != trimmed) out.push_back(id);
  return out;
}

// ---- Clone sources.

std::vector<cloneSourceView> gatherCloneSources(const core::Context& ctx, const std::vector<VMView>& vms,
                                                const snapshotLister& list, std::chrono::nanoseconds callTimeout,
                                                std::chrono::nanoseconds gatherTimeout) {
  // Bounds the number of threads and calls for one page. With 12 VMs the last two are not asked
  // and so cannot appear as clone sources.
  constexpr size_t kMaxProbed = 10;
  // Each call's context is derived from this one, so a call ends at whichever limit comes first,
  // its own or the shared one.
  auto [gather, cancelGather] = core::WithTimeout(ctx, gatherTimeout);
  const size_t n = std::min(vms.size(), kMaxProbed);
  // One slot per VM, sized before a thread starts. Each task writes only its own index, so no lock
  // is needed as long as the vector is not resized while tasks run.
  std::vector<cloneSourceView> slots(n);
  {
    // The jthread destructors join at the end of this block. The slots may be read only after it,
    // and the references the tasks hold stay valid until then.
    std::vector<std::jthread> tasks;
    tasks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // i is captured by value because the loop changes it while earlier tasks are still running.
      auto one = [&, i] {
        auto [call, cancelCall] = core::WithTimeout(gather, callTimeout);
        auto answer = list(call, vms[i].ID);
        // Leaves the slot with an empty VMID, which the collecting loop below takes as nothing to
        // offer. ok() has to be tested first, as the other two tests read the response.
        if (!answer.ok() || !answer->error().empty() || answer->snapshot_names().empty()) return;
        cloneSourceView v{vms[i].ID, vms[i].Name, vms[i].NodeID,
                          {answer->snapshot_names().begin(), answer->snapshot_names().end()}};
        std::sort(v.Snapshots.begin(), v.Snapshots.end());
        slots[i] = std::move(v);
      };
      try {
        // The thread gets a copy of the lambda, so it can outlive this pass of the loop, and the
        // original is still there for the catch branch to call.
        tasks.emplace_back(one);
      } catch (const std::system_error&) {
        one();  // no thread to spare: this VM is asked here rather than left out
      }
    }
  }
  std::vector<cloneSourceView> out;
  for (auto& s : slots)
    if (!s.VMID.empty()) out.push_back(std::move(s));
  // The slots are in the order of vms, not of the ids. Comparison is by bytes, so "vm-10" comes
  // before "vm-9".
  std::sort(out.begin(), out.end(), [](const cloneSourceView& a, const cloneSourceView& b) { return a.VMID < b.VMID; });
  return out;
}

core::Result<std::string> cloneSourceSnapshotsJSON(const std::vector<cloneSourceView>& sources) {
  nlohmann::json doc = nlohmann::json::object();  // keys sorted by bytes
  for (const auto& s : sources)
    doc[s.VMID] = {{"name", s.VMName}, {"node_id", s.NodeID}, {"snapshots", s.Snapshots}};
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. Names and ids come from outside this
    // function, so the exception is turned into an Error.
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(fmt::format("encoding clone sources: {}", e.what()));
  }
  // These characters can only stand inside JSON strings, where an escape means the same.
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound because dump produced valid UTF-8, where an ASCII byte never
  // occurs inside a longer character.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Without this escape a VM name containing "</script>" would end the surrounding script
    // element early.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The loop's own step passes the first byte and i
      // += 2 the other two; the size test above keeps the look-ahead inside the text.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

}  // namespace varnel::frontend
