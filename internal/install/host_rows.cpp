// Rows 4 to 11: the ZFS pool and base dataset, the vmm and nmdm modules, the bhyve firmware and
// programs, and dnsmasq with its rc.conf setting.
#include "internal/core/text.h"
#include "internal/install/rows.h"

namespace varnel::install {
namespace {

// The default is filled in here at the point of use, so a row's probe and fix work on the same
// name.
std::string pool(const Options& o) { return o.ZFSPool.empty() ? "zroot" : o.ZFSPool; }
// An explicit base wins over the pool: ZFSPool "tank" alone gives "tank/varnel", while ZFSBase
// "zroot/vm/base" is used as it stands whatever the pool is.
std::string dataset(const Options& o) { return o.ZFSBase.empty() ? pool(o) + "/varnel" : o.ZFSBase; }
std::string firmwarePkg(const Options& o) { return o.BhyveFirmwarePkg.empty() ? "bhyve-firmware" : o.BhyveFirmwarePkg; }

// Looks at the running kernel only; the boot-time kld_list entry is the business of moduleApply,
// and the hint names both steps.
Result moduleProbe(const core::Context& ctx, core::Runner& r, const char* id, const std::string& module) {
  if (kldLoaded(ctx, r, module)) return {id, std::string(StatusOK), module + ".ko loaded", ""};
  return {id, std::string(StatusMissing), module + ".ko not loaded",
          "kldload " + module + "; sysrc kld_list+=" + module};
}

// Loads the module unless it is loaded, and in either case makes sure it loads at every boot.
core::Error moduleApply(const core::Context& ctx, core::Runner& r, const std::string& module) {
  // kldload reports an error for a module that is already loaded, so the look comes first. A
  // failed load returns before kld_list is touched, so a module that cannot load is not added for
  // the next boot.
  if (!kldLoaded(ctx, r, module)) {
    ToolRun run = runTool(ctx, r, "kldload", {module});
    if (!run.ok()) return core::Error::New("kldload " + module + ": " + firstNonEmpty(run));
  }
  return ensureRcListContains(ctx, r, "kld_list", module);
}

Result packageProbe(const core::Context& ctx, core::Runner& r, const char* id, const std::string& package) {
  // Any failure of pkg info counts as not installed, a pkg that cannot be started included.
  if (runTool(ctx, r, "pkg", {"info", package}).ok()) {
    return {id, std::string(StatusOK), package + " installed", ""};
  }
  return {id, std::string(StatusMissing), package + " not installed", "pkg install -y " + package};
}

core::Error packageApply(const core::Context& ctx, core::Runner& r, const std::string& package) {
  if (runTool(ctx, r, "pkg", {"info", package}).ok()) return core::Error();
  // -y answers pkg's confirmation question in advance.
  ToolRun run = runTool(ctx, r, "pkg", {"install", "-y", package});
  if (!run.ok()) return core::Error::New("pkg install -y " + package + ": " + firstNonEmpty(run));
  return core::Error();
}

}  // namespace

Result probeZFSPool(const core::Context& ctx, core::Runner& r, const Options& o) {
  const std::string p = pool(o);
  ToolRun run = runTool(ctx, r, "zpool", {"list", "-H", p});
  if (!run.ok()) {
    // The detail is the tool's own text, so an absent pool and a zpool that cannot start share one
    // status but read differently.
    return {"zfs-pool", std::string(StatusMissing), firstNonEmpty(run),
            "zpool create " + p + " <vdev...> - disk layout is host-specific, Varnel will not choose this for you"};
  }
  return {"zfs-pool", std::string(StatusOK), "pool " + core::Quote(p) + " present", ""};
}

Result probeZFSBaseDataset(const core::Context& ctx, core::Runner& r, const Options& o) {
  const std::string d = dataset(o);
  ToolRun run = runTool(ctx, r, "zfs", {"list", "-H", d});
  if (!run.ok()) return {"zfs-base-dataset", std::string(StatusMissing), firstNonEmpty(run), "zfs create -p " + d};
  return {"zfs-base-dataset", std::string(StatusOK), "dataset " + core::Quote(d) + " present", ""};
}

core::Error applyZFSBaseDataset(const core::Context& ctx, core::Runner& r, const Options& o) {
  const std::string d = dataset(o);
  if (runTool(ctx, r, "zfs", {"list", "-H", d}).ok()) return core::Error();
  // -p also creates missing parents, so zroot/vm/base works when zroot/vm does not exist yet. The
  // pool itself has to exist, since zfs create does not make one.
  ToolRun run = runTool(ctx, r, "zfs", {"create", "-p", d});
  if (!run.ok()) return core::Error::New("zfs create -p " + d + ": " + firstNonEmpty(run));
  return core::Error();
}

Result probeVMMLoaded(const core::Context& ctx, core::Runner& r, const Options&) {
  return moduleProbe(ctx, r, "vmm-loaded", "vmm");
}
core::Error applyVMMLoaded(const core::Context& ctx, core::Runner& r, const Options&) {
  return moduleApply(ctx, r, "vmm");
}
Result probeNMDMLoaded(const core::Context& ctx, core::Runner& r, const Options&) {
  return moduleProbe(ctx, r, "nmdm-loaded", "nmdm");
}
core::Error applyNMDMLoaded(const core::Context& ctx, core::Runner& r, const Options&) {
  return moduleApply(ctx, r, "nmdm");
}

Result probeBhyveFirmwarePkg(const core::Context& ctx, core::Runner& r, const Options& o) {
  return packageProbe(ctx, r, "bhyve-firmware-pkg", firmwarePkg(o));
}
core::Error applyBhyveFirmwarePkg(const core::Context& ctx, core::Runner& r, const Options& o) {
  return packageApply(ctx, r, firmwarePkg(o));
}

Result probeBhyveBinaries(const core::Context& ctx, core::Runner& r, const Options&) {
  // One absent program is enough to fail the row, so with both absent only bhyve is named.
  for (const char* program : {"bhyve", "bhyvectl"}) {
    if (!runTool(ctx, r, "which", {program}).ok()) {
      return {"bhyve-binaries", std::string(StatusMissing), std::string(program) + " not found on $PATH",
              std::string(program) + " ships in the FreeBSD base system - check this host's installation is not "
                                     "stripped down"};
    }
  }
  return {"bhyve-binaries", std::string(StatusOK), "bhyve and bhyvectl present", ""};
}

Result probeDnsmasqPkg(const core::Context& ctx, core::Runner& r, const Options&) {
  return packageProbe(ctx, r, "dnsmasq-pkg", "dnsmasq");
}
core::Error applyDnsmasqPkg(const core::Context& ctx, core::Runner& r, const Options&) {
  return packageApply(ctx, r, "dnsmasq");
}

Result probeDnsmasqRCEnable(const core::Context& ctx, core::Runner& r, const Options&) {
  auto [value, found] = sysrcValue(ctx, r, "dnsmasq_enable");
  // Here the enabled state is the wrong one. Case is folded, so YES, yes and Yes all match, while
  // a failed read, an unset variable among them, counts as not YES and passes below.
  if (found && core::ToLower(value) == "yes") {
    return {"dnsmasq-rc-enable", std::string(StatusMisconfigured),
            "dnsmasq_enable=YES races Varnel's own dnsmasq restart at boot",
            "sysrc dnsmasq_enable=NO - Varnel starts dnsmasq itself once it has real networks to serve"};
  }
  return {"dnsmasq-rc-enable", std::string(StatusOK), "dnsmasq_enable is not YES", ""};
}

core::Error applyDnsmasqRCEnable(const core::Context& ctx, core::Runner& r, const Options&) {
  // Writes NO outright even when the variable is unset; a later sysrc -n then answers "NO" instead
  // of failing.
  return setRcVar(ctx, r, "dnsmasq_enable=NO");
}

}  // namespace varnel::install
