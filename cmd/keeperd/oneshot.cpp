/*
 * Carries out the two resets and the host configuration export, each as one call that returns an
 * error. A reset compares both phrases, then destroys the managed resources within the scope and
 * gathers the outcome in one report, and only a factory reset goes on to the operator's extra
 * jails and datasets. Failures in that report decide the returned error, while a failing extra
 * shows in the log alone.
 */
#include "cmd/keeperd/oneshot.h"

#include <fmt/format.h>

#include "cmd/keeperd/run.h"
#include "cmd/keeperd/startup.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/hostconfig/hostconfig.h"
#include "internal/isostore/isostore.h"
#include "internal/resetutil/resetutil.h"

namespace varnel::keeperd {

namespace {

core::Error PhraseMismatch(const std::string& flag, const std::string& value, const char* phrase) {
  return core::Error::New("-" + flag + " value " + core::Quote(value) + " does not match the required confirmation phrase " +
                          core::Quote(phrase) + " - nothing was done");
}

// Runs one named extra as the operator gave it; a failure is logged with the tool's own words.
void RunExtra(core::Runner& runner, const std::string& failing, std::string tool, std::vector<std::string> args) {
  core::Command cmd;
  cmd.name = std::move(tool);
  cmd.args = std::move(args);
  // A failing tool usually gives its reason on stderr; merged into out, it reaches the log line
  // below.
  cmd.merge_stderr = true;
  // No time limit: a recursive destroy of a large pool takes what it takes.
  auto res = runner.Run(core::Context::Background(), cmd);
  // An error from the runner has only a message, while a non-zero exit status also has output to
  // show. Neither is returned, so the caller's loop goes on to the next name.
  if (!res.ok()) {
    core::Log(failing + res.error().message() + ": ");
  } else if (res->exit_code != 0) {
    core::Log(failing + core::ExitText(*res) + ": " + res->out);
  }
}

}  // namespace

core::Error runReset(const std::string& reset_managed, const std::string& factory_reset,
                     const std::string& extra_jails, const std::string& extra_datasets, const ResetScope& scope,
                     core::Runner& runner, const std::string& vmm_dir) {
  // Both comparisons stand before the first driver is built, so a correct phrase in one flag
  // cannot start the destruction while the other is mistyped.
  if (!reset_managed.empty() && reset_managed != kResetManagedPhrase) {
    return PhraseMismatch("reset-managed", reset_managed, kResetManagedPhrase);
  }
  if (!factory_reset.empty() && factory_reset != kFactoryResetPhrase) {
    return PhraseMismatch("factory-reset", factory_reset, kFactoryResetPhrase);
  }
  // One correct phrase is enough from here on: the managed part does not look at which was given,
  // so -factory-reset alone runs it too.
  if (reset_managed.empty() && factory_reset.empty()) return core::Error();

  auto jails = resetutil::JailDriver(runner, scope.jail_prefix);
  auto vms = resetutil::BhyveDriver(runner, scope.bhyve_prefix, vmm_dir);
  auto datasets = resetutil::ZFSDriver(runner, scope.zfs_base);
  isostore::Options iso_options;
  iso_options.runner = &runner;
  isostore::Manager store(scope.iso_dir, iso_options);
  resetutil::isoManagerAdapter isos(store);
  const resetutil::Report r =
      resetutil::ManagedResources(core::Context::Background(), jails.get(), vms.get(), datasets.get(), &isos);

  core::Log(fmt::format(
      "keeperd: reset-managed: removed {} jail(s) {}, destroyed {} VM(s) {}, destroyed {} dataset(s) {}, deleted {} "
      "ISO(s) {}",
      r.RemovedJails.size(), core::FormatList(r.RemovedJails), r.DestroyedVMs.size(), core::FormatList(r.DestroyedVMs),
      r.DestroyedDatasets.size(), core::FormatList(r.DestroyedDatasets), r.DeletedISOs.size(),
      core::FormatList(r.DeletedISOs)));
  for (const auto& err : r.Errors) core::Log("keeperd: reset-managed: " + err.message());

  if (!factory_reset.empty()) {
    // Blank entries drop out: " a , ,b" gives a and b, and an empty list runs no tool. Jails go
    // before datasets because a running jail can keep its dataset busy and make zfs destroy fail.
    for (const auto& name : splitCommaList(extra_jails)) {
      core::Log("keeperd: factory-reset: removing extra jail " + core::Quote(name));
      RunExtra(runner, "keeperd: factory-reset: removing jail " + core::Quote(name) + ": ", "jail", {"-r", name});
    }
    for (const auto& name : splitCommaList(extra_datasets)) {
      core::Log("keeperd: factory-reset: destroying extra dataset/pool " + core::Quote(name));
      RunExtra(runner, "keeperd: factory-reset: destroying dataset " + core::Quote(name) + ": ", "zfs",
               {"destroy", "-r", name});
    }
  }

  // Counts the report's errors only: a failed jls plus a failed extra jail still gives "1
  // error(s)".
  if (!r.Errors.empty()) return core::Error::New(fmt::format("reset completed with {} error(s), see log above", r.Errors.size()));
  core::Log("keeperd: reset complete");
  return core::Error();
}

core::Error runExportHostConfig(const std::string& rc_conf, const std::string& pf_conf,
                                const std::string& master_passwd, const std::string& out_dir) {
  // An Error tests true when it holds a failure, so the success line is logged only after a
  // complete export.
  if (core::Error err = hostconfig::Export(rc_conf, pf_conf, master_passwd, out_dir)) return err;
  core::Log("keeperd: export-host-config: wrote a redacted rc.conf/pf.conf/master.passwd snapshot to " + out_dir);
  return core::Error();
}

}  // namespace varnel::keeperd
