// Authorize on a fake clock, under a fixed time zone so the printed times are exact.
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/joinauth/joinauth.h"

namespace varnel::joinauth {
namespace {

constexpr int64_t kNow = 1767225600;  // the fake clock's start, 2026-01-01T01:00:00+01:00 in Berlin

// Address and status are fixed, and the expiry is one hour after the request. A request made at
// kNow - 60 therefore expires at kNow + 3540, which the report prints as 01:59:00.
PendingRequest Req(std::string id, std::string node, std::string fp, int64_t at) {
  return {id, node, "10.0.0.3:17600", fp, at, at + 3600, "JOIN_REQUEST_STATUS_PENDING"};
}

// gtest builds a new fixture object for each test, so clock advances and captured output do not
// carry over. dir_ has to stay declared before store_, because members are initialised in
// declaration order and store_ is built from it.
class AuthorizeTest : public ::testing::Test {
 protected:
  // Expected texts contain times with the offset +01:00, so the zone is set before the first test
  // of the suite runs. tzset makes the C library take up the changed TZ.
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }

  // Takes the request by value, so a table case is not altered when the store path, clock and
  // stream are filled in. Clearing out_ first means that it holds the report of the latest call
  // alone.
  core::Result<Authorized> Run(const std::vector<PendingRequest>& pending, AuthorizeRequest req) {
    out_.str("");
    req.store_path = store_;
    req.clock = &clock_;
    req.out = &out_;
    return Authorize(pending, req);
  }
  std::string StoreText() {
    auto t = core::ReadFile(store_);
    return t.ok() ? *t : "<none>";
  }

  const std::string dir_ = core::testutil::TempDir("authorize");
  const std::string store_ = dir_ + "/join-authorizations.json";
  core::FakeClock clock_;
  std::ostringstream out_;
};

TEST_F(AuthorizeTest, WritesOneEntryAfterShowingTheRequest) {
  // The request is one minute old and spells its fingerprint in upper case, while the call below
  // types it in lower case. The match therefore depends on both sides being normalised.
  std::vector<PendingRequest> pending{Req("jr-1", "comb3", "SHA256:AB:CD", kNow - 60)};
  auto got = Run(pending, {.node_id = "comb3", .fingerprint = "sha256:ab:cd", .colony_ca_fingerprint = " ABC ",
                           .colony_ca_holder = " comb1 "});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->request, pending[0]);
  // 21 characters are the 5 of "auth-" and 16 hex digits.
  EXPECT_EQ(got->entry.ID.size(), 21u);
  EXPECT_EQ(got->entry.ID.rfind("auth-", 0), 0u);
  EXPECT_EQ(got->entry.Fingerprint, "sha256:ab:cd");  // stored as typed
  // The call sets no lifetime, so the zero default stands for 24 hours.
  EXPECT_EQ(got->entry.ExpiresAtUnix, kNow + 24 * 3600);
  EXPECT_EQ(got->entry.ColonyCAFingerprint, "abc");
  EXPECT_EQ(got->entry.ColonyCAHolderNodeID, "comb1");
  // The report shows both spellings: the request's own "SHA256:AB:CD" in the first part and the
  // typed "sha256:ab:cd" in the line about the written entry.
  EXPECT_EQ(out_.str(),
            "Pending join request this entry will authorize:\n\n"
            "  request_id:       jr-1\n"
            "  node_id:          comb3\n"
            "  raft address:     10.0.0.3:17600\n"
            "  fingerprint:      SHA256:AB:CD\n"
            "  status:           JOIN_REQUEST_STATUS_PENDING\n"
            "  requested at:     2026-01-01T00:59:00+01:00\n"
            "  expires at:       2026-01-01T01:59:00+01:00\n"
            "\n\n"
            "Wrote entry " + got->entry.ID + " to " + store_ +
                ": authorizes node_id \"comb3\" with fingerprint \"sha256:ab:cd\" until 2026-01-02T01:00:00+01:00.\n"
                "\nThis entry is single-use and is only read by the Colony's current LEADER.\n"
                "If this Comb is not the leader, create the entry there too: an entry on a\n"
                "follower is an entry no approval will ever consult.\n");
  // The mask 07777 also covers the set-id and sticky bits, so the comparison fails if one of those
  // is set.
  struct stat st;
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto store = Load(store_);
  ASSERT_TRUE(store.ok());
  // Entry compares member by member, so this shows that every field survives being written and
  // read back.
  EXPECT_EQ(store->Authorizations, std::vector<Entry>{got->entry});
  ASSERT_TRUE(store->Find("comb3", "SHA256:AB:CD", clock_.Now()).ok());

  // A second run is refused while the entry lives, and again, with the other text, once it expired.
  const std::string before = StoreText();
  // The upper-case spelling still hits the stored entry, and the refusal quotes the fingerprint as
  // it was stored, not as typed this time.
  auto again = Run(pending, {.node_id = "comb3", .fingerprint = "SHA256:AB:CD"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "joinauth: " + store_ + " already holds entry \"" + got->entry.ID +
                "\" authorizing node_id \"comb3\" with fingerprint \"sha256:ab:cd\", expiring "
                "2026-01-02T01:00:00+01:00 - it has not been spent and does not need replacing. If the joining Comb's "
                "certificate changed, run this again with the new fingerprint");
  // Exactly 24 hours bring the clock to ExpiresAtUnix itself. An entry lives only while its expiry
  // is greater than the current second, so equality already counts as expired.
  clock_.Advance(std::chrono::hours(24));
  again = Run(pending, {.node_id = "comb3", .fingerprint = "SHA256:AB:CD"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "joinauth: " + store_ + " already holds entry \"" + got->entry.ID +
                                         "\" for this exact node_id and fingerprint, but it expired at "
                                         "2026-01-02T01:00:00+01:00. Replacing it: remove the old entry first if you "
                                         "want the file to keep only live authorizations");
  // Comparing the whole text shows that neither refusal rewrote the file.
  EXPECT_EQ(StoreText(), before);
}

TEST_F(AuthorizeTest, LifetimeAndMatching) {
  // A non-empty want_error selects the refusal checks. want_request and want_expiry are looked at
  // only for cases that are expected to write.
  struct Case {
    std::string name;
    std::vector<PendingRequest> pending;
    AuthorizeRequest req;
    std::string want_error;    // empty: written
    std::string want_request;  // the matched request id
    int64_t want_expiry = 0;
  };
  // The two requests differ in the case of the fingerprint and in age, so both match once
  // normalised. The older one comes first here, so the order "jr-b, jr-a" in the message cannot
  // come from the input order.
  const std::vector<PendingRequest> two{Req("jr-a", "comb3", "SHA256:AA", kNow - 100),
                                        Req("jr-b", "comb3", "sha256:aa", kNow - 10)};
  // Blank arguments are refused before any matching, yet a node id that is not blank is compared
  // with its blanks kept, so "comb3 " does not match "comb3". For the lifetimes, minus one hour
  // falls back to 24 hours, and 90 minutes become 5400 seconds.
  const std::vector<Case> cases{
      {"blank node id", two, {.node_id = " ", .fingerprint = "x"},
       "joinauth: --node-id is required: it is the joining Comb's own raft identity, as shown on that Comb's Machine "
       "page"},
      {"blank fingerprint", two, {.node_id = "comb3", .fingerprint = "\t"},
       "joinauth: --fingerprint is required: an entry that names a Comb without naming its certificate would authorize "
       "whatever certificate that identity presented next"},
      {"trailing blank in the node id matches nothing", {Req("jr-a", "comb3", "", kNow)},
       {.node_id = "comb3 ", .fingerprint = "SHA256:AA"},
       "joinauth: no pending join request on this Comb names node_id \"comb3 \" with fingerprint \"SHA256:AA\"\n\n"
       "  Pending join requests on this Comb:\n"
       "    jr-a  node_id \"comb3\"  fingerprint (none)  status JOIN_REQUEST_STATUS_PENDING\n"},
      {"nothing pending at all", {}, {.node_id = "comb3", .fingerprint = "SHA256:AA", .request_id = "jr-x"},
       "joinauth: no pending join request on this Comb names node_id \"comb3\" with fingerprint \"SHA256:AA\" "
       "(looking only at request_id \"jr-x\")\n\n"
       "  There are no pending join requests on this Comb at all. Either the\n"
       "  joining Comb has not requested one yet, or the request was made\n"
       "  against a different Colony member, or it has already been resolved."},
      {"two matches, newest first", two, {.node_id = "comb3", .fingerprint = "SHA256:AA"},
       "joinauth: 2 pending join requests on this Comb name node_id \"comb3\" with fingerprint \"SHA256:AA\" (jr-b, "
       "jr-a); re-run with --request-id to say which one you compared against, rather than having this command pick "
       "for you"},
      {"the request id picks one", two, {.node_id = "comb3", .fingerprint = "SHA256:AA", .request_id = "jr-a"}, "",
       "jr-a", kNow + 24 * 3600},
      {"a negative lifetime is a day", two,
       {.node_id = "comb3", .fingerprint = "SHA256:AA", .request_id = "jr-b", .lifetime = -std::chrono::hours(1)},
       "", "jr-b", kNow + 24 * 3600},
      {"a lifetime in whole seconds", {Req("jr-c", "comb4", "SHA256:AA", kNow)},
       {.node_id = "comb4", .fingerprint = "SHA256:AA", .lifetime = std::chrono::minutes(90)}, "", "jr-c",
       kNow + 5400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store has to go between cases: the case for jr-a writes an entry for comb3 and
    // SHA256:AA, and the jr-b case after it would be refused because of that entry. ENOENT is
    // accepted because refused cases leave no file behind.
    ASSERT_EQ(::unlink(store_.c_str()) == 0 || errno == ENOENT, true);
    auto got = Run(c.pending, c.req);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      // A refusal must come before both the write and the printed report, so the file and the
      // stream stay empty.
      EXPECT_EQ(StoreText(), "<none>");
      EXPECT_EQ(out_.str(), "");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->request.RequestID, c.want_request);
    EXPECT_EQ(got->entry.ExpiresAtUnix, c.want_expiry);
  }
}

TEST_F(AuthorizeTest, ABadStoreIsLeftAlone) {
  // The first text is cut off and does not parse. The second is valid JSON and fails only through
  // its unknown key.
  const std::vector<std::string> bad{"{\"authorizations\": [", "{\"authorizations\": [], \"extra\": 1}\n"};
  for (const std::string& text : bad) {
    // core::Error converts to true when it holds a failure, so ASSERT_FALSE means that the write
    // succeeded.
    ASSERT_FALSE(core::WriteFileAtomic(store_, text, 0600));
    auto got = Run({Req("jr-1", "comb3", "SHA256:AA", kNow)}, {.node_id = "comb3", .fingerprint = "SHA256:AA"});
    ASSERT_FALSE(got.ok());
    // Only the start of the message is compared, as the cause after it differs between the two
    // texts.
    EXPECT_EQ(got.error().message().rfind("joinauth: parsing " + store_ + ": ", 0), 0u) << got.error().message();
    EXPECT_EQ(StoreText(), text);
  }
}

}  // namespace
}  // namespace varnel::joinauth
