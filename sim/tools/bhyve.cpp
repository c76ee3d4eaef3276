// bhyve(8): a VM of the Comb is this process. It checks its argv as bhyve does (options, PCI
// slots and their devices, a readable boot disk and boot ROM, an existing tap, a free
// "/dev/vmm/<name>"), creates that entry, writes the boot lines of a FreeBSD guest to its com1
// nmdm device and shows the same console on its fbuf port as an RFB server (rfb.h), and runs until
// it is signalled. The guest sits at its login prompt: what is typed on com1 or as keys on the
// display is echoed to both, as the guest's console would. Its end leaves the "/dev/vmm" entry
// behind, stale, until `bhyvectl --vm=<name> --destroy`.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <set>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/nmdm.h"
#include "sim/tools/rfb.h"
#include "sim/tools/textscreen.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "Usage: bhyve [-AaCDeHhPSuWwxY]\n"
    "       bhyve [-c [[cpus=]numcpus][,sockets=n][,cores=n][,threads=n]]\n"
    "       [-k config_file] [-l lpc] [-m mem] [-o var=value]\n"
    "       [-p vcpu:hostcpu] [-r file] [-s pci] [-U uuid] vmname\n";

constexpr std::string_view kEmulations[] = {"hostbridge", "amd_hostbridge", "ahci", "ahci-hd", "ahci-cd",
                                            "virtio-net", "virtio-blk", "virtio-rnd", "virtio-console",
                                            "virtio-scsi", "e1000", "fbuf", "xhci", "lpc", "passthru", "nvme",
                                            "uart", "virtio-9p", "hda"};

// What Plan gathers from the command line for RunBhyve and Run. Paths are kept as the command line
// gave them, and go through inv.env.At only where a file is opened. An fbuf_port of 0 means no
// display was asked for.
struct VmPlan {
  std::string name;
  std::vector<std::string> disks, taps, devices;
  int fbuf_port = 0;
  std::string fbuf_addr = "127.0.0.1";
  int fbuf_width = 1024, fbuf_height = 768;
  std::string bootrom, com1;
};

// A reason not to start, with the exit status that goes with it: 4 unless the place that refuses
// sets another, as the argument checks do with 1.
struct Refusal {
  std::string text;
  int code = 4;
};

// Opens the file rather than looking at its mode, so the reason is the system's own. The text ends
// in ": <reason>", which lets callers cut at the last colon and put their own wording in front.
std::optional<Refusal> CheckReadable(const std::string& path, const std::string& what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refusal{what + path + ": " + std::strerror(errno)};
  ::close(fd);
  return std::nullopt;
}

// Checks the whole command line against the host model and fills the plan. It changes nothing in
// the model, so a refusal needs no undoing there. The first problem found is the one reported, and
// the plan may then be half filled. It has to run inside WithHost, because it looks up interfaces
// and other VMs.
std::optional<Refusal> Plan(Invocation& inv, const Options& o, HostState& host, VmPlan* plan) {
  if (o.operands.size() != 1) return Refusal{std::string(kUsage), 1};
  plan->name = o.operands[0];
  const std::string& n = plan->name;
  // The name becomes a file name under /dev/vmm, so "/" is left out of the allowed characters and
  // "." and ".." are refused.
  bool name_ok = !n.empty() && n.size() <= 31 && n[0] != '-' && n != "." && n != ".." &&
                 n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                     std::string::npos;
  if (!name_ok) return Refusal{"bhyve: invalid VM name '" + n + "'", 1};
  if (o.Has('c')) {
    std::string c = o.Value('c');
    // Only a plain count is checked: "2" passes, "0" and "two" are refused. A value with "=" in
    // it, such as "cpus=2,cores=2", is accepted as it stands.
    if (c.empty() || (c.find('=') == std::string::npos && (c.find_first_not_of("0123456789") != std::string::npos ||
                                                           std::atoi(c.c_str()) < 1))) {
      return Refusal{"bhyve: invalid '-c' argument: '" + c + "'", 1};
    }
  }
  if (o.Has('m')) {
    std::string m = o.Value('m');
    // Splits the number from its unit: "2G" gives "2" and "G". For "512" the search finds nothing,
    // so digits takes the whole text and the unit is empty, which is accepted.
    std::string digits = m.substr(0, m.find_first_not_of("0123456789"));
    std::string unit = m.substr(digits.size());
    if (digits.empty() || std::atoll(digits.c_str()) == 0 ||
        !(unit.empty() || unit == "M" || unit == "m" || unit == "G" || unit == "g" || unit == "K" || unit == "k")) {
      return Refusal{"bhyve: invalid memsize '" + m + "'", 1};
    }
  }
  std::set<int> slots;
  // Options are taken in the order given, since -s and -l may be repeated.
  for (const auto& [opt, value] : o.given) {
    if (opt == 's') {
      auto parts = core::Split(value, ",");
      if (parts.size() < 2) return Refusal{"bhyve: invalid slot configuration '" + value + "'", 1};
      // The slot is the text before the first colon, so "3:0,virtio-net,tap0" gives "3". Slots run
      // from 0 to 31.
      std::string slot = parts[0].substr(0, parts[0].find(':'));
      if (slot.empty() || slot.find_first_not_of("0123456789") != std::string::npos || std::atoi(slot.c_str()) > 31) {
        return Refusal{"bhyve: invalid slot configuration '" + value + "'", 1};
      }
      int n = std::atoi(slot.c_str());
      if (!slots.insert(n).second) return Refusal{"bhyve: pci slot " + slot + ":0 already occupied!", 1};
      const std::string& emul = parts[1];
      if (std::find(std::begin(kEmulations), std::end(kEmulations), emul) == std::end(kEmulations)) {
        return Refusal{"bhyve: pci slot " + slot + ":0: unknown device \"" + emul + "\"", 1};
      }
      std::string conf = parts.size() > 2 ? parts[2] : "";
      if (emul == "ahci-hd" || emul == "ahci-cd" || emul == "virtio-blk" || emul == "nvme") {
        if (conf.empty()) return Refusal{"bhyve: pci slot " + slot + ":0: " + emul + " needs a backing file", 1};
        // The disk may carry a type prefix: "hd:/vm/a.img" and "/vm/a.img" name the same file.
        std::string path = conf.rfind("hd:", 0) == 0 || conf.rfind("cd:", 0) == 0 ? conf.substr(3) : conf;
        if (auto r = CheckReadable(inv.env.At(path), "bhyve: Could not open backing file: ")) {
          // The failed check reports the path under the Comb's root. The message is rebuilt with
          // the path the caller typed, keeping only the reason from the last colon on.
          r->text = "bhyve: Could not open backing file: " + path + r->text.substr(r->text.rfind(':'));
          return r;
        }
        plan->disks.push_back(path);
      } else if (emul == "virtio-net" || emul == "e1000") {
        if (conf.empty()) return Refusal{"bhyve: pci slot " + slot + ":0: " + emul + " needs a backend", 1};
        // The backend must be a tap that already exists in the host model; bhyve does not create
        // one.
        Iface* tap = host.FindIface(conf, "");
        if (tap == nullptr || tap->kind != "tap") {
          return Refusal{"bhyve: open of tap device /dev/" + conf + " failed: No such file or directory"};
        }
        // opened_by holds the pid of the bhyve using the tap. RunBhyve sets it once the plan is
        // accepted and clears it when the guest ends, so a tap serves one running VM at a time.
        if (tap->opened_by != 0) return Refusal{"bhyve: open of tap device /dev/" + conf + " failed: Device busy"};
        for (size_t k = 3; k < parts.size(); ++k) {
          if (!core::StartsWith(parts[k], "mac=")) continue;
          auto mac = core::Split(parts[k].substr(4), ":");
          if (mac.size() != 6) return Refusal{"bhyve: Invalid MAC address: " + parts[k].substr(4), 1};
        }
        plan->taps.push_back(conf);
      } else if (emul == "fbuf") {
        for (size_t k = 2; k < parts.size(); ++k) {
          if (!core::StartsWith(parts[k], "tcp=") && !core::StartsWith(parts[k], "rfb=")) continue;
          std::string hp = parts[k].substr(4);
          auto colon = hp.rfind(':');
          plan->fbuf_addr = colon == std::string::npos ? "127.0.0.1" : hp.substr(0, colon);
          plan->fbuf_port = std::atoi(hp.substr(colon == std::string::npos ? 0 : colon + 1).c_str());
          // Port 0 is refused here because the rest of the code reads 0 as "no display".
          if (plan->fbuf_port <= 0 || plan->fbuf_port > 65535) return Refusal{"bhyve: invalid fbuf port", 1};
        }
        // The size is read in a pass of its own; a side that is not given keeps its default, 1024
        // by 768. The limits are 1920 for the width and 1200 for the height.
        for (size_t k = 2; k < parts.size(); ++k) {
          const bool w = core::StartsWith(parts[k], "w="), h = core::StartsWith(parts[k], "h=");
          if (!w && !h) continue;
          const std::string v = parts[k].substr(2);
          const int n = std::atoi(v.c_str());
          if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || n < 1 || n > (w ? 1920 : 1200)) {
            return Refusal{"bhyve: invalid fbuf " + std::string(w ? "width" : "height") + " '" + v + "'", 1};
          }
          (w ? plan->fbuf_width : plan->fbuf_height) = n;
        }
      }
    } else if (opt == 'l') {
      auto parts = core::Split(value, ",");
      if (parts.size() < 2) return Refusal{"bhyve: invalid lpc device configuration '" + value + "'", 1};
      if (parts[0] == "bootrom") {
        if (auto r = CheckReadable(inv.env.At(parts[1]), "")) {
          return Refusal{"bhyve: Error opening bootrom \"" + parts[1] + "\"" + r->text.substr(r->text.rfind(':'))};
        }
        plan->bootrom = parts[1];
      } else if (parts[0] == "com1" || parts[0] == "com2") {
        // com2 is accepted but not recorded, so the guest's console is on com1 alone.
        if (parts[0] == "com1") plan->com1 = parts[1];
      } else {
        return Refusal{"bhyve: invalid lpc device configuration '" + value + "'", 1};
      }
    }
  }
  // Checked after the loop because -l may come after the -s that fills slot 31. With -k the check
  // is skipped.
  if (slots.count(31) != 0 && plan->bootrom.empty() && !o.Has('k')) {
    return Refusal{"bhyve: no bootrom was given, and none could be found", 1};
  }
  // Two running VMs may not share a display port, whatever addresses they listen on. A record with
  // pid 0 belongs to a guest that has ended and does not hold its port.
  for (const auto& v : host.vms) {
    if (v.fbuf_port != 0 && v.fbuf_port == plan->fbuf_port && v.pid != 0) {
      return Refusal{"bhyve: rfb_init: bind: Address already in use"};
    }
  }
  return std::nullopt;
}

// Returns a listening socket that the caller must close, or -1. SO_REUSEADDR lets a restarted VM
// bind its port again while connections of the previous run linger in TIME_WAIT.
int Listen(const std::string& addr, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Ends at "login: ", which is the state a new LoginPrompt starts in: no name typed, no password
// asked for.
std::string BootLines(const std::string& name) {
  return "\r\nBHYVE UEFI firmware\r\n"
         "Consoles: EFI console  \r\n"
         "FreeBSD/amd64 EFI loader, Revision 1.1\r\n"
         "Loading /boot/kernel/kernel...\r\n"
         "Booting " + name + "...\r\n"
         "---<<BOOT>>---\r\n"
         "FreeBSD 14.1-RELEASE GENERIC amd64\r\n"
         "\r\nFreeBSD/amd64 (" + name + ") (ttyu0)\r\n\r\nlogin: ";
}

// What the guest at its login prompt does with the characters typed on its console: echoes the
// login name, asks for a password it does not echo, and refuses every login.
class LoginPrompt {
 public:
  // The guest's answer to one character.
  std::string Type(char c) {
    // Enter moves the dialogue on. "root" and Enter give "Password:", then anything and Enter give
    // "Login incorrect" and a new "login: ". Enter on an empty name repeats the prompt, but an
    // empty password is still an answer and is refused.
    if (c == '\r' || c == '\n') {
      std::string answer = "\r\n";
      if (!password_ && line_.empty()) {
        answer += "login: ";
      } else if (!password_) {
        answer += "Password:";
        password_ = true;
      } else {
        answer += "Login incorrect\r\nlogin: ";
        password_ = false;
      }
      line_.clear();
      return answer;
    }
    // Both DEL and backspace erase. "\b \b" steps back, blanks the cell and steps back again. With
    // nothing typed there is no answer, so the prompt itself cannot be erased; in a password the
    // character goes without any echo.
    if (c == '\x7f' || c == '\b') {
      if (line_.empty()) return "";
      line_.pop_back();
      return password_ ? "" : "\b \b";
    }
    // Control characters, non-ASCII bytes and anything beyond 255 characters are dropped without
    // an echo, so the screen shows just what line_ holds.
    if (c < ' ' || c > '~' || line_.size() >= kMaxLine) return "";
    line_ += c;
    return password_ ? "" : std::string(1, c);
  }

 private:
  static constexpr size_t kMaxLine = 255;
  std::string line_;
  bool password_ = false;
};

// The character an X keysym types, 0 for keys that type none (modifiers, function keys).
char KeysymChar(uint32_t keysym) {
  // For printable ASCII the keysym equals the character code.
  if (keysym >= 0x20 && keysym <= 0x7e) return static_cast<char>(keysym);
  switch (keysym) {
    case 0xff0d:  // Return
    case 0xff8d:  // KP_Enter
      return '\r';
    case 0xff08:  // BackSpace
      // Sent as DEL, which LoginPrompt takes as erase.
      return '\x7f';
    case 0xff09:  // Tab
      return '\t';
  }
  // The keypad digits are consecutive, so 0xffb5 gives '5'.
  if (keysym >= 0xffb0 && keysym <= 0xffb9) return static_cast<char>('0' + (keysym - 0xffb0));  // keypad digits
  return 0;
}

// The guest's console: its output goes to com1 and to the display's text screen alike.
class GuestConsole {
 public:
  // The screen's size in character cells is the display's size in pixels divided by the cell size,
  // rounded down. If com1 cannot be opened, com1_ stays -1 and the console carries on without it.
  GuestConsole(Invocation& inv, const VmPlan& plan)
      : inv_(inv), screen_(plan.fbuf_width / RfbServer::kCellWidth, plan.fbuf_height / RfbServer::kCellHeight) {
    if (!plan.com1.empty() && plan.com1 != "stdio") {
      // Non-blocking: with nobody reading the other side, the guest's output to com1 is dropped
      // once the line is full rather than stopping the guest (and its display) with it.
      com1_ = ::open(inv.env.At(plan.com1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    stdio_ = plan.com1 == "stdio";
  }
  ~GuestConsole() {
    if (com1_ >= 0) ::close(com1_);
  }
  // Not copyable, because the destructor closes com1_ and a copy would close it a second time.
  GuestConsole(const GuestConsole&) = delete;
  GuestConsole& operator=(const GuestConsole&) = delete;

  int Com1() const { return com1_; }
  const TextScreen& Screen() const { return screen_; }

  // Everything the guest shows passes through here, which keeps the display and com1 alike. The
  // screen is written first, so it has the full text even when com1 drops part of it.
  void Print(const std::string& text) {
    screen_.Write(text);
    if (stdio_) {
      inv_.out << text;
      inv_.out.flush();
    }
    for (size_t off = 0; com1_ >= 0 && off < text.size();) {
      // A write may take only part of the text, so the loop goes on from off. On a full line the
      // write fails with EAGAIN and the rest is dropped.
      ssize_t n = ::write(com1_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // Keys from com1 and from the display feed the same prompt, so a name begun on one can be
  // finished on the other.
  void Type(char c) { Print(prompt_.Type(c)); }
  // Reads what was typed on com1; false once com1 has nothing more to give.
  bool ReadCom1() {
    char buf[256];
    ssize_t n = ::read(com1_, buf, sizeof buf);
    // A read that was interrupted or found nothing leaves the line open. End of file or another
    // error returns false, and Run then stops polling com1.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t k = 0; k < n; ++k) Type(buf[k]);
    return true;
  }

 private:
  Invocation& inv_;
  TextScreen screen_;
  LoginPrompt prompt_;
  int com1_ = -1;
  bool stdio_ = false;
};

// Runs the guest until a stop signal arrives or poll fails. It is called outside WithHost, so
// other tools can use the model while the guest lives.
int Run(Invocation& inv, const VmPlan& plan, int listen_fd) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  // Blocked signals stay pending and make this descriptor readable, so a stop arrives as an event
  // in the poll loop. Unblocked, their default action would end the process before RunBhyve could
  // clear its records.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  GuestConsole console(inv, plan);
  console.Print(BootLines(plan.name));
  // Declared after console, and so destroyed before it: the key callback refers to the console.
  std::unique_ptr<RfbServer> display;
  if (listen_fd >= 0) {
    display = std::make_unique<RfbServer>(listen_fd, plan.fbuf_width, plan.fbuf_height, plan.name, console.Screen(),
                                          [&](uint32_t keysym) {
                                            if (char c = KeysymChar(keysym)) console.Type(c);
                                          });
  }
  bool com1_open = console.Com1() >= 0;
  for (;;) {
    // poll skips entries with a negative descriptor, so a closed com1 keeps its place. The signals
    // stay at index 0, com1 at 1, and the display's entries start at 2, as the subspan below
    // expects.
    std::vector<pollfd> fds{{sfd, POLLIN, 0}, {com1_open ? console.Com1() : -1, POLLIN, 0}};
    if (display) display->AddPollFds(&fds);
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;  // asked to end: the guest powers off
    // A hangup or error also leads to a read, which finds the end and closes com1 to the loop.
    // Otherwise poll would return at once every time.
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) com1_open = console.ReadCom1();
    if (display) display->Serve(std::span(fds).subspan(2));
  }
  return 1;  // bhyve's status for a guest that powered off
}

}  // namespace

// Claims the VM's name, port and taps in one WithHost call, runs the guest outside it, then
// releases the claims in a second call.
int RunBhyve(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "aehuwxACDHPSWYc:k:l:m:o:p:r:s:U:G:", &o)) {
    inv.err << "bhyve: illegal option -- " << o.bad << "\n" << kUsage;
    return 1;
  }
  VmPlan plan;
  int listen_fd = -1;
  std::optional<Refusal> refused;
  // The signals that end the guest are held from before its pid is recorded, so that one arriving
  // before Run waits for it still clears the pid; a refusal gives the caller its own mask back.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ::sigprocmask(SIG_BLOCK, &stops, &previous);
  // A refusal is kept in refused while the callback returns 0, so a nonzero code can be told apart
  // as coming from WithHost itself.
  int code = WithHost(inv, [&](HostState& host) {
    refused = Plan(inv, o, host, &plan);
    if (refused) return 0;
    const std::string entry = inv.env.At("/dev/vmm/" + plan.name);
    struct stat st;
    // Even a stale entry of a guest that has ended blocks the name until it is destroyed.
    if (::stat(entry.c_str(), &st) == 0) {
      refused = Refusal{"vm_create: File exists"};
      return 0;
    }
    if (plan.fbuf_port != 0) {
      // The port is bound before the VM is recorded, so a port in use outside the model is also
      // found in time to refuse.
      listen_fd = Listen(plan.fbuf_addr, plan.fbuf_port);
      if (listen_fd < 0) {
        refused = Refusal{std::string("bhyve: rfb_init: bind: ") + std::strerror(errno)};
        return 0;
      }
    }
    // The nmdm devices must be there before Run, where GuestConsole opens com1.
    if (!plan.com1.empty() && plan.com1 != "stdio") {
      for (int unit : NmdmUnitsIn(plan.com1)) {
        if (auto err = EnsureNmdm(inv.env, unit); err) {
          refused = Refusal{"bhyve: Unable to open com1 device " + plan.com1 + ": " + err.message()};
          return 0;
        }
      }
    }
    if (auto err = core::MakeDirs(inv.env.At("/dev/vmm"), 0755); err) {
      refused = Refusal{"vm_create: " + err.message()};
      return 0;
    }
    // The entry is made after the other checks, so none of the refusals above leaves one behind.
    if (auto err = core::WriteFileAtomic(entry, "", 0600, {.temp_pattern = "", .sync = false}); err) {
      refused = Refusal{"vm_create: " + err.message()};
      return 0;
    }
    // Drops the record of an earlier run under this name, keeping one record per name for FindVm.
    std::erase_if(host.vms, [&](const Vm& v) { return v.name == plan.name; });
    // The recorded pid is the one bhyvectl --destroy signals.
    host.vms.push_back({plan.name, ::getpid(), plan.fbuf_port, plan.com1, plan.taps});
    for (const auto& t : plan.taps) {
      if (Iface* tap = host.FindIface(t, "")) {
        tap->opened_by = ::getpid();
        tap->up = true;
      }
    }
    return 0;
  });
  // On success the signals stay blocked, since Run reads them through its signalfd.
  if (code != 0 || refused) ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (code != 0) return code;
  if (refused) {
    // A step after Listen may have refused, and the socket is then still open.
    if (listen_fd >= 0) ::close(listen_fd);
    inv.err << refused->text << (core::EndsWith(refused->text, "\n") ? "" : "\n");
    return refused->code;
  }
  int status = Run(inv, plan, listen_fd);
  // The guest is gone but its vmm entry stays until bhyvectl destroys it.
  WithHost(inv, [&](HostState& host) {
    // Only records that still carry this process's pid are touched. The VM's record stays with pid
    // 0, which frees its display port for other VMs.
    for (auto& v : host.vms) {
      if (v.name == plan.name && v.pid == ::getpid()) v.pid = 0;
    }
    for (auto& i : host.ifaces) {
      if (i.opened_by == ::getpid()) i.opened_by = 0;
    }
    return 0;
  });
  return status;
}

}  // namespace varnel::sim
