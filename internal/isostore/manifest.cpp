/*
 * Builds a table of names and digests from a stream by cutting each chunk at its newlines,
 * gathering a line that spans several chunks, and handing whole lines to takeLine.
 */
#include "internal/isostore/manifest.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::isostore {
namespace {

constexpr size_t kMaxManifestLine = 1 << 20;

void takeLine(std::string_view line, std::map<std::string, std::string>& out) {
  // Trimming also removes the carriage return of a CRLF line, which would otherwise cling to the
  // digest.
  line = core::TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  auto fields = core::Fields(line);
  if (fields.size() >= 2) out[fields[0]] = fields[1];
}

}  // namespace

core::Result<std::map<std::string, std::string>> ParseManifest(core::Reader& r) {
  std::map<std::string, std::string> out;
  std::string line;
  char buf[64 << 10];
  while (true) {
    auto got = r.Read(buf, sizeof buf);
    if (!got.ok()) return core::Wrap("isostore: reading manifest", got.error());
    if (*got == 0) break;
    std::string_view chunk(buf, *got);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a newline, nl is npos and the piece is the rest of the chunk, kept in line for the
      // next read.
      std::string_view piece = chunk.substr(0, nl);
      // A bounded line keeps a body of any length from growing one string without end.
      if (line.size() + piece.size() > kMaxManifestLine)
        return core::Error::New(
            fmt::format("isostore: reading manifest: line exceeds {} bytes", kMaxManifestLine));
      line.append(piece);
      if (nl == std::string_view::npos) break;
      takeLine(line, out);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a newline; if nothing is left, takeLine ignores the empty string.
  takeLine(line, out);
  return out;
}

}  // namespace varnel::isostore
