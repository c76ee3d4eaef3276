/*
 * Checks the multipart reader against bodies built in memory. Pieces and SplitAt control how many
 * bytes each body read returns, so that a delimiter can be cut at any place, and ReadAll drives
 * NextPart and Read to the end and collects the parts or the first error. The remaining tests
 * cover read sizes, skipped parts, broken bodies, file names and the choice made by FromRequest.
 */
#include "internal/httpserver/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "internal/httpserver/httptest.h"

namespace varnel::httpserver {
namespace {

// A body handed out in pieces of at most `step` bytes, as a slow connection would.
BodyReadFunc Pieces(std::string body, size_t step) {
  // The state is shared because std::function may copy the callable, and copies must go on from
  // the same position.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(body), 0);
  return [state, step](char* buf, size_t n) -> core::Result<size_t> {
    // At the end of the body k is 0, which is what BodyReadFunc uses to report the end.
    size_t k = std::min({n, step, state->first.size() - state->second});
    std::copy_n(state->first.data() + state->second, k, buf);
    state->second += k;
    return k;
  };
}

struct ReadPart {
  std::string name, file, data;
};

// The small default readSize makes a part take several Read calls. On an error the parts gathered
// so far are dropped and only the error is returned.
core::Result<std::vector<ReadPart>> ReadAll(MultipartReader& r, size_t readSize = 7) {
  std::vector<ReadPart> out;
  while (true) {
    auto p = r.NextPart();
    if (!p.ok()) return p.error();
    if (*p == nullptr) return out;
    // The names are copied out now because the Part is gone after the next NextPart.
    ReadPart rp{(*p)->FormName(), (*p)->FileName(), ""};
    std::string buf(readSize, '\0');
    while (true) {
      auto got = (*p)->Read(buf.data(), buf.size());
      if (!got.ok()) return got.error();
      if (*got == 0) break;
      rp.data.append(buf.data(), *got);
    }
    out.push_back(rp);
  }
}

// The second part holds two near misses: "--XyZ" followed by "n", which matches the delimiter but
// not what may follow it, and "--Xy", which is only its beginning. The third part is empty, and
// text stands before the first delimiter and after the last.
const char kForm[] =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"comment\"\r\n\r\n"
    " hi \r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"dir/sub/img.iso\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line1\r\n--XyZnot-a-delimiter\r\n--Xy\r\nend\r\n"
    "--XyZ\r\n"
    "Content-Disposition: attachment; name=\"other\"\r\n\r\n"
    "\r\n"
    "--XyZ--\r\nepilogue";

TEST(MultipartReader, PartsComeWholeWhateverTheReadSizes) {
  // One byte per read makes the reader meet each delimiter incomplete; 4096 delivers the whole
  // form at once.
  for (size_t step : {1, 2, 5, 64, 4096}) {
    // A bufferSize of 16 is shorter than the second part's data, so that part must come out in
    // several pieces even for a large Read.
    for (size_t bufferSize : {16, 1024}) {
      MultipartReader r(Pieces(kForm, step), "XyZ", bufferSize);
      auto parts = ReadAll(r);
      ASSERT_TRUE(parts.ok()) << parts.error().message() << " step " << step;
      ASSERT_EQ(parts->size(), 3u);
      EXPECT_EQ((*parts)[0].name, "comment");
      EXPECT_EQ((*parts)[0].data, " hi ");
      EXPECT_EQ((*parts)[1].name, "file");
      EXPECT_EQ((*parts)[1].file, "img.iso");
      EXPECT_EQ((*parts)[1].data, "line1\r\n--XyZnot-a-delimiter\r\n--Xy\r\nend");
      // Not form-data: no form name, but still read.
      EXPECT_EQ((*parts)[2].name, "");
      EXPECT_EQ((*parts)[2].data, "");
    }
  }
}

// A body handed out in two reads, split at the given offset.
BodyReadFunc SplitAt(std::string body, size_t at) {
  auto state = std::make_shared<std::tuple<std::string, size_t, size_t>>(std::move(body), 0, at);
  return [state](char* buf, size_t n) -> core::Result<size_t> {
    auto& [text, pos, cut] = *state;
    // Up to the cut a read stops there, and after it the text's end is the bound. With a cut at 0
    // the first read already gets everything; at must not exceed the body's size.
    size_t end = pos < cut ? cut : text.size();
    size_t k = std::min(n, end - pos);
    std::copy_n(text.data() + pos, k, buf);
    pos += k;
    return k;
  };
}

TEST(MultipartReader, ABodySplitAtAnyOffsetReadsTheSame) {
  const std::string body(kForm);
  // Both ends are included, so the cut also falls before the first byte, after the last one and
  // inside each delimiter and header line.
  for (size_t at = 0; at <= body.size(); ++at) {
    MultipartReader r(SplitAt(body, at), "XyZ", 64);
    auto parts = ReadAll(r, 4096);
    ASSERT_TRUE(parts.ok()) << parts.error().message() << " split at " << at;
    ASSERT_EQ(parts->size(), 3u) << at;
    EXPECT_EQ((*parts)[0].data, " hi ") << at;
    EXPECT_EQ((*parts)[1].data, "line1\r\n--XyZnot-a-delimiter\r\n--Xy\r\nend") << at;
  }
}

TEST(MultipartReader, ReadsAreBoundedByTheBufferAndOnePerBodyRead) {
  std::string data(1000, 'a');
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + data + "\r\n--b--\r\n";
  // The whole body fits into the first buffer fill, yet each Read is held to 256 bytes: the 1000
  // bytes come as 256, 256, 256 and 232.
  MultipartReader r(Pieces(body, 1 << 20), "b", 256);
  auto p = r.NextPart();
  ASSERT_TRUE(p.ok() && *p != nullptr);
  std::string buf(4096, '\0');
  size_t total = 0;
  while (true) {
    auto got = (*p)->Read(buf.data(), buf.size());
    ASSERT_TRUE(got.ok());
    if (*got == 0) break;
    EXPECT_LE(*got, 256u);
    total += *got;
  }
  EXPECT_EQ(total, data.size());
}

TEST(MultipartReader, NextPartDrainsAnUnreadPart) {
  MultipartReader r(Pieces(kForm, 3), "XyZ", 32);
  // The first part is left unread, so the next call has to skip its data to find the second.
  ASSERT_TRUE(r.NextPart().ok());
  auto second = r.NextPart();
  ASSERT_TRUE(second.ok() && *second != nullptr);
  EXPECT_EQ((*second)->FormName(), "file");
  // Stops inside the file part, before its near-miss delimiters, so the following NextPart must
  // drain past them without taking one for the part's end.
  auto up = (*second)->ReadUpTo(5);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, "line1");
  auto third = r.NextPart();
  ASSERT_TRUE(third.ok() && *third != nullptr);
  auto end = r.NextPart();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, nullptr);
}

TEST(MultipartReader, BrokenBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz", "multipart: unexpected EOF"},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--", "multipart: malformed MIME header line: \"no colon here\""},
      {"--b\r\nA: 1\r\n\r\nx\r\n--bjunk", "multipart: unexpected EOF"},
      {"--b\r\nA: 1\r\n\r\nx\r\n--b junk\r\n", "multipart: expecting a new Part; got line \"--b junk\""},
      {"--b\r\nA: " + std::string(11 << 10, 'x') + "\r\n\r\n", "multipart: message too large"},
  };
  // "--bjunk" is no delimiter, so the part runs into the body's end, while the blank in "--b junk"
  // makes it one and NextPart rejects the rest of the line. The 11264 bytes of x pass the 10240
  // limit in ReadLine before any newline is seen.
  for (const auto& c : cases) {
    MultipartReader r(Pieces(c.body, 100), "b", 64 << 10);
    auto parts = ReadAll(r);
    ASSERT_FALSE(parts.ok()) << c.body.substr(0, 60);
    EXPECT_EQ(parts.error().message(), c.error);
  }
}

TEST(MultipartReader, FileNameKeepsOnlyTheLastElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"filename=\"a.iso\"", "a.iso"},       {"filename=\"/etc/passwd\"", "passwd"},
      {"filename=\"../../x.img\"", "x.img"}, {"filename=\"d/\"", "d"},
      {"filename=\"\"", ""},                 {"name=\"file\"", ""},
      {"filename=\"a\\\"b\"", "a\"b"},
  };
  // "d/" loses its trailing slash before the last element is taken, and the escaped quote in the
  // last case must not end the value.
  for (const auto& [param, want] : cases) {
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; " + param + "\r\n\r\nx\r\n--b--\r\n";
    MultipartReader r(Pieces(body, 100), "b");
    auto p = r.NextPart();
    ASSERT_TRUE(p.ok() && *p != nullptr) << param;
    EXPECT_EQ((*p)->FileName(), want) << param;
  }
}

TEST(MultipartReader, FromRequestNeedsAFormWithABoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=x", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"Multipart/Form-Data; boundary=\"x y\"", ""},
  };
  for (const auto& [ct, want] : cases) {
    // The body is only a closing delimiter for the boundary "x y", so the accepted case yields
    // nullptr at once. It also shows that the type is matched without regard to case and that a
    // quoted boundary may hold a blank.
    TestRequest req("POST", "/v1/isos", "--x y--\r\n");
    if (!ct.empty()) req.Set("Content-Type", ct);
    auto r = MultipartReader::FromRequest(*req);
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto p = (*r)->NextPart();
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(*p, nullptr);
    } else {
      ASSERT_FALSE(r.ok()) << ct;
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

}  // namespace
}  // namespace varnel::httpserver
