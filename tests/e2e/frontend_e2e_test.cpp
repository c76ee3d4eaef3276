// The front end's Server served over real HTTP: the driver process with curl for what a user's
// client sees, and an in-process server against the fake keeperd for held calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "tests/e2e/fake_colony.h"
#include "tests/e2e/fake_keeperd.h"
#include "tests/e2e/frontend_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using e2e::binDir;
using e2e::curl;
using e2e::Driver;
using e2e::run;

// Started with no flags, the driver serves from its own in-process fake keeperd and installs no
// authenticator, so these requests meet the router's own answers and not a login redirect. The
// checks search curl's raw output for status line, headers and body together.
TEST(FrontendProcess, RouterAnswersWithLoginOff) {
  Driver d({});
  ASSERT_FALSE(d.addr().empty());
  auto put = curl("-X PUT " + d.url("/vms"));
  EXPECT_NE(put.find("HTTP/1.1 405"), std::string::npos) << put;
  // The closing CRLF in the search string pins the whole list: a further method after POST would
  // fail the check just as a missing one would.
  EXPECT_NE(put.find("Allow: GET, HEAD, POST\r\n"), std::string::npos) << put;
  auto nope = curl(d.url("/nope"));
  EXPECT_NE(nope.find("HTTP/1.1 404"), std::string::npos);
  // The blank line that ends the headers is part of the search string, so the message has to be
  // the very start of the body, not merely somewhere in it.
  EXPECT_NE(nope.find("\r\n\r\n404 page not found\n"), std::string::npos) << nope;
  auto htmx = curl(d.url("/static/htmx.min.js"));
  // A version number from inside the script shows that the asset itself came back, which a 200
  // alone would not.
  EXPECT_NE(htmx.find("1.9.12"), std::string::npos);
  // Without --path-as-is curl would fold the dot segments before sending and the server would
  // never see them. The third path hides the same climb behind %2e%2e, the escaped form of two
  // dots. AUTOESCAPE serves as the mark of template source in a body; any status but 200 is
  // accepted.
  for (auto bad : {"//x", "/static/../templates/layout/head.tpl", "/static/%2e%2e/templates/layout/head.tpl"}) {
    auto rec = curl("--path-as-is " + d.url(bad));
    EXPECT_EQ(rec.find("AUTOESCAPE"), std::string::npos) << bad;
    EXPECT_EQ(rec.find("HTTP/1.1 200"), std::string::npos) << bad;
  }
  // The letters zz are not hex digits, so the path has no decoded form. The request has to be
  // refused as malformed with 400, not looked up and answered with the 404 an unknown path gets.
  auto badEscape = curl("--path-as-is " + d.url("/%zz"));
  EXPECT_NE(badEscape.find("HTTP/1.1 400"), std::string::npos) << badEscape;
  // 17 << 10 makes a single header value of 17408 bytes. The path is an ordinary page, so the 431
  // can only come from the size of the headers.
  auto big = curl("-H 'X-Big: " + std::string(17 << 10, 'a') + "' " + d.url("/vms"));
  EXPECT_NE(big.find("HTTP/1.1 431"), std::string::npos);
}

// Sessions are minted by the driver at start-up, so no login form is posted here. Four requests
// are refused for four different reasons: no session on a page, no session on an htmx fragment,
// too low a role, and a foreign origin. The call log is read after them and before the first
// permitted page, an order the empty-log check depends on.
TEST(FrontendProcess, GatesWithLoginOn) {
  std::string dir = core::testutil::TempDir("frontend-e2e");
  Driver d({"-login", "-session", "viewer", "-session", "admin", "-calllog", dir + "/calls"});
  auto vms = curl(d.url("/vms?sort=node"));
  EXPECT_NE(vms.find("HTTP/1.1 302"), std::string::npos);
  // The target /vms?sort=node is escaped to %2Fvms%3Fsort%3Dnode so that its own question mark and
  // equals sign stay inside the next parameter and the sort order survives the login.
  EXPECT_NE(vms.find("Location: /login?next=%2Fvms%3Fsort%3Dnode\r\n"), std::string::npos) << vms;
  // A browser follows a 302 to a background request by itself, and htmx would then swap the login
  // page into the table. A 200 with HX-Redirect makes htmx navigate the whole window instead, and
  // the zero length leaves nothing to swap.
  auto rows = curl("-H 'HX-Request: true' " + d.url("/vms/rows"));
  EXPECT_NE(rows.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(rows.find("HX-Redirect: /login\r\n"), std::string::npos);
  EXPECT_NE(rows.find("Content-Length: 0\r\n"), std::string::npos);
  // The cookie belongs to a live session, so the 403 is about the viewer role and not about a
  // missing login.
  auto viewer = curl("-X POST -b '" + d.cookie("viewer") + "' " + d.url("/apikeys"));
  EXPECT_NE(viewer.find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(viewer.find("\r\n\r\nforbidden: this account's role does not permit this action\n"), std::string::npos);
  // An admin session is used so that the role cannot be the reason for refusal; only the Origin
  // header, which names another host, is left to cause the 403.
  auto evil = curl("-X POST -b '" + d.cookie("admin") + "' -H 'Origin: http://evil.example' " + d.url("/networks"));
  EXPECT_NE(evil.find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(evil.find("forbidden: cross-origin request refused"), std::string::npos);
  std::ifstream calls(dir + "/calls");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string logged((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
  // None of the four refused requests may have cost a keeperd call. The second read of the same
  // file, further down, shows that the log does fill once a page is let through.
  EXPECT_EQ(logged, "");
  // A full page does ask keeperd, for its list and its shell.
  auto page = curl("-b '" + d.cookie("viewer") + "' " + d.url("/vms"));
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(page.find("Virtual Machines"), std::string::npos);
  // A new stream is opened because the first one has already reached the end of the file and would
  // not pick up what was appended since.
  std::ifstream calls2(dir + "/calls");
  std::string after((std::istreambuf_iterator<char>(calls2)), std::istreambuf_iterator<char>());
  // rfind with position 0 can match only at the very start, so this is a prefix test: the list
  // call has to be the first one logged. The tab after the method name stops a longer name from
  // matching.
  EXPECT_EQ(after.rfind("ListVMsLocal\t", 0), 0u) << after;
  EXPECT_NE(after.find("\nStatus\t"), std::string::npos) << after;
}

// The certificate files replaced under a running front end are what the next handshake presents.
TEST(FrontendProcess, ReplacedTLSFilesServedAtTheNextHandshake) {
  // Both files are written under temporary names and then renamed in the same directory, so the
  // running server never opens a half-written one. The commands are chained with &&, so "made" is
  // printed only if openssl and both moves succeeded; the returned output thus stands in for an
  // exit status.
  std::string dir = core::testutil::TempDir("frontend-tls");
  auto make = [&](const std::string& cn) {
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" + cn +
               " -keyout " + dir + "/k.tmp -out " + dir + "/c.tmp 2>/dev/null && mv " + dir + "/k.tmp " + dir +
               "/key.pem && mv " + dir + "/c.tmp " + dir + "/cert.pem && echo made") == "made\n";
  };
  // The first pair has to exist before the driver starts, since it builds its certificate cache
  // from these paths before it listens and exits if that fails.
  ASSERT_TRUE(make("first.example"));
  Driver d({"-tls-cert", dir + "/cert.pem", "-tls-key", dir + "/key.pem"});
  ASSERT_FALSE(d.addr().empty());
  std::string url = "https://" + d.addr() + "/static/htmx.min.js";
  // -k accepts the self-signed certificate, and -v prints its subject and the response headers to
  // stderr, hence 2>&1. The body is thrown away, so what is searched is only curl's account of the
  // connection.
  auto first = run("curl -skv --max-time 60 -o /dev/null " + url + " 2>&1");
  EXPECT_NE(first.find("CN=first.example"), std::string::npos) << first;
  EXPECT_NE(first.find("< HTTP/1.1 200"), std::string::npos) << first;
  ASSERT_TRUE(make("second.example"));
  // The same driver is still running, and a new curl process has no connection to reuse, so it
  // must make a new handshake. Seeing the second name here means the change was picked up without
  // a restart.
  auto second = run("curl -skv --max-time 60 -o /dev/null " + url + " 2>&1");
  EXPECT_NE(second.find("CN=second.example"), std::string::npos) << second;
  // This client offers nothing newer than TLS 1.1. Only the absence of a 200 is checked, because
  // the wording of a failed handshake depends on the TLS library.
  auto old = run("curl -skv --max-time 60 --tls-max 1.1 -o /dev/null " + url + " 2>&1");
  EXPECT_EQ(old.find("< HTTP/1.1 200"), std::string::npos) << old;
}

// 64 requests hold a keeperd call each, hung in the fake, while a 65th is served; when their
// clients leave, their calls end too.
TEST(FrontendProcess, HeldKeeperdCallsStallNoOtherRequest) {
  // The server runs inside the test process here, because the test has to wrap its handler and ask
  // the fake how many calls it is holding.
  auto fake = e2e::FakeKeeperd::Start();
  ASSERT_TRUE(fake.ok());
  (*fake)->Hang("Status");
  // One client, and with it one gRPC channel, is shared by the front end and the /hold handler, so
  // the held calls occupy the same connection object that the front end itself would use.
  std::shared_ptr<managerrpc::ManagerServiceClient> client = managerrpc::NewManagerServiceClient(
      {grpc::CreateChannel((*fake)->Address(), grpc::InsecureChannelCredentials()), {}});
  frontend::Deps deps;
  deps.client = client;
  auto fe = frontend::Server::NewServer(deps);
  ASSERT_TRUE(fe.ok());
  auto http = httpserver::Server::Listen("127.0.0.1:0", {});
  ASSERT_TRUE(http.ok());
  auto feHandler = (*fe)->AsHandler();
  (*http)->Start([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // /hold exists only in this test; any other path goes on to the front end's own handler. It
    // gives a request that makes exactly one keeperd call and waits for it.
    if (r.Path() != "/hold") return feHandler(w, r);
    // Passing the request's own context ties the call to the client's connection. With a
    // background context the calls would outlive the closed sockets and the last Hanging check
    // would fail.
    auto answer = client->Status(r.Context(), rpc::v1::StatusRequest());
    httpserver::WriteText(w, 200, answer.ok() ? "answered" : answer.error().message());
  });
  std::string addr = (*http)->Addr();
  std::vector<int> held;
  // Plain sockets are used so that 64 requests can be left open from one thread: each is sent in
  // full, its reply is never read, and its descriptor is kept in held.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is whatever follows the last colon of the listening address, which the system chose
    // because port 0 was asked for; htons puts it in network byte order.
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The empty line ends the headers, so the server has a complete request and can call the
    // handler at once.
    std::string req = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    held.push_back(fd);
  }
  // Arrival is polled, at most 600 times 100 ms or about a minute, and the loop ends as soon as
  // the 64th call hangs. The assertion after it stops the test, since a request served beside
  // fewer held calls would prove nothing.
  for (int i = 0; i < 600 && (*fake)->Hanging() < 64; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ((*fake)->Hanging(), 64u);
  auto served = curl("http://" + addr + "/static/htmx.min.js");
  EXPECT_NE(served.find("HTTP/1.1 200"), std::string::npos);
  // Still 64 after the other request was answered: it was served beside the held calls and not
  // because one of them had ended and made room.
  EXPECT_EQ((*fake)->Hanging(), 64u);
  // Closing the sockets is the only thing that ends the calls; the fake is never told to let them
  // go. The drop to zero is polled with the same one-minute limit.
  for (int fd : held) ::close(fd);
  for (int i = 0; i < 600 && (*fake)->Hanging() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*fake)->Hanging(), 0u);
  // Shutdown returns an error that tests true when set, so EXPECT_FALSE means the server stopped
  // without one before the deadline.
  EXPECT_FALSE((*http)->Shutdown(std::chrono::steady_clock::now() + 60s));
}

// An upload through real HTTP and a real gRPC stream: keeperd sees the metadata first, then chunks
// of at most 256 KiB whose concatenation is the file.
TEST(FrontendProcess, UploadFramesReachKeeperdInOrder) {
  auto fake = e2e::FakeKeeperd::Start();
  ASSERT_TRUE(fake.ok());
  (*fake)->Answer("Status", "manager_node_id: \"c1\" raft_reachable: true known_node_ids: \"c1\"");
  (*fake)->Answer("ListISOs", "isos { name: \"img.raw\" sha256: \"abc\" size_bytes: 3 }");
  frontend::Deps deps;
  deps.client = managerrpc::NewManagerServiceClient(
      {grpc::CreateChannel((*fake)->Address(), grpc::InsecureChannelCredentials()), {}});
  auto fe = frontend::Server::NewServer(deps);
  ASSERT_TRUE(fe.ok());
  auto http = httpserver::Server::Listen("127.0.0.1:0", {});
  ASSERT_TRUE(http.ok());
  (*http)->Start((*fe)->AsHandler());
  std::string dir = core::testutil::TempDir("frontend-upload");
  std::string data;
  // The text grows to at least 3145728 + 12345 bytes, just past twelve chunks of 256 KiB, so a
  // thirteenth, short one is needed. The counter makes any lost or swapped piece show, and the
  // lines imitate multipart delimiters, so a parser that cuts at any CRLF and two dashes would
  // split the file.
  for (int i = 0; data.size() < (3 << 20) + 12345; ++i) data += std::to_string(i) + "\r\n--boundary-ish\r\n";
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // curl opens the file. Binary mode keeps the CRLFs as written.
    std::ofstream(dir + "/img.raw", std::ios::binary) << data;
  }
  // curl sends form parts in the order given, so the digest arrives before the file, as the
  // handler needs. Sixty-four letters a merely have the shape of a SHA-256 in hex; the test checks
  // that the value is passed on unchanged. The directory in the file name has to be dropped,
  // leaving img.raw.
  auto res = curl("-F expected_sha256=" + std::string(64, 'a') + " -F 'file=@" + dir + "/img.raw;filename=dir/img.raw' http://" +
                  (*http)->Addr() + "/isos");
  EXPECT_NE(res.find("Uploaded img.raw successfully."), std::string::npos) << res;
  auto uploads = (*fake)->Uploads();
  // Both this check and the one on frames are assertions because the code after them indexes the
  // first element.
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  ASSERT_FALSE(u.frames.empty());
  EXPECT_TRUE(u.frames[0].first);
  EXPECT_EQ(u.name, "img.raw");
  EXPECT_EQ(u.expectedSHA256, std::string(64, 'a'));
  // Frame 0 is the metadata, so the loop starts at 1. From there on no second metadata frame and
  // no empty chunk is allowed, and a chunk of exactly 262144 bytes still passes.
  for (size_t i = 1; i < u.frames.size(); ++i) {
    EXPECT_FALSE(u.frames[i].first);
    EXPECT_GT(u.frames[i].second, 0u);
    EXPECT_LE(u.frames[i].second, 262144u);
  }
  EXPECT_TRUE(u.complete);
  EXPECT_EQ(u.data.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of three megabytes;
  // the size check before it gives the readable hint.
  EXPECT_TRUE(u.data == data);

  // A file part before any digest never opens the stream.
  auto early = curl("-F 'file=@" + dir + "/img.raw' -F expected_sha256=" + std::string(64, 'a') + " http://" +
                    (*http)->Addr() + "/isos");
  // The digest is in this form too, but after the file. The handler has to decide when the file
  // part begins, so a digest that follows is too late. The quotes are searched as &quot; because
  // the message is shown in an HTML page.
  EXPECT_NE(early.find("either expected_sha256 or a MANIFEST containing &quot;img.raw&quot; must be provided"),
            std::string::npos)
      << early.substr(0, 600);
  // The count is still the one from the first upload, which shows that the refusal came before any
  // stream to keeperd was opened.
  EXPECT_EQ((*fake)->Uploads().size(), 1u);
  EXPECT_FALSE((*http)->Shutdown(std::chrono::steady_clock::now() + 60s));
}

// Headless Chromium renders a shell page at a desktop and a phone width; the shots are kept for
// the developer to look at.
TEST(FrontendProcess, ShellPageScreenshots) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  // A machine without the browser reports the test as skipped, not failed.
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  Driver d({"-script", std::string(src) + "/tests/e2e/testdata/frontend_status.script"});
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  // The script path is relative, hence the cd. stderr is folded into the result so that a crash of
  // node shows up in the failure message.
  auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_screenshot.js " + d.url("/vms") + " " +
                    out + " 2>&1");
  EXPECT_NE(result.find("ok 1280"), std::string::npos) << result;
  EXPECT_NE(result.find("ok 600"), std::string::npos) << result;
  EXPECT_NE(result.find("no-horizontal-scroll 600"), std::string::npos) << result;
  EXPECT_NE(result.find("no-horizontal-scroll 1280"), std::string::npos) << result;

  // The Machine page is many windows long: the rail's column reaches its bottom, and a section
  // reached by its fragment link is not left under the sticky top bar.
  auto machine = run("cd " + std::string(src) + " && node tests/e2e/frontend_screenshot.js '" +
                     d.url("/machine#machine-security") + "' " + out + " x=y machine 2>&1");
  // In this second run x=y only fills the place of the cookie argument so that the page name can
  // follow it; login is off, so no session is needed.
  EXPECT_NE(machine.find("ok 1280"), std::string::npos) << machine;
  EXPECT_NE(machine.find("rail-to-bottom 1280"), std::string::npos) << machine;
  EXPECT_NE(machine.find("fragment-clear 1280"), std::string::npos) << machine;
}

// The login page and the users page as an admin sees them, at both widths.
TEST(FrontendProcess, LoginAndUsersScreenshots) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  // The driver names a session's user "user-" plus its role, so the admin session belongs to
  // user-admin. Listing that name in the role map puts the signed-in user on the users page beside
  // bob and carol.
  Driver d({"-login", "-session", "admin", "-role", "user-admin=admin", "-role", "bob=operator", "-role",
            "carol=viewer", "-script", std::string(src) + "/tests/e2e/testdata/frontend_status.script"});
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  // The login page is opened with no session, and its empty cookie is replaced by x=y below to
  // keep the name argument in its place.
  for (auto [path, cookie, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/login", "", "login"}, {"/users", d.cookie("admin"), "users"}}) {
    auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_screenshot.js " + d.url(path) + " " +
                      out + " '" + (cookie.empty() ? "x=y" : cookie) + "' " + name + " 2>&1");
    EXPECT_NE(result.find("ok 1280"), std::string::npos) << result;
    EXPECT_NE(result.find("no-horizontal-scroll 600"), std::string::npos) << path << "\n" << result;
  }
}

// The workload pages in headless Chromium: the VM rows swapped by the poll, the vmError banner
// showing markup as text, and screenshots of the VM, network, jail list and jail pages.
TEST(FrontendProcess, WorkloadPagesInTheBrowser) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  Driver d({"-script", std::string(src) + "/tests/e2e/testdata/frontend_workloads.script"});
  // A second driver with its own fake keeperd serves the failing answers, so one browser run can
  // visit both front ends. Both are passed as base addresses, to which the script adds its paths.
  Driver failing({"-script", std::string(src) + "/tests/e2e/testdata/frontend_vms_failing.script"});
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_workloads.js " + d.url("") + " " +
                    failing.url("") + " " + out + " 2>&1");
  EXPECT_EQ(result.find("FAIL"), std::string::npos) << result;
  // The absence of FAIL alone would also hold for a script that died before its first check, so
  // the expected names are looked for one by one.
  for (auto check : {"ok rows-swapped", "ok networks-no-horizontal-scroll", "ok jails-no-horizontal-scroll",
                     "ok jail-no-horizontal-scroll", "ok add-rule", "ok banner-text"}) {
    EXPECT_NE(result.find(check), std::string::npos) << check << "\n" << result;
  }
}

// The images page, the palette and a packages page in headless Chromium.
TEST(FrontendProcess, ImagesPaletteAndPackagesInTheBrowser) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  Driver d({"-script", std::string(src) + "/tests/e2e/testdata/frontend_images.script"});
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_images_browser.js " + d.url("") + " " +
                    out + " 2>&1");
  // Each name is searched with the newline after it, so a longer name that merely begins the same
  // way cannot satisfy the check.
  for (auto check : {"images-shot", "progress-shown", "form-reset", "palette-focus", "palette-wraps", "palette-tab",
                     "palette-filters", "palette-escape", "palette-enter", "packages-shot"})
    EXPECT_NE(result.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n" << result;
}

// The guided creation page from a fake Colony of four Combs (c1 this Comb's, c2 with jails off, c3
// unreachable, c4 without bhyve), over HTTP.
std::vector<std::string> guidedColony(const std::string& callLog) {
  const std::string td = std::string(std::getenv("VARNEL_SOURCE_DIR")) + "/tests/e2e/testdata/";
  // The flags override the driver's default network of 127.0.0. The Colony size has to cover the
  // names scripted below, because the driver refuses a -comb-script for an id that is not in the
  // Colony.
  std::vector<std::string> args = {"-colony", "4", "-colony-net", e2e::FakeColony::UniqueNet()};
  if (!callLog.empty()) args.insert(args.end(), {"-calllog", callLog});
  // For c2 this adds -comb-script with c2=, the testdata directory and guided_c2.script. The
  // driver splits the value at its first equals sign.
  for (auto c : {"c1", "c2", "c3", "c4"})
    args.insert(args.end(), {"-comb-script", std::string(c) + "=" + td + "guided_" + c + ".script"});
  return args;
}

// The pages are read first, then three bad forms are posted, and only after the log shows no
// create call is a valid form sent. That order matters because the log only grows: a successful
// create any earlier would spoil the check.
TEST(FrontendProcess, GuidedCreationPagesAndServerChecks) {
  std::string dir = core::testutil::TempDir("frontend-guided");
  Driver d(guidedColony(dir + "/calls"));
  // The query decodes to JAIL in capitals with a space on either side, and still has to select the
  // jail form: the kind is trimmed and compared without regard to case.
  auto jail = curl("'" + d.url("/create?kind=%20JAIL%20") + "'");
  EXPECT_NE(jail.find("HTTP/1.1 200"), std::string::npos) << jail.substr(0, 400);
  EXPECT_NE(jail.find("id=\"kind-jail\" value=\"jail\" checked"), std::string::npos);
  EXPECT_NE(jail.find("hx-post=\"/jails\""), std::string::npos);
  for (auto line : {"<strong>c1</strong>: jail provisioning enabled",
                    "<strong>c2</strong>: jail provisioning disabled - not available for this workload type",
                    "<strong>c3</strong>: unreachable - not evidence either way, so this Comb stays selectable",
                    "<strong>c4</strong>: uses startup jail setting"})
    EXPECT_NE(jail.find(line), std::string::npos) << line;
  // The archive field: the userland archive offered, the installer refused with its reason beside it.
  EXPECT_NE(jail.find("<option value=\"base.txz\" data-label=\"base.txz - 14.1 userland\">"), std::string::npos);
  EXPECT_NE(jail.find("<li><code>FreeBSD-14.1-RELEASE-amd64-disc1.iso</code>: Base archive cannot be "
                      "&quot;FreeBSD-14.1-RELEASE-amd64-disc1.iso&quot;: FreeBSD-14.1-RELEASE-amd64-disc1.iso is a "
                      "bootable installer image."),
            std::string::npos);
  // The VM form is the fallback: it answers for its own path, for no kind at all and for the
  // unknown kind x.
  for (auto path : {"/vms/new", "/create", "/create?kind=x"}) {
    auto vm = curl(d.url(path));
    EXPECT_NE(vm.find("id=\"kind-vm\" value=\"vm\" checked"), std::string::npos) << path;
    // Compared with the jail page the two Combs change places: c4, which could take a jail, cannot
    // take a VM, while c2 can. Availability is judged per workload type, not per Comb.
    EXPECT_NE(vm.find("<strong>c4</strong>: no bhyve provisioning - not available for this workload type"),
              std::string::npos);
    EXPECT_NE(vm.find("<strong>c2</strong>: VM-capable"), std::string::npos);
    EXPECT_NE(vm.find("<option value=\"web\" data-node-id=\"c2\">web (Web server) - on c2</option>"), std::string::npos);
    EXPECT_NE(vm.find("install.iso.xz \u2014 unavailable: compressed media cannot be attached as installer media"),
              std::string::npos);
  }
  // The owner c2 is left out, since a replica on the owner's node is refused, while the
  // unreachable c3 is still offered. The search string runs on to the closing select tag, so a
  // further option would fail it.
  auto replicas = curl("'" + d.url("/create/replica-nodes?owner=c2") + "'");
  EXPECT_NE(replicas.find("<option value=\"\">None</option><option value=\"c1\">c1</option><option value=\"c3\">c3"
                          "</option><option value=\"c4\">c4</option></select>"),
            std::string::npos)
      << replicas;

  // Refused forms reach no keeperd; a good one does.
  auto kind = curl("-d 'kind=jail&id=v1&node_id=c1&vcpus=1&memory_mb=512' " + d.url("/vms"));
  EXPECT_NE(kind.find("\r\n\r\nThis form says it is creating a FreeBSD jail, but it was submitted to the virtual "
                      "machine create endpoint. Reload the page and pick the workload type again - the two halves of "
                      "the form have to agree"),
            std::string::npos)
      << kind;
  // The field is sent with an empty value and is refused all the same: its presence in the form
  // counts, not what it holds.
  auto fw = curl("-d 'id=j1&node_id=c1&hostname=j1&fw_direction=' " + d.url("/jails"));
  EXPECT_NE(fw.find("\r\n\r\nFirewall rules are a VM field: a jail uses the owning Comb&#39;s own pf ruleset"),
            std::string::npos)
      << fw;
  auto same = curl("-d 'id=j1&node_id=c2&replica_node_id=c2&hostname=j1' " + d.url("/jails"));
  EXPECT_NE(same.find("Replica node &quot;c2&quot; is the same node as the owner node &quot;c2&quot;"),
            std::string::npos)
      << same;
  // The file is opened anew on each call, so the result includes whatever was logged up to that
  // moment.
  auto logged = [&] {
    std::ifstream in(dir + "/calls");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The log is not empty by now, because building the pages made calls of their own. The method
  // name is therefore searched without a Comb id, which covers a create sent to any of the four.
  EXPECT_EQ(logged().find("CreateVM"), std::string::npos);
  EXPECT_EQ(logged().find("CreateJail"), std::string::npos);
  // Here fw_direction stands in the query string, not in the posted body, and the form is
  // accepted: the rule that refused it above looks at body fields only.
  auto ok = curl("-d 'kind=jail&id=j1&node_id=c1&hostname=j1.lab' '" + d.url("/jails?fw_direction=in") + "'");
  EXPECT_NE(ok.find("HX-Redirect: /jails\r\n"), std::string::npos) << ok;
  EXPECT_NE(logged().find("c1 CreateJail"), std::string::npos) << logged();
}

// Every browser rule of the guided page in headless Chromium, with a screenshot of each pane for a
// VM and for a jail.
TEST(FrontendProcess, GuidedCreationInTheBrowser) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  // An empty path leaves the -calllog flag out altogether.
  Driver d(guidedColony(""));
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_guided.js " + d.url("") + " " + out +
                    " 2>&1");
  EXPECT_EQ(result.find("FAIL"), std::string::npos) << result;
  // A check newly added to the script has to be listed here as well, or nobody would notice if it
  // stopped running; one that prints FAIL is caught by the line above either way.
  for (auto check : {"first-pane", "identity-derived", "enter-advances", "nothing-posted", "placement-lines",
                     "owner-options", "replica-without-owner", "replica-cleared-note", "image-fetch-cue",
                     "replica-locks-disk", "disk-default", "disk-larger-kept", "disk-none-unchanged",
                     "disk-smaller-raised", "clone-transfer", "refused-reasons", "review-vm", "kind-moves-owner",
                     "kind-applied", "template-clears-archive", "vnet-needs-network", "review-jail", "server-refuses",
                     "jail-submits-no-vm-fields", "submit-stays-disabled", "vm-submits-vm-fields",
                     "no-horizontal-scroll-600"})
    EXPECT_NE(result.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n" << result;
}

// The API keys, certificates, trust store and provenance pages in headless Chromium at both
// widths, against a fake keeperd whose inventory names openssl-made files.
TEST(FrontendProcess, MachineAreaScreenshots) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  std::string dir = core::testutil::TempDir("machine-shots");
  // soon.crt runs for 12 days and long.crt for 365. keyfirst.pem holds the private key ahead of
  // the certificate, so whatever reads it has to step over the key block to find the certificate.
  std::string made = run("cd " + dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout s.key -out "
                         "soon.crt -days 12 -subj /CN=soon 2>&1 && openssl req -x509 -newkey ec -pkeyopt "
                         "ec_paramgen_curve:P-256 -nodes -keyout l.key -out long.crt -days 365 -subj /CN=long 2>&1 && "
                         "cat l.key long.crt > keyfirst.pem && echo made");
  ASSERT_NE(made.find("made"), std::string::npos) << made;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Positive days lie in the past and negative ones in the future: at(-12) is now plus 1036800
  // seconds, in step with the 12 days of soon.crt. Times relative to now keep the ages on the
  // pages the same on whatever day the test runs.
  auto at = [&](long days) { return std::to_string(now - days * 86400); };
  // One statement writes the whole script, one line per keeperd method, and closes the file at its
  // end, before the driver loads it. The answers have to agree with each other: disk_size_mb goes
  // from unset to 20480 to 1048576, the value the config reports as current, and the certificate
  // paths name the files made above. One key name contains angle brackets, which the page has to
  // show as text.
  std::ofstream(dir + "/machine.script")
      << "Status answer manager_node_id: \"comb-a\" raft_reachable: true raft_leader_id: \"comb-a\" known_node_ids: "
         "\"comb-a\" known_node_ids: \"comb-b\"\n"
      << "ListAPIKeys answer keys { id: \"3f9c2a\" name: \"ferryd <ci>\" role: \"operator\" created_unix: " << at(40)
      << " } keys { id: \"81be07\" name: \"peer comb-b\" role: \"admin\" created_unix: " << at(2) << " }\n"
      << "ListOriginCertificates answer certificates { name: \"frontend\" service: \"frontend\" hostnames: "
         "\"comb-a.lab.example\" hostnames: \"varnel.lab.example\" cert_path: \""
      << dir << "/soon.crt\" expires_at_unix: " << at(-12) << " updated_at_unix: " << at(353)
      << " auto_renew: true } certificates { name: \"keeperd\" service: \"keeperd\" hostnames: \"comb-a.lab.example\" "
         "cert_path: \""
      << dir << "/long.crt\" updated_at_unix: " << at(1) << " }\n"
      << "ListLetsEncryptCertificates answer certificates { name: \"api\" service: \"ferryd\" hostnames: "
         "\"api.lab.example\" cert_path: \""
      << dir << "/keyfirst.pem\" expires_at_unix: " << at(-80) << " }\n"
      << "ListTrustedPeers answer peers { node_id: \"comb-b\" comb_name: \"rack-2\" fingerprint: "
         "\"SHA256:3A:91:0C:FE:44:7B:12:9D:A0:5E:C3:88:21:6F:B4:07:D9:E2:5C:1A:8B:36:F0:44:92:AD:7E:01:C5:3B:68:E9\" "
         "not_after_unix: "
      << at(-20) << " is_voter: true next { node_id: \"comb-b\" fingerprint: "
         "\"SHA256:77:02:AB:19:C4:E8:3D:50:96:1F:0A:BE:62:D7:48:93:2C:E5:71:0F:8A:B3:46:D2:19:C0:57:EE:3A:84:6B:01\" "
         "not_after_unix: "
      << at(-400) << " } } peers { node_id: \"comb-a\" fingerprint: "
         "\"SHA256:C1:5D:09:E7:32:AF:46:B8:0E:91:D3:6A:27:FC:58:04:BB:13:9E:C2:7D:40:A5:E8:36:0B:F4:91:22:6C:DE:57\" "
         "not_after_unix: "
      << at(-300) << " is_voter: true }\n"
      << "GetNodeConfig answer uplink: \"igb0\" disk_size_mb: 1048576 zfs_base: \"zroot/varnel\" config_changes { "
         "field: \"disk_size_mb\" previous: \"(unset)\" current: \"20480\" origin: \"default\" rationale: \"installer "
         "default\" changed_at_unix: "
      << at(500) << " } config_changes { field: \"disk_size_mb\" previous: \"20480\" current: \"1048576\" origin: "
                    "\"operator\" rationale: \"larger guests for the CI runners\" evidence: \"CHG-2211\" changed_at_unix: "
      << at(30) << " }\n"
      << "ListVMsLocal answer vms { id: \"ci-runner-1\" node_id: \"comb-a\" } vms { id: \"db-1\" node_id: \"comb-b\" "
         "replica_node_id: \"comb-a\" }\n"
      << "ListJailsLocal answer jails { id: \"dns\" node_id: \"comb-a\" }\n";
  Driver d({"-script", dir + "/machine.script"});
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  // The provenance page is asked for disk_size_mb because that is the field the script gives two
  // recorded changes.
  for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"/apikeys", "apikeys"},
           {"/certificates", "certificates"},
           {"/machine/trust", "trust"},
           {"/machine/why-is-this-set?field=disk_size_mb", "provenance"}}) {
    auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_screenshot.js '" + d.url(path) + "' " +
                      out + " x=y " + name + " 2>&1");
    EXPECT_NE(result.find("ok 1280"), std::string::npos) << path << "\n" << result;
    EXPECT_NE(result.find("no-horizontal-scroll 600"), std::string::npos) << path << "\n" << result;
    EXPECT_NE(result.find("no-horizontal-scroll 1280"), std::string::npos) << path << "\n" << result;
  }
}

// The settings pages in headless Chromium: the full page as an admin (forms) and as an operator
// (read-only values), and one section page, at both widths.
TEST(FrontendProcess, SettingsPagesScreenshots) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  // Two sessions of different roles come from one driver, so the admin and operator views are
  // drawn from the same settings.
  Driver d({"-login", "-session", "admin", "-session", "operator", "-script",
            std::string(src) + "/tests/e2e/testdata/frontend_settings.script"});
  std::string out = binDir() + "/tests/e2e/frontend-shots";
  // /machine is visited twice and only the cookie differs, so the names passed to the script have
  // to differ to tell the two runs apart.
  for (auto [path, who, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/machine", "admin", "machine-admin"},
           {"/machine", "operator", "machine-operator"},
           {"/machine/security", "admin", "machine-security"}}) {
    auto result = run("cd " + std::string(src) + " && node tests/e2e/frontend_screenshot.js " + d.url(path) + " " +
                      out + " '" + d.cookie(who) + "' " + name + " 2>&1");
    EXPECT_NE(result.find("ok 1280"), std::string::npos) << result;
    EXPECT_NE(result.find("no-horizontal-scroll 1280"), std::string::npos) << name << "\n" << result;
    EXPECT_NE(result.find("no-horizontal-scroll 600"), std::string::npos) << name << "\n" << result;
  }
}

}  // namespace
}  // namespace varnel
