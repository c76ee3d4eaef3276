/*
 * Creates a Colony's certificate authority and signs this Comb's raft certificate with it, as two
 * steps picked by the first argument word. Each step is split in two: an outer function that
 * checks the command line, stops early for check_only and insists on effective uid 0, and an inner
 * one that takes plain values and streams and does the file work. The init step has to come first,
 * because issue-raft reads the certificate and key from the CA directory. Existing targets are
 * looked for before any directory or file is created, so that refusal leaves the disk untouched.
 * Status 2 means a usage problem, 1 a refusal or failure.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/colonyca/colonyca.h"
#include "internal/core/atomic_file.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/hostcert/certificate.h"
#include "internal/hostcert/pem.h"

namespace varnel::varnelctl {

namespace {

constexpr char kUsage[] =
    "usage: varnelctl colony-ca init [--dir DIR]\n"
    "       varnelctl colony-ca issue-raft [--ca-dir DIR] [--out-dir DIR] --name HOST [--name HOST...] [--ip IP...]\n"
    "\n"
    "init creates the Colony CA in DIR (default /usr/local/etc/varnel/ca):\n"
    "ca.pem (0644) and ca.key (0600). Run it once, on the first Comb of a new\n"
    "Colony. It refuses if either file already exists and changes neither.\n"
    "\n"
    "issue-raft signs this Comb's raft certificate with the CA in --ca-dir\n"
    "(default /usr/local/etc/varnel/ca) and writes raft.pem (0644) and raft.key (0600)\n"
    "to --out-dir (default /usr/local/etc/varnel). Give every name and address\n"
    "that peers will dial this Comb by. It refuses if raft.pem or raft.key\n"
    "already exists.\n"
    "\n"
    "Both must run as root. Neither restarts anything or edits any config.\n";

// The usage text spells out both default paths as literals, so a change here has to be made there
// as well.
constexpr char kDefaultCADir[] = "/usr/local/etc/varnel/ca";
constexpr char kDefaultOutDir[] = "/usr/local/etc/varnel";

std::string In(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Parses a step's flags; help and errors show the command's own usage, never a flag list.
int ParseStep(core::FlagSet& fs, const Args& args, IO& io, const char* prefix) {
  // Whatever the parser prints goes into this stream and is dropped; the user sees only the error
  // text and usage written below.
  std::ostringstream sink;
  switch (fs.Parse(args, sink)) {
    case core::FlagSet::Outcome::kOk: break;
    case core::FlagSet::Outcome::kHelp: io.err << kUsage; return 2;
    case core::FlagSet::Outcome::kError: io.err << fs.ErrorText() << "\n" << kUsage; return 2;
  }
  if (!fs.Args().empty()) {
    io.err << prefix << "unexpected argument " << core::Quote(fs.Args().front()) << "\n";
    return 2;
  }
  // Negative means carry on. Callers return any status of 0 or more at once, so this value has to
  // stay below zero.
  return -1;
}

// The paths that are there: looked up without following a final link; a look-up that fails for a
// reason other than absence counts as present, since nothing may be written over it.
std::vector<std::string> existingPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> present;
  for (const std::string& p : paths) {
    struct stat st{};
    // A dangling link named ca.key counts as present because lstat finds the link itself. A path
    // behind an unreadable directory fails with EACCES and counts too; only ENOENT leaves a path
    // out of the list.
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) present.push_back(p);
  }
  return present;
}

// A new file that is never an existing one: created exclusively, written, synced, given its mode
// exactly; removed again if anything after the creation fails.
core::Error writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL settles the race that existingPaths can't: if the name was taken after that look-up,
  // even by a dangling link, the open fails with EEXIST. The mode given here is narrowed by the
  // umask and never widened, so a 0600 key isn't readable by others even while it is being
  // written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST) return core::Error::WithErrno(e, "refusing to overwrite existing file " + path);
    return core::WrapMessage("creating " + path + ": " + core::PathError("open", path, e).message(),
                             core::PathError("open", path, e));
  }
  // For use only while fd is open and the file is this call's own creation, since it closes the
  // one and deletes the other. The caller passes errno as an argument, so the value is taken
  // before close or unlink can change it.
  auto fail = [&](const std::string& what, const std::string& op, int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return core::WrapMessage(what + " " + path + ": " + core::PathError(op, path, e).message(),
                             core::PathError(op, path, e));
  };
  // A write may accept fewer bytes than offered. With 3000 bytes and a first write of 1000, off
  // becomes 1000 and the next call offers the remaining 2000. Empty data skips the loop and leaves
  // an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("writing", "write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("syncing", "fsync", errno);
  // Puts back the bits the umask took away: under umask 027 a file asked for as 0644 was created
  // as 0640, and this makes it 0644.
  if (::fchmod(fd, mode) != 0) return fail("setting permissions on", "chmod", errno);
  // Not routed through fail, which would close the descriptor a second time; by then the number
  // could belong to another open file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return core::WrapMessage("closing " + path + ": " + core::PathError("close", path, e).message(),
                             core::PathError("close", path, e));
  }
  return core::Error();
}

// Looks at the first PEM block only. A key placed ahead of the certificate is therefore an error,
// even though a CERTIFICATE block follows it.
core::Result<hostcert::detail::Certificate> parseFirstCert(std::string_view pem) {
  auto block = hostcert::DecodePEM(pem);
  if (!block || block->Type != "CERTIFICATE") return core::Error::New("certificate PEM has no CERTIFICATE block");
  auto cert = hostcert::detail::ParseCertificate(block->Bytes);
  if (!cert.ok()) return core::Wrap("parsing certificate", cert.error());
  return cert;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

int colonyCAInit(const std::string& dir, std::ostream& out, std::ostream& err) {
  constexpr char kPrefix[] = "varnelctl colony-ca init: ";
  const std::string cert = In(dir, colonyca::kCertFile), key = In(dir, colonyca::kKeyFile);
  // One file of the pair is enough to refuse, so a directory with only ca.key left in it is not
  // filled up with a new certificate that wouldn't match. The check runs before MakeDirs, so a
  // refusal doesn't create a directory either.
  if (auto present = existingPaths({cert, key}); !present.empty()) {
    err << kPrefix << "a Colony CA already exists here (" << core::Join(present, ", ") << ").\n"
        << "Refusing to create another. Replacing the CA would invalidate every leaf the Colony holds. No file was "
           "changed.\n";
    return 1;
  }
  if (core::Error e = core::MakeDirs(dir, 0755)) {
    err << kPrefix << "creating " << dir << ": " << e.message() << "\n";
    return 1;
  }
  // Takes the directory, not the two paths built above; those serve the check and the printed
  // report. On success the result holds the fingerprint to print.
  auto fingerprint = colonyca::GenerateCA(dir, std::chrono::system_clock::now());
  if (!fingerprint.ok()) {
    err << kPrefix << fingerprint.error().message() << "\n";
    return 1;
  }
  out << "varnelctl colony-ca init: created the Colony CA.\n"
      << "  CA certificate: " << cert << " (0644)\n"
      << "  CA key:         " << key << " (0600, root only)\n"
      << "  CA fingerprint (SHA-256): " << *fingerprint << "\n"
      << "\n"
      << "The CA key is the Colony's root of trust. Keep it on this Comb. Do not copy it anywhere.\n"
      << "Next: varnelctl colony-ca issue-raft --name HOST [--ip IP] on this Comb.\n";
  return 0;
}

int colonyCAIssueRaft(const std::string& ca_dir, const std::string& out_dir, const std::vector<std::string>& names,
                      std::ostream& out, std::ostream& err, const std::vector<std::string>& ips,
                      std::chrono::system_clock::time_point now) {
  constexpr char kPrefix[] = "varnelctl colony-ca issue-raft: ";
  const std::string ca_cert = In(ca_dir, colonyca::kCertFile), ca_key = In(ca_dir, colonyca::kKeyFile);
  const std::string leaf_cert = In(out_dir, "raft.pem"), leaf_key = In(out_dir, "raft.key");
  // Reading the CA, checking the targets, signing and parsing the result all happen in memory
  // before out_dir is touched, so a failure in any of them leaves nothing to tidy up. The CA is
  // read first, so a missing CA is reported ahead of an existing raft.pem.
  auto ca_pem = core::ReadFile(ca_cert);
  if (!ca_pem.ok()) {
    err << kPrefix << "reading the Colony CA certificate: " << ca_pem.error().message() << "\n"
        << "Run varnelctl colony-ca init on the Colony's first Comb first, or pass --ca-dir.\n";
    return 1;
  }
  auto ca_key_pem = core::ReadFile(ca_key);
  if (!ca_key_pem.ok()) {
    err << kPrefix << "reading the Colony CA key: " << ca_key_pem.error().message() << "\n";
    return 1;
  }
  if (auto present = existingPaths({leaf_cert, leaf_key}); !present.empty()) {
    err << kPrefix << "already exists (" << core::Join(present, ", ") << "). Refusing to overwrite. No file was changed.\n";
    return 1;
  }
  auto leaf = colonyca::IssueLeaf(*ca_pem, *ca_key_pem, now, names, ips, std::chrono::seconds(0));
  // Each stage runs only if the one before it worked, and otherwise passes its error along. The
  // single test of parsed below thus covers signing, fingerprinting and parsing, and after it both
  // leaf and fingerprint are known to hold values.
  core::Result<std::string> fingerprint = leaf.ok() ? colonyca::Fingerprint(leaf->cert_pem) : leaf.error();
  core::Result<hostcert::detail::Certificate> parsed =
      fingerprint.ok() ? parseFirstCert(leaf->cert_pem) : core::Result<hostcert::detail::Certificate>(fingerprint.error());
  if (!parsed.ok()) {
    err << kPrefix << parsed.error().message() << "\n";
    return 1;
  }
  if (core::Error e = core::MakeDirs(out_dir, 0755)) {
    err << kPrefix << "creating " << out_dir << ": " << e.message() << "\n";
    return 1;
  }
  // The key goes first and is undone if the certificate can't be written. Left alone, a stray
  // raft.key would make the next run refuse at the existence check. Deleting it is right because
  // writeNewFile succeeded only by creating it in this run.
  if (core::Error e = writeNewFile(leaf_key, leaf->key_pem, 0600)) {
    err << kPrefix << e.message() << "\n";
    return 1;
  }
  if (core::Error e = writeNewFile(leaf_cert, leaf->cert_pem, 0644)) {
    ::unlink(leaf_key.c_str());
    err << kPrefix << e.message() << "\n";
    return 1;
  }
  // The expiry shown is read back from the signed certificate, not worked out from now.
  const auto not_after = std::chrono::system_clock::time_point(parsed->not_after.time_since_epoch());
  out << "varnelctl colony-ca issue-raft: issued this Comb's raft certificate.\n"
      << "  certificate:  " << leaf_cert << " (0644)\n"
      << "  key:          " << leaf_key << " (0600, root only)\n"
      << "  fingerprint (SHA-256): " << *fingerprint << "\n"
      << "  not after:    " << core::FormatRFC3339(not_after) << "\n"
      << "\n"
      << "Set these tallyd.json fields when you are ready. Setting them does not enable TLS by itself:\n"
      << "  \"raft_tls_cert\": \"" << leaf_cert << "\"\n"
      << "  \"raft_tls_key\":  \"" << leaf_key << "\"\n"
      << "  \"raft_tls_ca\":   \"" << ca_cert << "\"\n"
      << "\n"
      << "Nothing was restarted or reconfigured by this command.\n";
  return 0;
}

int runColonyCAInit(const Args& args, IO& io) {
  constexpr char kPrefix[] = "varnelctl colony-ca init: ";
  std::string dir = kDefaultCADir;
  core::FlagSet fs("varnelctl colony-ca init");
  fs.String("dir", &dir, "directory to create the CA in");
  if (int status = ParseStep(fs, args, io, kPrefix); status >= 0) return status;
  // Comes before the uid test, so a command line can be checked without root and without touching
  // a file.
  if (io.check_only) return 0;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "must run as root.\n\nIt writes the Colony CA key, root-only, to " << dir
           << ". Run it from a root shell, or with sudo.\n";
    return 1;
  }
  return colonyCAInit(dir, io.out, io.err);
}

int runColonyCAIssueRaft(const Args& args, IO& io) {
  constexpr char kPrefix[] = "varnelctl colony-ca issue-raft: ";
  std::string ca_dir = kDefaultCADir, out_dir = kDefaultOutDir;
  std::vector<std::string> names, ips;
  core::FlagSet fs("varnelctl colony-ca issue-raft");
  fs.String("ca-dir", &ca_dir, "directory holding ca.pem and ca.key");
  fs.String("out-dir", &out_dir, "directory to write raft.pem and raft.key into");
  // Builds a callback that appends each value to the given vector, in command-line order and with
  // duplicates kept. It holds a plain pointer, so names and ips must outlive the parsing.
  auto list = [](std::vector<std::string>* to) {
    return [to](const std::string& v) {
      to->push_back(v);
      return std::string();
    };
  };
  fs.Func("name", "DNS name peers dial this Comb by (repeatable)", list(&names));
  fs.Func("ip", "IP address peers dial this Comb by (repeatable)", list(&ips));
  if (int status = ParseStep(fs, args, io, kPrefix); status >= 0) return status;
  // One kind is enough: a Comb dialled only by address needs no --name, and the other way round.
  if (names.empty() && ips.empty()) {
    io.err << kPrefix << "give at least one --name or --ip for this Comb.\n";
    return 2;
  }
  std::vector<std::string> addresses;
  // White space around an address is dropped and the trimmed form is what gets signed, while an
  // error quotes the text as typed. Names are passed on as given.
  for (const std::string& ip : ips) {
    std::string trimmed(core::TrimSpace(ip));
    if (!IsIPLiteral(trimmed)) {
      io.err << kPrefix << core::Quote(ip) << " is not an IP address.\n";
      return 2;
    }
    addresses.push_back(std::move(trimmed));
  }
  // Placed after the address loop so that check-only mode also catches a malformed --ip.
  if (io.check_only) return 0;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "must run as root.\n\nIt reads the Colony CA key and writes " << In(out_dir, "raft.pem")
           << " and " << In(out_dir, "raft.key") << ". Run it from a root shell, or with sudo.\n";
    return 1;
  }
  return colonyCAIssueRaft(ca_dir, out_dir, names, io.out, io.err, addresses, std::chrono::system_clock::now());
}

int runColonyCA(const Args& args, IO& io) {
  if (args.empty()) {
    io.err << kUsage;
    return 2;
  }
  const std::string& step = args.front();
  // Help asked for here goes to standard output with status 0. After a step name, as in "init
  // --help", ParseStep handles it instead and sends the usage to the error stream with status 2.
  if (step == "-h" || step == "help" || step == "--help") {
    io.out << kUsage;
    return 0;
  }
  // The empty case has returned above, so begin() + 1 is valid; with one word it equals end() and
  // the step gets no arguments.
  const Args rest(args.begin() + 1, args.end());
  if (step == "init") return runColonyCAInit(rest, io);
  if (step == "issue-raft") return runColonyCAIssueRaft(rest, io);
  io.err << "varnelctl colony-ca: unknown subcommand " << core::Quote(step) << "\n\n" << kUsage;
  return 2;
}

}  // namespace varnel::varnelctl
