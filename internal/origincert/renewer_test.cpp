/*
 * Tests renewal passes and direct issues against real temporary stores, with FakeIssuer in place
 * of an authority. The renewal tests save an inventory of entries with chosen time left, run one
 * pass, and then compare the reloaded inventory with the calls and tokens the fake recorded. The
 * Issue tests call it directly, once from several threads and once with requests that must be
 * refused.
 */
#include "internal/origincert/renewer.h"

#include <gtest/gtest.h>
#include <thread>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/testcerts.h"
#include "internal/origincert/issue.h"
#include "internal/origincert/issuer_testing.h"

namespace varnel::origincert {
namespace {

using std::chrono::system_clock;
namespace tc = hostcert::testcerts;
using testing::FakeIssuer;

// A temporary directory with the path of its token file. The file itself is not created, so a test
// that wants a readable token writes it first. dir is declared first because token_file is built
// from it.
struct Store {
  std::string dir = core::testutil::TempDir("renew");
  std::string token_file = dir + "/token";
};

// An inventory row whose certificate has the given time left; a negative time means it has already
// expired. The ID "old" shows later whether the row was replaced, since the fake hands out "id-1",
// "id-2" and so on.
InventoryEntry Due(const std::string& name, std::chrono::hours left, bool auto_renew = true) {
  InventoryEntry e;
  e.name = name;
  e.service = "varnel_keeperd";
  e.hostnames = {name + ".example"};
  e.id = "old";
  e.expires_at = system_clock::now() + left;
  e.auto_renew = auto_renew;
  e.validity_days = 90;
  return e;
}

void Make(Renewer& r, const Store& s, const FakeIssuer* iss) {
  // The store is captured by copy, which copies the two paths and makes no second directory.
  r.Config = [s] { return core::Result<StoreConfig>(StoreConfig{s.dir, s.token_file}); };
  r.issuer = iss;
}

TEST(Renewer, RenewsOnlyDueAutoRenewEntries) {
  Store s;
  // The blanks around the token show that the pass trims it: the fake must receive "tok".
  ASSERT_FALSE(core::WriteFileAtomic(s.token_file, " tok\n", 0600));
  // "off" has expired but does not renew itself, and "far" is a day beyond the limit, so both
  // stay. "near" is a day inside it and "gone" is past its end, so both are renewed, in this
  // order.
  ASSERT_FALSE(SaveInventory(s.dir, {Due("off", std::chrono::hours(-1), false), Due("far", std::chrono::hours(31 * 24)),
                                     Due("near", std::chrono::hours(29 * 24)), Due("gone", std::chrono::hours(-5))}));
  FakeIssuer iss;
  Renewer r;
  Make(r, s, &iss);
  std::vector<InventoryEntry> renewed;
  r.Renewed = [&](const InventoryEntry& e) { renewed.push_back(e); };
  ASSERT_FALSE(r.RunOnce(core::Context::Background()));
  EXPECT_EQ(iss.calls, 2);
  EXPECT_EQ(iss.tokens, (std::vector<std::string>{"tok", "tok"}));
  auto inv = LoadInventory(s.dir).value();
  ASSERT_EQ(inv.size(), 4u);
  EXPECT_EQ(inv[0].id, "old");
  EXPECT_EQ(inv[1].id, "old");
  // "near" comes before "gone" in the inventory, so it gets the first number.
  EXPECT_EQ(inv[2].id, "id-1");
  EXPECT_EQ(inv[2].hostnames, (std::vector<std::string>{"near.example"}));
  EXPECT_EQ(inv[2].validity_days, 90);
  EXPECT_EQ(inv[2].service, "varnel_keeperd");
  ASSERT_EQ(renewed.size(), 2u);
  // The callback is handed the entry as stored, including its paths and update time.
  EXPECT_EQ(renewed[0], inv[2]);
  EXPECT_EQ(renewed[1], inv[3]);
}

// The first store lacks a token file and the second a directory. Either gap means not configured,
// which is no error, even though the entry has one hour left.
TEST(Renewer, UnsetTokenFileSkipsTheStore) {
  Store s;
  ASSERT_FALSE(SaveInventory(s.dir, {Due("near", std::chrono::hours(1))}));
  FakeIssuer iss;
  Renewer r;
  Make(r, s, &iss);
  r.Config = [&] { return core::Result<StoreConfig>(StoreConfig{s.dir, ""}); };
  r.ACMEConfig = [&] { return core::Result<StoreConfig>(StoreConfig{"", s.token_file}); };
  EXPECT_FALSE(r.RunOnce(core::Context::Background()));
  EXPECT_EQ(iss.calls, 0);
}

TEST(Renewer, UnreadableTokenFailsEachEntryWithoutIssuing) {
  Store s;
  // The token file is never written, so reading it fails for both entries.
  ASSERT_FALSE(SaveInventory(s.dir, {Due("a", std::chrono::hours(1)), Due("b", std::chrono::hours(1))}));
  FakeIssuer iss;
  Renewer r;
  Make(r, s, &iss);
  core::Error err = r.RunOnce(core::Context::Background());
  ASSERT_TRUE(err);
  // JoinErrors puts one failure on each line, in inventory order.
  auto lines = core::Split(err.message(), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(core::StartsWith(lines[0], "origincert: reading token file for \"a\": ")) << lines[0];
  EXPECT_TRUE(core::StartsWith(lines[1], "origincert: reading token file for \"b\": "));
  EXPECT_EQ(iss.calls, 0);
}

TEST(Renewer, OneFailureDoesNotStopTheOthersOrTheSecondStore) {
  Store s, acme;
  ASSERT_FALSE(core::WriteFileAtomic(s.token_file, "tok", 0600));
  // Each store has its own token, so a mix-up between the stores would show in the recorded
  // tokens.
  ASSERT_FALSE(core::WriteFileAtomic(acme.token_file, "dns", 0600));
  ASSERT_FALSE(SaveInventory(s.dir, {Due("bad", std::chrono::hours(1)), Due("good", std::chrono::hours(1))}));
  ASSERT_FALSE(SaveInventory(acme.dir, {Due("le", std::chrono::hours(1))}));
  FakeIssuer iss, acme_iss;
  iss.fail_for = {"bad.example"};
  Renewer r;
  Make(r, s, &iss);
  r.ACMEConfig = [acme] { return core::Result<StoreConfig>(StoreConfig{acme.dir, acme.token_file}); };
  r.ACMEIssuer = &acme_iss;
  core::Error err = r.RunOnce(core::Context::Background());
  EXPECT_EQ(err.message(), "origincert: renewing \"bad\": issuing Origin CA certificate: authority refused");
  // The refused "bad" used up number 1. The other store's issuer counts for itself and starts at
  // "id-1".
  EXPECT_EQ(LoadInventory(s.dir).value()[1].id, "id-2");
  EXPECT_EQ(LoadInventory(acme.dir).value()[0].id, "id-1");
  EXPECT_EQ(acme_iss.tokens, (std::vector<std::string>{"dns"}));
}

// The first row marks the name and the second finds it marked, so one certificate is issued. Issue
// then writes the new entry over both rows, which leaves them equal.
TEST(Renewer, ANameListedTwiceIsRenewedOnceAndBothRowsReplaced) {
  Store s;
  ASSERT_FALSE(core::WriteFileAtomic(s.token_file, "tok", 0600));
  ASSERT_FALSE(SaveInventory(s.dir, {Due("dup", std::chrono::hours(1)), Due("dup", std::chrono::hours(2))}));
  FakeIssuer iss;
  Renewer r;
  Make(r, s, &iss);
  ASSERT_FALSE(r.RunOnce(core::Context::Background()));
  EXPECT_EQ(iss.calls, 1);
  auto inv = LoadInventory(s.dir).value();
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[0], inv[1]);
  EXPECT_EQ(inv[0].id, "id-1");
}

// A certificate call and a renewal pass may issue into one store at once; neither may lose the
// other's inventory row.
TEST(Issue, ConcurrentIssuesIntoOneStoreKeepEveryEntry) {
  Store s;
  FakeIssuer iss;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        // The names differ between threads and rounds, so no issue replaces another's row and 4
        // threads times 5 rounds must leave 20 rows. A lost update would leave fewer.
        IssueRequest req{s.dir + "/", name, "varnel_keeperd", {name + ".example"}, 30, "tok", false};
        EXPECT_TRUE(Issue(core::Context::Background(), &iss, req).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(LoadInventory(s.dir).value().size(), 20u);
}

// Each request spoils one more thing further down the order of checks: no issuer, a blank service,
// a blank token, and last a refusal by the issuer.
TEST(Issue, ChecksInOrderAndWritesNothingOnRefusal) {
  Store s;
  FakeIssuer iss;
  auto run = [&](const Issuer* i, IssueRequest req) { return Issue(core::Context::Background(), i, req).error().message(); };
  IssueRequest ok{s.dir, "serving", "varnel_keeperd", {"a.example"}, 30, "tok", false};
  EXPECT_EQ(run(nullptr, ok), "Origin CA issuer is not configured");
  IssueRequest blank = ok;
  blank.service = " ";
  EXPECT_EQ(run(&iss, blank), "certificate directory, name, and service are required");
  IssueRequest notoken = ok;
  notoken.token = "\n";
  EXPECT_EQ(run(&iss, notoken), "Origin CA token is empty");
  iss.fail_for = {"a.example"};
  EXPECT_EQ(run(&iss, ok), "issuing Origin CA certificate: authority refused");
  // The last refusal comes after the key was made, yet the directory is still empty, because the
  // key is written only with a certificate.
  EXPECT_EQ(core::testutil::ListDir(s.dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnel::origincert
