// "common.json": what every daemon of a Comb shares, its node id and its host name.
//
// The daemons' own loaders ("tallyd.json", "keeperd.json") take the node id from the
// "common.json" beside their file when their own file leaves it empty; the installer writes it.
//
// The file is one JSON object with the optional text keys "node_id" and "hostname" (other keys
// are ignored), written indented by two blanks without a final line feed, mode 0600.
//
// The handle holds no lock and no cached state; any thread may use it. A save replaces the file
// in one rename, so a reader sees the whole old or the whole new content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::commonconfig {

inline constexpr char kDefaultPath[] = "/usr/local/etc/varnel/common.json";

struct Config {
  std::string NodeID;
  std::string Hostname;

  bool operator==(const Config&) const = default;
};

// The 2 JSON keys of "common.json", in file order.
const std::vector<std::string>& ConfigKeys();

// The file's own contents: `bytes` decoded by themselves with the ordinary rules, not the strict
// reader's: no defaults, unknown keys ignored, a key name matched without regard to letter case
// when none matches exactly, a repeated key keeping its last value. Errors begin "json: ".
core::Result<Config> DecodeOwn(std::string_view bytes);

struct Manager {
  // Empty means kDefaultPath.
  std::string Path;

  // The file's node id and host name. A missing file gives two empty texts and no error; another
  // read failure is the operating system's error unchanged; a document that the strict reader or
  // the decoding refuses gives "commonconfig: parsing <path>: <cause>".
  core::Result<Config> Load() const;

  // Writes both values (an empty one is left out; both empty give "{}"). Failures:
  // "commonconfig: creating temp file: ...", "... writing temp file: ...", "... syncing temp
  // file: ...", "... closing temp file: ...", "... setting permissions: ...", "commonconfig:
  // renaming into place: ..."; the old file is then left as it was and no temporary file remains.
  core::Error Save(std::string_view node_id, std::string_view hostname) const;

  // The path in use.
  std::string path() const { return Path.empty() ? kDefaultPath : Path; }
};

}  // namespace varnel::commonconfig
