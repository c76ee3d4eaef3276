/*
 * Exercises the images page end to end: merging the image lists of several nodes, rendering rows,
 * streaming multipart uploads to keeperd and changing or deleting single images. Tests that need a
 * server build a Fixture, which wires a real Server to in-memory fakes for keeperd and the peers.
 * Requests run through the server's handler, and the test then checks both the returned HTML and
 * what the fakes recorded. The fakes stay shared with the server, so a test can change their
 * answers between two requests.
 */
#include <gtest/gtest.h>

#include "internal/frontend/images.h"
#include "internal/frontend/images_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;

using httpserver::Recorder;
using httpserver::TestRequest;
using testing::fakeKeeperd;
using testing::fakePeers;
using testing::iso;
using testing::unescaped;

// As long as a hex SHA-256. Tests that need a different digest use 64 times 'b' or 'c'.
const std::string kDigest(64, 'a');

// One part of a multipart body. The order in the vector is the order on the wire, which matters
// because the upload handler acts on a file with only the fields read before it.
struct field {
  std::string name;
  std::string value;
  std::string filename = "";  // set: a file part
};

// Joins the parts into a request body. Names and values go in verbatim, without quoting, and the
// default boundary has to equal the one in Fixture::Upload's default content type.
std::string multipart(const std::vector<field>& fields, const std::string& boundary = "B0und") {
  std::string out;
  for (const auto& f : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) out += "; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream";
    // The blank line ends the part's headers. The CRLF after the value belongs to the next
    // delimiter, so a reader gets the value back without it.
    out += "\r\n\r\n" + f.value + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// A three-node cluster seen from c1. The known ids are listed as c2, c1, c3, out of sorted order,
// so a result that merely keeps list order differs from a sorted one.
struct Fixture {
  Fixture() {
    keeperd = std::make_shared<fakeKeeperd>();
    peers = std::make_shared<fakePeers>();
    keeperd->status.set_manager_node_id("c1");
    keeperd->status.set_raft_reachable(true);
    keeperd->status.add_known_node_ids("c2");
    keeperd->status.add_known_node_ids("c1");
    keeperd->status.add_known_node_ids("c3");
    Deps d;
    // The fixture keeps its own reference to both fakes, which is how tests script answers and
    // read recorded calls after the server is built.
    d.client = keeperd;
    d.isoPeers = peers;
    d.hostPkgPeers = peers;
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  // Serves the request in process and returns the recorded response. Pass another contentType to
  // test a header that doesn't match the body.
  Recorder Upload(const std::string& body, const std::string& contentType = "multipart/form-data; boundary=B0und") {
    TestRequest r("POST", "/isos", body);
    r.Set("Content-Type", contentType);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // The body must already be form-encoded: a '+' in it arrives as a space.
  Recorder Form(const std::string& method, const std::string& target, const std::string& body) {
    TestRequest r(method, target, body);
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::shared_ptr<fakeKeeperd> keeperd;
  std::shared_ptr<fakePeers> peers;
  std::unique_ptr<Server> server;
};

// Results line up by index with the node list, so the empty third entry stands for c3 and puts c3
// among the missing nodes of the a.iso rows. Name and digest together form the key: a.iso/d1 from
// c2 and c1 becomes one row, while a.iso/d2 stays separate.
TEST(ClusterISOs, MergesByNameAndDigestInCombOrder) {
  std::vector<nodeResult> results = {
      {"c2", {{"a.iso", "d1", "from c2", 10, 0, 0, ""}, {"z.raw", "d9", "", 5, 100, 7, "raw"}}},
      {"c1", {{"a.iso", "d1", "from c1", 10, 0, 0, ""}, {"a.iso", "d2", "other", 11, 0, 0, ""}}},
      {},  // c3 failed
  };
  auto rows = mergeClusterISOs(results, {"c2", "c1", "c3"}, "c1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "a.iso");
  EXPECT_EQ(rows[1].Name, "a.iso");
  EXPECT_EQ(rows[2].Name, "z.raw");
  // Both rows are called a.iso and their relative order is not part of the contract here, so they
  // are told apart by digest.
  const isoRowView* d1 = rows[0].SHA256 == "d1" ? &rows[0] : &rows[1];
  const isoRowView* d2 = rows[0].SHA256 == "d1" ? &rows[1] : &rows[0];
  // The first Comb in list order supplies the row's fields.
  EXPECT_EQ(d1->Comment, "from c2");
  // Node names come out sorted, although c2 answered before c1.
  EXPECT_EQ(d1->PresentNodes, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(d1->MissingNodes, (std::vector<std::string>{"c3"}));
  EXPECT_TRUE(d1->PresentLocally);
  EXPECT_EQ(d2->PresentNodes, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(d2->MissingNodes, (std::vector<std::string>{"c2", "c3"}));
  // An empty kind is shown as an installer image, and "raw" as a raw disk image.
  EXPECT_EQ(d1->Kind, "installer image");
  EXPECT_EQ(rows[2].Kind, "raw disk image");
  EXPECT_FALSE(rows[2].PresentLocally);
  EXPECT_EQ(rows[2].VirtualSize, formatBytes(100));
  // A virtual size of 0 gives an empty cell, not a formatted zero.
  EXPECT_EQ(rows[0].VirtualSize, "");
}

// Shortening keeps 8 characters at each end around three dots, 19 in total. A 20-character digest
// is therefore cut, while one of 19 is returned whole because cutting would save nothing.
TEST(ClusterISOs, ShortDigest) {
  EXPECT_EQ(shortSHA256(kDigest), "aaaaaaaa...aaaaaaaa");
  EXPECT_EQ(shortSHA256("0123456789abcdefghij"), "01234567...cdefghij");
  EXPECT_EQ(shortSHA256("0123456789abcdefghi"), "0123456789abcdefghi");
  EXPECT_EQ(shortSHA256(""), "");
}

TEST(ClusterISOs, MissingByNodeIsScriptSafeJSON) {
  std::vector<isoRowView> rows(3);
  rows[0].Name = "b</script><b>&.iso";
  rows[0].MissingNodes = {"c2"};
  rows[1].Name = "a.iso";
  rows[2].Name = "a.iso";
  rows[2].MissingNodes = {"c\"3"};
  auto text = isoMissingByNode(rows);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"a.iso":["c\"3"],"b\u003c/script\u003e\u003cb\u003e\u0026.iso":["c2"]})");
  // Dropping the third row leaves a.iso with nothing missing. Its key stays, with an empty array.
  rows.resize(2);
  EXPECT_EQ(*isoMissingByNode(rows), R"({"a.iso":[],"b\u003c/script\u003e\u003cb\u003e\u0026.iso":["c2"]})");
  EXPECT_EQ(*isoMissingByNode({}), "{}");
}

TEST(ClusterISOs, TableAsksEveryCombAndShowsFailedOnesMissing) {
  Fixture f;
  f.keeperd->isos.add_isos()->CopyFrom(iso("local.iso", kDigest));
  pb::ListISOsResponse c2;
  c2.add_isos()->CopyFrom(iso("local.iso", kDigest));
  c2.add_isos()->CopyFrom(iso("local.iso", std::string(64, 'b')));
  f.peers->isos[f.server->peerAddr("c2")] = c2;  // c3 has no answer
  TestRequest r("GET", "/isos");
  auto [rows, err] = f.server->currentClusterISOs(*r);
  // A peer that fails is not an error for the table: c3 just shows up as missing in both rows.
  EXPECT_EQ(err, "");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    if (row.SHA256 == kDigest) {
      EXPECT_EQ(row.PresentNodes, (std::vector<std::string>{"c1", "c2"}));
      EXPECT_EQ(row.MissingNodes, (std::vector<std::string>{"c3"}));
    } else {
      EXPECT_EQ(row.PresentNodes, (std::vector<std::string>{"c2"}));
      EXPECT_EQ(row.MissingNodes, (std::vector<std::string>{"c1", "c3"}));
    }
  }
  // c1 is read through the local keeperd, and just c2 and c3 are asked as peers, hence one call
  // and two.
  EXPECT_EQ(f.keeperd->count("ListISOs"), 1);
  EXPECT_EQ(f.peers->total(), 2);

  // Without tallyd the table covers this Comb alone.
  f.keeperd->status.clear_known_node_ids();
  auto [alone, aloneErr] = f.server->currentClusterISOs(*r);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].PresentNodes, (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(alone[0].MissingNodes.empty());

  // Without a status there is no node list to work from, so the result is no rows plus the error
  // text.
  f.keeperd->statusFails = true;
  auto [none, failed] = f.server->currentClusterISOs(*r);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(failed, "rpc error: code = Unavailable desc = connection refused");
}

// The name holds markup, to check that it is escaped as text in the cell and percent-encoded in
// the delete URL.
TEST(ImagesPage, RowsShowKindsPresenceAndEscapedNames) {
  Fixture f;
  auto* i = f.keeperd->isos.add_isos();
  i->CopyFrom(iso("<b>x</b>.iso", kDigest));
  i->set_default_size_mb(2048);
  i->set_comment("hello \"you\"");
  TestRequest r("GET", "/images");
  auto page = httpserver::Serve(f.server->AsHandler(), r);
  ASSERT_EQ(page.code(), 200);
  const std::string& b = page.body();
  EXPECT_NE(b.find("&lt;b&gt;x&lt;/b&gt;.iso"), std::string::npos);
  EXPECT_EQ(b.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(b.find("installer image"), std::string::npos);
  EXPECT_NE(b.find("missing on c2, c3"), std::string::npos);
  EXPECT_NE(b.find("2048 MB"), std::string::npos);
  EXPECT_NE(b.find("id=\"iso-upload-form\""), std::string::npos);
  EXPECT_NE(b.find("data-copy=\"" + kDigest + "\""), std::string::npos);
  EXPECT_NE(b.find("hx-delete=\"/isos/%3Cb%3Ex%3C/b%3E.iso\""), std::string::npos) << b;

  f.keeperd->isos.Clear();
  TestRequest rows("GET", "/isos");
  auto frag = httpserver::Serve(f.server->AsHandler(), rows);
  EXPECT_NE(frag.body().find("No images"), std::string::npos);
  // A failed status must show its error and not "No images", or an outage would look like an empty
  // store.
  f.keeperd->statusFails = true;
  auto failed = httpserver::Serve(f.server->AsHandler(), rows);
  EXPECT_NE(failed.body().find("connection refused"), std::string::npos);
  EXPECT_EQ(failed.body().find("No images"), std::string::npos);
}

TEST(Upload, StreamsTheFileInChunksOfAtMost256KiB) {
  Fixture f;
  std::string data;
  // Each record starts with a different number, so lost or swapped chunks would change the joined
  // data. The "\r\n--B0und-" in it matches the delimiter up to one dash short of the closing form,
  // so the parser has to read past the boundary before deciding.
  for (size_t i = 0; data.size() < 700000; ++i) data += std::to_string(i * 7919) + "\r\n--B0und-look-alike\r\n";
  // Digest and comment arrive trimmed, and the file name loses its directory: "dir/img.raw" is
  // sent as "img.raw".
  auto res = f.Upload(multipart({{"expected_sha256", "  " + kDigest + "\n"},
                                 {"comment", "  a comment  "},
                                 {"file", data, "dir/img.raw"}}));
  ASSERT_EQ(res.code(), 200);
  EXPECT_NE(res.body().find("Uploaded img.raw successfully."), std::string::npos) << res.body();
  ASSERT_EQ(f.keeperd->uploads.size(), 1u);
  const auto& frames = f.keeperd->uploads[0].frames;
  ASSERT_GE(frames.size(), 3u);
  ASSERT_TRUE(frames[0].has_metadata());
  EXPECT_EQ(frames[0].metadata().name(), "img.raw");
  EXPECT_EQ(frames[0].metadata().expected_sha256(), kDigest);
  EXPECT_EQ(frames[0].metadata().comment(), "a comment");
  std::string joined;
  // Frame 0 carries the metadata and the others carry data. At 262144 bytes a chunk, 700000 bytes
  // need at least three of them.
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].data_case(), pb::UploadISORequest::kChunk);
    EXPECT_LE(frames[i].chunk().size(), 262144u);
    EXPECT_FALSE(frames[i].chunk().empty());
    joined += frames[i].chunk();
  }
  EXPECT_EQ(joined, data);
  EXPECT_TRUE(f.keeperd->uploads[0].closed);
  EXPECT_EQ(f.keeperd->count("SetISODefaultSizeMB"), 0);
}

// Refusals still answer 200, with the message in the returned HTML, so the tests look at the text
// and at the UploadISO count rather than the status code.
TEST(Upload, RefusalsBeforeAnyCall) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string file = "IMAGE";
  // Fields count only if they precede the file, so a digest sent after it is too late. A manifest
  // of only whitespace counts as not given, but one of only comments counts as given and lacks the
  // entry. Limits apply before trimming: 4095 letters plus two spaces make 4097 bytes, one over
  // the comment limit.
  const Case cases[] = {
      {multipart({{"file", file, "img.raw"}, {"expected_sha256", kDigest}}),
       "either expected_sha256 or a MANIFEST containing \"img.raw\" must be provided"},
      {multipart({{"manifest", "# only comments\n\n# here\n"}, {"file", file, "img.raw"}}),
       "no entry for \"img.raw\" found in the pasted MANIFEST"},
      {multipart({{"manifest", "  \n\t\n"}, {"file", file, "img.raw"}}),
       "either expected_sha256 or a MANIFEST containing \"img.raw\" must be provided"},
      {multipart({{"manifest", "other.raw " + kDigest + "\n"}, {"file", file, "img.raw"}}),
       "no entry for \"img.raw\" found in the pasted MANIFEST"},
      {multipart({{"expected_sha256", kDigest}, {"comment", std::string(4095, 'x') + "  "}, {"file", file, "img.raw"}}),
       "comment exceeds 4096 bytes"},
      {multipart({{"expected_sha256", kDigest}, {"default_size_mb", "12x"}, {"file", file, "img.raw"}}),
       "the default disk size \"12x\" is not a whole number of megabytes"},
      {multipart({{"expected_sha256", std::string(1025, 'a')}, {"file", file, "img.raw"}}),
       "expected_sha256 exceeds 1024 bytes"},
      {multipart({{"manifest", std::string((4 << 20) + 1, '#')}, {"file", file, "img.raw"}}),
       "manifest exceeds 4194304 bytes"},
      {multipart({{"expected_sha256", kDigest}}), "no file provided"},
      {"--B0und\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\nhalf", "reading comment: multipart: unexpected EOF"},
      {"garbage", "reading upload: multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the call count at zero to begin with.
    Fixture f;
    auto res = f.Upload(c.body);
    EXPECT_EQ(res.code(), 200);
    // The page escapes the quotes in these messages, so the body is unescaped before the search.
    EXPECT_NE(unescaped(res.body()).find(c.want), std::string::npos) << c.want << "\n" << res.body().substr(0, 400);
    EXPECT_EQ(f.keeperd->count("UploadISO"), 0) << c.want;
    EXPECT_EQ(res.body().find("successfully"), std::string::npos);
  }
  Fixture f;
  auto noBoundary = f.Upload(multipart({{"file", file, "a"}}), "multipart/form-data");
  EXPECT_NE(noBoundary.body().find("invalid upload: no multipart boundary param in Content-Type"), std::string::npos);
}

// The manifest is searched for the base name, so "a/img.raw" finds the img.raw line and its digest
// of 'c's. A typed digest wins over the manifest, as the second upload shows with its 'a's.
TEST(Upload, ManifestGivesTheDigestUnlessOneWasTyped) {
  Fixture f;
  auto res = f.Upload(multipart({{"manifest", "img.raw\t" + std::string(64, 'c') + "\t123\n"}, {"file", "x", "a/img.raw"}}));
  EXPECT_NE(res.body().find("Uploaded img.raw successfully."), std::string::npos);
  ASSERT_EQ(f.keeperd->uploads.size(), 1u);
  EXPECT_EQ(f.keeperd->uploads[0].frames[0].metadata().expected_sha256(), std::string(64, 'c'));

  auto typed = f.Upload(multipart(
      {{"expected_sha256", kDigest}, {"manifest", "img.raw " + std::string(64, 'c') + "\n"}, {"file", "x", "img.raw"}}));
  ASSERT_EQ(f.keeperd->uploads.size(), 2u);
  EXPECT_EQ(f.keeperd->uploads[1].frames[0].metadata().expected_sha256(), kDigest);
}

// Both files share one digest field. The refusal of the first ends the request, so two.raw never
// reaches keeperd.
TEST(Upload, AFirstRefusedFileIsReportedAndNoLaterOneIsSent) {
  Fixture f;
  pb::UploadISOResponse refused;
  refused.set_error("isostore: sha256 mismatch: got x, want y");
  f.keeperd->uploadAnswers = {refused};
  auto res = f.Upload(multipart(
      {{"expected_sha256", kDigest}, {"file", "one", "one.raw"}, {"file", "two", "two.raw"}}));
  EXPECT_NE(res.body().find("isostore: sha256 mismatch: got x, want y"), std::string::npos);
  EXPECT_EQ(res.body().find("successfully"), std::string::npos);
  EXPECT_EQ(f.keeperd->count("UploadISO"), 1);
}

// keeperd refuses a file mid-stream (over its size cap): its answer reaches the panel, not the
// bare failed send.
TEST(Upload, AnEarlyAnswerFromKeeperdIsShownAsItCame) {
  Fixture f;
  pb::UploadISOResponse refused;
  refused.set_error("isostore: writing upload: isostore: upload exceeds maximum size of 1024 bytes");
  f.keeperd->uploadAnswers = {refused};
  // Ends the call after the metadata and one chunk. The 600000 bytes need at least three chunks,
  // so the server still has data to send when the answer arrives.
  f.keeperd->endAfterFrames = 2;
  auto res = f.Upload(multipart({{"expected_sha256", kDigest}, {"file", std::string(600000, 'x'), "big.raw"}}));
  EXPECT_NE(res.body().find("upload exceeds maximum size of 1024 bytes"), std::string::npos) << res.body();
  EXPECT_EQ(res.body().find("sending upload data"), std::string::npos);
  EXPECT_EQ(f.keeperd->uploads[0].frames.size(), 2u);
}

// The size is set by a second call, after the file has been stored. An upload with " 0 " is
// trimmed to 0 and skips that call.
TEST(Upload, DefaultSizeIsSetOnTheStoredNameAndZeroMeansNone) {
  Fixture f;
  auto zero = f.Upload(multipart({{"expected_sha256", kDigest}, {"default_size_mb", " 0 "}, {"file", "x", "img.raw"}}));
  EXPECT_NE(zero.body().find("Uploaded img.raw successfully."), std::string::npos);
  EXPECT_EQ(f.keeperd->count("SetISODefaultSizeMB"), 0);

  auto set = f.Upload(multipart({{"expected_sha256", kDigest}, {"default_size_mb", "4096"}, {"file", "x", "img.raw"}}));
  EXPECT_NE(set.body().find("Uploaded img.raw successfully."), std::string::npos);
  EXPECT_EQ(f.keeperd->lastDefaultSize.name(), "img.raw");
  EXPECT_EQ(f.keeperd->lastDefaultSize.default_size_mb(), 4096u);

  // The file is already stored when this call fails, so the message has to say both that the
  // upload worked and that the size was not set.
  f.keeperd->defaultSizeError = "isostore: too small";
  auto failed = f.Upload(multipart({{"expected_sha256", kDigest}, {"default_size_mb", "1"}, {"file", "x", "img.raw"}}));
  EXPECT_NE(failed.body().find("the image was uploaded, but its default disk size could not be set: isostore: too small"),
            std::string::npos);
}

TEST(Upload, ACutFileCancelsTheCallInsteadOfClosingIt) {
  Fixture f;
  // Written by hand because multipart() always appends the closing delimiter, and this body has to
  // stop inside the file.
  std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"expected_sha256\"\r\n\r\n" + kDigest +
                     "\r\n--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"img.raw\"\r\n\r\n" +
                     std::string(1000, 'z');
  auto res = f.Upload(body);
  EXPECT_NE(res.body().find("reading upload data: multipart: unexpected EOF"), std::string::npos) << res.body();
  ASSERT_EQ(f.keeperd->uploads.size(), 1u);
  // The digest and file header were fine, so the call had already begun. Closing the stream
  // normally would tell keeperd that the 1000 bytes were the whole file.
  EXPECT_FALSE(f.keeperd->uploads[0].closed);
}

TEST(ISOActions, CommentDefaultSizeAndDelete) {
  Fixture f;
  // Each '+' decodes to a space, giving 4099 bytes before trimming and 4096 after. The upload form
  // differs: it measures its comment untrimmed.
  auto longComment = f.Form("POST", "/isos/a.iso/comment", "comment=" + std::string(4096, 'x') + "+++");
  EXPECT_EQ(f.keeperd->count("UpdateISOComment"), 1);  // trimmed first, so it fits
  auto tooLong = f.Form("POST", "/isos/a.iso/comment", "comment=" + std::string(4097, 'x'));
  EXPECT_NE(tooLong.body().find("comment exceeds 4096 bytes"), std::string::npos);
  EXPECT_EQ(f.keeperd->count("UpdateISOComment"), 1);

  // Here a size is required and must be positive. Zero is refused, whereas the upload form takes
  // it as no default size.
  const std::pair<std::string, std::string> sizes[] = {
      {"", "default size \"\" is not a whole number of megabytes"},
      {"12x", "default size \"12x\" is not a whole number of megabytes"},
      {"-1", "default size \"-1\" is not a whole number of megabytes"},
      {"0", "the default disk size must be greater than zero"},
  };
  for (const auto& [value, want] : sizes) {
    auto res = f.Form("POST", "/isos/a.iso/default-size", "default_size_mb=" + value);
    EXPECT_NE(unescaped(res.body()).find(want), std::string::npos) << value << "\n" << res.body().substr(0, 300);
  }
  EXPECT_EQ(f.keeperd->count("SetISODefaultSizeMB"), 0);
  // Decodes to " 20 ", which is trimmed before parsing.
  f.Form("POST", "/isos/a.iso/default-size", "default_size_mb=+20+");
  EXPECT_EQ(f.keeperd->lastDefaultSize.default_size_mb(), 20u);

  // The name in the path is percent-decoded before it goes to keeperd.
  f.Form("DELETE", "/isos/a%20b.iso", "");
  EXPECT_EQ(f.keeperd->lastDelete, "a b.iso");
  // Only the status is made to fail: the response to a delete redraws the table, and that is where
  // the error comes from.
  f.keeperd->statusFails = true;
  auto refreshFailed = f.Form("DELETE", "/isos/a.iso", "");
  EXPECT_NE(refreshFailed.body().find("rpc error: code = Unavailable desc = connection refused"), std::string::npos);
}

}  // namespace
}  // namespace varnel::frontend
