// The table of FreeBSD tools and the allow-list of real tools: the one place that says what a
// Comb can run.
#include <algorithm>
#include <array>

#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

// Simulated tools have a function; the rest answer "command not found" until a driver needs them.
constexpr auto kNo = ToolEntry::kNoInput;
constexpr auto kWhole = ToolEntry::kWholeInput;
constexpr auto kStream = ToolEntry::kStreamInput;

constexpr ToolEntry kTools[] = {
    // name, FreeBSD path, simulation, standard input[, verbs that read it]
    {"service", "/usr/sbin/service", RunService, kNo},
    {"sysrc", "/usr/sbin/sysrc", RunSysrc, kNo},
    {"sysctl", "/sbin/sysctl", RunSysctl, kNo},
    {"hostname", "/bin/hostname", RunHostname, kNo},
    {"sockstat", "/usr/bin/sockstat", RunSockstat, kNo},
    {"zfs", "/sbin/zfs", RunZfs, kStream, "receive recv"},
    {"zpool", "/sbin/zpool", RunZpool, kNo},
    {"bhyve", "/usr/sbin/bhyve", RunBhyve, kNo, "", false, /*long_lived=*/true},
    {"bhyvectl", "/usr/sbin/bhyvectl", RunBhyvectl, kNo},
    {"daemon", "/usr/sbin/daemon", RunDaemon, kNo},
    {"jail", "/usr/sbin/jail", RunJail, kNo},
    {"jls", "/usr/sbin/jls", RunJls, kNo},
    {"jexec", "/usr/sbin/jexec", RunJexec, kNo},
    {"dhclient", "/sbin/dhclient", RunDhclient, kNo},
    {"ifconfig", "/sbin/ifconfig", RunIfconfig, kNo},
    {"route", "/sbin/route", RunRoute, kNo},
    {"netstat", "/usr/bin/netstat", RunNetstat, kNo},
    {"pfctl", "/sbin/pfctl", RunPfctl, kWhole},
    {"hastd", "/sbin/hastd", nullptr, kNo},
    {"hastctl", "/sbin/hastctl", RunHastctl, kNo},
    {"kldstat", "/sbin/kldstat", RunKldstat, kNo},
    {"kldload", "/sbin/kldload", RunKldload, kNo},
    {"pkg", "/usr/sbin/pkg", RunPkg, kNo},
    {"uname", "/usr/bin/uname", RunUname, kNo},
    {"which", "/usr/bin/which", RunWhich, kNo},
    {"smart", "/usr/local/sbin/smart", RunSmart, kNo},
    {"at", "/usr/bin/at", RunAt, kWhole},
    {"atrun", "/usr/libexec/atrun", RunAtrun, kNo},
    {"atq", "/usr/bin/atq", RunAtq, kNo},
    {"atrm", "/usr/bin/atrm", RunAtrm, kNo},
    {"newfs", "/sbin/newfs", RunNewfs, kNo},
    {"dumpfs", "/sbin/dumpfs", RunDumpfs, kNo},
    {"mount", "/sbin/mount", RunMount, kNo},
    {"umount", "/sbin/umount", RunUmount, kNo},
    {"pw", "/usr/sbin/pw", RunPw, kWhole},
    // The same programs as on FreeBSD: the real ones, logged and open to fault rules.
    {"dnsmasq", "/usr/local/sbin/dnsmasq", RunPassThrough, kNo, "", /*pass_through=*/true},
    {"tar", "/usr/bin/tar", RunPassThrough, kNo, "", true},
    {"xz", "/usr/bin/xz", RunPassThrough, kNo, "", true},
    {"gzip", "/usr/bin/gzip", RunPassThrough, kNo, "", true},
    {"bzip2", "/usr/bin/bzip2", RunPassThrough, kNo, "", true},
    {"zstd", "/usr/bin/zstd", RunPassThrough, kNo, "", true},
    {"qemu-img", "/usr/local/bin/qemu-img", RunPassThrough, kNo, "", true},
    {"truncate", "/usr/bin/truncate", RunPassThrough, kNo, "", true},
    {"cloudflared", "/usr/local/bin/cloudflared", RunCloudflared, kNo, "", false, /*long_lived=*/true},
};

// What a jail's processes run in place of the Comb's real tools.
constexpr ToolEntry kJailTools[] = {
    {"ps", "/bin/ps", RunJailPs, kNo},
};

// Real tools a Comb may run: what the drivers use as they are on FreeBSD (archives, images, the
// serial console) and the little a test harness needs to drive a Comb from a shell.
constexpr std::string_view kAllowed[] = {
    "sh",   "cat", "ps",    "kill", "stty", "openssl", "sleep",  "env",
    "ls",   "mkdir", "rm",  "echo", "test", "true",    "false",  "printf", "chmod",
};

}  // namespace

std::span<const ToolEntry> Tools() { return kTools; }

const ToolEntry* FindTool(std::string_view name) {
  auto it = std::find_if(std::begin(kTools), std::end(kTools),
                         [&](const ToolEntry& e) { return e.name == name; });
  return it == std::end(kTools) ? nullptr : &*it;
}

const ToolEntry* FindJailTool(std::string_view name) {
  auto it = std::find_if(std::begin(kJailTools), std::end(kJailTools),
                         [&](const ToolEntry& e) { return e.name == name; });
  return it == std::end(kJailTools) ? nullptr : &*it;
}

std::span<const std::string_view> AllowedRealTools() { return kAllowed; }

}  // namespace varnel::sim
