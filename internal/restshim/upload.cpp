// POST /v1/isos: the multipart form read as it arrives, its file part turned into keeperd's
// UploadISO client stream. Nothing of the image is written to disk or held whole: one read buffer
// and the chunk copies the stream holds in flight.
#include <fmt/format.h>

#include "internal/core/text.h"
#include "internal/httpserver/multipart.h"
#include "internal/restshim/handlers.h"

namespace varnel::restshim {
namespace {

namespace pb = rpc::v1;

constexpr size_t kChunkSize = 256 << 10;
constexpr size_t kMaxDigestBytes = 1024;
constexpr size_t kMaxCommentBytes = 4096;

// A text field read up to one byte past its limit, so that an oversized one is told apart.
core::Error ReadField(httpserver::Part& part, const char* name, size_t limit, const std::string& tooLong,
                      std::string* out) {
  auto text = part.ReadUpTo(limit + 1);
  if (!text.ok()) return core::Wrap(fmt::format("reading {}", name), text.error());
  if (text->size() > limit) return core::Error::New(tooLong);
  *out = std::string(core::TrimSpace(*text));
  return {};
}

}  // namespace

core::Result<pb::UploadISOResponse> uploadISOStream(const Shim& s, const Request& r, httpserver::Part& file,
                                                    const std::string& expectedSHA256, const std::string& comment) {
  auto stream = s.client.UploadISO(r.Context(), authContext(r));
  if (!stream.ok()) return core::Wrap("opening upload stream", stream.error());
  pb::UploadISORequest meta;
  meta.mutable_metadata()->set_name(file.FileName());
  meta.mutable_metadata()->set_expected_sha256(expectedSHA256);
  meta.mutable_metadata()->set_comment(comment);
  if (auto err = (*stream)->Send(meta)) return core::Wrap("sending upload metadata", err);

  std::vector<char> buf(kChunkSize);
  while (true) {
    auto got = file.Read(buf.data(), buf.size());
    // Dropping the stream cancels the call, so keeperd never takes a cut-off image for a whole one.
    if (!got.ok()) return core::Wrap("reading upload data", got.error());
    if (*got == 0) break;
    pb::UploadISORequest chunk;
    chunk.set_chunk(buf.data(), *got);
    if (auto err = (*stream)->Send(chunk)) {
      // A send fails when keeperd has ended the call; its final status says why.
      auto res = (*stream)->CloseAndRecv();
      if (!res.ok()) return core::Wrap("sending upload data", res.error());
      return core::Wrap("sending upload data", err);
    }
  }
  return (*stream)->CloseAndRecv();
}

void handleUploadISO(const Shim& s, ResponseWriter& w, Request& r) {
  auto reader = httpserver::MultipartReader::FromRequest(r, kChunkSize);
  if (!reader.ok()) return writeErrorText(w, 400, "invalid upload: " + reader.error().message());

  std::string expectedSHA256, comment;
  std::optional<pb::UploadISOResponse> answer;
  core::Error requestErr, upstreamErr;
  while (true) {
    auto next = (*reader)->NextPart();
    if (!next.ok()) {
      upstreamErr = core::Wrap("reading upload", next.error());
      break;
    }
    if (*next == nullptr) break;
    httpserver::Part& part = **next;
    const std::string name = part.FormName();
    if (name == "expected_sha256") {
      requestErr = ReadField(part, "expected_sha256", kMaxDigestBytes,
                             fmt::format("expected_sha256 exceeds {} bytes", kMaxDigestBytes), &expectedSHA256);
    } else if (name == "comment") {
      requestErr = ReadField(part, "comment", kMaxCommentBytes, "comment exceeds 4096 bytes", &comment);
    } else if (name == "file") {
      auto res = uploadISOStream(s, r, part, expectedSHA256, comment);
      if (res.ok()) answer = std::move(*res);
      else upstreamErr = res.error();
    }
    // What is left of the part goes unread to no one; a broken body shows at the next part.
    (void)part.Drain();
    if (requestErr || upstreamErr) break;
    // A refused image ends the form: a later accepted one must not hide the refusal.
    if (answer && !answer->error().empty()) break;
  }

  if (requestErr) return writeErrorText(w, 400, requestErr.message());
  if (upstreamErr) return writeUpstream(s, w, upstreamErr);
  if (!answer) return writeErrorText(w, 400, "no file provided");
  if (!answer->error().empty()) return writeErrorText(w, 400, answer->error());
  writeJSON(w, 201, fromRPCUploadISO(*answer));
}

}  // namespace varnel::restshim
