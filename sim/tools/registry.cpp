// The table of FreeBSD tools and the allow-list of real tools: the one place that says what a
// Comb can run.
#include <algorithm>
#include <array>

#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

// Simulated tools have a function; the rest answer "command not found" until a driver needs them.
constexpr ToolEntry kTools[] = {
    // name, FreeBSD path, simulation, reads standard input
    {"service", "/usr/sbin/service", RunService, false},
    {"sysrc", "/usr/sbin/sysrc", RunSysrc, false},
    {"sysctl", "/sbin/sysctl", RunSysctl, false},
    {"hostname", "/bin/hostname", RunHostname, false},
    {"sockstat", "/usr/bin/sockstat", RunSockstat, false},
    {"zfs", "/sbin/zfs", nullptr, true},
    {"zpool", "/sbin/zpool", nullptr, false},
    {"bhyve", "/usr/sbin/bhyve", nullptr, false},
    {"bhyvectl", "/usr/sbin/bhyvectl", nullptr, false},
    {"daemon", "/usr/sbin/daemon", nullptr, false},
    {"jail", "/usr/sbin/jail", nullptr, false},
    {"jls", "/usr/sbin/jls", nullptr, false},
    {"jexec", "/usr/sbin/jexec", nullptr, false},
    {"dhclient", "/sbin/dhclient", nullptr, false},
    {"ifconfig", "/sbin/ifconfig", nullptr, false},
    {"route", "/sbin/route", nullptr, false},
    {"netstat", "/usr/bin/netstat", nullptr, false},
    {"pfctl", "/sbin/pfctl", nullptr, true},
    {"hastd", "/sbin/hastd", nullptr, false},
    {"hastctl", "/sbin/hastctl", nullptr, false},
    {"kldstat", "/sbin/kldstat", nullptr, false},
    {"kldload", "/sbin/kldload", nullptr, false},
    {"pkg", "/usr/sbin/pkg", nullptr, false},
    {"uname", "/usr/bin/uname", nullptr, false},
    {"which", "/usr/bin/which", nullptr, false},
    {"smart", "/usr/local/sbin/smart", nullptr, false},
    {"at", "/usr/bin/at", nullptr, true},
    {"atq", "/usr/bin/atq", nullptr, false},
    {"atrm", "/usr/bin/atrm", nullptr, false},
    {"newfs", "/sbin/newfs", nullptr, false},
    {"dumpfs", "/sbin/dumpfs", nullptr, false},
    {"mount", "/sbin/mount", nullptr, false},
    {"umount", "/sbin/umount", nullptr, false},
    {"pw", "/usr/sbin/pw", nullptr, true},
    {"dnsmasq", "/usr/local/sbin/dnsmasq", nullptr, false},
    {"cloudflared", "/usr/local/bin/cloudflared", nullptr, false},
};

// Real tools a Comb may run: what the drivers use as they are on FreeBSD (archives, images, the
// serial console) and the little a test harness needs to drive a Comb from a shell.
constexpr std::string_view kAllowed[] = {
    "sh",    "cat",   "ps",       "kill",  "tar",   "xz",   "gzip",  "bzip2", "zstd",
    "qemu-img", "truncate", "stty", "openssl", "sleep", "env", "ls", "mkdir", "rm",
    "echo",  "test",  "true",     "false", "printf", "chmod",
};

}  // namespace

std::span<const ToolEntry> Tools() { return kTools; }

const ToolEntry* FindTool(std::string_view name) {
  auto it = std::find_if(std::begin(kTools), std::end(kTools),
                         [&](const ToolEntry& e) { return e.name == name; });
  return it == std::end(kTools) ? nullptr : &*it;
}

std::span<const std::string_view> AllowedRealTools() { return kAllowed; }

}  // namespace varnel::sim
