// keeperd's one-shot commands, which run instead of the daemon: the managed and factory resets and
// the host configuration export.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::keeperd {

// What a reset may destroy: the scope values of keeperd.json after defaults.
struct ResetScope {
  std::string zfs_base;
  std::string jail_prefix;
  std::string bhyve_prefix;
  std::string iso_dir;
};

// The resets. Both phrases are checked before anything is built: a wrong -reset-managed value,
// then a wrong -factory-reset value, returns "<flag> value %q does not match the required
// confirmation phrase %q - nothing was done" and no tool runs. Both empty: nothing happens. Else
// the managed destruction runs over the scope (every failure logged, none stopping it), then,
// for -factory-reset, the named extra jails ("jail -r NAME") and datasets ("zfs destroy -r NAME"),
// each run unchanged through runner with its output and error merged and no time limit, failures
// only logged. Returns "reset completed with %d error(s), see log above" when the managed part had
// failures. vmm_dir is the VM device directory (empty: the system's).
core::Error runReset(const std::string& reset_managed, const std::string& factory_reset,
                     const std::string& extra_jails, const std::string& extra_datasets, const ResetScope& scope,
                     core::Runner& runner, const std::string& vmm_dir = "");

// The host configuration export into out_dir from the three host files (empty paths: their /etc
// defaults); logs "keeperd: export-host-config: wrote a redacted rc.conf/pf.conf/master.passwd
// snapshot to <dir>" on success and returns the export's error unchanged.
core::Error runExportHostConfig(const std::string& rc_conf, const std::string& pf_conf,
                                const std::string& master_passwd, const std::string& out_dir);

}  // namespace varnel::keeperd
