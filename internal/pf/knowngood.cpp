/*
 * Keeps, for each anchor, the ruleset text that was last recorded as loaded, and describes how a
 * running ruleset differs from it. A record is a small text file: a header with anchor, time and
 * digest, a blank line, then the body. Compose writes that layout and parseKnownGood accepts no
 * other, so the two must change together. record, load and forget all get their file name from
 * path, which validates the anchor first. canonicalRules and firstDifference serve the comparison
 * side, and work on text alone.
 */
#include "internal/pf/knowngood.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/pf/baseline.h"
#include "internal/pf/pfctlform.h"

namespace varnel::pf {
namespace {

using core::Error;
using core::Quote;

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  // The width of two keeps leading zeros, so a byte of 10 gives "0a" and the result has 64
  // characters for each input.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// filepath.Join's cleaning for the only shapes a validated anchor leaves: a directory that may end
// in '/' joined with a relative path without empty, "." or ".." elements.
std::string JoinPath(std::string dir, std::string_view rel) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // For the directory "/d/" and the anchor "varnel/vm-1" this gives "/d/varnel/vm-1".
  return dir + "/" + std::string(rel);
}

std::string Dirname(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file directly under the root has its slash at index 0, where substr would give an empty
  // string instead of "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file content of a record.
std::string Compose(std::string_view anchor, std::string_view body, std::chrono::system_clock::time_point now) {
  // The lines must stay in the order anchor, recorded, sha256, since the parser rejects any other.
  // The time is cut to whole seconds, and the digest covers the body alone, not the header.
  std::string c = kKnownGoodHeader;
  c += "\nanchor ";
  c += anchor;
  c += "\nrecorded " + core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  c += "\nsha256 " + Sha256Hex(body) + "\n\n";
  c += body;
  return c;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::WithErrno(errno, core::ErrnoText(errno));
    }
    // A short write drops only the bytes that were taken, and the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// The anchor becomes part of a file path and one line of the record header. The checks keep it
// below the store's directory and on a single line.
Error validateAnchor(std::string_view anchor) {
  if (anchor.empty()) return Error::New("pf: empty anchor name");
  if (anchor.front() == '/') return Error::New(fmt::format("pf: anchor {} must be relative", Quote(anchor)));
  // The explicit length of 3 is needed, because the literal contains a zero byte that would
  // otherwise end it.
  if (anchor.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Error::New(fmt::format("pf: anchor {} contains a control character", Quote(anchor)));
  }
  for (const auto& element : core::Split(anchor, "/")) {
    // Catches "a//b", which would name the same file as "a/b".
    if (element.empty()) return Error::New(fmt::format("pf: anchor {} has an empty path element", Quote(anchor)));
    if (element == "." || element == "..") {
      return Error::New(fmt::format(
          "pf: anchor {} has a {} path element, which could escape the last-known-good directory", Quote(anchor),
          Quote(element)));
    }
  }
  return {};
}

std::pair<KnownGoodState, knownGoodRecord> parseKnownGood(std::string_view anchor, std::string_view content) {
  knownGoodRecord rec;
  rec.Anchor = std::string(anchor);
  // Each rejection goes through here. Body is filled in only after the digest has matched, so a
  // corrupt record carries no rules, while Anchor and perhaps Recorded are already set.
  auto corrupt = [&](const std::string& reason) {
    rec.State = kKnownGoodCorrupt;
    rec.Detail = "last-known-good record is corrupt: " + reason;
    return std::make_pair(KnownGoodState(kKnownGoodCorrupt), rec);
  };
  const std::string header = std::string(kKnownGoodHeader) + "\n";
  if (!core::StartsWith(content, header)) return corrupt(fmt::format("missing {} header", Quote(kKnownGoodHeader)));
  std::string_view rest = content.substr(header.size());
  std::string_view lines[3];
  for (auto& line : lines) {
    auto nl = rest.find('\n');
    // Each of the three lines needs its newline, so a file cut off inside the header stops here.
    if (nl == std::string_view::npos) return corrupt("header is truncated");
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  std::string sha;
  for (int n = 1; n <= 3; ++n) {
    std::string_view line = lines[n - 1];
    // Only the first blank separates key from value, so an anchor name may contain blanks itself.
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) {
      return corrupt(fmt::format("header line {} ({}) is not a key/value pair", n, Quote(line)));
    }
    std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "anchor") {
      if (n != 1) return corrupt("anchor line is out of order");
      // A record copied or moved to another anchor's file name is rejected, even if its digest is
      // right.
      if (value != anchor) return corrupt(fmt::format("record is for anchor {}, not {}", Quote(value), Quote(anchor)));
    } else if (key == "recorded") {
      if (n != 2) return corrupt("recorded line is out of order");
      auto t = core::ParseRFC3339(value);
      if (!t) return corrupt(fmt::format("recorded timestamp {} is not RFC3339: {}", Quote(value), t.error().message()));
      rec.Recorded = *t;
    } else if (key == "sha256") {
      // Since each key has one fixed line number, a repeated or swapped key fails one of these
      // order tests.
      if (n != 3) return corrupt("sha256 line is out of order");
      sha = std::string(value);
    } else {
      return corrupt(fmt::format("unknown header key {}", Quote(key)));
    }
  }
  // Catches a third line that is "sha256 " with nothing after the blank.
  if (sha.empty()) return corrupt("no sha256 line");
  if (!core::StartsWith(rest, "\n")) return corrupt("header is not followed by a blank line");
  std::string_view body = rest.substr(1);
  // The digest is checked before the body is tested for being empty, so a file that lost its whole
  // body counts as corrupt and not as an empty ruleset.
  if (Sha256Hex(body) != sha) {
    return corrupt(
        "checksum mismatch: the file's body does not hash to its own recorded digest, so it was truncated or edited");
  }
  rec.Body = std::string(body);
  if (body.empty()) {
    rec.State = kKnownGoodEmpty;
    rec.Detail = "the last successful load of this anchor was an empty ruleset (everything allowed)";
  } else {
    rec.State = kKnownGoodLoaded;
  }
  return {rec.State, rec};
}

std::string canonicalRules(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& s : statements(text)) {
    // One statement may yield several lines, so line numbers in the result need not match those of
    // the input.
    for (auto& l : pfctlForm(s)) lines.push_back(std::move(l));
  }
  return core::Join(lines, "\n");
}

std::string firstDifference(std::string_view expected, std::string_view observed) {
  auto lines = [](std::string_view t) {
    return t.empty() ? std::vector<std::string>{} : core::Split(t, "\n");
  };
  auto want = lines(expected), got = lines(observed);
  for (size_t i = 0;; ++i) {
    bool has_want = i < want.size(), has_got = i < got.size();
    size_t n = i + 1;
    if (!has_want && !has_got) return "the rulesets differ only in comment or whitespace";
    if (!has_got) return fmt::format("line {} ({}) is loaded by Varnel but not running in pf", n, Quote(want[i]));
    if (!has_want) return fmt::format("line {} ({}) is running in pf but was not loaded by Varnel", n, Quote(got[i]));
    if (want[i] != got[i]) {
      return fmt::format("line {} differs: Varnel loaded {}, pf is enforcing {}", n, Quote(want[i]), Quote(got[i]));
    }
  }
}

std::string Drift::String() const {
  if (State == kDriftDrift) {
    return fmt::format(
        "{}: DRIFT - the running ruleset differs from the ruleset this node last loaded; pf is enforcing something "
        "Varnel did not write ({})",
        Anchor, Detail);
  }
  if (State == kDriftMatch) return Anchor + ": in sync with the last ruleset this node loaded";
  if (State == kDriftNotLoaded) return Anchor + ": not loaded - " + Detail;
  // Any state other than the three above ends up here as unknown.
  return Anchor + ": UNKNOWN - " + Detail;
}

core::Result<std::string> knownGoodStore::path(std::string_view anchor) const {
  // Validation comes before the join, so no caller gets a path for a rejected anchor.
  if (Error e = validateAnchor(anchor)) return e;
  return JoinPath(dir_, anchor) + ".rules";
}

knownGoodStore::Loaded knownGoodStore::load(std::string_view anchor) const {
  auto p = path(anchor);
  if (!p) return {kKnownGoodAbsent, {}, p.error()};
  knownGoodRecord rec;
  rec.Anchor = std::string(anchor);
  rec.State = kKnownGoodAbsent;
  auto content = core::ReadFile(*p);
  if (!content) {
    // A missing file is a normal answer and leaves Err empty. Other read failures also report the
    // absent state but set Err, so callers have to look at both.
    if (core::IsNotExist(content.error())) {
      rec.Detail = "no last-known-good record for this anchor on this node";
      return {kKnownGoodAbsent, rec, {}};
    }
    rec.Detail = content.error().message();
    return {kKnownGoodAbsent, rec, content.error()};
  }
  auto [state, parsed] = parseKnownGood(anchor, *content);
  return {state, parsed, {}};
}

Error knownGoodStore::record(std::string_view anchor, std::string_view text) const {
  auto p = path(anchor);
  if (!p) return p.error();
  Loaded current = load(anchor);
  // The same text is not written again, so the stored time stays that of the first recording. A
  // corrupt or unreadable record does not match and is replaced.
  if (!current.Err && (current.State == kKnownGoodLoaded || current.State == kKnownGoodEmpty) &&
      current.Record.Body == text) {
    return {};
  }
  const std::string dir = Dirname(*p);
  if (Error e = core::MakeDirs(dir, 0700)) return core::WrapMessage(fmt::format("creating {}: {}", dir, e.message()), e);
  const std::string content = Compose(anchor, text, clock_.Now());
  // The temporary file sits beside the target so that the rename stays within one file system,
  // where it replaces the old record in one step.
  std::string tmp = dir + "/.known-good-XXXXXX.tmp";
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) {
    Error e = core::PathError("open", dir + "/.known-good-*.tmp", errno);
    return core::WrapMessage(fmt::format("creating a temp file in {}: {}", dir, e.message()), e);
  }
  // Serves the steps up to the rename. The cause is passed in ready-made, so the unlink here
  // cannot change the errno it reports.
  auto fail = [&](const std::string& what, const Error& cause) {
    ::unlink(tmp.c_str());
    return core::WrapMessage(what + ": " + cause.message(), cause);
  };
  if (Error e = WriteAll(fd, content)) {
    ::close(fd);
    return fail("writing " + tmp, e);
  }
  if (::fsync(fd) != 0) {
    Error e = Error::WithErrno(errno, core::ErrnoText(errno));
    ::close(fd);
    return fail("fsyncing " + tmp, e);
  }
  if (::close(fd) != 0) return fail("closing " + tmp, Error::WithErrno(errno, core::ErrnoText(errno)));
  if (::chmod(tmp.c_str(), 0600) != 0) return fail("chmod " + tmp, Error::WithErrno(errno, core::ErrnoText(errno)));
  if (::rename(tmp.c_str(), p->c_str()) != 0) {
    return fail("renaming " + tmp + " to " + *p, Error::WithErrno(errno, core::ErrnoText(errno)));
  }
  // Syncing the file does not make its new name durable; the directory has to be synced as well.
  // An error from here on is returned although the new record is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    Error e = Error::WithErrno(errno, core::ErrnoText(errno));
    return core::WrapMessage(fmt::format("opening {} to fsync it: {}", dir, e.message()), e);
  }
  Error synced;
  if (::fsync(dfd) != 0) {
    Error e = Error::WithErrno(errno, core::ErrnoText(errno));
    synced = core::WrapMessage(fmt::format("fsyncing {}: {}", dir, e.message()), e);
  }
  ::close(dfd);
  return synced;
}

Error knownGoodStore::forget(std::string_view anchor) const {
  auto p = path(anchor);
  if (!p) return p.error();
  // Forgetting an anchor that has no record counts as success, so the call can be repeated.
  if (::unlink(p->c_str()) != 0 && errno != ENOENT) return core::PathError("remove", *p, errno);
  return {};
}

}  // namespace varnel::pf
