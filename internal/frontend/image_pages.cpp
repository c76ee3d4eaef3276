// The images page: the Colony image table (one short task per Comb), the streamed upload to this
// Comb's keeperd, and the comment, default size and delete actions, each answered with the panel
// re-rendered from a fresh read.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/images.h"
#include "internal/frontend/server.h"
#include "internal/frontend/templates.h"
#include "internal/frontend/views.h"
#include "internal/httpserver/multipart.h"
#include "internal/isostore/manifest.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;

// 256 << 10 is 262,144 bytes. The size serves both the multipart reader and the buffer for each
// message to keeperd, so an upload's memory does not grow with the image.
constexpr size_t kUploadChunk = 256 << 10;
constexpr size_t kMaxDigestField = 1024;
// 4 << 20 is 4,194,304 bytes. The manifest is held in memory as a whole for parsing, unlike the
// image.
constexpr size_t kMaxManifestField = 4 << 20;
// The messages about an oversized comment spell out 4096, so a new limit has to change them as
// well.
constexpr size_t kMaxComment = 4096;
constexpr size_t kMaxDefaultSizeField = 64;

// A decimal unsigned 64-bit number and nothing else (no sign, no blanks, no overflow).
std::optional<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars takes no leading blank or plus sign, and no minus for an unsigned type.
  // 18446744073709551616, one past the largest value, comes back as an error and not wrapped to 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check is what refuses "12x": from_chars stops at the x and reports success with 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

core::Error noClient() { return core::Error::New("keeperd client is not configured"); }

// The outcome of a unary call that answers with an in-band `error`: the call's error text, else
// the answer's, else "".
template <class Response>
std::string outcomeText(const core::Result<Response>& res) {
  // An empty result therefore means that the call and the operation both succeeded, and the
  // handlers pass it on unchanged as the panel's error text.
  if (!res.ok()) return res.error().message();
  return res->error();
}

// Either error is set and rows is empty, or the rows are the merged table. A single Comb that
// fails to answer does not set error.
struct clusterISOTable {
  std::vector<isoRowView> rows;
  std::string error;
  std::string localNodeID;
};

// Serves both the rows fragment and the rows inside the panel. Only the fragment passes an error
// here, since the panel shows it in its own banner.
void fillISORows(ctemplate::TemplateDictionary* d, const std::vector<isoRowView>& rows, const std::string& error,
                 bool canOperate, const std::string& localNodeID) {
  if (!error.empty()) d->SetValueAndShowSection("ERROR", error, "ROWS_ERROR");
  for (const auto& row : rows) {
    auto* s = d->AddSectionDictionary("ISO");
    s->SetValue("NAME", row.Name);
    // The name as one path segment for the row's action URLs, which the handlers read back as the
    // "name" path value. NAME above is the plain text for display.
    s->SetValue("NAME_PATH", httpserver::PathEscape(row.Name));
    s->SetValue("KIND", row.Kind);
    s->SetValue("SIZE", row.Size);
    // Zero stands for "not measured", so it gets its own section and is not printed as a size of
    // 0.
    if (row.VirtualSizeBytes > 0) {
      auto* m = s->AddSectionDictionary("MEASURED");
      m->SetValue("VIRTUAL_SIZE", row.VirtualSize);
      if (!row.DiskFormat.empty()) m->SetValueAndShowSection("DISK_FORMAT", row.DiskFormat, "FORMAT");
    } else {
      s->ShowSection("NOT_MEASURED");
    }
    if (row.DefaultSizeMB > 0) {
      s->SetValueAndShowSection("DEFAULT_SIZE_MB", std::to_string(row.DefaultSizeMB), "DEFAULT_SIZE");
      // The value set above is visible only inside the DEFAULT_SIZE section. This one belongs to
      // the row, so other parts of the row can use it too.
      s->SetValue("DEFAULT_VALUE", std::to_string(row.DefaultSizeMB));
    } else {
      s->ShowSection("FLOOR");
    }
    s->SetValue("SHA256", row.SHA256);
    s->SetValue("SHA256_SHORT", row.SHA256Short);
    auto* copy = s->AddIncludeDictionary("COPY_BUTTON");
    copy->SetFilename("layout/copy_button.tpl");
    tpl::FillCopyButton(copy, copyButton(row.SHA256, "Copy the SHA-256 of " + row.Name));
    s->SetValue("COMMENT", row.Comment);
    s->SetValue("PRESENT", core::Join(row.PresentNodes, ", "));
    if (!row.MissingNodes.empty())
      s->SetValueAndShowSection("MISSING_NODES", core::Join(row.MissingNodes, ", "), "MISSING");
    // The actions go to this Comb's keeperd only, so a row held just by other Combs offers none,
    // even to a user who may operate.
    if (canOperate && row.PresentLocally) {
      auto* a = s->AddSectionDictionary("ACTIONS");
      a->SetValue("LOCAL_NODE_ID", localNodeID.empty() ? "this Comb" : localNodeID);
    }
  }
  // With an error given, an empty table means that the list was not read, so it must not claim
  // that there are no images.
  if (rows.empty() && error.empty()) d->ShowSection("NO_IMAGES");
}

// Both texts are always set, and each has a section for the empty case, so the template can tell
// "no message" from a message without testing the value.
void fillISOPanel(ctemplate::TemplateDictionary* d, const clusterISOTable& table, const std::string& formError,
                  const std::string& formSuccess, bool canOperate) {
  d->SetValue("ISO_FORM_ERROR", formError);
  if (formError.empty()) d->ShowSection("NO_ERROR");
  d->SetValue("ISO_FORM_SUCCESS", formSuccess);
  if (formSuccess.empty()) d->ShowSection("NO_SUCCESS");
  auto* rows = d->AddIncludeDictionary("ISO_ROWS");
  rows->SetFilename("images/iso_rows.tpl");
  // The table's own error shows in the banner here; the rows carry none of their own.
  fillISORows(rows, table.rows, "", canOperate, table.localNodeID);
}

}  // namespace

// The short form is 8 + 3 + 8 = 19 characters, so a digest is cut only from 20 characters up,
// where that saves at least one. A 64-character SHA-256 becomes its first and last eight digits.
std::string shortSHA256(std::string_view digest) {
  if (digest.size() < 20) return std::string(digest);
  return std::string(digest.substr(0, 8)) + "..." + std::string(digest.substr(digest.size() - 8));
}

std::vector<isoRowView> mergeClusterISOs(const std::vector<nodeResult>& results,
                                         const std::vector<std::string>& nodeIDs, const std::string& localNodeID) {
  std::vector<isoRowView> rows;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& result : results) {
    // An empty id marks a Comb that gave no answer. Its id is still in nodeIDs, so it ends up
    // among the missing Combs of every row.
    if (result.nodeID.empty()) continue;
    for (const auto& iso : result.isos) {
      // rows.size() is taken before the push below and so is the position the new row will get.
      // Positions are stored because pushing may move the rows and would leave pointers dangling.
      auto [it, fresh] = index.try_emplace({iso.name, iso.sha256}, rows.size());
      if (fresh) {
        isoRowView row;
        row.Name = iso.name;
        row.Comment = iso.comment;
        row.SizeBytes = iso.sizeBytes;
        row.Size = formatBytes(iso.sizeBytes);
        row.SHA256 = iso.sha256;
        row.SHA256Short = shortSHA256(iso.sha256);
        row.VirtualSizeBytes = iso.virtualSizeBytes;
        if (iso.virtualSizeBytes > 0) row.VirtualSize = formatBytes(iso.virtualSizeBytes);
        row.DefaultSizeMB = iso.defaultSizeMB;
        row.DiskFormat = iso.diskFormat;
        row.Kind = imageKindString(classifyImageName(iso.name));
        rows.push_back(std::move(row));
      }
      // Looked up only after the push, since a reference taken earlier could refer to memory the
      // vector has given up.
      auto& present = rows[it->second].PresentNodes;
      // A Comb that lists one image twice still holds one copy.
      if (std::find(present.begin(), present.end(), result.nodeID) == present.end()) present.push_back(result.nodeID);
    }
  }
  for (auto& row : rows) {
    row.PresentLocally =
        std::find(row.PresentNodes.begin(), row.PresentNodes.end(), localNodeID) != row.PresentNodes.end();
    // The second search drops an id that nodeIDs lists twice, so no Comb is named missing more
    // than once.
    for (const auto& id : nodeIDs) {
      if (std::find(row.PresentNodes.begin(), row.PresentNodes.end(), id) == row.PresentNodes.end() &&
          std::find(row.MissingNodes.begin(), row.MissingNodes.end(), id) == row.MissingNodes.end())
        row.MissingNodes.push_back(id);
    }
    std::sort(row.PresentNodes.begin(), row.PresentNodes.end());
    std::sort(row.MissingNodes.begin(), row.MissingNodes.end());
  }
  // The stable sort keeps rows of the same name in the order they were first met. That order
  // follows the results and not the speed of the answers, so the table does not jump between
  // refreshes.
  std::stable_sort(rows.begin(), rows.end(), [](const isoRowView& a, const isoRowView& b) { return a.Name < b.Name; });
  return rows;
}

namespace {

// A JSON string whose text can also stand inside a script element: "<", ">" and "&" never
// appear as themselves, so no value can close the element or open markup.
void appendScriptJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // The bytes are read as unsigned. With a signed char, every byte of a multi-byte UTF-8 character
  // would be negative, fall under the 0x20 test and be escaped as a control character.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

// Builds a JSON object from image name to the Combs that lack it, for example
// {"a.iso":["c2"],"b.iso":[]}. The map orders the names, so equal tables give equal text, and no
// rows give {}.
core::Result<std::string> isoMissingByNode(const std::vector<isoRowView>& rows) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& row : rows) {
    // JSON text has to be UTF-8, and the writer copies high bytes as they are, so one bad name
    // fails the whole result instead of producing a broken script.
    if (!core::ValidUTF8(row.Name)) return core::Error::New(fmt::format("image name {} is not valid UTF-8", core::Quote(row.Name)));
    byName[row.Name] = row.MissingNodes;
  }
  std::string out = "{";
  for (const auto& [name, missing] : byName) {
    // The opening brace alone makes the size 1, so anything longer means that an entry was written
    // and a comma is due.
    if (out.size() > 1) out.push_back(',');
    appendScriptJSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) out.push_back(',');
      appendScriptJSONString(out, missing[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

// Filled by position: the three numbers stand side by side, and two of them exchanged would still
// compile.
isoFacts isoFactsFromProto(const pb::ISOInfo& info) {
  return {info.name(),       info.sha256(),          info.comment(), info.size_bytes(), info.virtual_size_bytes(),
          info.default_size_mb(), info.disk_format()};
}

// Another Comb is asked through the peer client at its own address, and this Comb through the
// local client. It runs on several threads at once during a table read, so it must not change the
// Server.
core::Result<pb::ListISOsResponse> Server::nodeListISOs(const core::Context& ctx, const std::string& nodeID,
                                                        const std::string& localNodeID) {
  if (deps_.isoPeers && nodeID != localNodeID) return deps_.isoPeers->ListISOs(ctx, peerAddr(nodeID));
  if (!deps_.client) return noClient();
  return deps_.client->ListISOs(ctx, pb::ListISOsRequest());
}

namespace {

// Asks Status for the members, then each member for its images, and merges the answers. Without a
// client or a Status answer there is nobody to ask, so it returns just the error. Later failures
// of single Combs show only in the rows.
clusterISOTable readClusterISOs(Server& s, const core::Context& ctx, managerrpc::ManagerServiceClient* client) {
  clusterISOTable out;
  if (!client) {
    out.error = noClient().message();
    return out;
  }
  auto status = client->Status(ctx, pb::StatusRequest());
  if (!status.ok()) {
    out.error = status.error().message();
    return out;
  }
  out.localNodeID = status->manager_node_id();
  std::vector<std::string> ids(status->known_node_ids().begin(), status->known_node_ids().end());
  // A keeperd that reports no members but knows its own id still gets its own images listed.
  if (ids.empty() && !out.localNodeID.empty()) ids.push_back(out.localNodeID);

  // Every Comb at once, each into its own slot. The threads are joined before the merge, however
  // long the slowest Comb takes: the request's context, which ends when the browser leaves, is
  // what bounds them.
  std::vector<nodeResult> results(ids.size());
  {
    // The jthreads join when this block ends. They use ids, results and out by reference, so those
    // have to be declared outside it, and the merge has to come after it.
    std::vector<std::jthread> tasks;
    tasks.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // The index is captured by value because the loop goes on counting while the task runs.
      auto one = [&, i] {
        auto answer = s.nodeListISOs(ctx, ids[i], out.localNodeID);
        // The slot keeps its empty id, which mergeClusterISOs skips, so one unreachable Comb does
        // not cost the others their rows.
        if (!answer.ok()) return;
        nodeResult r{ids[i], {}};
        for (const auto& info : answer->isos()) r.isos.push_back(isoFactsFromProto(info));
        results[i] = std::move(r);
      };
      try {
        // Passes a copy, so the task is still whole for the direct call below if the thread cannot
        // be started.
        tasks.emplace_back(one);
      } catch (const std::system_error&) {
        // Without a thread of its own the Comb is asked here, so it is never left out.
        one();
      }
    }
  }
  out.rows = mergeClusterISOs(results, ids, out.localNodeID);
  return out;
}

}  // namespace

std::pair<std::vector<isoRowView>, std::string> Server::currentClusterISOs(httpserver::Request& r) {
  auto table = readClusterISOs(*this, r.Context(), deps_.client.get());
  return {std::move(table.rows), std::move(table.error)};
}

// Every image action ends here. The list is read again after the action, so the panel shows what
// the Combs now hold and not what the action was meant to do. An empty errText with an empty
// uploadedName renders the panel without a message.
void Server::renderISOPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& errText,
                                  const std::string& uploadedName) {
  auto table = readClusterISOs(*this, r.Context(), deps_.client.get());
  std::string formError = errText;
  // A failed refresh is added to the action's own error, so neither hides the other.
  if (!table.error.empty())
    formError = errText.empty() ? table.error : errText + "; additionally failed to refresh list: " + table.error;
  std::string success;
  // The success line needs both a name and no error of any kind, so it never stands beside an
  // error banner.
  if (formError.empty() && !uploadedName.empty()) success = fmt::format("Uploaded {} successfully.", uploadedName);
  pageData data;
  withAuthFieldsForFragment(r, data);
  // The same URL gives a different table after each change, so a stored copy would bring back rows
  // already deleted.
  w.Header().Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  writeFragment(w, "images/iso_panel.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillISOPanel(d, table, formError, success, data.CanOperate);
  });
}

void Server::handleImagesPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto table = readClusterISOs(*this, r.Context(), deps_.client.get());
  pageData data;
  data.ActivePage = "images";
  data.Path = r.Path();
  data.Header = pageHeader("Images",
                           "Verified installer media and raw base disks across the whole Colony - which Combs already "
                           "have a copy of each.");
  withAuthFields(r, data);
  bool canOperate = data.CanOperate;
  // The table is captured by reference, so Fill is valid only while this handler runs.
  data.Fill = [&table, canOperate](ctemplate::TemplateDictionary* d) {
    if (canOperate) {
      auto* up = d->AddSectionDictionary("CAN_UPLOAD");
      up->SetValue("LOCAL_NODE_ID", table.localNodeID.empty() ? "this Comb" : table.localNodeID);
    }
    auto* panel = d->AddIncludeDictionary("ISO_PANEL");
    panel->SetFilename("images/iso_panel.tpl");
    // The read error goes in as the panel's form error, because fillISOPanel hands no error down
    // to the rows.
    fillISOPanel(panel, table, table.error, "", canOperate);
  };
  render(w, "images/images_page.tpl", data);
}

void Server::handleListISOs(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto table = readClusterISOs(*this, r.Context(), deps_.client.get());
  pageData data;
  withAuthFieldsForFragment(r, data);
  w.Header().Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  writeFragment(w, "images/iso_rows.tpl", [&](ctemplate::TemplateDictionary* d) {
    // Only the rows are sent here, with no banner around them, so the read error travels with the
    // rows.
    fillISORows(d, table.rows, table.error, data.CanOperate, table.localNodeID);
  });
}

// Sends the metadata first, then the data in chunks, then waits for the one answer. A returned
// error means that the exchange broke down. A refusal by keeperd can also arrive as a normal
// answer with its error field set, so the caller must check both.
core::Result<pb::UploadISOResponse> Server::uploadISOStream(httpserver::Request& r, const std::string& fileName,
                                                            const partReader& read,
                                                            const std::string& expectedSHA256,
                                                            const std::string& comment) {
  if (!deps_.client) return core::Wrap("opening upload stream", noClient());
  // The call is tied to the request's context, so it ends with the browser's request.
  auto stream = deps_.client->UploadISO(r.Context());
  if (!stream.ok()) return core::Wrap("opening upload stream", stream.error());
  pb::UploadISORequest meta;
  meta.mutable_metadata()->set_name(fileName);
  meta.mutable_metadata()->set_expected_sha256(expectedSHA256);
  meta.mutable_metadata()->set_comment(comment);
  if (auto err = (*stream)->Send(meta)) {
    // keeperd may have ended the call already (too many uploads); its own word says why.
    auto res = (*stream)->CloseAndRecv();
    if (res.ok()) return res;
    return core::Wrap("sending upload metadata", res.error());
  }
  // One buffer serves all chunks: set_chunk copies the bytes into the message, so the next read
  // may overwrite them.
  std::vector<char> buf(kUploadChunk);
  while (true) {
    auto got = read(buf.data(), buf.size());
    // Dropping the stream cancels the call, so keeperd never keeps a cut-off image.
    if (!got.ok()) return core::Wrap("reading upload data", got.error());
    // A read of zero bytes is the end of the part. An empty file therefore sends its metadata and
    // no chunk, and keeperd's answer decides about it.
    if (*got == 0) break;
    pb::UploadISORequest chunk;
    chunk.set_chunk(buf.data(), *got);
    if (auto err = (*stream)->Send(chunk)) {
      // A send fails once keeperd has ended the call: an early answer carries its refusal, a
      // failed call its status.
      auto res = (*stream)->CloseAndRecv();
      if (res.ok()) return res;
      return core::Wrap("sending upload data", res.error());
    }
  }
  return (*stream)->CloseAndRecv();
}

namespace {

// A text field read one byte past its limit, so an oversized one is told from one that fits.
core::Error readField(httpserver::Part& part, const std::string& name, size_t limit, std::string* out) {
  // With a limit of 1024 this asks for up to 1025 bytes: 1024 back means that the field fits, 1025
  // that it does not, and no more than that is held in memory.
  auto text = part.ReadUpTo(limit + 1);
  if (!text.ok()) return core::Wrap("reading " + name, text.error());
  if (text->size() > limit) return core::Error::New(fmt::format("{} exceeds {} bytes", name, limit));
  *out = std::move(*text);
  return {};
}

}  // namespace

// Parts are handled in the order they arrive, since the image cannot be held back. The digest, the
// manifest and the comment must therefore come before the file to count for it. The default size
// is applied after the loop, so its place in the form does not matter.
void Server::handleUploadISO(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // An image may be many GiB: the body streams through, so no size limit applies to it.
  r.LimitBody(std::numeric_limits<uint64_t>::max());
  auto reader = httpserver::MultipartReader::FromRequest(r, kUploadChunk);
  if (!reader.ok()) return renderISOPanelResult(w, r, "invalid upload: " + reader.error().message(), "");

  // result holds the first failure. Once it is set the loop ends, and the later steps are skipped.
  std::string expected, comment, result;
  uint64_t defaultSizeMB = 0;
  std::optional<std::map<std::string, std::string>> manifest;
  std::optional<pb::UploadISOResponse> answer;
  while (result.empty()) {
    auto next = (*reader)->NextPart();
    if (!next.ok()) {
      result = "reading upload: " + next.error().message();
      break;
    }
    if (*next == nullptr) break;
    httpserver::Part& part = **next;
    const std::string name = part.FormName();
    if (name == "expected_sha256") {
      std::string text;
      if (auto err = readField(part, "expected_sha256", kMaxDigestField, &text)) result = err.message();
      else expected = std::string(core::TrimSpace(text));
    } else if (name == "comment") {
      // The limit is on the bytes as sent, before trimming.
      auto text = part.ReadUpTo(kMaxComment + 1);
      if (!text.ok()) result = "reading comment: " + text.error().message();
      else if (text->size() > kMaxComment) result = "comment exceeds 4096 bytes";
      else comment = std::string(core::TrimSpace(*text));
    } else if (name == "default_size_mb") {
      auto text = part.ReadUpTo(kMaxDefaultSizeField);
      if (!text.ok()) {
        result = "reading the default disk size: " + text.error().message();
      } else {
        std::string trimmed(core::TrimSpace(*text));
        auto v = parseUint64(trimmed);
        // The blank case has to come first, because parseUint64 refuses an empty text too. Blank
        // means 0 here, and 0 means that no default size is sent.
        if (trimmed.empty()) defaultSizeMB = 0;
        else if (!v) result = fmt::format("the default disk size {} is not a whole number of megabytes", core::Quote(trimmed));
        else defaultSizeMB = *v;
      }
    } else if (name == "manifest") {
      std::string text;
      if (auto err = readField(part, "manifest", kMaxManifestField, &text)) {
        result = err.message();
      } else if (!core::TrimSpace(text).empty()) {
        core::StringReader in(std::move(text));
        auto parsed = isostore::ParseManifest(in);
        if (!parsed.ok()) result = parsed.error().message();
        else manifest = std::move(*parsed);
      }
    } else if (name == "file") {
      const std::string fileName = part.FileName();
      // A digest typed into the form wins. The manifest is consulted only when that field was
      // blank, and then by the exact file name.
      std::string digest = expected;
      if (digest.empty() && manifest) {
        auto it = manifest->find(fileName);
        if (it == manifest->end()) {
          result = fmt::format("no entry for {} found in the pasted MANIFEST", core::Quote(fileName));
        } else {
          digest = it->second;
        }
      }
      // The check on result keeps the more exact "no entry" message from being replaced by this
      // general one.
      if (result.empty() && digest.empty()) {
        result = fmt::format("either expected_sha256 or a MANIFEST containing {} must be provided",
                             core::Quote(fileName));
      }
      if (result.empty()) {
        auto res = uploadISOStream(
            r, fileName, [&part](char* buf, size_t n) { return part.Read(buf, n); }, digest, comment);
        if (!res.ok()) {
          result = res.error().message();
        } else {
          answer = std::move(*res);
          // A refused file ends the form, so a later accepted one never hides the refusal.
          if (!answer->error().empty()) result = answer->error();
        }
      }
    }
    // A refused part is still read to its end, so the browser sees the answer, not a reset.
    if (auto err = part.Drain(); err && result.empty()) result = "reading upload: " + err.message();
  }
  if (!result.empty()) {
    // The rest of the form is read and dropped, so the browser, still sending, gets the answer
    // instead of a reset connection. A broken body fails at once here.
    for (auto next = (*reader)->NextPart(); next.ok() && *next != nullptr; next = (*reader)->NextPart()) {
    }
  }
  // The form ended without an error but also without a file part. From here on an empty result
  // guarantees that answer is set, which the lines below rely on.
  if (result.empty() && !answer) result = "no file provided";
  // Comes after the upload because the size is set on a stored image, under the name keeperd
  // returned in its answer and not the one the browser sent.
  if (result.empty() && defaultSizeMB > 0) {
    std::string err;
    if (!deps_.client) {
      err = noClient().message();
    } else {
      pb::SetISODefaultSizeMBRequest req;
      req.set_name(answer->name());
      req.set_default_size_mb(defaultSizeMB);
      err = outcomeText(deps_.client->SetISODefaultSizeMB(r.Context(), req));
    }
    // The image stays in place when only this step fails, so the message says so, and the
    // refreshed panel can list it.
    if (!err.empty()) result = "the image was uploaded, but its default disk size could not be set: " + err;
  }
  renderISOPanelResult(w, r, result, result.empty() ? answer->name() : "");
}

void Server::handleUpdateISOComment(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderISOPanelResult(w, r, "invalid comment: " + err.message(), "");
  // Here the limit applies after trimming, unlike in the upload. An empty comment is allowed and
  // is sent on as it is.
  std::string comment(core::TrimSpace(r.PostFormValue("comment")));
  if (comment.size() > kMaxComment) return renderISOPanelResult(w, r, "comment exceeds 4096 bytes", "");
  if (!deps_.client) return renderISOPanelResult(w, r, noClient().message(), "");
  pb::UpdateISOCommentRequest req;
  req.set_name(r.PathValue("name"));
  req.set_comment(comment);
  renderISOPanelResult(w, r, outcomeText(deps_.client->UpdateISOComment(r.Context(), req)), "");
}

void Server::handleSetISODefaultSize(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderISOPanelResult(w, r, "invalid default size: " + err.message(), "");
  std::string text(core::TrimSpace(r.PostFormValue("default_size_mb")));
  auto v = parseUint64(text);
  // A blank field is refused here, while the upload form takes it as "no default size".
  if (!v)
    return renderISOPanelResult(
        w, r, fmt::format("default size {} is not a whole number of megabytes", core::Quote(text)), "");
  // Zero is refused before the call, because the table reads a size of 0 as having no default at
  // all.
  if (*v == 0) return renderISOPanelResult(w, r, "the default disk size must be greater than zero", "");
  if (!deps_.client) return renderISOPanelResult(w, r, noClient().message(), "");
  pb::SetISODefaultSizeMBRequest req;
  req.set_name(r.PathValue("name"));
  req.set_default_size_mb(*v);
  renderISOPanelResult(w, r, outcomeText(deps_.client->SetISODefaultSizeMB(r.Context(), req)), "");
}

// The request goes to this Comb's keeperd alone. The fresh read afterwards shows the row again if
// another Comb still lists the image.
void Server::handleDeleteISO(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.client) return renderISOPanelResult(w, r, noClient().message(), "");
  pb::DeleteISORequest req;
  req.set_name(r.PathValue("name"));
  renderISOPanelResult(w, r, outcomeText(deps_.client->DeleteISO(r.Context(), req)), "");
}

}  // namespace varnel::frontend
