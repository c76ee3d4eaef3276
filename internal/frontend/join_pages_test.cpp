// The Colony join pages: the window, the advert, the request actions, the ledger and the conversion
// to a joiner, over an in-process keeperd that logs every join request it is sent.
#include <gtest/gtest.h>

#include <mutex>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using httpserver::Recorder;
using httpserver::TestRequest;
using managerrpc::CallOptions;
using namespace std::chrono_literals;

// One fixed transport error for the whole file: the pure tests compare with refused().message(),
// the page tests with the same text escaped into a query, so a change of wording here has to be
// made in those expected addresses too.
core::Error refused() { return core::Error::New("rpc error: code = Unavailable desc = connection refused"); }

// This Comb's keeperd: the join methods answer as scripted (or fail with `fail`) and log their
// request as "Method {text form}".
class joinKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Guards the call log in take, count and answer. The tests script the answers below without
  // holding it, so they do that between requests and not during one.
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail = false;  // every join method fails in transport
  // An untouched answer is an empty message without an error, which the action handlers read as
  // success. The window is the exception: with neither a window nor an error set it reads as a
  // failed read, so page tests that care about its state script it first.
  api::GetColonyJoinWindowResponse window;
  std::map<std::string, api::GetColonyJoinWindowResponse> windowAt;  // by target_address
  api::OpenColonyJoinWindowResponse open;
  api::CloseColonyJoinWindowResponse close;
  api::ListJoinRequestsResponse list;
  api::VerifyJoinIntroductionResponse verify;
  api::ApproveJoinRequestResponse approve;
  api::PreflightApproveJoinRequestResponse preflight;
  api::CancelJoinRequestResponse cancel;
  api::GetJoinRequestStatusResponse status;
  api::ConvertStandaloneToJoinerResponse convert;
  // Stays empty until a conversion reaches keeperd, so a test can tell "not called" from "called
  // with no time left".
  std::optional<std::chrono::nanoseconds> convertDeadline;  // what the conversion's context had left
  bool convertContextEnded = false;
  // Apart from `fail` because ListVMsLocal does not go through answer(): a test can break the VM
  // list alone while the join methods keep working.
  std::string vmsError;  // ListVMsLocal's transport error; "" answers no VMs

  // Hands over the log and leaves it empty, so the next check sees only the calls made since this
  // one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  // Counts without emptying the log. The argument is either a bare method name, matched together
  // with the space that follows it in the log, or a complete log line with its request text. The
  // space keeps a name from matching a longer one that begins the same way.
  size_t count(const std::string& method) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(method + " ", 0) == 0 || c == method;
    return n;
  }

  // The common path of the scripted join methods. The call is logged before `fail` is looked at,
  // so a call that fails in transport is counted as well. ShortDebugString leaves out proto3
  // fields that hold their default, which is why a request with nothing filled in is logged as
  // "Method {}".
  template <class Answer>
  core::Result<Answer> answer(const std::string& method, const google::protobuf::Message& req, const Answer& a) {
    std::lock_guard lock(mu);
    calls.push_back(method + " {" + req.ShortDebugString() + "}");
    if (fail) return refused();
    return a;
  }

  // Neither logged nor subject to `fail`: with the join methods down, the rest of the page still
  // learns that this node is c1.
  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&,
                                           const CallOptions&) override {
    api::StatusResponse s;
    s.set_manager_node_id("c1");
    s.add_known_node_ids("c1");
    return s;
  }
  core::Result<api::GetColonyJoinWindowResponse> GetColonyJoinWindow(const core::Context&,
                                                                     const api::GetColonyJoinWindowRequest& req,
                                                                     const CallOptions&) override {
    // The page's own window read sends no target address and falls through to `window`; an advert
    // read carries the member's address and can be given an answer of its own.
    auto it = windowAt.find(req.target_address());
    return answer("GetColonyJoinWindow", req, it == windowAt.end() ? window : it->second);
  }
  core::Result<api::OpenColonyJoinWindowResponse> OpenColonyJoinWindow(const core::Context&,
                                                                       const api::OpenColonyJoinWindowRequest& req,
                                                                       const CallOptions&) override {
    return answer("OpenColonyJoinWindow", req, open);
  }
  core::Result<api::CloseColonyJoinWindowResponse> CloseColonyJoinWindow(const core::Context&,
                                                                         const api::CloseColonyJoinWindowRequest& req,
                                                                         const CallOptions&) override {
    return answer("CloseColonyJoinWindow", req, close);
  }
  core::Result<api::ListJoinRequestsResponse> ListJoinRequests(const core::Context&,
                                                               const api::ListJoinRequestsRequest& req,
                                                               const CallOptions&) override {
    return answer("ListJoinRequests", req, list);
  }
  core::Result<api::VerifyJoinIntroductionResponse> VerifyJoinIntroduction(
      const core::Context&, const api::VerifyJoinIntroductionRequest& req, const CallOptions&) override {
    return answer("VerifyJoinIntroduction", req, verify);
  }
  core::Result<api::ReissueJoinSecondPinResponse> ReissueJoinSecondPin(const core::Context&,
                                                                       const api::ReissueJoinSecondPinRequest& req,
                                                                       const CallOptions&) override {
    // Reissue, reject and purge have no scripted answer: they succeed with an empty message unless
    // `fail` is set.
    return answer("ReissueJoinSecondPin", req, api::ReissueJoinSecondPinResponse());
  }
  core::Result<api::ApproveJoinRequestResponse> ApproveJoinRequest(const core::Context&,
                                                                   const api::ApproveJoinRequestRequest& req,
                                                                   const CallOptions&) override {
    return answer("ApproveJoinRequest", req, approve);
  }
  core::Result<api::RejectJoinRequestResponse> RejectJoinRequest(const core::Context&,
                                                                 const api::RejectJoinRequestRequest& req,
                                                                 const CallOptions&) override {
    return answer("RejectJoinRequest", req, api::RejectJoinRequestResponse());
  }
  core::Result<api::PurgeJoinRequestResponse> PurgeJoinRequest(const core::Context&,
                                                               const api::PurgeJoinRequestRequest& req,
                                                               const CallOptions&) override {
    return answer("PurgeJoinRequest", req, api::PurgeJoinRequestResponse());
  }
  core::Result<api::PreflightApproveJoinRequestResponse> PreflightApproveJoinRequest(
      const core::Context&, const api::PreflightApproveJoinRequestRequest& req, const CallOptions&) override {
    return answer("PreflightApproveJoinRequest", req, preflight);
  }
  core::Result<api::CancelJoinRequestResponse> CancelJoinRequest(const core::Context&,
                                                                 const api::CancelJoinRequestRequest& req,
                                                                 const CallOptions&) override {
    return answer("CancelJoinRequest", req, cancel);
  }
  core::Result<api::GetJoinRequestStatusResponse> GetJoinRequestStatus(const core::Context&,
                                                                       const api::GetJoinRequestStatusRequest& req,
                                                                       const CallOptions&) override {
    return answer("GetJoinRequestStatus", req, status);
  }
  core::Result<api::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const api::ListVMsLocalRequest&,
                                                       const CallOptions&) override {
    // Left out of the log, so a Machine page's VM read does not show up among the calls a test
    // compares.
    if (!vmsError.empty()) return core::Error::New(vmsError);
    return api::ListVMsLocalResponse();
  }
  core::Result<api::ConvertStandaloneToJoinerResponse> ConvertStandaloneToJoiner(
      const core::Context& ctx, const api::ConvertStandaloneToJoinerRequest& req, const CallOptions&) override {
    // Both are read while the call is running, before answer() can fail it, so they show the
    // context as keeperd received it. Looking at the context after the handler returned would tell
    // nothing, since the handler cancels it itself.
    convertDeadline = ctx.Remaining();
    convertContextEnded = ctx.Done();
    return answer("ConvertStandaloneToJoiner", req, convert);
  }
};

// Accepts every name and password. What a user may do then depends on the role map alone, and
// Fixture::Do creates sessions directly without passing through here.
class anyPassword : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string&) override {
    return true;
  }
};

// A server over one scripted keeperd. Without a login the tests reach the admin pages with no
// cookie; withLogin adds an authenticator and two roles, and is needed wherever a test compares
// what an admin and an operator get.
struct Fixture {
  explicit Fixture(bool withLogin = false) {
    keeperd = std::make_shared<joinKeeperd>();
    Deps d;
    // Shared with the fixture's own pointer, so a test can change the scripted answers after the
    // server has been built and the next request sees them.
    d.client = keeperd;
    // The same name that Status reports as the manager's node id.
    d.hostname = [] { return "c1"; };
    if (withLogin) {
      d.auth = std::make_shared<anyPassword>();
      d.roleMap = {{"ada", "admin"}, {"olu", "operator"}};
    }
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  // Sends one request through the server's whole handler, so routing and role checks take part. A
  // body is marked as a URL-encoded form, without which ParseForm would not read its fields; an
  // empty body goes out with no content type.
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& user = "") {
    TestRequest r(method, target, body);
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    // Each call with a user creates a new session. The user has to be a key of roleMap, "ada" or
    // "olu", because the role found for the name is dereferenced to create it.
    if (!user.empty()) r.Set("Cookie", "varnel_session=" + *server->sessions().Create(user, *server->roleOf(user)));
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Only the join methods' log lines.
  std::vector<std::string> joinCalls() {
    // Takes the log as it reads it: a second call straight after the first returns nothing. The
    // filter looks for "Join" anywhere in the line, which lets ConvertStandaloneToJoiner through
    // as well.
    std::vector<std::string> out;
    for (auto& c : keeperd->take())
      if (c.find("Join") != std::string::npos) out.push_back(c);
    return out;
  }
  std::shared_ptr<joinKeeperd> keeperd;
  std::unique_ptr<Server> server;
};

bool has(const std::string& body, const std::string& what) { return body.find(what) != std::string::npos; }

// Lets a test compare page text with the message as it was written, quotes and all. The ampersand
// has to come last: "&amp;lt;" then ends as "&lt;", the text the page shows, whereas decoding it
// first would go on to turn it into "<".
std::string unescapeHTML(std::string s) {
  for (auto [from, to] : {std::pair{"&#34;", "\""}, std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"},
                          std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    // Searches from the start again after each replacement. Every replacement is shorter than what
    // it replaces, so the loop ends.
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  }
  return s;
}

// The 400 ms past the whole second are deliberate: they make an expiry at 1'800'000'000 already
// past and one at 1'800'000'001 still ahead by 0.6 s, the two sides of the boundary the window
// tests check.
const joinClock::time_point kNow = joinClock::from_time_t(1'800'000'000) + 400ms;

// The opening time is fixed at ten minutes before kNow's second, and only the expiry is the
// caller's. Tests that pass kNow give a fixed expiry; tests that fetch a page have to give one
// counted from the running clock, or the window would be judged against the wrong time.
api::GetColonyJoinWindowResponse openWindow(int64_t expiresAt, bool enabled = true) {
  api::GetColonyJoinWindowResponse a;
  a.mutable_window()->set_enabled(enabled);
  a.mutable_window()->set_opened_by("c2");
  a.mutable_window()->set_opened_at_unix(1'800'000'000 - 600);
  a.mutable_window()->set_expires_at_unix(expiresAt);
  return a;
}

// ---- the window, pure ----

TEST(JoinWindow, ReadsEachAnswerAsItsState) {
  api::GetColonyJoinWindowResponse closed, nearlyClosed, neither;
  closed.set_error(kClosedJoinWindowText);
  std::string changed = kClosedJoinWindowText;
  // Changes the last byte and keeps the length, so a comparison by length or by prefix would
  // wrongly take this text for the closed one.
  changed.back() = 'N';
  nearlyClosed.set_error(changed);
  // Pins the length of the text that "closed" is recognised by. An edit that adds or drops a
  // character shows up here before the comparisons below.
  ASSERT_EQ(std::strlen(kClosedJoinWindowText), 171u);
  // Live and failed are separate answers: a window that is shut, expired or disabled is known not
  // to be live and is no failed read. Only a transport error, an unfamiliar refusal or an answer
  // with neither window nor reason counts as failed. At kNow, 0.4 s into the second, an expiry at
  // 1'800'000'000 has passed, while 1'800'000'001 is still open.
  struct Case {
    const char* name;
    core::Result<api::GetColonyJoinWindowResponse> answer;
    bool live, failed;
    std::string error;
  } cases[] = {
      {"transport", refused(), false, true, refused().message()},
      {"closed", closed, false, false, kClosedJoinWindowText},
      {"one byte off", nearlyClosed, false, true, changed},
      {"neither", neither, false, true,
       "the Colony's join window could not be read: keeperd returned neither a window nor a reason"},
      {"expires this second", openWindow(1'800'000'000), false, false,
       "the join window opened at " + core::FormatRFC3339Unix(1'800'000'000 - 600, true) + " expired at " +
           core::FormatRFC3339Unix(1'800'000'000, true)},
      {"expires next second", openWindow(1'800'000'001), true, false, ""},
      {"disabled", openWindow(1'800'000'900, false), false, false, ""},
  };
  for (auto& c : cases) {
    auto v = colonyJoinWindowFrom(c.answer, kNow);
    EXPECT_EQ(v.Live, c.live) << c.name;
    EXPECT_EQ(v.ReadFailed, c.failed) << c.name;
    EXPECT_EQ(v.Error, c.error) << c.name;
    // The view keeps the instant it was judged at, and the remaining time is counted from that
    // instant, not from a later look at the clock.
    EXPECT_EQ(v.Now, kNow) << c.name;
  }
  EXPECT_EQ(colonyJoinWindowFrom(openWindow(1'800'000'001), kNow).remaining(), 0s);  // 0.6 s truncated
  EXPECT_EQ(colonyJoinWindowFrom(openWindow(1'800'000'001), kNow).OpenedBy, "c2");
}

TEST(JoinWindow, RemainingTextAndDeadline) {
  // Parts that are zero are left out and the units stay plural, so 60 gives "1 minutes". From an
  // hour up the seconds are dropped and not rounded: 7199 is 1 h 59 min 59 s and gives "1 hours 59
  // minutes". The first case has 500 seconds left but is not live, and the flag wins over the
  // arithmetic.
  struct Case {
    int64_t left;
    bool live;
    const char* text;
  } cases[] = {{500, false, "no time left"},        {59, true, "59 seconds"},
               {60, true, "1 minutes"},             {90, true, "1 minutes 30 seconds"},
               {3600, true, "1 hours"},             {3661, true, "1 hours 1 minutes"},
               {7199, true, "1 hours 59 minutes"}};
  for (const auto& c : cases) {
    colonyJoinWindowView v;
    v.Live = c.live;
    v.Now = joinClock::from_time_t(1'800'000'000);
    v.ExpiresAtUnix = 1'800'000'000 + c.left;
    EXPECT_EQ(remainingText(v), c.text) << c.left;
  }
  // Zero and negative instants stand for no deadline and give a dash, not a date around 1970.
  EXPECT_EQ(deadlineLocal(0), "-");
  EXPECT_EQ(deadlineLocal(-5), "-");
  EXPECT_EQ(deadlineLocal(1'800'000'000), localUnixText(1'800'000'000, "%Y-%m-%d %H:%M:%S %Z"));
}

TEST(JoinWindow, DurationFieldAndNotice) {
  // A blank field means "no duration asked for" and becomes 0, which leaves the field out of the
  // request. A typed "0" is something else and is refused below, so the two must not be merged.
  EXPECT_EQ(*joinWindowDurationFromForm(""), 0);
  EXPECT_EQ(*joinWindowDurationFromForm("  "), 0);
  EXPECT_EQ(*joinWindowDurationFromForm(" 600 "), 600);
  // Twenty nines do not fit in 64 bits and have to be refused, not cut down to some other number.
  // "6 00" shows that only the outer spaces are trimmed, and "0x10" that just decimal digits are
  // read.
  for (const char* bad : {"0", "-5", "1.5", "abc", "99999999999999999999", "6 00", "0x10"}) {
    auto d = joinWindowDurationFromForm(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().message(),
              std::string("the window duration must be a whole number of seconds greater than zero, not \"") + bad +
                  "\"");
  }
  // Minutes are rounded up: 61 s becomes 2 minutes, while 900 s is exactly 15. With 0 the notice
  // leaves the duration out instead of saying "0 minutes".
  EXPECT_EQ(joinWindowOpenedNotice(61),
            "Join window open for 2 minutes. It closes on its own; close it early if the new Comb joins sooner.");
  EXPECT_EQ(joinWindowOpenedNotice(900),
            "Join window open for 15 minutes. It closes on its own; close it early if the new Comb joins sooner.");
  EXPECT_EQ(joinWindowOpenedNotice(0), "Join window open. It closes on its own.");
}

// ---- the window on the Machine page ----

TEST(JoinWindowPages, OpenRefusesABadDurationWithoutAsking) {
  Fixture f;
  // The answer is the Machine page itself with code 200, not a redirect, and it quotes the value
  // as typed. The body is unescaped first because the quotes around the value arrive as entities.
  // The zero count shows that the check comes before keeperd is asked.
  for (const char* bad : {"abc", "0", "-5", "1.5", "99999999999999999999"}) {
    auto rec = f.Do("POST", "/machine/join-window/open", std::string("duration_seconds=") + bad);
    EXPECT_EQ(rec.code(), 200) << bad;
    EXPECT_TRUE(has(unescapeHTML(rec.body()), std::string("not \"") + bad + "\"")) << bad;
    EXPECT_TRUE(has(rec.body(), "Join a Colony")) << bad;
    EXPECT_EQ(f.keeperd->count("OpenColonyJoinWindow"), 0u) << bad;
  }
}

TEST(JoinWindowPages, OpenAndCloseRedirectWithTheirNotice) {
  Fixture f;
  // The notice is built from the duration keeperd says it applied, not from the form: the field is
  // blank here, the request goes out empty, and the page still reports 900 s as 15 minutes.
  f.keeperd->open.set_applied_duration_seconds(900);
  auto rec = f.Do("POST", "/machine/join-window/open", "duration_seconds=");
  EXPECT_EQ(rec.code(), 302);
  EXPECT_EQ(rec.header().Get("Location"),
            "/machine?join_window_notice=Join+window+open+for+15+minutes.+It+closes+on+its+own%3B+close+it+early+if+"
            "the+new+Comb+joins+sooner.");
  EXPECT_EQ(f.joinCalls(), std::vector<std::string>{"OpenColonyJoinWindow {}"});
  // In a form "+" stands for a space, so the field holds " 600 " and is trimmed to 600 before it
  // is sent.
  f.Do("POST", "/machine/join-window/open", "duration_seconds=+600+");
  EXPECT_EQ(f.joinCalls(), std::vector<std::string>{"OpenColonyJoinWindow {duration_seconds: 600}"});

  auto closed = f.Do("POST", "/machine/join-window/close");
  EXPECT_EQ(closed.code(), 302);
  EXPECT_EQ(closed.header().Get("Location"),
            "/machine?join_window_notice=Join+window+closed.+This+Colony+is+not+accepting+new+members.");

  // The notice comes back as a banner; a live window offers only "Close now".
  f.keeperd->window = openWindow(std::chrono::system_clock::to_time_t(joinClock::now()) + 600);
  // The notice is shown from the query alone, independent of the window's state, so this page
  // carries "Join window closed." beside a window that is open. The state decides which form is
  // offered.
  auto page = f.Do("GET", "/machine?join_window_notice=Join+window+closed.");
  EXPECT_TRUE(has(page.body(), "<div class=\"success-banner\" role=\"status\">Join window closed.</div>"));
  EXPECT_TRUE(has(page.body(), "action=\"/machine/join-window/close\""));
  EXPECT_FALSE(has(page.body(), "action=\"/machine/join-window/open\""));
  EXPECT_TRUE(has(page.body(), " left), opened by c2</p>"));
}

TEST(JoinWindowPages, KeeperdRefusalsRenderTheMachinePage) {
  Fixture f;
  // A refusal inside a successful answer. It takes a different path from the transport failure
  // further down, yet both have to end as a rendered page that shows the reason.
  f.keeperd->open.set_error("the requested window exceeds colony_join_window_seconds (900)");
  auto rec = f.Do("POST", "/machine/join-window/open", "duration_seconds=5000");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(has(rec.body(), "the requested window exceeds colony_join_window_seconds (900)"));
  // This also breaks the window read the page makes while it is being rendered, so the page below
  // has a failed close and an unknown window state at once.
  f.keeperd->fail = true;
  auto down = f.Do("POST", "/machine/join-window/close");
  EXPECT_EQ(down.code(), 200);
  EXPECT_TRUE(has(down.body(), "connection refused"));
  // An unreadable window is never offered the open form.
  EXPECT_FALSE(has(down.body(), "action=\"/machine/join-window/open\""));
  EXPECT_TRUE(has(down.body(), "That is not a closed window"));
}

TEST(JoinWindowPages, ClosedWindowOffersTheOpenForm) {
  Fixture f;
  // The exact closed text makes this a known state, and only then is the open form offered; any
  // other error text would count as an unreadable window.
  f.keeperd->window.set_error(kClosedJoinWindowText);
  auto page = f.Do("GET", "/machine");
  EXPECT_TRUE(has(page.body(), "action=\"/machine/join-window/open\""));
  EXPECT_TRUE(has(page.body(), "Closed."));
  EXPECT_TRUE(has(page.body(), "placeholder=\"900\""));
}

// ---- the advert ----

TEST(ColonyAdvert, AsksTheMemberOnItsFixedPort) {
  Fixture f;
  struct Case {
    const char* query;
    const char* asked;
  } cases[] = {{"10.0.0.5:9000", "10.0.0.5:17700"}, {"fe80::1", "[fe80::1]:17700"}, {"+c2+", "c2:17700"}};
  for (const auto& c : cases) {
    auto rec = f.Do("GET", std::string("/machine/colony-advert?colony_target_address=") + c.query);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(f.joinCalls(),
              std::vector<std::string>{std::string("GetColonyJoinWindow {target_address: \"") + c.asked + "\"}"});
  }
  // Without an address there is nothing to ask: the page shows its form and no call goes to
  // keeperd.
  auto blank = f.Do("GET", "/machine/colony-advert");
  EXPECT_EQ(blank.code(), 200);
  EXPECT_TRUE(f.joinCalls().empty());
  EXPECT_TRUE(has(blank.body(), "Read an advertisement"));
  EXPECT_TRUE(has(blank.body(), "Give the address of a member"));
}

TEST(ColonyAdvert, OnlyTheExactClosedTextIsClosed) {
  const std::string target = "10.0.0.5:17700";
  api::GetColonyJoinWindowResponse closed, refusal, empty;
  closed.set_error(kClosedJoinWindowText);
  refusal.set_error("peer address \"[::1]:17700\" is not in the join allowlist");
  // Touching the window marks it as present although its fields stay empty. That makes a member
  // that answered with a window that is not live, in contrast to the wholly empty answer below,
  // which has neither a window nor a reason and is an error.
  empty.mutable_window();
  auto c = colonyAdvertFrom(target, closed, kNow);
  EXPECT_EQ(c.Closed, kClosedJoinWindowText);
  EXPECT_FALSE(c.ReadFailed);
  // keeperd answered, but with a reason other than the closed text. Showing it as a closed window
  // would send the reader to wait for an opening when the actual obstacle is the allowlist.
  auto r = colonyAdvertFrom(target, refusal, kNow);
  EXPECT_TRUE(r.Closed.empty());
  EXPECT_TRUE(r.ReadFailed);
  // A transport failure names the address that was tried in front of the error, so a mistyped
  // target can be seen from the message.
  auto t = colonyAdvertFrom(target, refused(), kNow);
  EXPECT_EQ(t.Error, "reaching 10.0.0.5:17700: " + refused().message());
  EXPECT_TRUE(t.ReadFailed);
  auto e = colonyAdvertFrom(target, empty, kNow);
  EXPECT_TRUE(e.Reachable);
  EXPECT_FALSE(e.Window.Live);
  EXPECT_EQ(colonyAdvertFrom(target, api::GetColonyJoinWindowResponse(), kNow).Error,
            "10.0.0.5:17700 returned neither a window nor a reason");

  // Hostile addresses end as keeperd's refusal, shown as a failed read.
  Fixture f;
  // The first two decode to "[::1", with its bracket left open, and to "a b"; the third is 500
  // characters long. The scripted keeperd does not look at the address, so what is checked is that
  // each gets through to its refusal and is shown as a failed read, not as a closed window or a
  // server error.
  for (const std::string& bad : std::vector<std::string>{"%5B%3A%3A1", "a+b", std::string(500, 'x')}) {
    f.keeperd->window = refusal;
    auto rec = f.Do("GET", "/machine/colony-advert?colony_target_address=" + bad);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_TRUE(has(rec.body(), "The advertisement could not be read.")) << bad;
    EXPECT_FALSE(has(rec.body(), "The join window is closed.")) << bad;
  }
}

TEST(ColonyAdvert, ReachableMemberShowsItsIdentity) {
  Fixture f;
  // Stored under the address with the fixed port, since that is what the page asks for after a
  // user types 10.0.0.5. The reference stays valid in a std::map, so the change made to it further
  // down is seen by the second request.
  auto& a = f.keeperd->windowAt["10.0.0.5:17700"];
  a = openWindow(std::chrono::system_clock::to_time_t(joinClock::now()) + 900);
  a.set_colony_node_id("c1");
  a.set_colony_name("colony.example");
  (*a.mutable_keeperd_fingerprints())["c2"] = "SHA256:bb";
  (*a.mutable_keeperd_fingerprints())["c1"] = "SHA256:aa";
  auto rec = f.Do("GET", "/machine/colony-advert?colony_target_address=10.0.0.5");
  EXPECT_TRUE(has(rec.body(), "colony.example"));
  EXPECT_TRUE(has(rec.body(), "not published"));  // the leader
  // c2 was inserted first and c1 is still expected first. A protobuf map has no defined iteration
  // order, so the page has to sort; otherwise the list could change from one reload to the next.
  EXPECT_LT(rec.body().find("SHA256:aa"), rec.body().find("SHA256:bb"));
  EXPECT_TRUE(has(rec.body(), "Check another member"));
  EXPECT_TRUE(has(rec.body(), "value=\"10.0.0.5\""));
  // Without fingerprints the page says so in a sentence and drops the list element altogether, so
  // an empty list cannot pass for a published one.
  a.clear_keeperd_fingerprints();
  auto none = f.Do("GET", "/machine/colony-advert?colony_target_address=10.0.0.5");
  EXPECT_TRUE(has(none.body(), "No keeperd fingerprints are published."));
  EXPECT_FALSE(has(none.body(), "join-advert-fingerprints"));
}

// ---- join requests ----

TEST(JoinRequests, ConvertsTheRecordsWords) {
  api::PendingJoinRequest r;
  // No record at all still gives a usable view: pending, introduced, with the limit of five
  // attempts filled in. Callers need no null check of their own.
  auto v = fromRPCJoinRequest(nullptr);
  EXPECT_EQ(v.Status, "pending");
  EXPECT_EQ(v.Stage, "introduced");
  EXPECT_EQ(v.AttemptsMax, 5u);
  // The raw numbers 0, 1 and 9 all come out as pending, so a number without a word of its own is
  // not shown as a decision somebody took.
  for (int s : {0, 1, 9}) {
    r.set_status(static_cast<api::JoinRequestStatus>(s));
    EXPECT_EQ(fromRPCJoinRequest(&r).Status, "pending") << s;
  }
  r.set_status(api::JOIN_REQUEST_STATUS_CANCELLED);
  EXPECT_EQ(fromRPCJoinRequest(&r).Status, "cancelled");
  // The same record is changed step by step from here on, so earlier values stay set. The PIN's
  // expiry needs both the code_verified stage and an instant: first the instant is missing, then
  // both are there, and in the authorized stage the text is empty again although 1'800'000'300 is
  // still in the record.
  r.set_stage(api::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  EXPECT_EQ(fromRPCJoinRequest(&r).SecondPinExpires, "");
  r.set_second_pin_expires_at_unix(1'800'000'300);
  EXPECT_EQ(fromRPCJoinRequest(&r).SecondPinExpires, localUnixText(1'800'000'300, "%H:%M:%S %Z"));
  r.set_stage(api::JOIN_REQUEST_STAGE_AUTHORIZED);
  EXPECT_EQ(fromRPCJoinRequest(&r).SecondPinExpires, "");
  // An index alone proves nothing while the joiner has not reported its log: 7 without the
  // observed flag reads as "not reported". Once the flag is set, the same 7 means a log that has
  // to be wiped.
  r.set_joiner_last_log_index(7);
  EXPECT_EQ(fromRPCJoinRequest(&r).JoinerLogState,
            "not reported - approval will be refused until this Comb re-requests with evidence");
  r.set_joiner_log_state_observed(true);
  EXPECT_EQ(fromRPCJoinRequest(&r).JoinerLogState,
            "NOT empty (index 7) - this Comb carries a previous log and cannot be approved until it is wiped");
  // Text areas send CRLF line ends, so the carriage return has to be trimmed along with the
  // spaces. Blank lines are dropped; order and duplicates are kept, so "x" given twice is sent
  // twice.
  EXPECT_EQ(fingerprintListFromForm("a\r\n\r\n b \r\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fingerprintListFromForm("x\nx\n"), (std::vector<std::string>{"x", "x"}));
}

TEST(JoinRequestActions, EachSendsItsFieldsWithTheIdFromThePath) {
  Fixture f;
  // Where the path carries an id it wins over the form's request_id, so "other" must not show up
  // in the log. Cancelling has no id in its path and takes it from the form. The code and the
  // second PIN are trimmed, but the confirm phrase keeps its trailing space, because the phrase
  // goes out as it was typed.
  struct Case {
    const char* target;
    const char* body;
    const char* logged;
  } cases[] = {
      {"/join-requests/jr-1/verify", "request_id=other&introduction_code=+123456+&fingerprints=a%0D%0A%0D%0A+b+%0D%0Ac",
       "VerifyJoinIntroduction {request_id: \"jr-1\" introduction_code: \"123456\" fingerprints: \"a\" fingerprints: "
       "\"b\" fingerprints: \"c\"}"},
      {"/join-requests/jr-1/reissue-pin", "request_id=other", "ReissueJoinSecondPin {request_id: \"jr-1\"}"},
      {"/join-requests/jr-1/reject", "", "RejectJoinRequest {request_id: \"jr-1\"}"},
      {"/join-requests/jr-1/purge", "", "PurgeJoinRequest {request_id: \"jr-1\"}"},
      {"/join-requests/jr-1/approve", "second_pin=+12345678+&confirm_phrase=hqj-bnqby-ssi-pwta+",
       "ApproveJoinRequest {request_id: \"jr-1\" confirm_phrase: \"hqj-bnqby-ssi-pwta \" second_pin: \"12345678\"}"},
      {"/join-requests/jr-1/preflight", "", "PreflightApproveJoinRequest {request_id: \"jr-1\"}"},
      {"/machine/join-colony/cancel", "request_id=jr-9&target_address=10.0.0.5%3A17700",
       "CancelJoinRequest {request_id: \"jr-9\" target_address: \"10.0.0.5:17700\"}"},
  };
  // joinCalls empties the log each time round, so comparing with a one-element list shows that the
  // action made this call and no second one, in the same request.
  for (const auto& c : cases) {
    auto rec = f.Do("POST", c.target, c.body);
    EXPECT_EQ(rec.code(), 302) << c.target;
    EXPECT_EQ(f.joinCalls(), std::vector<std::string>{c.logged}) << c.target;
  }
}

TEST(JoinRequestActions, OutcomeRedirects) {
  Fixture f;
  // Performs the request and keeps only the redirect target, which is where these actions report
  // their outcome.
  auto location = [&](const std::string& target, const std::string& body = "") {
    return f.Do("POST", target, body).header().Get("Location");
  };
  EXPECT_EQ(location("/join-requests/jr-1/reject"), "/");
  f.keeperd->verify.set_error("code mismatch; 1 of 5 attempts used, can't retry 'soon'");
  EXPECT_EQ(location("/join-requests/jr-1/verify", "introduction_code=1"),
            "/?join_request_error=code+mismatch%3B+1+of+5+attempts+used%2C+can%27t+retry+%27soon%27");
  // This refusal is about stage one, so the redirect also carries the request's id, which lets the
  // overview point at that request's stage-one form. The id is decoded from the path and escaped
  // anew for the query: "jr%202" becomes "jr 2" and then "jr+2".
  f.keeperd->approve.set_error("the first code and fingerprints have to be verified on this Colony's page first");
  EXPECT_EQ(location("/join-requests/jr%202/approve", "second_pin=1"),
            "/?join_request_error=the+first+code+and+fingerprints+have+to+be+verified+on+this+Colony%27s+page+first"
            "&join_request_stage1_request_id=jr+2");
  // The error set above would otherwise still be in the answer, and the approval would be reported
  // as failed instead of waiting for a second Admin.
  f.keeperd->approve.Clear();
  f.keeperd->approve.set_awaiting_second_authorization(true);
  f.keeperd->approve.set_second_authorization_required("approved by c1; a second Admin on another Comb must approve");
  EXPECT_EQ(location("/join-requests/jr-1/approve", "second_pin=1"),
            "/?join_request_awaiting_second=approved+by+c1%3B+a+second+Admin+on+another+Comb+must+approve");
  // No findings yet: the detail parameter is still present, but empty.
  f.keeperd->preflight.set_verdict("allow");
  EXPECT_EQ(location("/join-requests/jr-1/preflight"),
            "/?preflight_request_id=jr-1&preflight_verdict=allow&preflight_detail=");
  f.keeperd->preflight.add_findings()->set_detail("quorum of 3 survives");
  EXPECT_EQ(location("/join-requests/jr-1/preflight"),
            "/?preflight_request_id=jr-1&preflight_verdict=allow&preflight_detail=quorum+of+3+survives");
  // A preflight that could not be run is reported as its own verdict, "unknown", with the error as
  // its detail. An approval that fails the same way goes to join_request_error instead, so the two
  // must not share one redirect.
  f.keeperd->fail = true;
  EXPECT_EQ(location("/join-requests/jr-1/approve", "second_pin=1"),
            "/?join_request_error=rpc+error%3A+code+%3D+Unavailable+desc+%3D+connection+refused");
  EXPECT_EQ(location("/join-requests/jr-1/preflight"),
            "/?preflight_request_id=jr-1&preflight_verdict=unknown&preflight_detail=rpc+error%3A+code+%3D+"
            "Unavailable+desc+%3D+connection+refused");
}

TEST(JoinRequestActions, CancelReportsAFailure) {
  Fixture f;
  // The untouched answer counts as success, and success carries no notice: the redirect is the
  // bare page.
  EXPECT_EQ(f.Do("POST", "/machine/join-colony/cancel", "request_id=jr-9").header().Get("Location"), "/machine");
  f.keeperd->cancel.set_error("join request jr-9 not found");
  auto rec = f.Do("POST", "/machine/join-colony/cancel", "request_id=jr-9");
  EXPECT_EQ(rec.header().Get("Location"), "/machine?join_cancel_error=join+request+jr-9+not+found");
  f.keeperd->fail = true;
  EXPECT_EQ(f.Do("POST", "/machine/join-colony/cancel", "request_id=jr-9").header().Get("Location"),
            "/machine?join_cancel_error=rpc+error%3A+code+%3D+Unavailable+desc+%3D+connection+refused");
  // Empties the log so the count below covers the malformed form alone and not the cancellations
  // sent before it.
  f.keeperd->take();
  // An unparsable form sends nothing.
  EXPECT_EQ(f.Do("POST", "/machine/join-colony/cancel", "request_id=%zz").header().Get("Location"), "/machine");
  // `fail` is still set at this point. Had the form been sent on, the call would have been logged
  // and the redirect would carry the transport error.
  EXPECT_EQ(f.keeperd->count("CancelJoinRequest"), 0u);
  // The cancel error below comes from the query, so keeperd's join methods can answer normally
  // again while the page is rendered.
  f.keeperd->fail = false;
  auto page = f.Do("GET", "/machine?join_cancel_error=join+request+jr-9+not+found");
  EXPECT_TRUE(has(page.body(), "The request could not be cancelled: join request jr-9 not found"));
}

TEST(JoinRequestActions, MalformedFormsNeverFail) {
  Fixture f;
  // "%zz" is a broken escape, so reading the form fails. The handlers may answer with a redirect
  // or with a page, but not with an error status, and nothing from such a form may be acted on.
  for (const char* target : {"/join-requests/jr-1/verify", "/join-requests/jr-1/approve",
                             "/machine/join-window/open", "/machine/convert-to-joiner"}) {
    auto rec = f.Do("POST", target, "a=%zz");
    EXPECT_TRUE(rec.code() == 302 || rec.code() == 200) << target << " " << rec.code();
  }
  for (const auto& call : f.joinCalls()) EXPECT_EQ(call, "GetColonyJoinWindow {}");  // the page's own read
}

TEST(JoinRequestActions, GuidedEntryAndLedgerRefuseHead) {
  // The login is needed because the two routes ask for different roles: the operator olu is passed
  // on by the guided entry but gets 403 from the ledger. HEAD is sent as the admin ada, so its 405
  // can only come from the method and not from a missing role.
  Fixture f(true);
  auto guided = f.Do("GET", "/colony/join/guided", "", "olu");
  EXPECT_EQ(guided.code(), 303);
  EXPECT_EQ(guided.header().Get("Location"), "/machine#join-colony");
  for (const char* target : {"/colony/join/guided", "/machine/join"}) {
    auto head = f.Do("HEAD", target, "", "ada");
    EXPECT_EQ(head.code(), 405) << target;
  }
  EXPECT_EQ(f.Do("GET", "/machine/join", "", "ada").code(), 200);
  EXPECT_EQ(f.Do("GET", "/machine/join", "", "olu").code(), 403);
}

TEST(JoinRequestActions, JoinColonyPostStartsNothing) {
  Fixture f;
  // The posted target is not used. The answer is a page explaining where a join is started, with
  // code 200.
  auto rec = f.Do("POST", "/machine/join-colony", "target=10.0.0.5");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(has(rec.body(), "a join is started on the joining Comb, not here"));
  EXPECT_TRUE(f.joinCalls().empty());  // not even the window is read
}

TEST(JoinColonyResult, TheJoiningCombsOwnRequest) {
  Fixture f;
  auto none = f.Do("GET", "/machine");
  // The request's status is asked for only when the query names a request, so a plain visit to the
  // page costs no such call.
  EXPECT_EQ(f.keeperd->count("GetJoinRequestStatus"), 0u);
  EXPECT_TRUE(has(none.body(), "href=\"/machine/colony-advert\""));
  f.keeperd->take();

  auto& rec = *f.keeperd->status.mutable_request();
  rec.set_request_id("jr-1");
  rec.set_status(api::JOIN_REQUEST_STATUS_PENDING);
  // keeperd's answer can carry the second PIN, but the page must not print it. The check further
  // down looks for the digits anywhere in the body.
  f.keeperd->status.set_second_pin("87654321");
  auto page = f.Do("GET", "/machine?join_request_id=jr-1&join_target_address=10.0.0.5%3A17700");
  // Passing the whole log line also checks that the id and the target address were taken from the
  // query and decoded, %3A back to a colon.
  EXPECT_EQ(f.keeperd->count("GetJoinRequestStatus {request_id: \"jr-1\" target_address: \"10.0.0.5:17700\"}"), 1u);
  EXPECT_TRUE(has(page.body(), "Request status: <span class=\"badge pending\">pending</span>"));
  EXPECT_TRUE(has(page.body(), "href=\"/machine?join_request_id=jr-1&amp;join_target_address=10.0.0.5%3A17700\""));
  EXPECT_TRUE(has(page.body(), "action=\"/machine/join-colony/cancel\""));
  EXPECT_FALSE(has(page.body(), "87654321"));

  // Drops the record along with the PIN, so the answer holds an error alone and the page has to
  // take the id it shows from the query.
  f.keeperd->status.Clear();
  f.keeperd->status.set_error("join request jr-1 not found");
  auto failed = f.Do("GET", "/machine?join_request_id=jr-1");
  EXPECT_TRUE(has(failed.body(), "Request <code>jr-1</code>: join request jr-1 not found"));
}

TEST(PendingJoinRequests, PanelRowsAndEscaping) {
  Fixture f;
  // An id that would end an attribute and open a tag if it were written out raw. It needs two
  // encodings: entities in the element id and the link to it, and percent escapes in the path of a
  // form's action.
  const std::string id = "x\"><b>y";
  api::PendingJoinRequest r;
  r.set_request_id(id);
  r.set_node_id("c3");
  r.add_advertised_fingerprints("SHA256:secretvalue");
  r.set_first_code_attempts(2);
  std::vector<joinRequestView> rows = {fromRPCJoinRequest(&r)};
  joinRequestOutcome outcome;
  outcome.Error = "the first code and fingerprints have to be verified on this Colony's page";
  // Makes the stage-one error actionable: the row named by the anchor is rendered already open and
  // the error links to it. The anchor has to be built exactly as the row builds its element id,
  // "join-request-" + id + "-stage1", or the link leads nowhere.
  outcome.ErrorPointsToStage1 = true;
  outcome.ErrorStage1Anchor = "join-request-" + id + "-stage1";
  outcome.PreflightID = id;
  outcome.PreflightVerdict = "block";
  auto html = f.server->renderFragmentToString("join/pending_join_requests.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillPendingJoinRequestsPanel(d, rows, outcome);
  });
  ASSERT_TRUE(html.ok()) << html.error().message();
  EXPECT_TRUE(has(*html, "id=\"pending-join-requests\""));
  EXPECT_TRUE(has(*html, "id=\"join-request-x&quot;&gt;&lt;b&gt;y-stage1\" open"));
  EXPECT_TRUE(has(*html, "href=\"#join-request-x&quot;&gt;&lt;b&gt;y-stage1\""));
  EXPECT_TRUE(has(*html, "action=\"/join-requests/x%22%3E%3Cb%3Ey/verify\""));
  EXPECT_TRUE(has(*html, "action=\"/join-requests/x%22%3E%3Cb%3Ey/approve\""));
  EXPECT_TRUE(has(*html, "2 of 5 first-code attempts used"));
  EXPECT_TRUE(has(*html, "Approval preflight:"));
  EXPECT_TRUE(has(*html, "Issue a NEW second PIN?") == false);  // no PIN before stage one
  // Before stage one is verified only the count is shown, never the values to paste back.
  EXPECT_FALSE(has(*html, "SHA256:secretvalue"));
  EXPECT_TRUE(has(*html, "advertised 1 fingerprint(s)"));
  // The list names further elements this template uses itself. An empty result means that no other
  // markup got into the page through the id.
  EXPECT_EQ(testing::injectedMarkup(*html, ",section,table,thead,tbody,tr,th,td,details,summary,label,textarea,strong"),
            "");

  // The same record one stage on. The fingerprint values that were withheld above are now shown,
  // and the PIN's reissue form appears with 1 of its 2 reissues used.
  r.set_stage(api::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  r.set_second_pin_expires_at_unix(1'800'000'300);
  r.set_second_pin_reissues(1);
  rows = {fromRPCJoinRequest(&r)};
  auto verified = f.server->renderFragmentToString("join/pending_join_requests.tpl", [&](auto* d) {
    fillPendingJoinRequestsPanel(d, rows, joinRequestOutcome());
  });
  EXPECT_TRUE(has(*verified, "SHA256:secretvalue"));
  EXPECT_TRUE(has(*verified, "Reissued 1 of 2 times"));
  EXPECT_TRUE(has(*verified, "Issue a NEW second PIN? The one the joining Comb is reading now stops working immediately."));

  auto empty = f.server->renderFragmentToString("join/pending_join_requests.tpl", [&](auto* d) {
    fillPendingJoinRequestsPanel(d, {}, joinRequestOutcome());
  });
  EXPECT_TRUE(has(*empty, "No pending requests"));
}

// ---- the ledger ----

joinRequestView pendingView(api::JoinRequestStage stage, int64_t pinExpires, uint32_t reissues = 0) {
  // Goes through fromRPCJoinRequest instead of filling a view by hand, so the ledger is tested
  // with the words and limits the real conversion produces.
  api::PendingJoinRequest r;
  r.set_request_id("a");
  r.set_stage(stage);
  r.set_second_pin_expires_at_unix(pinExpires);
  r.set_second_pin_reissues(reissues);
  return fromRPCJoinRequest(&r);
}

// Reduces the steps to their states, so that one comparison covers both the number of steps and
// their order.
std::vector<std::string> states(const std::vector<joinLedgerStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.State);
  return out;
}

TEST(JoinLedger, StepsFollowTheRequest) {
  // The expiry is 900 s after kNow's whole second, so 899.6 s are left at kNow. Truncated, that is
  // the "14 minutes 59 seconds" expected below.
  colonyJoinWindowView live = colonyJoinWindowFrom(openWindow(1'800'000'900), kNow);
  using S = std::vector<std::string>;
  auto none = joinLedgerFrom(live, {}, kNow);
  EXPECT_FALSE(none.Request);
  EXPECT_EQ(states(none.Joining), (S{"waiting", "waiting", "waiting", "waiting"}));
  EXPECT_EQ(none.Joining[0].Note, "Not started yet. This Comb's operator runs the command above on the JOINING Comb.");
  // The window is the target side's first step. It is open, so that step is done before there is
  // any request.
  EXPECT_EQ(states(none.Target), (S{"done", "waiting", "waiting"}));
  EXPECT_EQ(none.Target[0].Note, "Open. Expires " + deadlineLocal(1'800'000'900) + " (14 minutes 59 seconds left).");

  // With the first code verified, an expiry of 0 means that no PIN is outstanding any more. Both
  // sides are blocked and not waiting, because nothing moves on until an Admin reissues the PIN.
  auto zero = joinLedgerFrom(live, {pendingView(api::JOIN_REQUEST_STAGE_CODE_VERIFIED, 0)}, kNow);
  EXPECT_EQ(zero.Joining[1].State, "blocked");
  EXPECT_EQ(zero.Target[2].State, "blocked");
  EXPECT_EQ(zero.Target[2].Note, "The second PIN was issued and then spent. Reissue it before approving.");

  // keeperd keeps a lapsed PIN's expiry: only the instant tells it apart from a live one.
  auto lapsed = joinLedgerFrom(live, {pendingView(api::JOIN_REQUEST_STAGE_CODE_VERIFIED, 1'800'000'000)}, kNow);
  // The expiry, 1'800'000'000, lies 0.4 s before kNow. The request carries an instant just as a
  // live PIN would, so a check for "not zero" would wrongly show the step as waiting.
  EXPECT_EQ(lapsed.Joining[1].State, "blocked");
  EXPECT_EQ(lapsed.Joining[1].Note,
            "The second PIN has lapsed. Reissue it from this Colony's request row below, then read the new one.");
  EXPECT_EQ(lapsed.Target[2].State, "blocked");

  // An expiry 300 s ahead with one reissue used: the PIN is live, so both sides wait and neither
  // is blocked. The note gives the expiry and how many of the two reissues are gone.
  auto pin = joinLedgerFrom(live, {pendingView(api::JOIN_REQUEST_STAGE_CODE_VERIFIED, 1'800'000'300, 1)}, kNow);
  EXPECT_EQ(pin.Joining[1].State, "waiting");
  EXPECT_EQ(pin.Target[2].State, "waiting");
  EXPECT_EQ(pin.Target[2].Note, "Waiting for the second PIN. It expires " +
                                    localUnixText(1'800'000'300, "%H:%M:%S %Z") +
                                    ", and may be reissued up to 2 times (1 used).");

  auto authorized = joinLedgerFrom(live, {pendingView(api::JOIN_REQUEST_STAGE_AUTHORIZED, 0)}, kNow);
  EXPECT_EQ(states(authorized.Joining), (S{"done", "done", "waiting", "waiting"}));
  EXPECT_EQ(states(authorized.Target), (S{"done", "done", "waiting"}));
  EXPECT_EQ(authorized.Target[2].Note, "Waiting for stage one to be verified.");

  // Two requests that differ in nothing but their id: the ledger follows the first in the list, so
  // the order keeperd returns decides which one is shown.
  auto first = pendingView(api::JOIN_REQUEST_STAGE_INTRODUCED, 0);
  auto second = first;
  second.RequestID = "b";
  EXPECT_EQ(joinLedgerFrom(live, {first, second}, kNow).Request->RequestID, "a");

  // A failed read must leave the step unknown, with the transport error in its note. The closed
  // window further down was read, so it blocks the step instead.
  auto failed = joinLedgerFrom(colonyJoinWindowFrom(refused(), kNow), {}, kNow);
  EXPECT_EQ(failed.Target[0].State, "unknown");
  EXPECT_EQ(failed.Target[0].Note,
            "This page could not read the join window's state, so it cannot say whether the window is open. " +
                refused().message());
  api::GetColonyJoinWindowResponse closed;
  closed.set_error(kClosedJoinWindowText);
  EXPECT_EQ(joinLedgerFrom(colonyJoinWindowFrom(closed, kNow), {}, kNow).Target[0].State, "blocked");
}

TEST(JoinLedger, PageAnchorsOnTheFirstRequest) {
  Fixture f;
  f.keeperd->window.set_error(kClosedJoinWindowText);
  // Two requests are listed and the page has to keep to the first. The record's stage is not set,
  // which reads as introduced, so the fingerprint must not be printed and the attempts stand at 0
  // of 5.
  auto* r = f.keeperd->list.add_requests();
  r->set_request_id("jr-a");
  r->set_node_id("c3");
  r->set_raft_bind_address("10.0.0.3:17600");
  r->add_advertised_fingerprints("SHA256:cc");
  f.keeperd->list.add_requests()->set_request_id("jr-b");
  auto page = f.Do("GET", "/machine/join");
  ASSERT_EQ(page.code(), 200);
  EXPECT_TRUE(has(page.body(), "Guided Colony join"));
  EXPECT_TRUE(has(page.body(), "<td class=\"mono\">jr-a</td>"));
  EXPECT_FALSE(has(page.body(), "jr-b"));
  EXPECT_TRUE(has(page.body(), "<strong>c3</strong> at <code>10.0.0.3:17600</code>"));
  EXPECT_TRUE(has(page.body(), "0 of 5 used"));
  EXPECT_FALSE(has(page.body(), "SHA256:cc"));
  EXPECT_TRUE(has(page.body(), "The window is closed. Every later step is refused until it is open."));
  EXPECT_TRUE(has(page.body(), "<span class=\"badge ready\">done</span>"));
  EXPECT_TRUE(has(page.body(), "href=\"/#pending-join-requests\""));

  // Both the request list and the window now fail to load. The page still renders: it shows no
  // request, and it says outright that an unreadable window is not a closed one.
  f.keeperd->fail = true;
  auto down = f.Do("GET", "/machine/join");
  EXPECT_TRUE(has(down.body(), "No join request yet."));
  EXPECT_TRUE(has(down.body(), "This is not the same as a closed window."));
}

// ---- converting to a joiner ----

TEST(ConvertToJoiner, SendsFixedPortsAndThePhraseAsTyped) {
  Fixture f;
  // The values the success redirect has to carry. The slashes in the directory and the space in
  // the code show that each is escaped for the query: "123 456" becomes "123+456".
  f.keeperd->convert.set_backup_data_dir("/var/db/varnel/tallyd.bak-1");
  f.keeperd->convert.set_join_request_id("jr-7");
  f.keeperd->convert.set_join_request_code("123 456");
  auto rec = f.Do("POST", "/machine/convert-to-joiner",
                  "target_keeperd_host=10.90.0.1%3A9999&raft_bind_host=fe80%3A%3A1&confirm_phrase=izo-mhwroqh-lt-mvhkrh+");
  // Port 9999 is replaced by the fixed 17700, and the bare IPv6 address gets brackets and 17600.
  // The "+" at the end of the phrase is a space that has to survive, since trimming would change
  // what keeperd compares.
  EXPECT_EQ(f.joinCalls(), std::vector<std::string>{
                               "ConvertStandaloneToJoiner {target_keeperd_address: \"10.90.0.1:17700\" raft_bind: "
                               "\"[fe80::1]:17600\" confirm_phrase: \"izo-mhwroqh-lt-mvhkrh \"}"});
  EXPECT_EQ(rec.code(), 302);
  EXPECT_EQ(rec.header().Get("Location"),
            "/machine?convert_joiner_backup_dir=%2Fvar%2Fdb%2Fvarnel%2Ftallyd.bak-1&convert_joiner_request_id=jr-7"
            "&convert_joiner_request_code=123+456");
  // The call has its own bound, not the browser's.
  ASSERT_TRUE(f.keeperd->convertDeadline);
  // The remaining time is taken when the call arrives, so it lies somewhat below the full 120 s.
  // The lower bound leaves 20 s for a slow machine and still tells this bound from a short
  // default.
  EXPECT_GT(*f.keeperd->convertDeadline, 100s);
  EXPECT_LE(*f.keeperd->convertDeadline, 120s);

  // A browser that has gone away does not cut the conversion short.
  auto [gone, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the request is even sent, the strictest form of a closed tab: a call made on
  // the request's own context would arrive already ended.
  cancel();
  TestRequest closedTab("POST", "/machine/convert-to-joiner", "target_keeperd_host=c1&confirm_phrase=x");
  closedTab.Set("Content-Type", "application/x-www-form-urlencoded").WithContext(gone);
  // Drops the first conversion's log line, so the count of one belongs to the closed tab's
  // request.
  f.keeperd->take();
  EXPECT_EQ(httpserver::Serve(f.server->AsHandler(), closedTab).code(), 302);
  EXPECT_EQ(f.keeperd->count("ConvertStandaloneToJoiner"), 1u);
  EXPECT_FALSE(f.keeperd->convertContextEnded);

  // Follows the first answer's redirect. The outcome lives in the query alone, so this checks that
  // what the POST wrote there is read back, and that the form gives way to the result.
  auto page = f.Do("GET", rec.header().Get("Location"));
  EXPECT_TRUE(has(page.body(), "Conversion succeeded."));
  EXPECT_TRUE(has(page.body(), "<code class=\"confirm-code\">123 456</code>"));
  EXPECT_FALSE(has(page.body(), "action=\"/machine/convert-to-joiner\""));

  f.keeperd->take();
  // Blank hosts must stay blank: adding the port to an empty name would send ":17700". A field
  // holding just a space counts as blank too, so the whole request goes out empty.
  f.Do("POST", "/machine/convert-to-joiner", "target_keeperd_host=&raft_bind_host=+&confirm_phrase=");
  EXPECT_EQ(f.joinCalls(), std::vector<std::string>{"ConvertStandaloneToJoiner {}"});
}

TEST(ConvertToJoiner, ErrorsAndTheRestartNotice) {
  Fixture f;
  // keeperd's own refusal, carried in an answer that did arrive. The next case fails in transport,
  // and both end in the same query parameter.
  f.keeperd->convert.set_error("confirm_phrase does not match");
  EXPECT_EQ(f.Do("POST", "/machine/convert-to-joiner", "confirm_phrase=no").header().Get("Location"),
            "/machine?convert_joiner_error=confirm_phrase+does+not+match");
  f.keeperd->fail = true;
  EXPECT_EQ(f.Do("POST", "/machine/convert-to-joiner", "confirm_phrase=no").header().Get("Location"),
            "/machine?convert_joiner_error=rpc+error%3A+code+%3D+Unavailable+desc+%3D+connection+refused");
  f.keeperd->fail = false;

  // An error that names tallyd's socket is to be expected while the conversion restarts tallyd, so
  // it is wrapped in an explanation that keeps the original text. An error without it, such as
  // "plain", is passed through unchanged.
  const std::string sock = "dial unix /var/run/varnel/tallyd.sock: connect: no such file";
  EXPECT_EQ(tallydRestartingNotice(sock),
            "tallyd is restarting as part of converting this Comb to a joiner - this can take a few seconds. Reload "
            "this page once it finishes; the original error was: " +
                sock);
  EXPECT_EQ(tallydRestartingNotice("plain"), "plain");
  // The query holds an error and a request id together. The error wins, so a failed conversion
  // cannot be announced as a success.
  auto page = f.Do("GET", "/machine?convert_joiner_error=" + httpserver::QueryEscape(sock) +
                              "&convert_joiner_request_id=jr-7&convert_joiner_request_code=1");
  EXPECT_TRUE(has(page.body(), "tallyd is restarting as part of converting this Comb to a joiner"));
  EXPECT_FALSE(has(page.body(), "Conversion succeeded."));
  // The Machine page's own reads that fail on tallyd's socket are worded the same way.
  f.keeperd->vmsError = sock;
  auto restarting = f.Do("GET", "/machine");
  EXPECT_TRUE(has(unescapeHTML(restarting.body()), tallydRestartingNotice(sock)));
  // The VM error would otherwise stay scripted for the page fetched next.
  f.keeperd->vmsError.clear();
  // The request id is what marks a finished conversion. A backup directory alone does not, so the
  // page shows the form again.
  auto blank = f.Do("GET", "/machine?convert_joiner_backup_dir=%2Fx");
  EXPECT_FALSE(has(blank.body(), "Conversion succeeded."));
  EXPECT_TRUE(has(blank.body(), "action=\"/machine/convert-to-joiner\""));
}

TEST(JoinPanels, TheFullPageAndTheClusterSectionPage) {
  Fixture f;
  auto& rec = *f.keeperd->status.mutable_request();
  rec.set_request_id("jr-1");
  rec.set_status(api::JOIN_REQUEST_STATUS_PENDING);
  const std::string query = "?join_request_id=jr-1&join_target_address=10.0.0.5%3A17700";
  // Both pages show the same panels but differ in what surrounds the request, so each check below
  // compares presence with `full` and covers the section page's omissions as well.
  struct Case {
    std::string page;
    bool full;  // the window box, the guided-flow link and the advert link
  } cases[] = {{"/machine", true}, {"/machine/cluster", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // The previous round left an open window here. With both a window and an error set, the answer
    // would no longer be the plain closed one.
    f.keeperd->window.Clear();
    f.keeperd->window.set_error(kClosedJoinWindowText);
    auto pending = f.Do("GET", c.page + query);
    ASSERT_EQ(pending.code(), 200);
    EXPECT_TRUE(has(pending.body(), "<h3>Join a Colony</h3>"));
    EXPECT_TRUE(has(pending.body(), "varnelctl join-introduce</code>); there is no form that starts a join here."));
    EXPECT_TRUE(has(pending.body(), "href=\"" + c.page + "?join_request_id=jr-1&amp;join_target_address=10.0.0.5%3A17700\""))
        << "the refresh link stays on its own page";
    EXPECT_TRUE(has(pending.body(), "action=\"/machine/join-colony/cancel\""));
    EXPECT_EQ(has(pending.body(), "id=\"join-window\""), c.full);
    EXPECT_EQ(has(pending.body(), "action=\"/machine/join-window/open\""), c.full);
    EXPECT_EQ(has(pending.body(),
                  "<strong class=\"badge stopped\">Closed.</strong> This Colony is not accepting new members. "
                  "Requests sent now will be refused by name."),
              c.full);
    EXPECT_EQ(has(pending.body(), "<a href=\"/machine/join\">Open the guided join flow</a>"), c.full);

    f.keeperd->window = openWindow(std::chrono::system_clock::to_time_t(joinClock::now()) + 3600);
    // Without a name the page falls back to "an Admin" and shows the key next to it, so it can
    // still be traced who opened the window.
    f.keeperd->window.mutable_window()->set_opened_by("");
    f.keeperd->window.mutable_window()->set_opened_by_key("key-7");
    // Fetched without the query, so there is no request to show. This is the state in which the
    // full page links to the advert and the section page does not.
    auto none = f.Do("GET", c.page);
    EXPECT_EQ(has(none.body(), "href=\"/machine/colony-advert\""), c.full);
    EXPECT_TRUE(has(none.body(), "join-introduce --target HOST:PORT"));
    EXPECT_EQ(has(none.body(), " left), opened by an Admin using key <code>key-7</code></p>"), c.full);
    EXPECT_EQ(has(none.body(), "<strong class=\"badge ready\">Open.</strong> Closes at "), c.full);
  }
}

TEST(JoinPanels, EachResolvedStatusHasItsOwnSentence) {
  Fixture f;
  // The resolved statuses. Each is final for this request, so none of them may offer the refresh
  // link that a pending one has.
  struct Case {
    api::JoinRequestStatus status;
    const char* sentence;
  } cases[] = {
      {api::JOIN_REQUEST_STATUS_APPROVED, "This Comb was added as a voter. It joins on its own once tallyd runs with "
                                          "<code>-await-join</code>."},
      {api::JOIN_REQUEST_STATUS_REJECTED, "The Colony's Admin rejected this request. Nothing on this Comb changed."},
      {api::JOIN_REQUEST_STATUS_CANCELLED, "This request was cancelled. Nothing on this Comb changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The same record is reused and only its status changes from one round to the next.
    auto& rec = *f.keeperd->status.mutable_request();
    rec.set_request_id("jr-1");
    rec.set_status(c.status);
    for (const char* page : {"/machine", "/machine/cluster"}) {
      auto body = unescapeHTML(f.Do("GET", std::string(page) + "?join_request_id=jr-1").body());
      EXPECT_TRUE(has(body, c.sentence)) << page;
      EXPECT_FALSE(has(body, "Refresh status")) << page;
      for (const auto& other : cases) {
        // Compares addresses, not text: both names refer to entries of the same array, so equal
        // pointers mean the same case. It keeps the sentence that has to be there out of the check
        // for the others.
        if (other.sentence != c.sentence) {
          EXPECT_FALSE(has(body, other.sentence)) << page;
        }
      }
    }
  }
}

TEST(JoinPanels, OnlyAdminsSeeThemAndHostileValuesStayText) {
  Fixture f(true);
  // An operator gets the Machine page without the join panels. The admin requests below check that
  // the same element id is there for ada, so its absence here is not a matter of a misspelt id.
  EXPECT_FALSE(has(f.Do("GET", "/machine", "", "olu").body(), "id=\"join-window\""));
  for (const char* bad : testing::kHostile) {
    // Each string reaches the page by five routes at once: the window's error, the request's id in
    // keeperd's answer, and the target address, cancel error and conversion error in the query.
    // One unescaped place is enough to fail the check.
    f.keeperd->window.set_error(bad);
    auto& s = *f.keeperd->status.mutable_request();
    s.set_request_id(bad);
    s.set_status(api::JOIN_REQUEST_STATUS_PENDING);
    auto page = f.Do("GET", std::string("/machine?join_request_id=x&join_target_address=") +
                                httpserver::QueryEscape(bad) + "&join_cancel_error=" + httpserver::QueryEscape(bad) +
                                "&convert_joiner_error=" + httpserver::QueryEscape(bad),
                     "", "ada");
    ASSERT_EQ(page.code(), 200);
    EXPECT_TRUE(has(page.body(), "id=\"join-window\""));
    // The list names the elements the Machine page itself is built from. What remains in the
    // result is markup that came from a value, so it has to be empty.
    EXPECT_EQ(testing::injectedMarkup(page.body(), ",table,thead,tbody,tr,th,td,section,select,option,label,dl,dt,"
                                                   "dd,details,summary,datalist,h4,ol,li,figure,figcaption"),
              "")
        << bad;
  }
}

}  // namespace
}  // namespace varnel::frontend
