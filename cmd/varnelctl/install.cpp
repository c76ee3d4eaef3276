/*
 * Works out what installing this Comb would change, prints that plan, and carries it out only with
 * --apply. The flags are parsed into one struct, copied into the installer's options and turned
 * into a Plan, which is reported in both modes before any Apply. Command-line mistakes end with
 * status 2 before a file is opened; later failures end with 1.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/hostinstall/hostinstall.h"

namespace varnel::varnelctl {

namespace {

constexpr char kPrefix[] = "varnelctl install: ";

constexpr char kUsage[] =
    "usage: /usr/local/sbin/varnelctl install [--apply] [--colony-member host:port]\n"
    "                            [--zfs-base dataset] [--vlan-uplink iface] [--bhyve-bridge iface]\n"
    "                            [--bhyve-bootrom path] [--nat-uplink iface] [--rpc-addr host:port]\n"
    "                            [--frontend-http-addr host:port] [--ferryd-http-addr host:port]\n"
    "                            [--tls-dir dir] [--restart-guardrail-token token]\n"
    "                            [--restart-guardrail-token-file path]\n"
    "\n"
    "Generates this Comb's configuration, its TLS serving certificate and its identity from an installed\n"
    "binary and a root shell. It needs no checkout, build file or source file, because a Comb is not a\n"
    "machine that has one.\n"
    "\n"
    "It is report-only by default and writes nothing without --apply. The report lists every file it\n"
    "would create, every field it would fill, every field it leaves alone and why, and every value it\n"
    "could not derive and needs from the operator.\n"
    "\n"
    "In neither mode does it overwrite a field that is already set, change a node_id, complete half a\n"
    "TLS pair, or write an address the certificate does not cover. --rpc-addr is the one address the\n"
    "operator can name, and it is checked rather than trusted: a numeric non-loopback address is refused\n"
    "(ADR-0139), and so is a name the certificate does not carry. A file that exists and does not parse,\n"
    "or carries fields this binary does not know, is refused whole and named in the report.\n"
    "\n"
    "Exit status is 0 only when nothing was refused. A refusal still leaves\n"
    "everything else written, so a second run finishes the job.\n"
    "\n"
    "Flags:\n";

// Holds the parsed values for one run. Register gives the flag set pointers to these members, so
// the object has to outlive the parsing. A text flag that isn't given stays empty.
struct InstallFlags {
  bool apply = false;
  std::string colony_member, zfs_base, vlan_uplink, bhyve_bridge, bhyve_bootrom, nat_uplink, rpc_addr;
  std::string frontend_http_addr, ferryd_http_addr, tls_dir, token, token_file;
};

// Defaults mentioned in the help strings are not set here: the members start empty, and an address
// left out is passed on empty. Changing a default in the text alone changes nothing.
void Register(core::FlagSet& fs, InstallFlags& f) {
  fs.SetUsageHeader(kUsage);
  fs.Bool("apply", &f.apply, "perform the writes; without it, this is a report and changes nothing");
  fs.String("colony-member", &f.colony_member,
            "host:port of a Colony member that already exists, so this Comb is configured to join rather than to "
            "stand alone");
  fs.String("zfs-base", &f.zfs_base, "the ZFS dataset VMs are created under, e.g. zroot/varnel; not written without it");
  fs.String("vlan-uplink", &f.vlan_uplink,
            "the physical interface VLAN traffic is tagged on, e.g. em0; not written without it");
  fs.String("bhyve-bridge", &f.bhyve_bridge, "the bridge VMs attach to, e.g. bridge0; not written without it");
  fs.String("bhyve-bootrom", &f.bhyve_bootrom, "the UEFI firmware file bhyve boots from; not written without it");
  fs.String("nat-uplink", &f.nat_uplink,
            "the interface a self-hosted outbound NAT reaches the network through (ADR-0048); not written without "
            "it, and not needed at all without self-hosted NAT");
  fs.String("rpc-addr", &f.rpc_addr,
            "keeperd's own listening address, checked against this Comb's certificate rather than trusted");
  fs.String("frontend-http-addr", &f.frontend_http_addr,
            "the web UI's address; defaults to 0.0.0.0:8080, which is deliberate");
  fs.String("ferryd-http-addr", &f.ferryd_http_addr, "the REST API's address; defaults to 127.0.0.1:8081");
  fs.String("tls-dir", &f.tls_dir,
            "where the serving certificate and key live; defaults to /usr/local/etc/varnel/tls (issue #99; was "
            "/usr/local/etc/varnel-tls on older installs, which keep working unchanged)");
  fs.String("restart-guardrail-token", &f.token,
            "ADR-0103's restart-guardrail shared secret, copied byte-for-byte from any other Comb's own "
            "/usr/local/etc/varnel/restart-guardrail-token; required to provision the file on a --colony-member "
            "install, since an independently generated value could never match the rest of the Colony. A "
            "standalone install generates its own and does not need this");
  fs.String("restart-guardrail-token-file", &f.token_file,
            "a file that holds the restart-guardrail token (surrounding white space is ignored), read instead of "
            "--restart-guardrail-token so the Colony's credential never appears on a command line");
}

// The token from a regular file, trimmed. Opened without blocking, so that a FIFO named by
// mistake is refused instead of hanging the install.
bool ReadTokenFile(const std::string& path, std::string& token, std::ostream& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err << kPrefix << "reading " << path << ": open " << path << ": " << core::ErrnoText(errno) << "\n";
    return false;
  }
  struct stat st;
  // Checks the descriptor already opened, not the path again, so the file tested is the file read.
  // A link to a regular file is accepted, since open follows it; a directory, FIFO or device is
  // refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err << kPrefix << "reading " << path << ": not a regular file\n";
    return false;
  }
  std::string data;
  char buf[4096];
  // Reads to the end in pieces of at most 4096 bytes: a 5000-byte file can arrive as 4096, then
  // 904, then 0, which ends the loop. A read broken off by a signal is tried again.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      err << kPrefix << "reading " << path << ": read " << path << ": " << core::ErrnoText(e) << "\n";
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Drops the newline an editor leaves at the end, so "abc" plus a newline gives "abc". A file
  // holding only white space ends up empty and is refused like an empty one.
  token = std::string(core::TrimSpace(data));
  if (token.empty()) {
    err << kPrefix << path << " is empty\n";
    return false;
  }
  return true;
}

}  // namespace

int runInstall(const Args& args, IO& io) {
  core::FlagSet fs("varnelctl install");
  InstallFlags f;
  Register(fs, f);
  if (fs.Parse(args, io.err) != core::FlagSet::Outcome::kOk) return 2;
  if (!fs.Args().empty()) {
    io.err << kPrefix << "unexpected argument " << core::Quote(fs.Args().front()) << "\n";
    return 2;
  }
  // Goes by whether each flag was given, not by its value, so an empty --restart-guardrail-token
  // still clashes with the file form.
  if (fs.Given("restart-guardrail-token") && fs.Given("restart-guardrail-token-file")) {
    io.err << kPrefix
           << "--restart-guardrail-token and --restart-guardrail-token-file both name the token; give only one "
              "(preferably the file)\n";
    return 2;
  }
  // Check-only mode judges the command line alone: the token file isn't opened and no plan is
  // built.
  if (io.check_only) return 0;
  // Only --apply needs root, so the report can be had from an ordinary account.
  if (f.apply && io.EffectiveUID() != 0) {
    io.err << kPrefix
           << "--apply writes /usr/local/etc/varnel (including its tls/ subdirectory) as root, so it needs an "
              "effective uid of 0.\nRe-run without --apply to see the plan first; it needs no privileges at all.\n";
    return 1;
  }
  hostinstall::Options o;
  o.ColonyMember = f.colony_member;
  o.ZFSBase = f.zfs_base;
  o.Uplink = f.vlan_uplink;
  o.BhyveBridge = f.bhyve_bridge;
  o.BhyveBootROM = f.bhyve_bootrom;
  o.NATUplink = f.nat_uplink;
  o.RPCAddr = f.rpc_addr;
  o.FrontendHTTPAddr = f.frontend_http_addr;
  o.FerrydHTTPAddr = f.ferryd_http_addr;
  // Copied only when given, since an empty string would replace the directory that paths already
  // holds.
  if (!f.tls_dir.empty()) o.paths.TLSDir = f.tls_dir;
  o.RestartGuardrailToken = f.token;
  if (fs.Given("restart-guardrail-token")) {
    io.err << kPrefix
           << "warning: --restart-guardrail-token puts the Colony's live credential on the command line, where ps "
              "and shell history can read it; use --restart-guardrail-token-file instead\n";
  }
  // Writes to the same field as the assignment above; the two can't compete because giving both
  // flags was refused earlier. ReadTokenFile has already printed the reason for a failure, so only
  // the status is left to return.
  if (fs.Given("restart-guardrail-token-file") && !ReadTokenFile(f.token_file, o.RestartGuardrailToken, io.err)) {
    return 1;
  }

  // The options are moved into the plan, so o must not be used after this line.
  auto plan = hostinstall::Plan::New(std::move(o));
  if (!plan.ok()) {
    io.err << kPrefix << plan.error().message() << "\n";
    return 1;
  }
  // Printed before Apply, so the operator still has the full plan to compare against if the apply
  // fails half way.
  plan->Report(io.out);
  if (!f.apply) {
    io.out << "\nnothing was changed: this was a report. Re-run with --apply to carry it out.\n";
    return 0;
  }
  if (core::Error err = plan->Apply()) {
    // Pushes the report out before the error text, which keeps the two in order when both streams
    // go to the same terminal.
    io.out.flush();
    io.err << "\n" << kPrefix << err.message() << "\n";
    // A refusal is a partial success: the other changes were made, so the advice is to fix and
    // rerun. Other errors get no such promise, and both kinds return 1.
    if (core::As<hostinstall::RefusedError>(err) != nullptr) {
      io.err << "The rest of the install was carried out. Fix what is named above and run it again; the second run "
                "changes only what is still missing.\n";
    }
    return 1;
  }
  io.out << "\nStart the services with: service varnel_tallyd start && service varnel_keeperd start && service "
            "varnel_frontend start && service varnel_ferryd start\n";
  return 0;
}

}  // namespace varnel::varnelctl
