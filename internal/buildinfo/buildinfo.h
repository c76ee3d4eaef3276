// Which build a program is.
//
// Four values are stamped into every program when it is built: the build id (a build from a tree
// with uncommitted changes has an id ending in "-dirty"), an optional version, the commit and the
// build time. String() gives the one-line form that the daemons put into their start-up line and
// that every program's -version report begins with:
//
//   build=<id>[ version=<v>] commit=<first 12 of the commit> built=<time> c++=<os>/<arch>
//
// with "unknown" for a missing commit or time, and "build=unknown (not stamped; ...)" when the
// build had no id. Other programs read the id back (the first "build=" followed by non-blank
// characters), so that field keeps this form.
//
// Everything here is read-only after start-up; any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::core {
class FlagSet;
}

namespace varnel::buildinfo {

// The stamped values; each empty when the build did not stamp it.
struct Stamp {
  std::string build_id;
  std::string version;
  std::string commit;
  std::string build_time;
};

struct BuildSetting {
  std::string key;
  std::string value;
};

// What the build recorded about itself; empty texts and no settings when nothing was recorded.
struct Record {
  std::string toolchain;       // compiler and version, "g++ 12.2.0"
  std::string module_version;  // version of the source package
  std::string revision;        // source-control revision
  std::vector<BuildSetting> settings;  // in recorded order
};

// The short name of the toolchain: the label of the report's toolchain line and the key of the
// one-line form's target field.
inline constexpr std::string_view kToolchainName = "c++";

// The platform this program was compiled for, as "<os>/<arch>" ("freebsd/amd64", "linux/amd64").
std::string Target();

// The one-line build string of this program.
std::string String();

// The -version report for `program`: the program name, a blank and String(), then indented lines
// (each value from column 14) for the program, the toolchain, the module version and the revision
// ("(none recorded)" when missing), a warning when the build id ends in "-dirty", and the target
// and path-trimming build settings. Every line ends in a line feed.
std::string Report(std::string_view program);

// The recorded source-control revision, or "".
std::string VCS();

// The recorded toolchain version, or the version of the C++ run-time library the program was
// built with when none was recorded.
std::string Toolchain();

// Defines the boolean flag "version" on `flags` and answers where its value lands: false at each
// registration, true after parsing when -version was given. The storage is shared by every
// registration (one flag set per process).
bool* RegisterVersionFlag(core::FlagSet& flags);

// The usage text of the version flag, for a program that defines it on a flag set of its own.
inline constexpr std::string_view kVersionUsage =
    "print the build identity (build id, commit, build time, toolchain) and exit without starting any service";

// The forms above over given values, for tests and for reading other builds.
std::string FormatString(const Stamp& stamp, std::string_view target);
std::string FormatReport(std::string_view program, const Stamp& stamp, const Record& record,
                         std::string_view toolchain, std::string_view target);

// Shown after "build=unknown " when the build had no id.
inline constexpr std::string_view kUnstampedNote =
    "(not stamped; configure with -DVARNEL_BUILD_ID=<id> or build from a git checkout)";

}  // namespace varnel::buildinfo
