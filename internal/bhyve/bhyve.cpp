/*
 * Runs bhyve guests through command-line tools and keeps what it must remember about each one in
 * small files in a run directory. Later calls, also those after a restart of keeperd, find a
 * guest's tap, VNC port, serial unit and processes by reading these files. Creation checks the
 * configuration, clears leftovers, picks the tap, port and unit, starts the serial reader and
 * launches bhyve after that; a failure up to the launch undoes the tap and the reader. Destruction
 * removes the VM first and its helpers and records afterwards. The existence check is more than a
 * query, since it tears down a VM whose recorded process is gone.
 */
#include "internal/bhyve/bhyve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/core/toolrun.h"

namespace varnel::bhyve {

using core::Error;
using core::Result;

namespace {

// A run file is named by the qualified VM name plus one of these suffixes. LowestFree picks files
// by their ending, so no other suffix may end in ".vnc" or ".nmdm", or foreign numbers would count
// as reserved.
constexpr char kPid[] = ".pid";
constexpr char kTap[] = ".tap";
constexpr char kVNC[] = ".vnc";
// Holds the number of the nmdm pair. The file itself is the reservation: while it exists,
// LowestFree passes over the unit.
constexpr char kNmdm[] = ".nmdm";
constexpr char kSerialPid[] = ".serialpid";
constexpr char kSerialLog[] = ".serial.log";

// The commands a serial reader's pid can name: daemon's child is the shell, which becomes cat
// once stty has run; a daemon is accepted too in case the file holds a supervisor's pid.
const std::vector<std::string> kReaderCommands = {"daemon", "sh", "cat"};
const std::vector<std::string> kSupervisorCommands = {"daemon"};

// How long a stop waits for a signalled serial reader to end before it keeps the unit reserved.
constexpr int kReaderGoneChecks = 50;
// The first check comes without a pause, so 50 checks wait 49 times, about 4.9 seconds plus the
// time ps takes.
constexpr auto kReaderGoneInterval = std::chrono::milliseconds(100);

// Empty text passes, since there is nothing to reject, so Qualify tests for it first. Slashes and
// dots are refused, which keeps a name inside the run directory and apart from the suffixes.
bool ValidName(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A decimal integer, optionally signed, and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // A sign alone is not a number; without this test "-" would read as 0.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// The file's trimmed content parsed as a number; nullopt when it is absent or does not parse.
std::optional<int64_t> ReadNumber(const std::string& path) {
  // An absent file and a garbled one look alike to the caller. VNCPort and VMExists read their
  // files themselves because they treat the two differently.
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  return ParseDecimal(core::TrimSpace(*text));
}

// ps may show a command with its path, and "/bin/sh" has to match "sh". Text without a slash comes
// back whole.
std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error WriteRecord(const std::string& path, const std::string& text) {
  // Run files are records of this boot's processes; losing one to a crash only frees its slot.
  return core::WriteFileAtomic(path, text, 0644, {.sync = false});
}

// The result is ignored, so a file that is already gone is no error and a cleanup can be repeated.
void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The readable-path check of ValidateConfig.
Error CheckReadable(const char* label, const std::string& path, bool devices) {
  // An empty path means that this medium is not configured. The boot ROM is required, but
  // ValidateConfig has refused an empty one before it gets here.
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::WrapMessage(fmt::format("{} {}: {}", label, core::Quote(path),
                                         core::PathError("stat", path, errno).message()),
                             core::PathError("stat", path, errno));
  }
  bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  // Disks may be device nodes as well as regular files, while the ROM and the ISO must be regular
  // files. Directories, sockets and FIFOs are refused for all of them.
  if (!S_ISREG(st.st_mode) && !(devices && device)) {
    return Error::New(fmt::format("{} {} is not a usable {}", label, core::Quote(path), devices ? "file or device" : "file"));
  }
  // stat does not show whether this process may read the file, so it is opened once and closed
  // again. O_NONBLOCK keeps the open from waiting on a device.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Error cause = core::PathError("open", path, errno);
    return core::WrapMessage(fmt::format("opening {} {}: {}", label, core::Quote(path), cause.message()), cause);
  }
  if (::close(fd) != 0) {
    Error cause = core::PathError("close", path, errno);
    return core::WrapMessage(fmt::format("closing {} {}: {}", label, core::Quote(path), cause.message()), cause);
  }
  return Error();
}

}  // namespace

// Returns the first problem found. The values are checked before the file system is touched, so a
// bad number is reported even when a path is wrong too.
Error ValidateConfig(const Config& cfg) {
  if (cfg.BootROM.empty()) return Error::New("boot ROM must be set");
  if (cfg.CPUs <= 0) return Error::New("vCPU count must be positive");
  if (cfg.MemoryMB == 0) return Error::New("memory must be set");
  if (!cfg.ISOPath.empty() && !cfg.InstallDiskPath.empty()) {
    return Error::New("installer media cannot be both ISO and disk");
  }
  // These values end up inside comma-separated bhyve options. In "4,ahci-hd,/a,b" the path would
  // end at "/a" and "b" would be read as another option. The bridge is not listed because it goes
  // only to ifconfig and the evidence text.
  const std::pair<const char*, const std::string*> commaFree[] = {
      {"boot ROM", &cfg.BootROM},           {"boot disk", &cfg.DiskPath},     {"installer ISO", &cfg.ISOPath},
      {"installer disk", &cfg.InstallDiskPath}, {"MAC address", &cfg.MACAddress}};
  for (const auto& [label, value] : commaFree) {
    if (value->find(',') != std::string::npos) {
      return Error::New(fmt::format("{} {} must not contain a comma", label, core::Quote(*value)));
    }
  }
  if (Error e = CheckReadable("boot ROM", cfg.BootROM, false)) return e;
  if (Error e = CheckReadable("boot disk", cfg.DiskPath, true)) return e;
  if (Error e = CheckReadable("installer ISO", cfg.ISOPath, false)) return e;
  return CheckReadable("installer disk", cfg.InstallDiskPath, true);
}

std::vector<std::string> DaemonArgs(const std::string& pid_file, const std::string& log_file,
                                    const std::string& qualified, const Config& cfg, const std::string& tap,
                                    int port, int unit) {
  // Words before "bhyve" are options of daemon, those after it options of bhyve.
  std::vector<std::string> a = {"-f", "-p", pid_file, "-o", log_file, "bhyve", "-c", std::to_string(cfg.CPUs),
                                "-m", fmt::format("{}M", cfg.MemoryMB), "-H", "-s", "0,hostbridge"};
  // Each device has a fixed slot number, so leaving one out does not move the others in the guest:
  // a VM with a disk but no network still has the disk at 4 and lpc at 31.
  auto slot = [&a](std::string spec) { a.insert(a.end(), {"-s", std::move(spec)}); };
  if (!cfg.DiskPath.empty()) slot("4,ahci-hd," + cfg.DiskPath);
  if (!tap.empty()) slot("5,virtio-net," + tap + (cfg.MACAddress.empty() ? "" : ",mac=" + cfg.MACAddress));
  if (!cfg.ISOPath.empty()) slot("6,ahci-cd," + cfg.ISOPath);
  if (!cfg.InstallDiskPath.empty()) slot("7,ahci-hd," + cfg.InstallDiskPath);
  if (cfg.EnableVNC) {
    // The console listens on the loopback address only. The port counts only when VNC is enabled;
    // CreateVM passes 0 otherwise.
    slot(fmt::format("29,fbuf,tcp=127.0.0.1:{},w=1024,h=768", port));
    slot("30,xhci,tablet");
  }
  slot("31,lpc");
  a.insert(a.end(), {"-l", "bootrom," + cfg.BootROM});
  // The guest gets side B of the pair and the serial reader opens side A of the same unit, so both
  // must be given the same number.
  if (cfg.EnableSerialLog) a.insert(a.end(), {"-l", fmt::format("com1,/dev/nmdm{}B", unit)});
  // bhyve takes the VM name as its last argument, after all the options.
  a.push_back(qualified);
  return a;
}

std::string EvidenceHeader(const std::string& qualified, const Config& cfg, const std::string& tap, int unit) {
  return fmt::format(
      "=== Varnel VM provisioning evidence ===\nvm: {}\ncpus: {}\nmemory_mb: {}\nboot_rom: {}\nboot_disk: {}\n"
      "installer_iso: {}\ninstaller_disk: {}\nbridge: {}\ntap: {}\nserial_nmdm: {}\n"
      "launch: daemon stderr follows in this log\n===\n",
      qualified, cfg.CPUs, cfg.MemoryMB, cfg.BootROM, cfg.DiskPath, cfg.ISOPath, cfg.InstallDiskPath, cfg.Bridge, tap,
      unit);
}

namespace {

// The supervisor signal: a pid below 2 is never signalled; otherwise the pid is killed only when
// ps names one of the allowed commands. Returns whether kill was run.
bool SignalIfCommand(core::Runner& runner, const core::Context& ctx, int64_t pid,
                     const std::vector<std::string>& allowed) {
  // 1 is init, and kill would take 0 or a negative number as a process group.
  if (pid < 2) return false;
  // The pid comes from a file and may since have been given to an unrelated process, hence the
  // look at the command name. ps fails when the process is gone, and then there is nothing to
  // signal.
  auto comm = core::RunTool(runner, ctx, "ps", {"-o", "comm=", "-p", std::to_string(pid)});
  if (!comm) return false;
  if (std::find(allowed.begin(), allowed.end(), BaseName(*comm)) == allowed.end()) return false;
  (void)core::RunTool(runner, ctx, "kill", {std::to_string(pid)});  // a pid already gone is fine
  // True says only that a kill was tried, not that the process has ended; StopSerialReader waits
  // for that with ProcessGone.
  return true;
}

// Whether the process ps shows under pid is gone or is no longer one of the allowed commands.
bool ProcessGone(core::Runner& runner, const core::Context& ctx, int64_t pid, const std::vector<std::string>& allowed) {
  for (int i = 0; i < kReaderGoneChecks; ++i) {
    // A wait that is cut short answers false, so the caller treats the process as still running.
    if (i > 0 && ctx.Sleep(kReaderGoneInterval)) return false;
    auto comm = core::RunTool(runner, ctx, "ps", {"-o", "comm=", "-p", std::to_string(pid)});
    // ps fails when the process is gone but also when the context has ended, and only the first
    // may count as gone.
    if (!comm) return !ctx.Done();
    // Another command under this pid means that the old process ended and its number was used
    // again.
    if (std::find(allowed.begin(), allowed.end(), BaseName(*comm)) == allowed.end()) return true;
  }
  return false;
}

}  // namespace

// An empty run_dir or vmm_dir selects the built-in path; any other value replaces it.
Manager::Manager(core::Runner& runner, std::string prefix, std::string run_dir, std::string vmm_dir)
    : runner_(runner),
      prefix_(std::move(prefix)),
      run_dir_(run_dir.empty() ? kDefaultRunDir : std::move(run_dir)),
      vmm_dir_(vmm_dir.empty() ? kVMMDir : std::move(vmm_dir)) {}

// With the prefix "p-" the name "web" becomes "p-web"; the prefix itself is not checked. The
// helpers that take a qualified name rely on this check having been made and do not repeat it.
Result<std::string> Manager::Qualify(const std::string& name) const {
  if (name.empty()) return Error::New("bhyve: name must not be empty");
  if (!ValidName(name)) {
    return Error::New("bhyve: invalid name " + core::Quote(name) + ": only alphanumerics, '-', and '_' are allowed");
  }
  return prefix_ + name;
}

std::string Manager::RunFile(const std::string& qualified, const char* suffix) const {
  return run_dir_ + "/" + qualified + suffix;
}

Error Manager::PrepareRunDir(const std::string& qualified) const {
  // For "/a/b/run" the parent "/a/b" is made first, with the wider mode 0755. A path directly
  // below the root, or one without a slash, has no parent to make.
  auto slash = run_dir_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = core::MakeDirs(run_dir_.substr(0, slash), 0755)) return core::Wrap("bhyve: creating run dir", e);
  }
  if (::mkdir(run_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Wrap("bhyve: creating run dir", core::PathError("mkdir", run_dir_, errno));
  }
  // mkdir leaves an existing directory as it is, so the mode is set on every start, not only on
  // the first.
  if (::chmod(run_dir_.c_str(), 0700) != 0) {
    return core::Wrap("bhyve: creating run dir", core::PathError("chmod", run_dir_, errno));
  }
  // Created here rather than by daemon -o, so that the console transcript is never readable by
  // others, not even for the first start; an older, wider log is tightened.
  const std::string log = RunFile(qualified, kSerialLog);
  // O_NOFOLLOW refuses a symbolic link in place of the log. The file is not truncated, so the
  // output of earlier starts stays.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Wrap("bhyve: creating serial log", core::PathError("open", log, errno));
  int rc = ::fchmod(fd, 0600);
  // Kept because close may change errno before the error is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return core::Wrap("bhyve: creating serial log", core::PathError("chmod", log, saved));
  return Error();
}

Result<std::string> Manager::CreateTap(const core::Context& ctx, const std::string& qualified,
                                       const std::string& bridge) const {
  // The system picks the interface name, and ifconfig prints it, for example "tap0".
  auto tap = core::RunTool(runner_, ctx, "ifconfig", {"tap", "create"});
  if (!tap) return core::Wrap("bhyve: creating tap device", tap.error());
  // Recorded at once, so that a keeperd ended from here on leaves a tap its next start finds.
  if (Error e = WriteRecord(RunFile(qualified, kTap), *tap)) {
    (void)core::RunTool(runner_, ctx, "ifconfig", {*tap, "destroy"});
    return core::Wrap("bhyve: recording tap device", e);
  }
  // The record exists by now, so the undo goes through RemoveTap, which drops the interface and
  // the file together.
  if (auto added = core::RunTool(runner_, ctx, "ifconfig", {bridge, "addm", *tap}); !added) {
    RemoveTap(ctx, qualified, *tap);
    return core::Wrap(fmt::format("bhyve: adding {} to bridge {}", *tap, bridge), added.error());
  }
  return tap;
}

// An empty given name means that the tap is looked up in its record; with no record there is
// nothing to do, so this can be called for a VM that never had a tap. An empty record is just
// removed, without a destroy.
void Manager::RemoveTap(const core::Context& ctx, const std::string& qualified, const std::string& given) const {
  std::string tap = given;
  if (tap.empty()) {
    auto recorded = core::ReadFile(RunFile(qualified, kTap));
    if (!recorded) return;
    tap = std::string(core::TrimSpace(*recorded));
  }
  if (!tap.empty()) (void)core::RunTool(runner_, ctx, "ifconfig", {tap, "destroy"});
  RemoveQuietly(RunFile(qualified, kTap));
}

// The run files are the only register of used numbers: with units 0 and 2 recorded the answer is
// 1. Nothing is reserved by this call; the number counts as taken only once its own file is
// written.
Result<int> Manager::LowestFree(const char* suffix, int first, int end, const char* what) const {
  std::vector<bool> taken(static_cast<size_t>(end - first), false);
  DIR* d = ::opendir(run_dir_.c_str());
  if (d == nullptr) {
    // A run directory that does not exist yet has nothing taken. Other failures must stop the
    // search, since a number already in use could be handed out.
    if (errno != ENOENT) {
      return core::Wrap(fmt::format("bhyve: scanning run dir for {}", what), core::PathError("open", run_dir_, errno));
    }
  } else {
    while (auto* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (!core::EndsWith(n, suffix) || n == suffix) continue;
      auto v = ReadNumber(run_dir_ + "/" + n);
      // The range test also guards the index. A file without a number, or with one outside the
      // range, reserves nothing.
      if (v && *v >= first && *v < end) taken[static_cast<size_t>(*v - first)] = true;
    }
    ::closedir(d);
  }
  for (int i = first; i < end; ++i) {
    if (!taken[static_cast<size_t>(i - first)]) return i;
  }
  // Only the wording depends on this. The VNC search is recognised by its first number, so that
  // must stay different from the 0 at which the unit search starts.
  if (first == kVNCPortFirst) return Error::New(fmt::format("bhyve: no free VNC port in [{}, {})", first, end));
  return Error::New(fmt::format("bhyve: no free nmdm unit in [{}, {})", first, end));
}

Error Manager::StartSerialReader(const core::Context& ctx, const std::string& qualified, int unit) const {
  const std::string nmdm = RunFile(qualified, kNmdm);
  // Recorded before the reader starts, so that a keeperd that ends in between leaves the unit
  // marked as taken.
  if (Error e = WriteRecord(nmdm, std::to_string(unit))) return core::Wrap("recording nmdm unit", e);
  // The shell opens side A as its standard input, and stty sets that same line to raw before cat
  // reads it; otherwise the terminal layer would hold output back until a line is complete. exec
  // keeps the pid that daemon wrote to the pid file. daemon appends what cat prints to the serial
  // log.
  auto r = core::RunTool(runner_, ctx, "daemon",
                         {"-f", "-p", RunFile(qualified, kSerialPid), "-o", RunFile(qualified, kSerialLog), "/bin/sh",
                          "-c", fmt::format("{{ stty raw && exec cat; }} < /dev/nmdm{}A", unit)});
  if (!r) {
    // No reader runs, so the unit must not stay reserved.
    RemoveQuietly(nmdm);
    return core::Wrap("starting reader", r.error());
  }
  return Error();
}

void Manager::StopSerialReader(const core::Context& ctx, const std::string& qualified) const {
  const std::string pidFile = RunFile(qualified, kSerialPid);
  auto pid = ReadNumber(pidFile);
  // The files stay only when all three hold: a pid was recorded, a kill was tried on a matching
  // command, and the process is still there after the wait. With no pid file, or with an unrelated
  // process under the pid, both records go at once.
  if (pid && SignalIfCommand(runner_, ctx, *pid, kReaderCommands) && !ProcessGone(runner_, ctx, *pid, kReaderCommands)) {
    // The reader still holds its nmdm device: keep the unit reserved so that no new VM gets a
    // console whose other side an old reader still reads.
    return;
  }
  RemoveQuietly(pidFile);
  RemoveQuietly(RunFile(qualified, kNmdm));
}

// Runs before the launch, so the header stands ahead of what daemon writes for this start.
// O_APPEND puts it behind the output of earlier starts.
Error Manager::AppendEvidence(const std::string& qualified, const Config& cfg, const std::string& tap, int unit) const {
  const std::string log = RunFile(qualified, kSerialLog);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::PathError("open", log, errno);
  const std::string header = EvidenceHeader(qualified, cfg, tap, unit);
  size_t done = 0;
  Error err;
  // write may take only part of the text, so the loop goes on from done. A signal is retried, and
  // a result of zero is reported as EIO rather than repeated without end.
  while (done < header.size()) {
    ssize_t w = ::write(fd, header.data() + done, header.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = core::PathError("write", log, w < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(w);
  }
  // close can report a write error late; an error found earlier takes precedence.
  if (::close(fd) != 0 && !err) err = core::PathError("close", log, errno);
  return err;
}

Error Manager::CreateVM(const core::Context& ctx, const std::string& name, const Config& cfg) const {
  auto qualified = Qualify(name);
  if (!qualified) return qualified.error();
  const std::string& q = *qualified;
  if (Error e = ValidateConfig(cfg)) return core::Wrap("bhyve preflight", e);
  if (Error e = PrepareRunDir(q)) return e;
  // Comes before the search for a unit, so that a leftover reader that ends in time gives its own
  // unit back first.
  StopSerialReader(ctx, q);
  // A start that never got as far as bhyve (keeperd ended mid-way) leaves its tap recorded: it
  // goes before a new one is made, so that no tap is left that no record names.
  RemoveTap(ctx, q, "");

  std::string tap;
  if (!cfg.Bridge.empty()) {
    auto created = CreateTap(ctx, q, cfg.Bridge);
    if (!created) return created.error();
    tap = *created;
  }
  // Every later failure undoes the tap (and, once started, the reader).
  auto fail = [&](Error e, bool readerStarted) {
    // The tap name is empty when no bridge was asked for, and then no tap needs undoing.
    if (!tap.empty()) RemoveTap(ctx, q, tap);
    if (readerStarted) StopSerialReader(ctx, q);
    return e;
  };
  int port = 0;
  if (cfg.EnableVNC) {
    // The port is only chosen here and recorded after the launch, so a failed start has no VNC
    // record to undo.
    auto p = LowestFree(kVNC, kVNCPortFirst, kVNCPortEnd, "VNC ports");
    if (!p) return fail(p.error(), false);
    port = *p;
  }
  int unit = 0;
  if (cfg.EnableSerialLog) {
    auto u = LowestFree(kNmdm, 0, kNmdmUnitEnd, "nmdm units");
    if (!u) return fail(u.error(), false);
    unit = *u;
  }
  auto args = DaemonArgs(RunFile(q, kPid), RunFile(q, kSerialLog), q, cfg, tap, port, unit);
  if (cfg.EnableSerialLog) {
    // A failed StartSerialReader has already dropped its unit record, hence false. Once it has
    // succeeded, later failures must stop the reader too.
    if (Error e = StartSerialReader(ctx, q, unit)) return fail(core::Wrap("bhyve: starting serial console logger", e), false);
    if (Error e = AppendEvidence(q, cfg, tap, unit)) return fail(core::Wrap("bhyve: recording provisioning evidence", e), true);
  }
  // Comes after the reader has been started, so that the first console output has somewhere to go.
  if (auto launched = core::RunTool(runner_, ctx, "daemon", args); !launched) {
    return fail(launched.error(), cfg.EnableSerialLog);
  }
  if (cfg.EnableVNC) {
    // The VM has been launched by now, so this failure does not go through fail: the tap and the
    // reader stay with it, and the caller has to use DestroyVM to take it down.
    if (Error e = WriteRecord(RunFile(q, kVNC), std::to_string(port))) {
      return core::Wrap("bhyve: VM created but recording VNC port failed", e);
    }
  }
  return Error();
}

Error Manager::DestroyVM(const core::Context& ctx, const std::string& name) const {
  auto qualified = Qualify(name);
  if (!qualified) return qualified.error();
  const std::string& q = *qualified;
  if (auto r = core::RunTool(runner_, ctx, "bhyvectl", {"--vm=" + q, "--destroy"}); !r) {
    // This message is taken to mean that the VM is already gone, so the helpers and records are
    // still removed and the call can be repeated. Any other failure returns before a record is
    // touched, and a later call finds them all.
    if (r.error().message().find("could not be opened") == std::string::npos) return r.error();
  }
  const std::string pidFile = RunFile(q, kPid);
  if (auto text = core::ReadFile(pidFile)) {
    if (auto pid = ParseDecimal(core::TrimSpace(*text))) SignalIfCommand(runner_, ctx, *pid, kSupervisorCommands);
    RemoveQuietly(pidFile);
  }
  // The VM goes before its tap, since a running bhyve holds the tap open.
  RemoveTap(ctx, q, "");
  RemoveQuietly(RunFile(q, kVNC));
  // The serial log is not removed, so SerialLogPath still finds it after the VM is gone.
  StopSerialReader(ctx, q);
  return Error();
}

// True needs both the device and a live recorded process. A device without such a process is a
// leftover: it is destroyed, with its records, and the answer is false.
Result<bool> Manager::VMExists(const core::Context& ctx, const std::string& name) const {
  auto qualified = Qualify(name);
  if (!qualified) return qualified.error();
  const std::string device = vmm_dir_ + "/" + *qualified;
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return core::PathError("stat", device, errno);
  }
  auto text = core::ReadFile(RunFile(*qualified, kPid));
  // A missing pid file leads on to the teardown, but an unreadable one ends here, so that a read
  // error does not cost a running VM.
  if (!text && !core::IsNotExist(text.error())) return text.error();
  if (text) {
    // The upper bound below keeps the cast to pid_t from changing the number.
    auto pid = ParseDecimal(core::TrimSpace(*text));
    // Signal 0 only asks whether the process exists; pids below 1 would address process groups.
    if (pid && *pid > 0 && *pid <= INT32_MAX && ::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  }
  if (Error e = DestroyVM(ctx, name)) return core::Wrap("bhyve: tearing down stale VM " + core::Quote(name), e);
  return false;
}

Result<std::vector<std::string>> Manager::ListVMs(const core::Context&) const {
  std::vector<std::string> names;
  DIR* d = ::opendir(vmm_dir_.c_str());
  if (d == nullptr) {
    // Without the directory there are no VMs, which is an empty list and not an error.
    if (errno == ENOENT) return names;
    return core::Wrap("bhyve: listing /dev/vmm", core::PathError("open", vmm_dir_, errno));
  }
  while (auto* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    // With the prefix "p-" the device "p-web" is listed as "web", a name the other methods accept
    // again. Devices without the prefix belong to others and are left out. Leftover VMs are listed
    // too, since no process is checked here.
    if (core::StartsWith(n, prefix_)) names.push_back(n.substr(prefix_.size()));
  }
  ::closedir(d);
  // readdir gives no useful order, so the names are sorted to make the answer repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<Manager::TapResult> Manager::TapName(const std::string& name) const {
  auto qualified = Qualify(name);
  if (!qualified) return qualified.error();
  auto text = core::ReadFile(RunFile(*qualified, kTap));
  if (!text) {
    // A VM without a recorded tap is a normal answer, given as a default result; only a failed
    // read is an error.
    if (core::IsNotExist(text.error())) return TapResult{};
    return text.error();
  }
  return TapResult{std::string(core::TrimSpace(*text)), true};
}

Result<Manager::VNCResult> Manager::VNCPort(const std::string& name) const {
  auto qualified = Qualify(name);
  if (!qualified) return qualified.error();
  auto text = core::ReadFile(RunFile(*qualified, kVNC));
  if (!text) {
    if (core::IsNotExist(text.error())) return VNCResult{};
    return text.error();
  }
  std::string_view t = core::TrimSpace(*text);
  auto port = ParseDecimal(t);
  // LowestFree passes over a record it cannot parse, but here the caller asked for this very
  // number, so a garbled one is an error. The bounds keep the cast to int exact.
  if (!port || *port < INT32_MIN || *port > INT32_MAX) {
    return Error::New(fmt::format("bhyve: parsing recorded VNC port for {}: {} is not a decimal number",
                                  *qualified, core::Quote(t)));
  }
  return VNCResult{static_cast<int>(*port), true};
}

// Answers the path without opening the file. CreateVM prepares the log even when the serial
// console is off, because daemon's output goes there as well, so finding a path does not mean that
// a console was recorded.
Result<Manager::LogResult> Manager::SerialLogPath(const std::string& name) const {
  auto qualified = Qualify(name);
  if (!qualified) return qualified.error();
  const std::string path = RunFile(*qualified, kSerialLog);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return LogResult{};
    return core::PathError("stat", path, errno);
  }
  return LogResult{path, true};
}

}  // namespace varnel::bhyve
