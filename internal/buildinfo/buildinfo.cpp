/*
 * Renders what a binary knows about its own build, either as one line or as a longer report.
 * ThisStamp and ThisRecord gather the constants of stamp.h and the target facts the preprocessor
 * knows, while FormatString and FormatReport work purely on their arguments, so they can render
 * any stamp. String and Report join the two halves. The one piece of mutable state is the flag
 * behind RegisterVersionFlag.
 */
#include "internal/buildinfo/buildinfo.h"

#include <array>

#include "internal/buildinfo/stamp.h"
#include "internal/core/flags.h"

namespace varnel::buildinfo {

namespace {

constexpr std::string_view kNoneRecorded = "(none recorded)";
constexpr std::string_view kDirtySuffix = "-dirty";

// The settings a report shows: the target platform and path trimming. Others (the build type) are
// recorded but only clutter a report.
constexpr std::array<std::string_view, 4> kShownSettings = {"os", "arch", "arch-level", "trimpath"};

// Chosen while compiling, so it names the system the binary was built for. The spellings here and
// in TargetArch are those of Go's GOOS and GOARCH, such as "darwin" and "amd64".
std::string_view TargetOS() {
#if defined(__FreeBSD__)
  return "freebsd";
#elif defined(__linux__)
  return "linux";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string_view TargetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // Has to be tested before the plain __powerpc64__ case, which little-endian targets satisfy too.
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#else
  return "unknown";
#endif
}

// The x86-64 micro-architecture level the compiler was allowed to use; empty elsewhere.
std::string_view ArchLevel() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && defined(__AVX512DQ__) && \
    defined(__AVX512VL__)
  // The highest level is tested first, because a compiler allowed to use v4 also defines the
  // macros of the lower levels.
  return "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  return "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__)
  return "v2";
#else
  return "v1";
#endif
#else
  return "";
#endif
}

// These macros exist once a standard library header has been included.
std::string RuntimeLibraryVersion() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#else
  return "unknown C++ library";
#endif
}

Stamp ThisStamp() { return Stamp{stamp::kBuildID, stamp::kVersion, stamp::kCommit, stamp::kBuildTime}; }

Record ThisRecord() {
  Record r{stamp::kToolchain, stamp::kModuleVersion, stamp::kRevision, {}};
  // An empty build type is left out rather than recorded as a blank setting; the same goes for the
  // arch level below.
  if (*stamp::kBuildType != '\0') r.settings.push_back({"build-type", stamp::kBuildType});
  r.settings.push_back({"os", std::string(TargetOS())});
  r.settings.push_back({"arch", std::string(TargetArch())});
  if (!ArchLevel().empty()) r.settings.push_back({"arch-level", std::string(ArchLevel())});
  if (stamp::kTrimPath) r.settings.push_back({"trimpath", "true"});
  return r;
}

bool EndsDirty(std::string_view id) {
  // Without the size test a short id would wrap the subtraction, and substr would throw
  // std::out_of_range.
  return id.size() >= kDirtySuffix.size() && id.substr(id.size() - kDirtySuffix.size()) == kDirtySuffix;
}

// "  <label>:" padded so that every value starts in column 14.
std::string Line(std::string_view label, std::string_view value) {
  std::string line = "  ";
  line.append(label).append(":");
  // "  vcs:" is 6 characters long and gets 7 spaces. The test also keeps 13 - size from wrapping
  // for a long label, which gets no padding.
  if (line.size() < 13) line.append(13 - line.size(), ' ');
  line.append(value).append("\n");
  return line;
}

std::string OrNone(const std::string& v) { return v.empty() ? std::string(kNoneRecorded) : v; }

// Lives at namespace scope because RegisterVersionFlag hands out its address, which must outlast
// the call.
bool version_flag = false;

}  // namespace

std::string Target() { return std::string(TargetOS()) + "/" + std::string(TargetArch()); }

std::string FormatString(const Stamp& stamp, std::string_view target) {
  std::string out;
  if (!stamp.build_id.empty()) {
    out = "build=" + stamp.build_id;
    if (!stamp.version.empty()) out += " version=" + stamp.version;
  } else {
    // The space after "unknown" matters: a reader taking the non-blank run after "build=" gets
    // exactly that word, without the note. A version is not printed in this case, even if one is
    // set.
    out = "build=unknown ";
    out += kUnstampedNote;
  }
  out += " commit=";
  // Cuts a full hash to its first 12 characters; a shorter commit is kept whole.
  out += stamp.commit.empty() ? std::string("unknown") : stamp.commit.substr(0, 12);
  out += " built=";
  out += stamp.build_time.empty() ? std::string("unknown") : stamp.build_time;
  out += " ";
  out += kToolchainName;
  out += "=";
  out += target;
  return out;
}

std::string FormatReport(std::string_view program, const Stamp& stamp, const Record& record,
                         std::string_view toolchain, std::string_view target) {
  std::string out(program);
  out += " " + FormatString(stamp, target) + "\n";
  out += Line("program", program);
  out += Line(kToolchainName, toolchain);
  out += Line("module", OrNone(record.module_version));
  out += Line("vcs", OrNone(record.revision));
  if (EndsDirty(stamp.build_id)) {
    out += Line("worktree", "DIRTY - the commit does not describe these bytes;");
    // The 13 spaces line the continuation up with the values that Line places in column 14.
    out += "             this build is not reproducible, and two builds sharing\n";
    out += "             this id may differ. Compare sha256 to compare artifacts.\n";
  }
  // Lines follow the order of the record, not of kShownSettings, and a key missing from that list,
  // such as "build-type", prints nothing.
  for (const BuildSetting& s : record.settings) {
    for (std::string_view shown : kShownSettings) {
      if (s.key == shown) out += Line("build", s.key + "=" + s.value);
    }
  }
  return out;
}

std::string String() { return FormatString(ThisStamp(), Target()); }

std::string Report(std::string_view program) {
  return FormatReport(program, ThisStamp(), ThisRecord(), Toolchain(), Target());
}

std::string VCS() { return stamp::kRevision; }

std::string Toolchain() {
  std::string recorded = stamp::kToolchain;
  // Falls back to the C++ library's version when the stamp names no toolchain, so the report line
  // is not left blank.
  return recorded.empty() ? RuntimeLibraryVersion() : recorded;
}

bool* RegisterVersionFlag(core::FlagSet& flags) {
  // Registrations share one variable, so it is reset here to keep an earlier parse from showing
  // through. The caller reads the result through the pointer after parsing.
  version_flag = false;
  flags.Bool("version", &version_flag, std::string(kVersionUsage));
  return &version_flag;
}

}  // namespace varnel::buildinfo
