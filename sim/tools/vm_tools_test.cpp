// daemon, bhyve, bhyvectl and the nmdm pairs, as processes of the test.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sim/tools/host.h"
#include "sim/tools/nmdm.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tooltest.h"

namespace varnel::sim {
namespace {

using namespace std::chrono_literals;

// The check for a positive pid matters because the pid often comes from atoi on a file, which
// gives 0 when the file is empty or missing.
bool Alive(int pid) { return pid > 0 && ProcessStartTime("/proc", pid) != 0; }

// Polls f every 10 ms for up to 60 seconds and returns at the first success. f runs many times, so
// it must be harmless to repeat.
template <class F>
bool Eventually(F f) {
  // Generous, as a loaded machine delays the simulated tools' own steps.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return f();
}

// Binds to port 0 so that the kernel picks a port, reads the number back and closes the socket,
// which leaves the port for bhyve to bind.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

// Gathers bytes until the wanted text has been seen, through at most 300 polls of 20 ms, or about
// six seconds of silence. The result may run on past that text or lack it altogether, so callers
// compare what they get.
std::string ReadSome(int fd, const std::string& until) {
  std::string got;
  for (int i = 0; i < 300 && got.find(until) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or an error ends the wait early with what has come so far.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A blocking RFB client of a simulated guest's display. Every read waits with a generous deadline
// and comes back short only when the server ended the connection.
class Viewer {
 public:
  explicit Viewer(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer() { ::close(fd_); }
  bool Connected() const { return connected_; }

  std::string Read(size_t n) {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 60s; got.size() < n && std::chrono::steady_clock::now() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[65536];
      // Never asks for more than is still missing, so the bytes of the next message stay in the
      // socket for the next Read or for Pending.
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  bool Send(const std::string& data) {
    // With MSG_NOSIGNAL a connection that the server has closed makes send fail. Otherwise SIGPIPE
    // would end the whole test program.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Whether anything has arrived that was not read yet (no waiting).
  bool Pending() {
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a connection that the server has closed, so false means open and quiet.
    return ::poll(&p, 1, 0) == 1;
  }
  // The 3.8 handshake with security None; the ServerInit message.
  std::string Handshake() {
    // The server speaks first, and each side's version line is 12 bytes. Any step that doesn't go
    // as expected returns an empty text, which fails the caller's check of the size.
    if (Read(12) != "RFB 003.008\n" || !Send("RFB 003.008\n")) return "";
    // The server offers a list of one security type, number 1 for None, and the client picks it.
    if (Read(2) != std::string("\x01\x01", 2) || !Send("\x01")) return "";
    // Four zero bytes say that security succeeded. The client then sends its ClientInit, where 1
    // asks to share the display with other viewers.
    if (Read(4) != std::string(4, '\0') || !Send("\x01")) return "";
    // ServerInit has 24 fixed bytes. The last four, at offset 20, give the length of the name
    // after them, so a guest called varnel-vm1 makes 34 bytes in all.
    std::string init = Read(24);
    if (init.size() != 24) return init;
    return init + Read(Be(init, 20, 4));
  }

  struct Update {
    // A failed ReadUpdate returns these defaults. No real rectangle has -1 for its x, so the
    // caller's comparison can't pass by accident.
    int x = -1, y = -1, w = 0, h = 0, encoding = -1;
    std::string pixels;
  };
  // A FramebufferUpdate of one rectangle, bpp bits a pixel.
  Update ReadUpdate(int bpp) {
    Update u;
    std::string head = Read(4);
    // Byte 0 is the message type, 0 for an update, byte 1 is padding, and bytes 2 and 3 count the
    // rectangles, which must be one.
    if (head.size() != 4 || head[0] != 0 || Be(head, 2, 2) != 1) return u;
    std::string rect = Read(12);
    if (rect.size() != 12) return u;
    u.x = static_cast<int>(Be(rect, 0, 2));
    u.y = static_cast<int>(Be(rect, 2, 2));
    u.w = static_cast<int>(Be(rect, 4, 2));
    u.h = static_cast<int>(Be(rect, 6, 2));
    u.encoding = static_cast<int>(Be(rect, 8, 4));
    // The size follows from the rectangle just read, as Raw pixels carry no length of their own:
    // 1024 by 768 at 32 bits is 3145728 bytes.
    u.pixels = Read(static_cast<size_t>(u.w) * static_cast<size_t>(u.h) * static_cast<size_t>(bpp / 8));
    return u;
  }

  // Reads n bytes, at most 4, as a big-endian number: the bytes 04 00 give 1024. The cast to
  // uint8_t keeps a byte of 0x80 or more from being sign-extended over the rest. The caller makes
  // sure that s is long enough.
  static uint32_t Be(const std::string& s, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v << 8 | static_cast<uint8_t>(s[at + k]);
    return v;
  }
  // Writes each value as two bytes, high one first, so 300 becomes 01 2c. Values must fit in 16
  // bits, as higher bits are lost.
  static std::string Bytes(std::initializer_list<uint32_t> v16) {
    std::string s;
    for (uint32_t v : v16) s += {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    return s;
  }
  // Ten bytes: the message type 3, the incremental flag and four 16-bit numbers.
  static std::string UpdateRequest(bool incremental, int x, int y, int w, int h) {
    return std::string{'\x03', incremental ? '\x01' : '\x00'} +
           Bytes({static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
  }
  // Eight bytes: the type 4, the down flag, two of padding and the 32-bit keysym in two halves.
  // The keysym 0xff08 ends the message with 00 00 ff 08.
  static std::string Key(bool down, uint32_t keysym) {
    return std::string{'\x04', down ? '\x01' : '\x00', '\0', '\0'} + Bytes({keysym >> 16, keysym & 0xffff});
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The distinct pixels of an update, each as its bytes.
std::set<std::string> Colours(const std::string& pixels, int bpp) {
  std::set<std::string> out;
  const size_t n = static_cast<size_t>(bpp / 8);
  // The condition leaves out an incomplete pixel at the end, so each entry has exactly n bytes.
  for (size_t at = 0; at + n <= pixels.size(); at += n) out.insert(pixels.substr(at, n));
  return out;
}

// Adds what a guest needs to the scratch directories: a saved host state, a /dev directory, and a
// firmware and a disk file under env_.root, which is where the tools look up paths such as
// /disk.img.
class VmToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_FALSE(SaveHost(env_, FreshHost("comb1")));
    ASSERT_FALSE(core::MakeDirs(env_.root + "/dev", 0755));
    Write("root/firmware.fd", "UEFI");
    Write("root/disk.img", std::string(4096, 'd'));
  }
  void TearDown() override {
    // The nmdm relays outlive the calls that made them, as a Comb's do.
    if (auto entries = ListDir(env_.state_dir + "/nmdm"); !entries.empty()) {
      for (const auto& e : entries) {
        auto f = core::Fields(Read("sim/nmdm/" + e));
        // The first field is the relay's pid. The check for two fields matters, since atoi on an
        // incomplete file could give 0, and kill would then signal the test's own process group.
        if (f.size() == 2) ::kill(std::atoi(f[0].c_str()), SIGKILL);
      }
    }
    // Comes after the kills, so that its waitpid loop can collect relays that have already ended.
    ToolTest::TearDown();
  }
  // Returns the names ending in .pid. A missing directory gives an empty list, as the complaint of
  // ls is thrown away.
  static std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : core::Split(Shell("ls " + dir + " 2>/dev/null"), "\n")) {
      if (core::EndsWith(e, ".pid")) out.push_back(e);
    }
    return out;
  }
  static std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  }
  // The argv of a guest that starts. Its com1 is the B end of pair 0, so tests open nmdm0A to talk
  // to it, and the display is 1024 by 768, which the update requests below rely on. extra_slot
  // should use a slot other than 0, 4, 29, 30 and 31, as bhyve refuses one that is taken.
  std::vector<std::string> Bhyve(int port, const std::string& extra_slot = "") {
    std::vector<std::string> argv{"bhyve", "-c", "2", "-m", "512M", "-H", "-s", "0,hostbridge", "-s",
                                  "4,ahci-hd,/disk.img"};
    if (!extra_slot.empty()) argv.insert(argv.end(), {"-s", extra_slot});
    argv.insert(argv.end(), {"-s", "29,fbuf,tcp=127.0.0.1:" + std::to_string(port) + ",w=1024,h=768", "-s",
                             "30,xhci,tablet", "-s", "31,lpc", "-l", "bootrom,/firmware.fd", "-l",
                             "com1,/dev/nmdm0B", "varnel-vm1"});
    return argv;
  }
};

TEST_F(VmToolsTest, BhyveChecksItsArgvAsBhyveDoes) {
  auto usage = std::string("Usage: bhyve [-AaCDeHhPSuWwxY]\n"
                           "       bhyve [-c [[cpus=]numcpus][,sockets=n][,cores=n][,threads=n]]\n"
                           "       [-k config_file] [-l lpc] [-m mem] [-o var=value]\n"
                           "       [-p vcpu:hostcpu] [-r file] [-s pci] [-U uuid] vmname\n");
  // Each row fails before a guest runs, so the calls return at once and can be made in the test's
  // own process. Code 1 stands for an argv that bhyve rejects, and code 4 for a file or device
  // that it can't open.
  Check({
      {{"bhyve", "-c", "1", "-m", "256M"}, 1, "", usage},
      {{"bhyve", "-Z", "vm"}, 1, "", "bhyve: illegal option -- Z\n" + usage},
      {{"bhyve", "-s", "4,ahci-hd,/nope.img", "-s", "31,lpc", "-l", "bootrom,/firmware.fd", "vm"}, 4, "",
       "bhyve: Could not open backing file: /nope.img: No such file or directory\n"},
      {{"bhyve", "-s", "31,lpc", "-l", "bootrom,/nope.fd", "vm"}, 4, "",
       "bhyve: Error opening bootrom \"/nope.fd\": No such file or directory\n"},
      {{"bhyve", "-s", "31,lpc", "vm"}, 1, "", "bhyve: no bootrom was given, and none could be found\n"},
      {{"bhyve", "-s", "4,floppy,/disk.img", "vm"}, 1, "", "bhyve: pci slot 4:0: unknown device \"floppy\"\n"},
      {{"bhyve", "-s", "4,ahci-hd,/disk.img", "-s", "4,ahci-cd,/disk.img", "vm"}, 1, "",
       "bhyve: pci slot 4:0 already occupied!\n"},
      {{"bhyve", "-s", "40,lpc", "vm"}, 1, "", "bhyve: invalid slot configuration '40,lpc'\n"},
      {{"bhyve", "-s", "5,virtio-net,tap7", "vm"}, 4, "",
       "bhyve: open of tap device /dev/tap7 failed: No such file or directory\n"},
      {{"bhyve", "-m", "lots", "vm"}, 1, "", "bhyve: invalid memsize 'lots'\n"},
      {{"bhyve", "-s", "29,fbuf,tcp=127.0.0.1:5999,w=4000,h=768", "vm"}, 1, "", "bhyve: invalid fbuf width '4000'\n"},
      {{"bhyve", "-s", "29,fbuf,tcp=127.0.0.1:5999,w=800,h=", "vm"}, 1, "", "bhyve: invalid fbuf height ''\n"},
      {{"bhyve", "-s", "0,hostbridge", "../vm"}, 1, "", "bhyve: invalid VM name '../vm'\n"},
      {{"bhyvectl", "--vm=varnel-vm1", "--destroy"}, 1, "",
       "vm_open: varnel-vm1 could not be opened: No such file or directory\n"},
      {{"bhyvectl", "--destroy"}, 1, "",
       "Usage: bhyvectl --vm=<vmname>\n       [--cpu=<vcpu_number>]\n       [--create]\n       [--destroy]\n"
       "       [--get-all]\n       [--get-stats]\n"},
  });
  struct stat st;
  // A refused start must not leave an entry for the name "vm" that several of the rows use.
  EXPECT_NE(::stat((env_.root + "/dev/vmm/vm").c_str(), &st), 0);
}

TEST_F(VmToolsTest, ARunningVmServesRfbWritesItsConsoleAndIsDestroyedWithItsEntry) {
  const int port = FreePort();
  // The tap has to exist before the guest starts, as bhyve fails on a missing one with code 4.
  ASSERT_EQ(Run({"ifconfig", "tap", "create"}).out, "tap0\n");
  auto argv = Bhyve(port, "5,virtio-net,tap0,mac=58:9c:fc:00:00:01");
  // bhyve stays in its call for as long as the guest runs, so it gets a process of its own. The
  // child leaves by _exit with the tool's code, so that it never runs the parent's remaining tests
  // or cleanup.
  pid_t vm = ::fork();
  if (vm == 0) {
    auto r = Run(argv);
    ::_exit(r.code);
  }
  const std::string entry = env_.root + "/dev/vmm/varnel-vm1";
  // Both the entry under /dev/vmm and the guest's record in the host state are awaited, as the
  // steps below need each of them.
  ASSERT_TRUE(Eventually([&] { return ::access(entry.c_str(), F_OK) == 0 && LoadHost(env_)->FindVm("varnel-vm1"); }));

  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The guest may not be listening yet although its entry is there, so connect is retried.
  ASSERT_TRUE(Eventually([&] { return ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0; }));
  EXPECT_EQ(ReadSome(s, "\n"), "RFB 003.008\n");
  ASSERT_EQ(::write(s, "RFB 003.008\n", 12), 12);
  EXPECT_EQ(ReadSome(s, "\x01"), std::string("\x01\x01", 2));
  ::close(s);

  // The A end of the pair whose B end is the guest's com1. It is opened without blocking, and
  // ReadSome does the waiting with poll.
  int serial = ::open((env_.root + "/dev/nmdm0A").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(serial, 0);
  std::string console = ReadSome(serial, "login: ");
  ::close(serial);
  EXPECT_NE(console.find("FreeBSD/amd64 (varnel-vm1) (ttyu0)"), std::string::npos) << console;

  auto r = Run({"ifconfig", "tap0"});
  // Run works inside the forked child, so the process that holds the tap open is the child itself.
  EXPECT_NE(r.out.find("\tOpened by PID " + std::to_string(vm) + "\n"), std::string::npos) << r.out;
  // The name is taken, so this call fails and returns, and needs no process of its own. Its port
  // is a new one, which leaves the name as the reason for the failure.
  r = Run(Bhyve(FreePort()));
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "vm_create: File exists\n");

  // Destroying the guest also ends the running bhyve. The waitpid below returns only once that has
  // happened, so the checks after it see the final state: no entry, no record, and a tap that
  // nobody holds.
  Check({{{"bhyvectl", "--vm=varnel-vm1", "--destroy"}, 0, "", ""}});
  int status = 0;
  ASSERT_EQ(::waitpid(vm, &status, 0), vm);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(::access(entry.c_str(), F_OK), 0);
  EXPECT_EQ(LoadHost(env_)->FindVm("varnel-vm1"), nullptr);
  EXPECT_EQ(Run({"ifconfig", "tap0"}).out.find("Opened by"), std::string::npos);
}

TEST_F(VmToolsTest, AVmsDisplayDrawsItsConsoleInTheClientsPixelFormat) {
  const int port = FreePort();
  pid_t vm = ::fork();
  if (vm == 0) ::_exit(Run(Bhyve(port)).code);
  // The test uses no device entry, so the host state alone is awaited. It is checked for a
  // successful load before it is searched.
  ASSERT_TRUE(Eventually([&] { return LoadHost(env_).ok() && LoadHost(env_)->FindVm("varnel-vm1"); }));
  const std::string sp(1, ' ');
  const std::string zero(1, '\0');
  // The lit pixels are the text's grey (0xc8, 0xd0, 0xd8), the rest black, in each format asked for.
  struct Case {
    std::string name, format;  // format: the 16 bytes of SetPixelFormat, empty for the server's own
    int bpp;
    // The expected bytes of one pixel as they arrive. The server's own format has red at bit 16,
    // green at 8 and blue at 0, lowest byte first, hence d8 d0 c8 and a zero. In 5-6-5, 24<<11 |
    // 51<<5 | 26 is 0xc67a, which is sent as 7a c6.
    std::string text, background;
  } cases[] = {
      {"server's own", "", 32, "\xd8\xd0\xc8" + zero, std::string(4, '\0')},
      {"red in the low byte", std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x00\x08\x10", 13) + std::string(3, '\0'),
       32, "\xc8\xd0\xd8" + zero, std::string(4, '\0')},
      {"big-endian", std::string("\x20\x18\x01\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00", 13) + std::string(3, '\0'), 32,
       zero + "\xc8\xd0\xd8", std::string(4, '\0')},
      // 5-6-5: red 0xc8*31/255 = 24, green 0xd0*63/255 = 51, blue 0xd8*31/255 = 26.
      {"16 bits, 5-6-5", std::string("\x10\x10\x00\x01\x00\x1f\x00\x3f\x00\x1f\x0b\x05\x00", 13) + std::string(3, '\0'),
       16, std::string("\x7a\xc6", 2), std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, so it starts from the server's own format and not from the
    // one the case before asked for.
    Viewer v(port);
    ASSERT_TRUE(Eventually([&] { return v.Connected(); }));
    std::string init = v.Handshake();
    // 24 fixed bytes and the 10 letters of the guest's name.
    ASSERT_EQ(init.size(), 24u + 10u);
    // 0x0400 by 0x0300 is 1024 by 768. The 16 bytes after that are the server's pixel format: 32
    // bits, depth 24, little-endian, true colour, maxima of 255, shifts of 16, 8 and 0, and three
    // bytes of padding.
    EXPECT_EQ(init.substr(0, 20), std::string("\x04\x00\x03\x00\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 20));
    EXPECT_EQ(init.substr(24), "varnel-vm1");
    // SetEncodings with Raw, CopyRect and a pseudo-encoding, a PointerEvent and a ClientCutText
    // whose text reads as a request for one pixel: each is read by its length and passed by.
    ASSERT_TRUE(v.Send(std::string("\x02\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\xff\xff\xff\x21", 16)));
    ASSERT_TRUE(v.Send(std::string("\x05\x01\x00\x10\x00\x20", 6)));
    // The length 10 covers exactly the request inside. If the server took that text for a message,
    // its answer of one pixel would come first and fail the check of the rectangle below.
    ASSERT_TRUE(v.Send(std::string("\x06\x00\x00\x00\x00\x00\x00\x0a", 8) + Viewer::UpdateRequest(false, 0, 0, 1, 1)));
    if (!c.format.empty()) {
      // SetPixelFormat is the type 0, three bytes of padding and then the 16 bytes of the format.
      ASSERT_TRUE(v.Send(std::string("\x00\x00\x00\x00", 4) + c.format));
    }
    ASSERT_TRUE(v.Send(Viewer::UpdateRequest(false, 0, 0, 1024, 768)));
    auto u = v.ReadUpdate(c.bpp);
    EXPECT_EQ(std::tie(u.x, u.y, u.w, u.h, u.encoding), std::make_tuple(0, 0, 1024, 768, 0));
    ASSERT_EQ(u.pixels.size(), size_t{1024} * 768 * static_cast<size_t>(c.bpp / 8));
    // The sets must be equal, so a single pixel in a third colour, or a screen left wholly black,
    // fails the case.
    EXPECT_EQ(Colours(u.pixels, c.bpp), (std::set<std::string>{c.text, c.background}));
  }
  // A 3.3 client: the server names the security type itself and no result follows.
  Viewer old(port);
  ASSERT_EQ(old.Read(12), "RFB 003.008\n");
  ASSERT_TRUE(old.Send("RFB 003.003\n"));
  // In version 3.3 the security type is one 32-bit number and not a list. The client sends no
  // choice, so the byte sent next is already its ClientInit.
  EXPECT_EQ(old.Read(4), std::string("\0\0\0\x01", 4));
  ASSERT_TRUE(old.Send("\x01"));
  EXPECT_EQ(old.Read(34).substr(24), "varnel-vm1");
  ::kill(vm, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(vm, &status, 0), vm);
}

TEST_F(VmToolsTest, AVmsDisplayRedrawsWhatIsTypedOnItsConsoleAndOnTheDisplay) {
  const int port = FreePort();
  pid_t vm = ::fork();
  if (vm == 0) ::_exit(Run(Bhyve(port)).code);
  const std::string entry = env_.root + "/dev/vmm/varnel-vm1";
  ASSERT_TRUE(Eventually([&] { return ::access(entry.c_str(), F_OK) == 0 && LoadHost(env_)->FindVm("varnel-vm1"); }));
  int serial = ::open((env_.root + "/dev/nmdm0A").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(serial, 0);
  std::string console = ReadSome(serial, "login: ");
  // Nothing may follow the prompt, as the column of the cursor is worked out from it.
  ASSERT_TRUE(core::EndsWith(console, "\r\n\r\nlogin: ")) << console;
  // The prompt's line on the screen: the boot lines start on the second row.
  int lines = 0;
  // Each newline moves down one row, so their number is the prompt's row, counted from 0.
  for (size_t at = 0; (at = console.find('\n', at)) != std::string::npos; ++at) ++lines;
  const int promptRow = lines, promptCol = 7;  // after "login: "

  Viewer v(port);
  ASSERT_TRUE(Eventually([&] { return v.Connected(); }));
  ASSERT_EQ(v.Handshake().size(), 34u);
  // A region of the screen alone, then the whole screen.
  ASSERT_TRUE(v.Send(Viewer::UpdateRequest(false, 100, 30, 300, 50)));
  auto part = v.ReadUpdate(32);
  EXPECT_EQ(std::tie(part.x, part.y, part.w, part.h), std::make_tuple(100, 30, 300, 50));
  EXPECT_EQ(Colours(part.pixels, 32).size(), 2u) << "the region holds text of the first lines";
  ASSERT_TRUE(v.Send(Viewer::UpdateRequest(false, 0, 0, 1024, 768)));
  // This update has to be read in full before the steps: it brings the viewer up to date, so that
  // later incremental requests bring just what changed since.
  auto whole = v.ReadUpdate(32);
  ASSERT_EQ(whole.pixels.size(), size_t{1024} * 768 * 4);

  // An incremental request waits for the console to change; then only the changed cells come:
  // the typed character and the cell the cursor moved to.
  struct Step {
    std::string name;
    // Each step fills one of the two: bytes for the serial line, or key messages for the display.
    std::string serial_in, display_in;
    std::string echo;
    // The first changed column and the number of changed cells. After "r" and "o" the cursor is in
    // column 9. The backspace clears column 8 and moves the cursor there, so cells 8 and 9 change
    // and the rectangle starts at x = 96 and is 24 wide.
    int col, cells;
  } steps[] = {
      {"typed on com1", "r", "", "r", promptCol, 2},
      {"typed on the display", "", Viewer::Key(true, 'o') + Viewer::Key(false, 'o'), "o", promptCol + 1, 2},
      {"shift alone types nothing, then a backspace", "", Viewer::Key(true, 0xffe1) + Viewer::Key(true, 0xff08),
       "\b \b", promptCol + 1, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Sent before anything is typed, so the server has to hold the request back and answer it when
    // the screen changes.
    ASSERT_TRUE(v.Send(Viewer::UpdateRequest(true, 0, 0, 1024, 768)));
    EXPECT_FALSE(v.Pending()) << "answered before anything changed";
    if (!s.serial_in.empty()) {
      ASSERT_EQ(::write(serial, s.serial_in.data(), s.serial_in.size()), 1);
    }
    if (!s.display_in.empty()) {
      ASSERT_TRUE(v.Send(s.display_in));
    }
    auto u = v.ReadUpdate(32);
    EXPECT_EQ(std::tie(u.x, u.y, u.w, u.h), std::make_tuple(s.col * 12, promptRow * 18, s.cells * 12, 18));
    EXPECT_EQ(Colours(u.pixels, 32).size(), 2u);
    // Reading the echo also empties the serial line, so the next step compares its own bytes
    // alone.
    EXPECT_EQ(ReadSome(serial, s.echo), s.echo) << "the guest echoes to com1 too";
  }

  // Clients that go away mid-update, and more at once than the guest serves, leave it serving.
  for (int i = 0; i < 3; ++i) {
    // Goes out of scope at the end of each round, closing the connection while an update of about
    // 3 MB is on its way.
    Viewer gone(port);
    ASSERT_EQ(gone.Handshake().size(), 34u);
    ASSERT_TRUE(gone.Send(Viewer::UpdateRequest(false, 0, 0, 1024, 768)));
  }
  std::vector<std::unique_ptr<Viewer>> crowd;
  // The vector keeps all 70 connections open at once, which is what brings the guest to its limit.
  for (int i = 0; i < 70; ++i) crowd.push_back(std::make_unique<Viewer>(port));
  int served = 0, refused = 0;
  // A refused viewer gets no version line, as its connection is closed, so Read comes back short.
  for (auto& c : crowd) (c->Read(12) == "RFB 003.008\n" ? served : refused)++;
  // The two counts add up to 70, so between 60 and 65 are served. The range leaves room for v,
  // which is still connected, and for the viewers above that have just gone.
  EXPECT_GE(served, 60);
  EXPECT_GE(refused, 5);
  crowd.clear();
  // The first viewer must still be answered after the crowd has left. Its key is Return, which
  // sends the login name typed so far.
  ASSERT_TRUE(v.Send(Viewer::UpdateRequest(true, 0, 0, 1024, 768)));
  ASSERT_TRUE(v.Send(Viewer::Key(true, 0xff0d)));
  auto login = v.ReadUpdate(32);
  // The cursor leaves the prompt's row, so the changed area starts there although the new text is
  // below it.
  EXPECT_EQ(login.y, promptRow * 18);
  EXPECT_EQ(ReadSome(serial, "Password:"), "\r\nPassword:");
  ::close(serial);

  ::kill(vm, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(vm, &status, 0), vm);
  // The code is 1 after SIGTERM, the same as after a destroy.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(VmToolsTest, ABhyveThatEndsLeavesAStaleEntryUntilDestroyed) {
  pid_t vm = ::fork();
  if (vm == 0) ::_exit(Run(Bhyve(FreePort())).code);
  const std::string entry = env_.root + "/dev/vmm/varnel-vm1";
  ASSERT_TRUE(Eventually([&] { return ::access(entry.c_str(), F_OK) == 0 && LoadHost(env_)->FindVm("varnel-vm1"); }));
  ::kill(vm, SIGTERM);
  int status;
  ASSERT_EQ(::waitpid(vm, &status, 0), vm);
  // Unlike a destroy, the end of the process leaves the entry in place, and the name stays taken
  // until bhyvectl removes it.
  EXPECT_EQ(::access(entry.c_str(), F_OK), 0);
  // The ended bhyve clears its pid on its way out, which may come after its parent is reaped.
  EXPECT_TRUE(Eventually([&] {
    auto host = LoadHost(env_);
    // A failed load counts as "not yet", and Eventually tries again.
    if (!host.ok()) return false;
    const auto* v = host->FindVm("varnel-vm1");
    // A pid of 0 marks a guest whose bhyve has ended. The record itself must still be there.
    return v != nullptr && v->pid == 0;
  }));
  // The same call twice: the first removes the stale entry, so the second finds nothing to open.
  Check({
      {{"bhyvectl", "--vm=varnel-vm1", "--destroy"}, 0, "", ""},
      {{"bhyvectl", "--vm=varnel-vm1", "--destroy"}, 1, "",
       "vm_open: varnel-vm1 could not be opened: No such file or directory\n"},
  });
}

TEST_F(VmToolsTest, DaemonRecordsPidsAppendsOutputAndEndsWithItsCommand) {
  const std::string pid = dir_ + "/child.pid", sup = dir_ + "/sup.pid", out = dir_ + "/out.log";
  // This first line shows whether the log is appended to, as it would be lost if the daemon
  // truncated the file.
  Write("out.log", "=== header ===\n");
  // The exec makes sleep take over the shell's pid, so the pid in child.pid stays that of the
  // running command.
  auto r = Run({"daemon", "-f", "-p", pid, "-P", sup, "-o", out, "sh", "-c", "echo started; echo oops >&2; exec sleep 60"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Both files are read without waiting, so the daemon must have written them by the time its
  // foreground call returns.
  int child = std::atoi(Read("child.pid").c_str());
  int supervisor = std::atoi(Read("sup.pid").c_str());
  EXPECT_TRUE(Alive(child));
  EXPECT_TRUE(Alive(supervisor));
  EXPECT_TRUE(Eventually([&] { return Read("out.log") == "=== header ===\nstarted\noops\n"; })) << Read("out.log");
  // The supervisor holds the child's pid file locked, as pidfile(3) does.
  int fd = ::open(pid.c_str(), O_RDONLY);
  // LOCK_NB makes flock fail at once with EWOULDBLOCK, where it would otherwise wait for the
  // supervisor to let go.
  EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  ::kill(supervisor, SIGTERM);
  // Only the supervisor is signalled. It has to take its command down with it and then remove both
  // pid files.
  EXPECT_TRUE(Eventually([&] { return !Alive(child) && !Alive(supervisor); }));
  EXPECT_TRUE(Eventually([&] { return ::access(pid.c_str(), F_OK) != 0 && ::access(sup.c_str(), F_OK) != 0; }));
  auto usage = Run({"daemon", "-f"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_TRUE(core::StartsWith(usage.err, "usage: daemon [-cfHrS]")) << usage.err;
}

TEST_F(VmToolsTest, CloudflaredChecksItsConfigurationAndRunsUntilSignalled) {
  ::unsetenv("VARNEL_CLOUDFLARE_API_BASE");
  Write("creds.json", "{\"TunnelID\": \"tun-1\"}");
  // The last rule has no host name and so matches everything, which the connector insists on. The
  // two broken files each lack one thing: nocatch.yml has no rules at all, and nocreds.yml points
  // to a file that isn't there.
  const std::string good = "tunnel: tun-1\ncredentials-file: " + dir_ + "/creds.json\ningress:\n"
                           "  - hostname: web.example.com\n    service: http://10.0.0.5:80\n  - service: http_status:404\n";
  Write("good.yml", good);
  Write("nocatch.yml", "tunnel: tun-1\ncredentials-file: " + dir_ + "/creds.json\ningress:\n");
  Write("nocreds.yml", "tunnel: tun-1\ncredentials-file: " + dir_ + "/missing.json\ningress:\n  - service: http_status:404\n");
  auto bad = Run({"cloudflared", "tunnel", "run", "--config", dir_ + "/nocatch.yml"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("the last ingress rule must match every host name"), std::string::npos) << bad.err;
  auto nocreds = Run({"cloudflared", "tunnel", "run", "--config", dir_ + "/nocreds.yml"});
  EXPECT_EQ(nocreds.code, 1);
  EXPECT_NE(nocreds.err.find("missing or not JSON"), std::string::npos) << nocreds.err;
  // daemon(8) finds the connector on the Comb's PATH, as the simulated tool.
  ASSERT_FALSE(core::MakeDirs(dir_ + "/bin", 0755));
  // The link's name is the command that daemon looks up. VARNEL_BINARY_DIR has to be set, as the
  // string is built from it without a check.
  ASSERT_EQ(::symlink((std::string(std::getenv("VARNEL_BINARY_DIR")) + "/sim/varnel-simtool").c_str(),
                      (dir_ + "/bin/cloudflared").c_str()),
            0);
  // The scratch directory comes first, so the link is found before a cloudflared installed on the
  // machine.
  env_.path = dir_ + "/bin:" + env_.path;
  const std::string pid = dir_ + "/cf.pid", out = dir_ + "/cf.log";
  auto r = Run({"daemon", "-f", "-p", pid, "-o", out, "cloudflared", "tunnel", "run", "--config", dir_ + "/good.yml"});
  ASSERT_EQ(r.code, 0) << r.err;
  // good.yml has two rules but the message counts 1, so the last one, which matches everything,
  // isn't counted.
  EXPECT_TRUE(Eventually([&] { return Read("cf.log") == "cloudflared: tunnel tun-1 connected with 1 ingress rules\n"; }))
      << Read("cf.log");
  int child = std::atoi(Read("cf.pid").c_str());
  // Guards the kill below: 0 would signal the test's whole process group, and 1 is the init
  // process.
  ASSERT_GT(child, 1);
  EXPECT_TRUE(Alive(child));
  ::kill(child, SIGTERM);
  // This time the command is signalled and not its supervisor, and the supervisor clears the pid
  // file away when it sees the command end.
  EXPECT_TRUE(Eventually([&] { return ::access(pid.c_str(), F_OK) != 0; }));
}

TEST_F(VmToolsTest, AnNmdmPairCarriesBytesBothWaysBetweenTerminals) {
  ASSERT_FALSE(EnsureNmdm(env_, 3));
  ASSERT_FALSE(EnsureNmdm(env_, 3));  // the second call finds the pair
  // The unit number is found inside a whole shell command: nmdm3A gives 3, without the letter of
  // the end.
  EXPECT_EQ(NmdmUnitsIn("{ stty raw && exec cat; } < /dev/nmdm3A"), std::vector<int>{3});
  int a = ::open((env_.root + "/dev/nmdm3A").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int b = ::open((env_.root + "/dev/nmdm3B").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(::isatty(a));
  ASSERT_EQ(::write(b, "from B\n", 7), 7);
  // The whole text is compared, so a newline turned into CR LF on the way would fail. The pair has
  // to pass bytes through unchanged.
  EXPECT_EQ(ReadSome(a, "\n"), "from B\n");
  ASSERT_EQ(::write(a, "from A\n", 7), 7);
  // Also shows that B doesn't get its own earlier "from B" back as an echo.
  EXPECT_EQ(ReadSome(b, "\n"), "from A\n");
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace varnel::sim
