/*
 * Checks how POST /v1/isos turns a multipart form into upload streams and their outcomes into HTTP
 * answers. A test queues the replies it needs in the fake client's `uploads`, builds a server over
 * that same fake, sends a form through Do, then compares the answer and what the fake recorded in
 * `uploaded`. The replies must be queued before the request is sent. The order of the form's parts
 * matters too, since metadata is taken only from fields that come before the file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/restshim/fake_client_testing.h"

namespace varnel::restshim {
namespace {

using testing::Do;
using testing::FakeClient;
using testing::UploadScript;
namespace pb = rpc::v1;

// The boundary must stay "zz", because Form writes its delimiters with that literal text.
const std::string kType = "multipart/form-data; boundary=zz";

struct Field {
  std::string name, filename, data;
};
// Writes the parts in the given order, so a test controls what precedes the file. Form({{"a", "",
// "x"}}) gives a "--zz" line, the disposition header, a blank line, "x" and the closing "--zz--".
// Data goes in unescaped, so it must not contain a line starting with "--zz".
std::string Form(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += "--zz\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) out += "; filename=\"" + f.filename + "\"";
    out += "\r\n\r\n" + f.data + "\r\n";
  }
  return out + "--zz--\r\n";
}

pb::UploadISOResponse Answer(const std::string& name, const std::string& comment, const std::string& error = "") {
  pb::UploadISOResponse r;
  r.set_name(name);
  r.set_comment(comment);
  r.set_error(error);
  return r;
}

TEST(Upload, FieldsBeforeTheFileGoIntoTheMetadata) {
  FakeClient client;
  client.uploads.push_back({Answer("img", "hi")});
  auto s = NewServer(client);
  // 524293 bytes: two full pieces of 262144 and 5 bytes over, so at least three chunks are needed
  // to stay within the limit checked below.
  std::string data(262144 * 2 + 5, 'x');
  auto rec = Do(*s, "POST", "/v1/isos",
                Form({{"expected_sha256", "", " abc\n"}, {"comment", "", " hi "}, {"other", "", "z"},
                      {"file", "dir/sub/img", data}, {"comment", "", "late"}}),
                kType, "Bearer k");
  EXPECT_EQ(rec.code(), 201) << rec.body();
  EXPECT_EQ(rec.body(), "{\"name\":\"img\",\"comment\":\"hi\"}\n");
  ASSERT_EQ(client.uploaded.size(), 1u);
  const auto& up = client.uploaded[0];
  EXPECT_EQ(up.meta.name(), "img");
  EXPECT_EQ(up.meta.expected_sha256(), "abc");
  EXPECT_EQ(up.meta.comment(), "hi");
  EXPECT_EQ(up.data, data);
  EXPECT_TRUE(up.closed);
  // Only the bounds of each chunk are fixed, not their number; an empty chunk would fail as well
  // as an oversized one.
  for (size_t c : up.chunks) {
    EXPECT_GT(c, 0u);
    EXPECT_LE(c, 262144u);
  }
  EXPECT_EQ(client.lastOptions.metadata.at(0).second, "Bearer k");
}

TEST(Upload, RequestErrors) {
  struct Case {
    std::string name;
    std::string body, type;
    int status;
    std::string error;
  };
  // 1025 and 4097 are one byte over their limits. The last two rows break while the form is being
  // read, once inside the file's data and once after a finished part, and expect 502 instead of
  // 400.
  const Case cases[] = {
      {"not multipart", "{}", "application/json", 400,
       "invalid upload: request Content-Type isn't multipart/form-data"},
      {"no boundary", "", "multipart/form-data", 400, "invalid upload: no multipart boundary param in Content-Type"},
      {"no file", Form({{"expected_sha256", "", "a"}, {"comment", "", "b"}}), kType, 400, "no file provided"},
      {"digest too long", Form({{"expected_sha256", "", std::string(1025, 'a')}, {"file", "f", "x"}}), kType, 400,
       "expected_sha256 exceeds 1024 bytes"},
      {"comment too long", Form({{"comment", "", std::string(4097, 'c')}, {"file", "f", "x"}}), kType, 400,
       "comment exceeds 4096 bytes"},
      {"broken form", "--zz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nxyz", kType, 502,
       "reading upload data: multipart: unexpected EOF"},
      {"broken between parts", "--zz\r\nA: b\r\n\r\nx\r\n--zz junk", kType, 502,
       "reading upload: multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    auto s = NewServer(client);
    auto rec = Do(*s, "POST", "/v1/isos", c.body, c.type);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(rec.body())["error"], c.error) << c.name;
    // A request refused with 400 must not have opened a stream. The 502 rows make no claim about
    // that.
    if (c.status == 400) {
      EXPECT_TRUE(client.uploaded.empty()) << c.name;
    }
  }
}

TEST(Upload, LimitsAreInclusiveAndBlankCommentsEmpty) {
  FakeClient client;
  client.uploads.push_back({Answer("f", "")});
  auto s = NewServer(client);
  // Both fields sit exactly on their limits, 1024 and 4096 bytes. The comment is all spaces, so
  // trimming empties it, and the empty file still gives an accepted upload without chunks.
  auto rec = Do(*s, "POST", "/v1/isos",
                Form({{"expected_sha256", "", std::string(1024, 'a')}, {"comment", "", std::string(4096, ' ')},
                      {"file", "f", ""}}),
                kType);
  EXPECT_EQ(rec.code(), 201) << rec.body();
  EXPECT_EQ(rec.body(), "{\"name\":\"f\"}\n");
  EXPECT_EQ(client.uploaded.at(0).meta.comment(), "");
  EXPECT_TRUE(client.uploaded.at(0).chunks.empty());
}

TEST(Upload, KeeperdEndingTheStreamGivesItsReason) {
  FakeClient client;
  UploadScript script;
  script.failAfterChunks = 1;
  script.closeErr = core::Error::New("rpc error: code = PermissionDenied desc = role viewer may not upload");
  client.uploads.push_back(script);
  auto s = NewServer(client);
  // Three full chunks, so data is still waiting when the stream ends early; the answer must carry
  // closeErr's text behind the "sending upload data: " prefix.
  std::string data(262144 * 3, 'y');
  auto rec = Do(*s, "POST", "/v1/isos", Form({{"file", "a.iso", data}, {"file", "b.iso", "z"}}), kType);
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(nlohmann::json::parse(rec.body())["error"],
            "sending upload data: rpc error: code = PermissionDenied desc = role viewer may not upload");
  // The second file part is not read, so no second stream opens.
  EXPECT_EQ(client.uploaded.size(), 1u);
}

TEST(Upload, AFirstRefusedImageIsNotHiddenByALaterOne) {
  FakeClient client;
  // The refusal arrives inside a normal reply, not as a failed call. It must end the request with
  // 400 and leave the second queued reply unused.
  client.uploads.push_back({Answer("", "", "image a.iso already exists")});
  client.uploads.push_back({Answer("b.iso", "")});
  auto s = NewServer(client);
  auto rec = Do(*s, "POST", "/v1/isos", Form({{"file", "a.iso", "aaa"}, {"file", "b.iso", "bbb"}}), kType);
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), "{\"error\":\"image a.iso already exists\"}\n");
  EXPECT_EQ(client.uploaded.size(), 1u);

  // Two accepted images answer with the last one, as before.
  FakeClient two;
  two.uploads.push_back({Answer("a.iso", "")});
  two.uploads.push_back({Answer("b.iso", "")});
  auto s2 = NewServer(two);
  rec = Do(*s2, "POST", "/v1/isos", Form({{"file", "a.iso", "aaa"}, {"file", "b.iso", "bbb"}}), kType);
  EXPECT_EQ(rec.code(), 201);
  EXPECT_EQ(rec.body(), "{\"name\":\"b.iso\"}\n");
}

}  // namespace
}  // namespace varnel::restshim
