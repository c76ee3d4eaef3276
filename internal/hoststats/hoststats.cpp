/*
 * Takes a snapshot of the host's CPU load, memory, ZFS pools, disks, network interfaces and pf
 * state by running system tools and parsing what they print. Gather calls one read function after
 * another; these run their commands through runCmd and pass larger outputs to parsers that work on
 * text alone. A part that fails becomes a prefixed line in the snapshot's Errors and the following
 * parts are still read. The read functions write their result only on success, except readPF,
 * which sets the pf baseline even when it fails, and Gather relies on both.
 */
#include "internal/hoststats/hoststats.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "internal/core/text.h"

namespace varnel::hoststats {
namespace {

using core::Error;
using core::Result;

// The failure names the exit status, not the tool's standard error: these texts end up in a
// client's view of the host, where a tool's chatter would only crowd them.
Result<std::string> runCmd(const core::Context& ctx, core::Runner& runner, std::string name,
                           std::vector<std::string> args) {
  core::Command cmd{.name = std::move(name), .args = std::move(args)};
  auto res = runner.Run(ctx, cmd);
  // The message is compared with this prefix so that the command line appears in it exactly once.
  const std::string prefix = cmd.Line() + ": ";
  if (!res.ok()) {
    const std::string& msg = res.error().message();
    // A context end already names the command line; a start failure does not.
    if (msg.rfind(prefix, 0) == 0) return res.error();
    return core::WrapMessage(prefix + msg, res.error());
  }
  if (res->exit_code != 0) {
    // The standard error is cleared in a copy before the message is built, which leaves the exit
    // status to name the failure.
    core::ExitResult bare = *res;
    bare.err.clear();
    return core::CommandError(cmd, bare);
  }
  return std::move(res->out);
}

Error syntaxError(std::string_view s, bool range) {
  return Error::New("parsing " + core::Quote(s) + (range ? ": value out of range" : ": invalid syntax"));
}

// The whole text must be a number, so callers trim white space first. For a 32-bit unsigned value
// "12x" stops at the x and is invalid syntax, while "4294967296" is consumed to its end and
// reported as out of range. That is why the end is checked before the range.
template <class Int>
Result<Int> parseInt(std::string_view s) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || end != s.data() + s.size()) return syntaxError(s, false);
  if (ec == std::errc::result_out_of_range) return syntaxError(s, true);
  if (ec != std::errc()) return syntaxError(s, false);
  return v;
}

// Follows the same rules as parseInt; from_chars ignores the locale, so the decimal separator is
// always a point.
Result<double> parseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size()) return syntaxError(s, false);
  if (ec == std::errc::result_out_of_range) return syntaxError(s, true);
  if (ec != std::errc()) return syntaxError(s, false);
  return v;
}

// Counters in the pool, interface and pf reports: a malformed one is noise, not a failed part.
uint64_t countOrZero(std::string_view s) {
  // A "-", an empty column and a number too large for 64 bits all give 0, which callers cannot
  // tell from a true zero.
  auto v = parseInt<uint64_t>(s);
  return v.ok() ? *v : 0;
}

// With -n the name is left out, so the output is the bare value.
Result<std::string> sysctl(const core::Context& ctx, core::Runner& runner, const std::string& oid) {
  return runCmd(ctx, runner, "sysctl", {"-n", oid});
}

Error readCPU(const core::Context& ctx, core::Runner& runner, CPUInfo* out) {
  auto ncpu = sysctl(ctx, runner, "hw.ncpu");
  if (!ncpu.ok()) return ncpu.error();
  auto cores = parseInt<int64_t>(core::TrimSpace(*ncpu));
  if (!cores.ok()) return core::Wrap("parsing hw.ncpu", cores.error());
  auto load = sysctl(ctx, runner, "vm.loadavg");
  if (!load.ok()) return load.error();
  std::string_view text = core::TrimSpace(*load);
  // The value comes as "{ 0.52 0.48 0.45 }". Without its braces it splits into exactly three
  // words; left in place, they would count as two more and fail the check below.
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  std::vector<std::string> words = core::Fields(text);
  if (words.size() != 3) return Error::New("unexpected vm.loadavg format: " + core::Quote(text));
  double loads[3];
  for (size_t i = 0; i < 3; ++i) {
    auto v = parseFloat(words[i]);
    if (!v.ok()) return core::Wrap("parsing load average " + core::Quote(words[i]), v.error());
    loads[i] = *v;
  }
  *out = CPUInfo{*cores, loads[0], loads[1], loads[2]};
  return {};
}

Error readMemory(const core::Context& ctx, core::Runner& runner, MemInfo* out) {
  struct Read {
    const char* oid;
    const char* name;
  };
  // The oid is what sysctl is asked for, the name is what a parse error shows.
  const Read reads[] = {{"hw.physmem", "hw.physmem"},
                        {"vm.stats.vm.v_free_count", "v_free_count"},
                        {"vm.stats.vm.v_page_size", "v_page_size"}};
  // Filled in the order of the table above, which the result depends on: physical bytes, free
  // pages, page size. Free memory is the product of the last two, so 250000 pages of 4096 bytes
  // give 1024000000 bytes.
  uint64_t values[3];
  for (size_t i = 0; i < 3; ++i) {
    auto text = sysctl(ctx, runner, reads[i].oid);
    if (!text.ok()) return text.error();
    auto v = parseInt<uint64_t>(core::TrimSpace(*text));
    if (!v.ok()) return core::Wrap(std::string("parsing ") + reads[i].name, v.error());
    values[i] = *v;
  }
  *out = MemInfo{values[0], values[1] * values[2]};
  return {};
}

std::vector<PoolInfo> parsePools(std::string_view out) {
  std::vector<PoolInfo> pools;
  for (const std::string& line : core::Split(core::TrimSpace(out), "\n")) {
    // With no pools the output is empty, which gives an empty list and not an error.
    if (line.empty()) continue;
    std::vector<std::string> cols = core::Split(line, "\t");
    // The columns are taken by position, in the order readPools asks for them; a change to that
    // list must be made here too. Rows of another width are skipped.
    if (cols.size() != 6) continue;
    std::string_view cap = cols[4];
    // Both "37" and "37%" are read as 37.
    if (!cap.empty() && cap.back() == '%') cap.remove_suffix(1);
    auto pct = parseInt<uint32_t>(cap);
    pools.push_back(PoolInfo{cols[0], countOrZero(cols[1]), countOrZero(cols[2]), countOrZero(cols[3]),
                             pct.ok() ? *pct : 0, cols[5]});
  }
  return pools;
}

Error readPools(const core::Context& ctx, core::Runner& runner, std::vector<PoolInfo>* out) {
  // -H drops the header and separates columns by single tabs, and -p prints exact numbers. A
  // shortened size such as "1.2T" would be counted as zero.
  auto text = runCmd(ctx, runner, "zpool", {"list", "-Hp", "-o", "name,size,alloc,free,capacity,health"});
  if (!text.ok()) return text.error();
  *out = parsePools(*text);
  return {};
}

void readIdentity(std::string_view out, DiskInfo* disk) {
  for (const std::string& line : core::Split(out, "\n")) {
    size_t tab = line.find('\t');
    // The value is everything after the first tab, kept untrimmed. Lines without a tab are passed
    // over, and a key that is absent leaves its field as it was.
    if (tab == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, tab);
    if (key == "Device") disk->Model = line.substr(tab + 1);
    if (key == "Serial") disk->Serial = line.substr(tab + 1);
  }
}

// The first "SMART Status" line decides and ends the search; 0 means healthy and any other number
// does not. If there is no such line, that is recorded as the disk's error.
void readStatus(std::string_view out, DiskInfo* disk) {
  for (const std::string& line : core::Split(out, "\n")) {
    std::vector<std::string> cols = core::Split(line, "\t");
    if (cols.size() < 2 || cols[0] != "SMART Status") continue;
    std::string_view value = core::TrimSpace(cols[1]);
    auto status = parseInt<int64_t>(value);
    // A status that cannot be read says nothing good about the disk, so it is not healthy.
    if (!status.ok()) {
      disk->Error = "unreadable SMART Status value " + core::Quote(value);
      return;
    }
    disk->Healthy = *status == 0;
    return;
  }
  disk->Error = "no SMART Status line in smart(8) output";
}

// Failures are stored in the disk's own Error, so one bad disk does not stop the others from being
// read. If the identity read fails the status is not asked for; if only the status read fails,
// model and serial are kept.
DiskInfo readDisk(const core::Context& ctx, core::Runner& runner, const std::string& name) {
  DiskInfo disk;
  disk.Name = name;
  const std::string dev = "/dev/" + name;
  auto ident = runCmd(ctx, runner, "smart", {"-i", dev});
  if (!ident.ok()) {
    disk.Error = ident.error().message();
    return disk;
  }
  readIdentity(*ident, &disk);
  auto status = runCmd(ctx, runner, "smart", {"-d", dev});
  if (!status.ok()) {
    disk.Error = status.error().message();
    return disk;
  }
  readStatus(*status, &disk);
  return disk;
}

Error readDisks(const core::Context& ctx, core::Runner& runner, std::vector<DiskInfo>* out) {
  auto names = sysctl(ctx, runner, "kern.disks");
  // Only a failure to list the disk names fails the whole part.
  if (!names.ok()) return names.error();
  std::vector<DiskInfo> disks;
  for (const std::string& name : core::Fields(core::TrimSpace(*names))) disks.push_back(readDisk(ctx, runner, name));
  *out = std::move(disks);
  return {};
}

std::vector<NetIface> parseNetstat(std::string_view out) {
  std::vector<NetIface> ifaces;
  for (const std::string& line : core::Split(out, "\n")) {
    std::vector<std::string> w = core::Fields(line);
    // Counters are taken by position, which holds only when no column is blank. A row with a blank
    // column has fewer than 12 words and is skipped, not read one place off; the count also keeps
    // w[10] in range.
    if (w.size() != 12 || !core::StartsWith(w[2], "<Link")) continue;
    bool seen = false;
    for (const NetIface& i : ifaces) seen = seen || i.Name == w[0];
    // An interface's address rows follow its link row; only the link row carries its counters.
    if (seen) continue;
    // Words 7 and 10 are the bytes received and sent. Whether the interface is up is not known
    // from this listing, so it starts as false and readNetwork fills it in.
    ifaces.push_back(NetIface{w[0], countOrZero(w[7]), countOrZero(w[10]), false});
  }
  return ifaces;
}

bool flagsUp(std::string_view out) {
  // Later lines of ifconfig can carry bracketed lists of their own, such as options, so only the
  // first line is searched.
  std::string_view first = out.substr(0, out.find('\n'));
  size_t open = first.find('<');
  size_t close = first.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  // Flags are compared whole: "flags=8843<UP,BROADCAST,RUNNING>" has the flag UP, while a longer
  // name that merely contains those letters does not count.
  for (const std::string& flag : core::Split(first.substr(open + 1, close - open - 1), ",")) {
    if (flag == "UP") return true;
  }
  return false;
}

Error readNetwork(const core::Context& ctx, core::Runner& runner, std::vector<NetIface>* out) {
  auto text = runCmd(ctx, runner, "netstat", {"-ibn"});
  if (!text.ok()) return text.error();
  std::vector<NetIface> ifaces = parseNetstat(*text);
  for (NetIface& i : ifaces) {
    auto flags = runCmd(ctx, runner, "ifconfig", {i.Name});
    // If ifconfig fails for one interface it stays listed with its counters and with Up false, and
    // no error is reported.
    if (flags.ok()) i.Up = flagsUp(*flags);
  }
  *out = std::move(ifaces);
  return {};
}

void parsePFInfo(std::string_view out, PFInfo* pf) {
  for (const std::string& raw : core::Split(out, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    std::vector<std::string> w = core::Fields(line);
    if (core::StartsWith(line, "Status:")) {
      pf->Enabled = w.size() >= 2 && w[1] == "Enabled";
    } else if (core::StartsWith(line, "current entries") && w.size() >= 3) {
      // The label itself is two words, so in "current entries 42" the count is the third.
      pf->CurrentStates = countOrZero(w[2]);
    } else if (core::StartsWith(line, "match") && w.size() >= 2) {
      pf->Matches = countOrZero(w[1]);
    }
  }
}

Error readPF(const core::Context& ctx, core::Runner& runner, PFInfo* out) {
  // Both commands are run before either result is judged, because the classification takes both
  // texts and both errors.
  auto info = runCmd(ctx, runner, "pfctl", {"-s", "info"});
  auto rules = runCmd(ctx, runner, "pfctl", {"-sr"});
  const Error infoErr = info.ok() ? Error() : info.error();
  const Error rulesErr = rules.ok() ? Error() : rules.error();
  // Set before the early return below, so that the caller has a baseline even when the part fails.
  // A failure to read the rules goes into the baseline alone and does not fail the part.
  out->Baseline = pf::ClassifyHost(info.ok() ? std::string_view(*info) : std::string_view(), infoErr,
                                   rules.ok() ? std::string_view(*rules) : std::string_view(), rulesErr);
  if (infoErr) return infoErr;
  parsePFInfo(*info, out);
  return {};
}

}  // namespace

Snapshot Gather(const core::Context& ctx, core::Runner& runner) {
  Snapshot s;
  // Does nothing when there is no error, so a read function's result can be passed straight in.
  auto note = [&s](const char* prefix, const Error& err) {
    if (err) s.Errors.push_back(prefix + err.message());
  };
  // Each part reads into its own value first, so a failure leaves exactly that part at zero.
  CPUInfo cpu;
  if (Error e = readCPU(ctx, runner, &cpu)) {
    note("cpu: ", e);
  } else {
    s.CPU = cpu;
  }
  MemInfo mem;
  if (Error e = readMemory(ctx, runner, &mem)) {
    note("memory: ", e);
  } else {
    s.Mem = mem;
  }
  // These three can be given the snapshot's own lists, since they assign them only after a
  // successful read.
  note("zfs: ", readPools(ctx, runner, &s.Pools));
  note("disks: ", readDisks(ctx, runner, &s.Disks));
  note("network: ", readNetwork(ctx, runner, &s.Net));
  PFInfo pfInfo;
  if (Error e = readPF(ctx, runner, &pfInfo)) {
    note("pf: ", e);
    // Only the baseline is carried over from a failed read; the other pf fields keep their initial
    // values.
    s.PF.Baseline = std::move(pfInfo.Baseline);
  } else {
    s.PF = std::move(pfInfo);
  }
  return s;
}

}  // namespace varnel::hoststats
