// The byte stream that the simulated `zfs send` writes and `zfs receive` reads. It describes
// itself, so a stream made on one Comb can be received on any other:
//
//   "VARNEL-ZSTREAM 1\n"
//   per snapshot: 'H' header, records, 'Z' + SHA-256 of the section's bytes
//   'E'
//
// A record is its type byte, a 4-byte big-endian length and a JSON object; a file record ('F') is
// followed by its data extents (8-byte offset, 8-byte length, the bytes), ended by an offset of
// all ones, so holes are never sent. The other records are 'D' (directory), 'L' (symbolic link)
// and 'X' (a path the incremental's source had and the snapshot has not). A full stream has one
// section from nothing; "-i" one section from an earlier snapshot; "-I" one section per snapshot
// in between. Records come in a fixed order (removals deepest first, then the snapshot's entries
// in path order), so a resumed stream names how many records of its section the receiver already
// holds ("skip") and leaves them out.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "sim/tools/fstree.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

inline constexpr std::string_view kStreamMagic = "VARNEL-ZSTREAM 1\n";

struct SectionHeader {
  std::string toname;  // full snapshot name on the sender ("zroot/a@s")
  std::string toguid;
  std::string fromname;  // empty for a full stream
  std::string fromguid;
  int64_t creation = 0;
  uint64_t skip = 0;  // records of this section the receiver already has
};

// Writes a stream to out; each call writes what it can and reports a failed write ("Broken pipe").
class StreamWriter {
 public:
  explicit StreamWriter(std::ostream& out);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  core::Error Begin();
  // One section: the snapshot's tree (to_dir) against its source's tree (from_dir, empty for full).
  core::Error Section(const SectionHeader& header, const std::string& from_dir, const std::string& to_dir);
  core::Error End();

 private:
  class Impl;
  Impl* impl_;
};

// What a receiver does with the records of a section, into its staging directory.
struct RecordSink {
  std::function<core::Error(const SectionHeader&)> begin;
  std::function<core::Error(const std::string& path)> remove;
  std::function<core::Error(const TreeEntry&)> dir;
  std::function<core::Error(const TreeEntry&)> link;
  // A file: open it, then its extents are written through write(fd, offset, data, len).
  std::function<core::Result<int>(const TreeEntry&)> open_file;
  std::function<core::Error(const TreeEntry&, int fd)> close_file;
  std::function<void()> record_done;  // one more record of the section is complete
  std::function<core::Error()> end;   // the section arrived whole and its digest matched
};

// Reads a stream from a tool's standard input (in chunks; never whole). The errors tell an input
// that is not a stream ("invalid backup stream") from one cut short or damaged ("checksum mismatch
// or incomplete stream"); a sink's own error comes back unchanged.
struct ReadOutcome {
  enum Kind { kOk, kInvalid, kIncomplete, kSink } kind = kOk;
  core::Error err;
  int sections = 0;  // sections that ended whole
};
ReadOutcome ReadStream(Invocation& inv, const RecordSink& sink);

}  // namespace varnel::sim
