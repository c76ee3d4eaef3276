// The fetcher against a local HTTP server (python3's http.server) with an injected catalogue.
#include "internal/freebsdimg/freebsdimg.h"

#include <gtest/gtest.h>
#include <thread>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/core/sha256.h"

namespace varnel::freebsdimg {
namespace {

using core::testutil::ListDir;

// Serves the files of a directory; "/endless" never ends, "/slow/NAME" answers NAME after a pause.
// Every request path is appended to requests.log. Prints its port first.
constexpr const char* kServer = R"PY(
import http.server, os, sys, time
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f: f.write(self.path + "\n")
        path = self.path
        if path == "/endless":
            self.send_response(200); self.end_headers()
            try:
                while True: self.wfile.write(b"\0" * 65536)
            except Exception: return
        if path.startswith("/slow/"):
            time.sleep(0.5); path = path[5:]
        if path == "/moved":
            self.send_response(302); self.send_header("Location", "/img.xz"); self.end_headers(); return
        p = os.path.join(root, path.lstrip("/"))
        if not os.path.isfile(p):
            self.send_response(404); self.end_headers(); self.wfile.write(b"not here"); return
        data = open(p, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(data))); self.end_headers()
        self.wfile.write(data)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

std::string Sha(std::string_view s) {
  core::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

// Each test gets a fresh server, source directory and destination, so the request log counts only
// that test's own requests.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_dir_ = core::testutil::TempDir("imgsrv");
    // The last part of the path does not exist yet, so the first fetch has to create it.
    dest_ = core::testutil::TempDir("imgdest") + "/isos";
    // Random bytes hardly compress, so img.xz is about 3,000,000 bytes too. bad.xz is plain text
    // that xz rejects.
    core::Command cmd{"sh", {"-c", "head -c 3000000 /dev/urandom > " + srv_dir_ + "/raw && xz -1 -k -c " + srv_dir_ +
                                       "/raw > " + srv_dir_ + "/img.xz && echo notxz > " + srv_dir_ + "/bad.xz"}};
    auto made = runner_.Run(ctx_, cmd);
    ASSERT_TRUE(made && made->exit_code == 0);
    raw_ = *core::ReadFile(srv_dir_ + "/raw");
    xz_ = *core::ReadFile(srv_dir_ + "/img.xz");
    auto p = runner_.Start(ctx_, core::Command{"python3", {"-c", kServer, srv_dir_}});
    ASSERT_TRUE(p) << p.error().message();
    server_ = std::move(*p);
    std::string line;
    char c;
    // The server prints its port only once its socket is listening, so waiting for the line also
    // keeps the first request from coming too early. If python3 exits first, the read gives no
    // byte and the assertion ends the wait.
    while (line.find('\n') == std::string::npos) {
      auto n = server_->Read(&c, 1);
      ASSERT_TRUE(n && *n == 1);
      line += c;
    }
    url_ = "http://127.0.0.1:" + std::string(core::TrimSpace(line));
  }
  void TearDown() override { server_.reset(); }

  OfficialImage Entry(const std::string& path, std::string sha, int64_t size) {
    return {"img.raw", url_ + path, std::move(sha), "zfs", false, "15.1-RELEASE", "amd64", size};
  }
  // A null client means real HTTP to the local server. The Manager borrows the fixture's runner,
  // so it must not outlive the test.
  Manager With(OfficialImage e) { return Manager(nullptr, {std::move(e)}, &runner_); }
  std::vector<std::string> Requests() {
    auto r = core::ReadFile(srv_dir_ + "/requests.log");
    std::vector<std::string> out;
    if (r) {
      // The log ends in a newline, so splitting leaves an empty last piece to skip. No log yet
      // means no requests.
      for (const auto& l : core::Split(*r, "\n")) {
        if (!l.empty()) out.push_back(l);
      }
    }
    return out;
  }
  void ExpectNoTemps() {
    // Searching back from position 0 can find the prefix only at the very start of the name.
    for (const auto& n : ListDir(dest_)) EXPECT_NE(n.rfind(".fetch-", 0), 0u) << n;
  }

  core::Context ctx_;
  core::PosixRunner runner_;
  std::unique_ptr<core::Process> server_;
  std::string srv_dir_, dest_, url_, raw_, xz_;
};

TEST_F(FetchTest, DownloadsChecksAndDecompresses) {
  Manager m = With(Entry("/img.xz", Sha(xz_), static_cast<int64_t>(xz_.size())));
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto got = m.Ensure(ctx_, dest_, "img.raw", [&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, dest_ + "/img.raw");
  EXPECT_EQ(got->SizeBytes, static_cast<int64_t>(raw_.size()));
  EXPECT_EQ(got->SHA256, Sha(raw_));
  EXPECT_EQ(*core::ReadFile(got->Path), raw_);
  ASSERT_FALSE(seen.empty());
  const int64_t total = 4 * static_cast<int64_t>(xz_.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, total);
    EXPECT_LE(seen[i].first, total);
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first);
    }
  }
  // The random image is about as large as its download, so Add gets to roughly half the total,
  // near 6 of 12 million; only Finish brings it to the end.
  EXPECT_EQ(seen.back().first, total);
  EXPECT_EQ(ListDir(dest_), std::vector<std::string>{"img.raw"});
}

// Each entry breaks one expectation of the fetch, and both the exact error and the absence of
// leftovers are checked.
TEST_F(FetchTest, HostileServersLeaveNoTemporaryFile) {
  const int64_t size = static_cast<int64_t>(xz_.size());
  struct Case {
    OfficialImage entry;
    std::string want;
  };
  // The redirect points at a valid img.xz, so following it would succeed instead of giving the
  // 302. With size + 1 the body ends early and the final count fails. With size - 1 the limit is
  // passed by the piece holding the last byte, so the count in the text is again the full size.
  const Case cases[] = {
      {Entry("/missing.xz", Sha(xz_), size), "freebsdimg: downloading img.raw: HTTP 404 from " + url_ + "/missing.xz"},
      {Entry("/moved", Sha(xz_), size), "freebsdimg: downloading img.raw: HTTP 302 from " + url_ + "/moved"},
      {Entry("/img.xz", Sha(xz_), size + 1),
       "freebsdimg: short read of img.raw: got " + std::to_string(size) + " bytes, manifest says " +
           std::to_string(size + 1)},
      {Entry("/img.xz", Sha(xz_), size - 1),
       "freebsdimg: short read of img.raw: got " + std::to_string(size) + " bytes, manifest says " +
           std::to_string(size - 1)},
      {Entry("/img.xz", std::string(64, 'a'), size),
       "freebsdimg: sha256 mismatch for img.raw: got " + Sha(xz_) + ", want " + std::string(64, 'a')},
      {Entry("/img.xz", "", size), "freebsdimg: no expected SHA-256 is configured for img.raw"},
  };
  for (const auto& c : cases) {
    Manager m = With(c.entry);
    auto got = m.Ensure(ctx_, dest_, "img.raw");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    ExpectNoTemps();
  }
  // An endless body is cut off once it passes the manifest's size.
  Manager endless = With(Entry("/endless", Sha(xz_), 1 << 20));
  // The count at the cut depends on how the pieces fall past 1,048,576 bytes, so only the start of
  // the text is compared.
  auto got = endless.Ensure(ctx_, dest_, "img.raw");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("freebsdimg: short read of img.raw: got ", 0), 0u) << got.error().message();
  ExpectNoTemps();
  // The refused entry sent no request; the upper-case digest matches.
  for (const auto& r : Requests()) EXPECT_NE(r, "");
  // Five of the six cases reach the server and the endless one makes six; a followed redirect
  // would add a seventh. This has to be counted before the next fetch adds its own.
  EXPECT_EQ(Requests().size(), 6u);
  std::string upper = Sha(xz_);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  Manager ok = With(Entry("/img.xz", upper, 0));  // no size: the check is skipped, progress has no total
  // Starts at 1 so that the 0 expected below proves the callback ran.
  int64_t last_total = 1;
  auto fine = ok.Ensure(ctx_, dest_, "img.raw", [&](int64_t, int64_t total) { last_total = total; });
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(last_total, 0);
}

TEST_F(FetchTest, XzFailureAndCancellation) {
  std::string bad = *core::ReadFile(srv_dir_ + "/bad.xz");
  // Size and digest match the file, so the download passes and the failure comes from xz alone.
  Manager m = With(Entry("/bad.xz", Sha(bad), static_cast<int64_t>(bad.size())));
  auto got = m.Ensure(ctx_, dest_, "img.raw");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("freebsdimg: decompressing img.raw: xz failed: exit status 1: xz: ", 0), 0u)
      << got.error().message();
  ExpectNoTemps();

  // Cancelled before the fetch starts. The error may gain text on the way up, but Is still finds
  // the cancellation in it.
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  Manager ok = With(Entry("/img.xz", Sha(xz_), 0));
  got = ok.Ensure(ctx, dest_, "img.raw");
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled())) << got.error().message();
  ExpectNoTemps();

  Manager unknown = With(Entry("/img.xz", Sha(xz_), 0));
  EXPECT_EQ(unknown.Ensure(ctx_, dest_, "other.raw").error().message(), "freebsdimg: unknown image \"other.raw\"");
  // The catalogue itself holds this name, so Lookup finds it and the plain-name check is what
  // refuses it.
  OfficialImage sneaky = Entry("/img.xz", Sha(xz_), 0);
  sneaky.Name = "../etc/x";
  EXPECT_EQ(With(sneaky).Ensure(ctx_, dest_, "../etc/x").error().message(),
            "freebsdimg: invalid image name \"../etc/x\": must be a plain filename, no path separators");
}

TEST(ProgressTracker, NeverFallsNorPassesTheTotal) {
  std::vector<int64_t> seen;
  ProgressTracker t([&](int64_t d, int64_t total) {
    EXPECT_EQ(total, 40);
    seen.push_back(d);
  }, 10);
  // With a total of 40 the count goes 6, then 10 + 25 = 35, then 60 capped to 40. The zero-length
  // piece and the last single byte report nothing, and Finish repeats 40.
  t.Add(0, 6);
  t.Add(0, 0);
  t.Add(10, 25);  // the decompression counts on from the download
  t.Add(10, 25);
  t.Add(0, 1);
  t.Finish();
  EXPECT_EQ(seen, (std::vector<int64_t>{6, 35, 40, 40}));
}

TEST(Catalog, BuiltinEntries) {
  auto c = BuiltinCatalog();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].Name, "FreeBSD-15.1-RELEASE-amd64-zfs.raw");
  EXPECT_EQ(c[0].URL,
            "https://download.freebsd.org/releases/VM-IMAGES/15.1-RELEASE/amd64/Latest/"
            "FreeBSD-15.1-RELEASE-amd64-zfs.raw.xz");
  EXPECT_EQ(c[2].SizeBytes, 668323288);
  EXPECT_TRUE(c[3].CloudInit);
  EXPECT_EQ(c[3].Filesystem, "ufs");
  // Only a client is given, so the empty catalogue falls back to the built-in one.
  Manager m{std::shared_ptr<HTTPClient>(NewCurlClient())};
  EXPECT_EQ(m.Known().size(), 4u);
  EXPECT_TRUE(m.Lookup("FreeBSD-15.1-RELEASE-amd64-ufs.raw"));
  // The ".raw" suffix is part of the name, so a mere prefix does not match.
  EXPECT_FALSE(m.Lookup("FreeBSD-15.1-RELEASE-amd64-ufs"));
}

}  // namespace
}  // namespace varnel::freebsdimg
