// Rows 12 to 15: the pf anchor reference in /etc/pf.conf, pf enabled and running, the daemons'
// registrations in /etc/services, and IP forwarding for outbound NAT.
//
// The two host files are edited by appending. A copy of the old file goes to the path with ".bak"
// first; the new content is then written to a temporary file beside it, synced, given the old
// file's mode and owner and renamed over it, so that a crash or a full disk mid-write never leaves
// pf a truncated ruleset to load at boot.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/install/rows.h"

namespace varnel::install {
namespace {

const std::string kPfConf = "/etc/pf.conf";
const std::string kServices = "/etc/services";
const std::string kAnchor(kAnchorReference);

Result result(const char* id, std::string_view status, std::string detail, std::string hint = "") {
  return {id, std::string(status), std::move(detail), std::move(hint)};
}

// The backup is a plain copy written in place: created 0644, an earlier copy overwritten.
core::Error writeBackup(const std::string& path, const std::string& content) {
  const std::string bak = hostPath(path + ".bak");
  int fd = ::open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Wrap("backing up " + path, core::PathError("open", bak, errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return core::Wrap("backing up " + path, core::PathError("write", bak, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::Wrap("backing up " + path, core::PathError("close", bak, errno));
  return core::Error();
}

// Replaces an existing host file, keeping its mode and owner.
core::Error replaceFile(const std::string& path, const std::string& content) {
  const std::string real = hostPath(path);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return core::Wrap("writing " + path, core::PathError("stat", real, errno));
  core::AtomicWriteOptions options;
  options.owner_uid = static_cast<int>(st.st_uid);
  options.owner_gid = static_cast<int>(st.st_gid);
  return core::Wrap("writing " + path, core::WriteFileAtomic(real, content, st.st_mode & 07777, options));
}

// Backs the old content up, then puts the new content in place; a failed backup leaves the file
// as it was.
core::Error rewriteWithBackup(const std::string& path, const std::string& old, const std::string& content) {
  if (core::Error err = writeBackup(path, old)) return err;
  return replaceFile(path, content);
}

bool pfRunning(const core::Context& ctx, core::Runner& r) { return runTool(ctx, r, "service", {"pf", "onestatus"}).ok(); }

std::string portProto(const VarnelServiceEntry& e) { return e.Port + "/" + e.Protocol; }

// What reading the lines found: every entry present, some missing, or a conflicting line.
struct ServicesScan {
  std::vector<const VarnelServiceEntry*> missing;
  const VarnelServiceEntry* conflictEntry = nullptr;
  std::string conflictName;
};

ServicesScan scanServices(const std::string& content) {
  ServicesScan scan;
  const std::vector<std::string> lines = core::Split(content, "\n");
  for (const auto& entry : varnelServices) {
    bool present = false;
    for (const auto& line : lines) {
      if (servicesLineMatch(line, entry)) {
        present = true;
        break;
      }
      std::string name = servicesLinePortConflict(line, entry.Port, entry.Protocol);
      if (!name.empty() && name != entry.Name) {
        // The first conflicting line settles the scan: nothing may be written around it.
        scan.conflictEntry = &entry;
        scan.conflictName = name;
        return scan;
      }
    }
    if (!present) scan.missing.push_back(&entry);
  }
  return scan;
}

}  // namespace

const std::vector<VarnelServiceEntry> varnelServices = {
    {"varnel-tallyd", "17600", "tcp", "Varnel tallyd Raft consensus", {}},
    {"varnel-keeperd", "17700", "tcp", "Varnel keeperd RPC", {}},
    {"varnel-frontend", "8080", "tcp", "Varnel frontend web UI", {"http-alt"}},
    {"varnel-ferryd", "8081", "tcp", "Varnel ferryd REST API", {}},
};

std::string VarnelServiceEntry::line() const {
  size_t pad = Name.size() < 16 ? 16 - Name.size() : 1;
  return Name + std::string(pad, ' ') + Port + "/" + Protocol + "\t\t\t#" + Comment;
}

bool servicesLineMatch(std::string_view line, const VarnelServiceEntry& entry) {
  auto words = core::Fields(line.substr(0, line.find('#')));
  return words.size() >= 2 && words[0] == entry.Name && words[1] == portProto(entry);
}

std::string servicesLinePortConflict(std::string_view line, const std::string& port, const std::string& protocol) {
  auto words = core::Fields(core::TrimSpace(line.substr(0, line.find('#'))));
  if (words.size() >= 2 && words[1] == port + "/" + protocol) return words[0];
  return "";
}

Result probePfAnchor(const core::Context&, core::Runner&, const Options&) {
  const char* id = "pf-anchor";
  auto content = core::ReadFile(hostPath(kPfConf));
  if (!content.ok()) {
    if (core::IsNotExist(content.error())) {
      return result(id, StatusMissing, kPfConf + " does not exist yet", "create " + kPfConf + " containing " + kAnchor);
    }
    return result(id, StatusUnknown, content.error().message(), "add " + kAnchor + " to " + kPfConf);
  }
  // A plain search: a comment or a longer line that holds the reference counts.
  if (content->find(kAnchor) != std::string::npos) return result(id, StatusOK, "anchor present");
  return result(id, StatusMissing, "anchor not found in " + kPfConf, "add " + kAnchor + " to " + kPfConf);
}

core::Error applyPfAnchor(const core::Context& ctx, core::Runner& r, const Options&) {
  auto content = core::ReadFile(hostPath(kPfConf));
  if (!content.ok() && core::IsNotExist(content.error())) {
    if (core::Error err = core::WriteFileAtomic(hostPath(kPfConf), kAnchor + "\n", 0644)) {
      return core::Wrap("creating " + kPfConf, err);
    }
  } else if (!content.ok()) {
    return core::Wrap("reading " + kPfConf, content.error());
  } else if (content->find(kAnchor) != std::string::npos) {
    return core::Error();
  } else if (core::Error err = rewriteWithBackup(kPfConf, *content, *content + "\n" + kAnchor + "\n")) {
    return err;
  }
  // A stopped pf reads the file when row pf-enabled starts it. A running one may have been started
  // with onestart while pf_enable is still NO (row pf-enabled comes later); rc.d refuses a plain
  // reload then, with exit status 0, and the anchor would never be loaded.
  if (!pfRunning(ctx, r)) return core::Error();
  ToolRun reload = runTool(ctx, r, "service", {"pf", "onereload"});
  if (!reload.ok()) return core::Error::New("service pf onereload: " + firstNonEmpty(reload));
  return core::Error();
}

Result probePfEnabled(const core::Context& ctx, core::Runner& r, const Options&) {
  const std::string value = sysrcValue(ctx, r, "pf_enable").first;
  const bool running = pfRunning(ctx, r);
  if (core::ToLower(value) == "yes" && running) return result("pf-enabled", StatusOK, "pf_enable=YES, pf running");
  return result("pf-enabled", StatusMisconfigured,
                "pf_enable=" + core::Quote(value) + " running=" + (running ? "true" : "false"),
                "sysrc pf_enable=YES; service pf onestart");
}

core::Error applyPfEnabled(const core::Context& ctx, core::Runner& r, const Options&) {
  if (core::Error err = setRcVar(ctx, r, "pf_enable=YES")) return err;
  if (pfRunning(ctx, r)) return core::Error();
  ToolRun start = runTool(ctx, r, "service", {"pf", "onestart"});
  if (!start.ok()) return core::Error::New("service pf onestart: " + firstNonEmpty(start));
  return core::Error();
}

Result probeEtcServices(const core::Context&, core::Runner&, const Options&) {
  const char* id = "etc-services";
  auto content = core::ReadFile(hostPath(kServices));
  if (!content.ok()) {
    if (core::IsNotExist(content.error())) {
      return result(id, StatusMissing, kServices + " does not exist yet",
                    "create " + kServices + " registering Varnel's own service ports");
    }
    return result(id, StatusUnknown, content.error().message(), "add Varnel's own service entries to " + kServices);
  }
  ServicesScan scan = scanServices(*content);
  if (const VarnelServiceEntry* e = scan.conflictEntry) {
    const auto& tolerated = e->Tolerated;
    if (std::find(tolerated.begin(), tolerated.end(), scan.conflictName) != tolerated.end()) {
      return result(id, StatusInformational,
                    portProto(*e) + " is registered to the standard name " + core::Quote(scan.conflictName) +
                        ", not " + core::Quote(e->Name) +
                        " - this is not a conflict to resolve: Varnel's own daemons bind by fixed port number, never "
                        "by looking the port up under either name, so " +
                        e->Name + " does not need this registration to work",
                    "no action needed");
    }
    return result(id, StatusMisconfigured,
                  portProto(*e) + " is already registered to " + core::Quote(scan.conflictName) + ", not " +
                      core::Quote(e->Name),
                  "resolve the conflicting " + portProto(*e) + " entry in " + kServices +
                      " by hand - Varnel will not overwrite an existing service registration");
  }
  if (scan.missing.empty()) return result(id, StatusOK, "all Varnel service entries present");
  std::vector<std::string> names;
  for (const auto* e : scan.missing) names.push_back(e->Name);
  return result(id, StatusMissing, "missing entries: " + core::Join(names, ", "),
                "append the missing entries to " + kServices);
}

core::Error applyEtcServices(const core::Context&, core::Runner&, const Options&) {
  auto content = core::ReadFile(hostPath(kServices));
  if (!content.ok() && core::IsNotExist(content.error())) {
    std::string text = "# Varnel service registrations - see docs/bootstrap.md\n";
    for (const auto& e : varnelServices) text += e.line() + "\n";
    return core::Wrap("creating " + kServices, core::WriteFileAtomic(hostPath(kServices), text, 0644));
  }
  if (!content.ok()) return core::Wrap("reading " + kServices, content.error());
  ServicesScan scan = scanServices(*content);
  if (const VarnelServiceEntry* e = scan.conflictEntry) {
    return core::Error::New(portProto(*e) + " is already registered to " + core::Quote(scan.conflictName) + ", not " +
                            core::Quote(e->Name) + " - resolve this by hand before re-running");
  }
  if (scan.missing.empty()) return core::Error();
  std::vector<std::string> lines;
  for (const auto* e : scan.missing) lines.push_back(e->line());
  std::string text = *content;
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += core::Join(lines, "\n") + "\n";
  return rewriteWithBackup(kServices, *content, text);
}

bool enableNAT(const Options& o) { return o.EnableNAT; }

Result probeGatewayEnable(const core::Context& ctx, core::Runner& r, const Options&) {
  const std::string value = sysrcValue(ctx, r, "gateway_enable").first;
  const bool live = ipForwardingLive(ctx, r);
  if (core::ToLower(value) == "yes" && live) {
    return result("gateway-enable", StatusOK, "gateway_enable=YES, net.inet.ip.forwarding=1 (live)");
  }
  return result("gateway-enable", StatusMisconfigured,
                "gateway_enable=" + core::Quote(value) + " live-forwarding=" + (live ? "true" : "false"),
                "sysrc gateway_enable=YES; sysctl net.inet.ip.forwarding=1");
}

core::Error applyGatewayEnable(const core::Context& ctx, core::Runner& r, const Options&) {
  if (core::Error err = setRcVar(ctx, r, "gateway_enable=YES")) return err;
  if (ipForwardingLive(ctx, r)) return core::Error();
  ToolRun run = runTool(ctx, r, "sysctl", {"net.inet.ip.forwarding=1"});
  if (!run.ok()) return core::Error::New("sysctl net.inet.ip.forwarding=1: " + firstNonEmpty(run));
  return core::Error();
}

}  // namespace varnel::install
