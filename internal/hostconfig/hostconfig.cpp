#include "internal/hostconfig/hostconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <re2/re2.h>

#include "internal/core/atomic_file.h"
#include "internal/core/fd_reader.h"
#include "internal/core/text.h"

namespace varnel::hostconfig {

namespace {

constexpr size_t kMaxLine = 1 << 20;

// The two patterns, applied in this order: flag-style secrets ("-db-password=xyz" or "--api-key
// xyz" inside a value), then assignment-style secrets at the start of a line ("foo_token='a'").
constexpr char kFlagSecret[] = R"((?i)(-[a-z0-9_-]*(?:api-key|apikey|token|secret|password)[ =])([^\s"']+))";
constexpr char kAssignmentSecret[] =
    R"re((?im)^(\s*[a-z0-9_]*(?:token|secret|password|api_key|apikey)[a-z0-9_]*\s*=\s*)("[^"\n]*"|'[^'\n]*'|[^\s#]+))re";

struct Patterns {
  RE2 flag;
  RE2 assignment;
  explicit Patterns(const RE2::Options& o) : flag(kFlagSecret, o), assignment(kAssignmentSecret, o) {}
};

// The patterns for a text. Read as UTF-8, a byte that is not part of a character matches no
// class, so a secret value holding one would be masked only up to it and the rest would leak; such
// a text is read byte by byte instead, where every byte outside the excluded ASCII sets belongs to
// the value.
const Patterns& PatternsFor(std::string_view text) {
  static const Patterns utf8{RE2::Options()};
  static const Patterns bytes{[] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }()};
  return core::ValidUTF8(text) ? utf8 : bytes;
}

core::Result<std::string> ReadAll(core::Reader& in) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

core::Error WriteOutput(const std::string& dest, const std::string& data) {
  // A new file renamed into place: an earlier file's wider mode does not survive, and a crash
  // leaves the old file or the new one, never half of one.
  if (core::Error err = core::WriteFileAtomic(dest, data, 0600)) {
    return core::WrapMessage("hostconfig: writing " + core::Quote(dest) + ": " + err.message(), err);
  }
  return core::Error();
}

core::Error exportRedacted(const std::string& src, const std::string& dest,
                           const std::function<core::Result<std::string>(core::Reader&)>& redact) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    core::Error err = core::PathError("open", src, errno);
    return core::WrapMessage("hostconfig: opening " + core::Quote(src) + ": " + err.message(), err);
  }
  core::FdReader reader(fd);
  auto redacted = redact(reader);
  ::close(fd);
  if (!redacted.ok()) return redacted.error();
  return WriteOutput(dest, *redacted);
}

core::Error copyFile(const std::string& src, const std::string& dest) {
  auto data = core::ReadFile(src);
  if (!data.ok()) {
    return core::WrapMessage("hostconfig: reading " + core::Quote(src) + ": " + data.error().message(), data.error());
  }
  return WriteOutput(dest, *data);
}

std::string RedactLine(std::string_view line) {
  if (line.empty() || line[0] == '#') return std::string(line);
  std::vector<std::string> fields = core::Split(line, ":");
  if (fields.size() < 2) return std::string(line);
  fields[1] = "*";
  return core::Join(fields, ":");
}

}  // namespace

core::Result<std::string> RedactRcConf(core::Reader& in) {
  auto text = ReadAll(in);
  if (!text.ok()) return core::Wrap("hostconfig: reading rc.conf", text.error());
  std::string out = std::move(*text);
  const Patterns& p = PatternsFor(out);
  RE2::GlobalReplace(&out, p.flag, R"(\1REDACTED)");
  RE2::GlobalReplace(&out, p.assignment, R"(\1"REDACTED")");
  return out;
}

core::Result<std::string> RedactMasterPasswd(core::Reader& in) {
  auto text = ReadAll(in);
  if (!text.ok()) return core::Wrap("hostconfig: reading master.passwd", text.error());
  std::string_view rest = *text;
  std::string out;
  out.reserve(rest.size() + 1);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.size() > kMaxLine) {
      return core::Error::New("hostconfig: reading master.passwd: line longer than 1 MiB");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += RedactLine(line);
    out += '\n';
  }
  return out;
}

core::Error Export(const std::string& rc_conf, const std::string& pf_conf, const std::string& master_passwd,
                   const std::string& out_dir) {
  const std::string rc = rc_conf.empty() ? kRcConf : rc_conf;
  const std::string pf = pf_conf.empty() ? kPfConf : pf_conf;
  const std::string passwd = master_passwd.empty() ? kMasterPasswd : master_passwd;
  if (core::Error err = core::MakeDirs(out_dir, 0700)) {
    return core::WrapMessage("hostconfig: creating output dir " + core::Quote(out_dir) + ": " + err.message(), err);
  }
  if (core::Error err = exportRedacted(rc, out_dir + "/rc.conf.redacted", RedactRcConf)) return err;
  if (core::Error err = exportRedacted(passwd, out_dir + "/master.passwd.redacted", RedactMasterPasswd)) return err;
  return copyFile(pf, out_dir + "/pf.conf");
}

}  // namespace varnel::hostconfig
