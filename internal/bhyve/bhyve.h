// The bhyve VM driver: starts, finds, lists and destroys this Comb's bhyve virtual machines with
// the tools daemon(8), bhyve(8), bhyvectl(8), ifconfig(8), ps(1) and kill(1), run through a
// core::Runner (argv only, each bound to the caller's context). Its only memory is a few files
// per VM in the run directory; it holds no state and no task of its own.
//
// Every operation takes the caller's VM name and works on Prefix() + name, the qualified name:
// the bhyve VM name, the entry "/dev/vmm/<qualified>" and the stem of the run-directory files.
// A name must be non-empty ASCII letters, digits, "-" and "_": "bhyve: name must not be empty",
// "bhyve: invalid name %q: only alphanumerics, '-', and '_' are allowed"; no tool runs then.
//
// Run-directory files (mode 0700 directory "/var/run/varnel/bhyve" by default):
//   ".pid"        daemon -p of the bhyve launch: bhyve's pid           removed by DestroyVM
//   ".tap"        the tap device name, no line end, 0644                 removed with the tap
//   ".vnc"        the VNC port in decimal, no line end, 0644             removed by DestroyVM
//   ".nmdm"       the nmdm unit in decimal, no line end, 0644            removed by the reader stop
//   ".serialpid"  daemon -p of the serial reader: the reader's pid       removed by the reader stop
//   ".serial.log" daemon -o of both launches and one evidence header per start, 0600; kept
// Readers trim white space and parse a decimal integer; a file that does not parse counts as
// absent when allocating ports and units and is ignored when signalling.
//
// The console shows whatever the guest prints, passwords included, so the log is 0600 and the
// run directory 0700; CreateVM tightens both when an older start left them wider.
//
// A tool failure is "<tool> <args>: <trimmed stderr>" (core/toolrun.h) and is searched, not
// parsed: bhyvectl's "could not be opened" means the VM does not exist.
//
// Threads: no lock. Port and unit allocation read the run directory unlocked, so callers must not
// run two CreateVM calls at once (the reconcile task is the only creator); VNCPort and
// SerialLogPath only read files and may run from any task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::bhyve {

inline constexpr char kDefaultRunDir[] = "/var/run/varnel/bhyve";
inline constexpr char kVMMDir[] = "/dev/vmm";
inline constexpr int kVNCPortFirst = 5900;  // ports 5900..5999 on 127.0.0.1
inline constexpr int kVNCPortEnd = 6000;
inline constexpr int kNmdmUnitEnd = 100;  // units 0..99

// The parameters of one VM start.
struct Config {
  int64_t CPUs = 0;             // vCPU count
  uint64_t MemoryMB = 0;        // memory in MiB
  std::string BootROM;          // boot ROM firmware
  std::string DiskPath;         // boot disk image or device
  std::string ISOPath;          // installer CD image, optional
  std::string InstallDiskPath;  // installer disk image or device, optional
  std::string Bridge;           // bridge the VM's NIC joins; empty: no network device at all
  std::string MACAddress;       // the NIC's MAC, optional
  bool EnableVNC = false;
  bool EnableSerialLog = false;
};

// Checks a Config before anything is created, stopping at the first failure:
//   "boot ROM must be set", "vCPU count must be positive", "memory must be set",
//   "installer media cannot be both ISO and disk",
//   "%s %q must not contain a comma" for the boot ROM, boot disk, installer ISO, installer disk and
//     MAC address (bhyve reads "," in a device argument as the start of its next option),
//   then each path readable: "%s %q: %w" (stat), "%s %q is not a usable file" (boot ROM,
//   installer ISO) or "... usable file or device" (boot disk, installer disk: block and character
//   devices pass), "opening %s %q: %w", "closing %s %q: %w". Empty optional paths pass.
core::Error ValidateConfig(const Config& cfg);

class Manager {
 public:
  // prefix is prepended to every name (keeperd's default "varnel-") and is not validated; an empty
  // run_dir means kDefaultRunDir, an empty vmm_dir kVMMDir (other values are for tests).
  Manager(core::Runner& runner, std::string prefix, std::string run_dir = "", std::string vmm_dir = "");

  const std::string& Prefix() const { return prefix_; }
  const std::string& RunDir() const { return run_dir_; }

  // Launches the VM:
  //   daemon -f -p <.pid> -o <.serial.log> bhyve -c <CPUs> -m <MemoryMB>M -H -s 0,hostbridge
  //     [-s 4,ahci-hd,<DiskPath>] [-s 5,virtio-net,<tap>[,mac=<MAC>]] [-s 6,ahci-cd,<ISOPath>]
  //     [-s 7,ahci-hd,<InstallDiskPath>]
  //     [-s 29,fbuf,tcp=127.0.0.1:<port>,w=1024,h=768 -s 30,xhci,tablet]       (EnableVNC)
  //     -s 31,lpc -l bootrom,<BootROM> [-l com1,/dev/nmdm<unit>B] <qualified>   (EnableSerialLog)
  // after, in order: "bhyve preflight: %w" (ValidateConfig); "bhyve: creating run dir: %w";
  // stopping an earlier serial reader of this VM; with Bridge `ifconfig tap create` ("bhyve:
  // creating tap device: %w"), `ifconfig <bridge> addm <tap>` ("bhyve: adding %s to bridge %s: %w"),
  // ".tap" ("bhyve: recording tap device: %w"); the lowest free VNC port ("bhyve: scanning run dir
  // for VNC ports: %w", "bhyve: no free VNC port in [5900, 6000)"); the lowest free nmdm unit
  // ("bhyve: scanning run dir for nmdm units: %w", "bhyve: no free nmdm unit in [0, 100)"); the
  // serial reader `daemon -f -p <.serialpid> -o <.serial.log> /bin/sh -c "{ stty raw && exec cat; }
  // < /dev/nmdm<unit>A"` ("bhyve: starting serial console logger: %w" around "recording nmdm unit:
  // %w" or "starting reader: %w") and the evidence header ("bhyve: recording provisioning evidence:
  // %w"). A failed daemon launch returns the runner's error unchanged. Every failure destroys the
  // tap it created and stops the reader it started. ".vnc" is written last; its failure "bhyve: VM
  // created but recording VNC port failed: %w" leaves the VM running.
  core::Error CreateVM(const core::Context& ctx, const std::string& name, const Config& cfg) const;

  // `bhyvectl --vm=<qualified> --destroy` (a failure other than "could not be opened" is returned
  // unchanged and nothing else happens), then the bhyve supervisor signalled and ".pid" removed,
  // the tap destroyed, ".vnc" removed, the serial reader stopped. Succeeds for a VM that does not
  // exist; ".serial.log" stays.
  core::Error DestroyVM(const core::Context& ctx, const std::string& name) const;

  // Whether the VM's /dev/vmm entry exists and the pid in ".pid" is alive. A VM whose entry stands
  // but whose process is gone is stale: it is destroyed ("bhyve: tearing down stale VM %q: %w")
  // and the answer is false.
  core::Result<bool> VMExists(const core::Context& ctx, const std::string& name) const;

  // The names (prefix removed) of the /dev/vmm entries that start with the prefix, in name order;
  // no /dev/vmm lists nothing. "bhyve: listing /dev/vmm: %w".
  core::Result<std::vector<std::string>> ListVMs(const core::Context& ctx) const;

  // The recorded tap, VNC port and serial log path; found is false when the file is absent.
  // An unparsable ".vnc" is "bhyve: parsing recorded VNC port for %s: %w".
  struct TapResult {
    std::string tap;
    bool found = false;
  };
  core::Result<TapResult> TapName(const std::string& name) const;
  struct VNCResult {
    int port = 0;
    bool found = false;
  };
  core::Result<VNCResult> VNCPort(const std::string& name) const;
  struct LogResult {
    std::string path;
    bool found = false;
  };
  core::Result<LogResult> SerialLogPath(const std::string& name) const;

 private:
  core::Result<std::string> Qualify(const std::string& name) const;
  std::string RunFile(const std::string& qualified, const char* suffix) const;
  core::Error PrepareRunDir(const std::string& qualified) const;
  core::Result<std::string> CreateTap(const core::Context& ctx, const std::string& qualified,
                                      const std::string& bridge) const;
  void RemoveTap(const core::Context& ctx, const std::string& qualified, const std::string& tap) const;
  core::Result<int> LowestFree(const char* suffix, int first, int end, const char* what) const;
  core::Error StartSerialReader(const core::Context& ctx, const std::string& qualified, int unit) const;
  void StopSerialReader(const core::Context& ctx, const std::string& qualified) const;
  core::Error AppendEvidence(const std::string& qualified, const Config& cfg, const std::string& tap,
                             int unit) const;

  core::Runner& runner_;
  std::string prefix_;
  std::string run_dir_;
  std::string vmm_dir_;
};

// The argument list of daemon(8) for a bhyve launch (tap empty: no network device; port and unit
// used only with EnableVNC and EnableSerialLog).
std::vector<std::string> DaemonArgs(const std::string& pid_file, const std::string& log_file,
                                    const std::string& qualified, const Config& cfg, const std::string& tap,
                                    int port, int unit);

// The evidence header appended to ".serial.log" before each launch.
std::string EvidenceHeader(const std::string& qualified, const Config& cfg, const std::string& tap, int unit);

}  // namespace varnel::bhyve
