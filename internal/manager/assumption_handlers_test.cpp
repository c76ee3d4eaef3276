/*
 * Runs the assumption handlers against real store files in a temporary directory, with a fake
 * clock and a fake raft client. Result rows are put straight into the store, while claims go in
 * through the server, and the handlers' answers are then checked. A failing call is still expected
 * to return gRPC OK and to carry its text in the response's error field.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/assumptionregister/assumptionregister.h"
#include "internal/assumptions/assumptions.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace assumption_handlers_test {

using namespace std::chrono_literals;
namespace api = ::varnel::rpc::v1;

class AssumptionCalls : public ::testing::Test {
 protected:
  // The stores come before the server, because Build hands it plain pointers to them.
  void SetUp() override {
    dir_ = core::testutil::TempDir("assumption-calls");
    store_ = std::make_unique<assumptions::Manager>(dir_ + "/assumptions.json", clock_);
    register_ = std::make_unique<assumptionregister::Manager>(dir_ + "/assumption-register.json");
    server_ = Build(store_.get(), register_.get());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot turn a passed test into a
    // failed one.
    std::filesystem::remove_all(dir_, ec);
  }
  // Either store may be null, which stands for a node without it. The clock and the raft fake are
  // shared by all servers built in one test.
  std::unique_ptr<Server> Build(assumptions::Manager* store, assumptionregister::Manager* reg) {
    ServerDeps deps;
    deps.raft = &raft_;
    deps.clock = &clock_;
    deps.nodeID = "a";
    deps.assumptions = store;
    deps.assumptionRegister = reg;
    // The row ages in the tests are chosen around this limit: 180 s is just fresh, 181 s is just
    // stale.
    deps.assumptionStaleAfter = 180s;
    return NewServer(std::move(deps));
  }
  // Filled by position: the peer is the dependency, the subject id and the qualifier stay empty,
  // and the observer "a" is this server's own node id.
  static assumptions::Key PeerKey(const std::string& peer) {
    return {"peer_manager_rpc_succeeded", "node", "", peer, "", "a"};
  }

  std::string dir_;
  core::FakeClock clock_;
  testing::FakeRaftClient raft_;
  std::unique_ptr<assumptions::Manager> store_;
  std::unique_ptr<assumptionregister::Manager> register_;
  // Declared last and so destroyed first, while the stores, the clock and the raft fake it points
  // to still exist.
  std::unique_ptr<Server> server_;
};

TEST_F(AssumptionCalls, StaleRowsHistoryFiltersAndPurge) {
  const auto now = clock_.Now();
  // Peer b gets two rows, an old "true" and then a newer "false". The latest list must show only
  // the second, while the history holds both.
  ASSERT_FALSE(store_->Append({{PeerKey("b"), "true", "", "", now - 300s}}, 1h, 200, 720h));
  ASSERT_FALSE(store_->Append({{PeerKey("b"), "false", "connection_refused", "refused", now - 181s},
                               {PeerKey("c"), "true", "", "", now - 180s}},
                              1h, 200, 720h));

  api::ListAssumptionResultsRequest req;
  api::ListAssumptionResultsResponse resp;
  ASSERT_TRUE(server_->ListAssumptionResults({}, req, &resp).ok());
  // Three rows were appended, but they belong to two keys.
  ASSERT_EQ(resp.latest_size(), 2);
  EXPECT_TRUE(resp.history().empty());
  const api::AssumptionResult& b = resp.latest(0);
  EXPECT_EQ(b.key().kind(), api::ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED);
  EXPECT_EQ(b.key().subject_kind(), api::ASSUMPTION_SUBJECT_KIND_NODE);
  EXPECT_EQ(b.key().dependency_id(), "b");
  EXPECT_TRUE(b.stale());
  EXPECT_EQ(b.status(), api::ASSUMPTION_STATUS_UNKNOWN);
  EXPECT_EQ(b.observed_status(), api::ASSUMPTION_STATUS_FALSE);
  EXPECT_EQ(b.reason_code(), "connection_refused");
  EXPECT_EQ(b.last_observed_at_unix(), std::chrono::duration_cast<std::chrono::seconds>(
                                           (now - 181s).time_since_epoch()).count());
  EXPECT_FALSE(resp.latest(1).stale());  // exactly at the limit
  EXPECT_EQ(resp.latest(1).status(), api::ASSUMPTION_STATUS_TRUE);
  EXPECT_FALSE(resp.storage_degraded());

  // A filter names one key with all six fields; one field left out matches nothing.
  *req.mutable_filter() = b.key();
  resp.Clear();
  ASSERT_TRUE(server_->ListAssumptionResults({}, req, &resp).ok());
  // Both rows of b in the order they were appended; the row of c has another dependency and is
  // left out.
  ASSERT_EQ(resp.history_size(), 2);
  EXPECT_EQ(resp.history(0).observed_status(), api::ASSUMPTION_STATUS_TRUE);
  EXPECT_EQ(resp.history(1).reason_code(), "connection_refused");
  // Each change spoils one field of a filter that matched. The cleared observer is "", and the
  // numbers 99 and 9 lie outside the tables and also become "", while the stored row has a text in
  // each place. The latest list is not filtered and stays at two.
  for (auto change : std::vector<std::function<void(api::AssumptionKey*)>>{
           [](auto* k) { k->clear_observed_by_node_id(); }, [](auto* k) { k->set_kind(api::AssumptionKind(99)); },
           [](auto* k) { k->set_subject_kind(api::AssumptionSubjectKind(9)); }}) {
    api::ListAssumptionResultsRequest partial = req;
    change(partial.mutable_filter());
    resp.Clear();
    ASSERT_TRUE(server_->ListAssumptionResults({}, partial, &resp).ok());
    EXPECT_TRUE(resp.history().empty());
    EXPECT_EQ(resp.latest_size(), 2);
  }

  api::PurgeStaleAssumptionResultsResponse purged;
  ASSERT_TRUE(server_->PurgeStaleAssumptionResults({}, {}, &purged).ok());
  // Only b, at 181 s, is past the limit; c, at exactly 180 s, stays, just as the listing calls it
  // fresh. The purge takes the latest row alone: b's two history entries are still found below.
  EXPECT_EQ(purged.removed_count(), 1u);
  EXPECT_EQ(purged.error(), "");
  resp.Clear();
  ASSERT_TRUE(server_->ListAssumptionResults({}, req, &resp).ok());
  EXPECT_EQ(resp.latest_size(), 1);
  EXPECT_EQ(resp.history_size(), 2);
}

TEST_F(AssumptionCalls, AWideStoreFileIsDegradedAndAnUnreadableOneAnError) {
  ASSERT_FALSE(store_->Append({{PeerKey("b"), "true", "", "", clock_.Now()}}, 1h, 200, 720h));
  // Widened after the append, so that the listing meets a file that is readable but has the wrong
  // mode.
  ASSERT_EQ(::chmod(store_->Path().c_str(), 0644), 0);
  api::ListAssumptionResultsResponse resp;
  ASSERT_TRUE(server_->ListAssumptionResults({}, {}, &resp).ok());
  EXPECT_EQ(resp.latest_size(), 1);
  EXPECT_TRUE(resp.storage_degraded());
  EXPECT_EQ(resp.storage_degraded_detail(),
            "assumptions file " + store_->Path() + " has permissions 0644, wider than the expected 0600");

  // A directory in the file's place makes the read fail even for root, whom a mode of 0 would not
  // stop.
  std::filesystem::remove(store_->Path());
  std::filesystem::create_directory(store_->Path());
  resp.Clear();
  ASSERT_TRUE(server_->ListAssumptionResults({}, {}, &resp).ok());
  // Only the presence of a text is checked, because the cause comes from the system.
  EXPECT_NE(resp.error(), "");
  EXPECT_TRUE(resp.latest().empty());
}

TEST_F(AssumptionCalls, WithoutStoresEveryCallSaysSo) {
  auto bare = Build(nullptr, nullptr);
  api::ListAssumptionResultsResponse list;
  ASSERT_TRUE(bare->ListAssumptionResults({}, {}, &list).ok());
  EXPECT_EQ(list.error(), "no assumptions store configured on this node");
  api::PurgeStaleAssumptionResultsResponse purge;
  ASSERT_TRUE(bare->PurgeStaleAssumptionResults({}, {}, &purge).ok());
  EXPECT_EQ(purge.error(), "no assumptions store configured on this node");
  api::ListAssumptionClaimsResponse claims;
  ASSERT_TRUE(bare->ListAssumptionClaims({}, {}, &claims).ok());
  api::SaveAssumptionClaimResponse saved;
  api::SaveAssumptionClaimRequest save;
  // With a claim in the request, the missing register is the only thing left to refuse.
  save.mutable_claim()->set_id("x");
  ASSERT_TRUE(bare->SaveAssumptionClaim({}, save, &saved).ok());
  api::DeleteAssumptionClaimResponse deleted;
  ASSERT_TRUE(bare->DeleteAssumptionClaim({}, {}, &deleted).ok());
  for (const std::string& e : {claims.error(), saved.error(), deleted.error()}) {
    EXPECT_EQ(e, "no assumption register configured on this node");
  }
  // This helper has no error to return, so a missing register shows as an empty list.
  EXPECT_TRUE(bare->relevantRegisterClaims("a", clock_.Now()).empty());
}

// Builds a claim that the register accepts as long as expires lies ahead; 0 stands for no expiry.
// Evidence status and last verification are left unset, which is allowed.
api::AssumptionClaim Claim(const std::string& id, const std::string& scope, int64_t expires) {
  api::AssumptionClaim c;
  c.set_id(id);
  c.set_statement("the uplink switch keeps its VLANs");
  c.set_owner("ops");
  c.set_scope(scope);
  c.set_evidence("switch config reviewed");
  c.set_expires_at_unix(expires);
  return c;
}

TEST_F(AssumptionCalls, ClaimsSaveListDeleteAndTheirRefusals) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  struct Case {
    std::string name;
    std::function<void(api::SaveAssumptionClaimRequest*)> req;
    std::string error;
  };
  // Apart from the first, each case takes a good claim and spoils one thing, so the expected text
  // can come only from that rule.
  const std::vector<Case> cases = {
      {"no claim", [](auto*) {}, "claim is required"},
      {"no expiry", [&](auto* r) { *r->mutable_claim() = Claim("x", "colony", 0); },
       "assumption register: expires_at is required"},
      {"blank owner", [&](auto* r) { *r->mutable_claim() = Claim("x", "colony", now + 3600); r->mutable_claim()->set_owner(" "); },
       "assumption register: owner is required"},
      {"unknown evidence status",
       [&](auto* r) { *r->mutable_claim() = Claim("x", "colony", now + 3600); r->mutable_claim()->set_evidence_status("fine"); },
       "assumption register: evidence_status \"fine\" is not one of unobserved, supported, contradicted, not_applicable"},
      {"verified at expiry",
       [&](auto* r) {
         *r->mutable_claim() = Claim("x", "colony", now + 3600);
         // Equal to the expiry, not after it, which shows that the verification must come strictly
         // earlier.
         r->mutable_claim()->set_last_verified_unix(now + 3600);
       },
       "assumption register: last_verified (" + core::FormatRFC3339Unix(now + 3600) + ") must be before expires_at (" +
           core::FormatRFC3339Unix(now + 3600) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::SaveAssumptionClaimRequest req;
    c.req(&req);
    api::SaveAssumptionClaimResponse resp;
    ASSERT_TRUE(server_->SaveAssumptionClaim({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(register_->Path()));  // nothing half-written

  // The ids are saved in the order z, m, a, q, so a list sorted by id cannot be mistaken for one
  // in order of saving. The scopes cover the whole colony, this node, another node and a prefix
  // without a node.
  for (const auto& [id, scope] : std::vector<std::pair<std::string, std::string>>{
           {"z-colony", "colony"}, {"m-mine", "hive:a"}, {"a-other", "hive:b"}, {"q-prefix", "hive:"}}) {
    api::SaveAssumptionClaimRequest req;
    *req.mutable_claim() = Claim(id, scope, now + 3600);
    req.mutable_claim()->set_created_at_unix(5);  // ignored
    req.mutable_claim()->set_state("supported");  // ignored
    api::SaveAssumptionClaimResponse resp;
    ASSERT_TRUE(server_->SaveAssumptionClaim({}, req, &resp).ok());
    ASSERT_EQ(resp.error(), "");
  }
  api::ListAssumptionClaimsResponse list;
  ASSERT_TRUE(server_->ListAssumptionClaims({}, {}, &list).ok());
  ASSERT_EQ(list.claims_size(), 4);
  EXPECT_EQ(list.claims(0).id(), "a-other");  // by id
  // The server's clock gives the creation time, not the 5 in the request.
  EXPECT_EQ(list.claims(0).created_at_unix(), now);
  EXPECT_EQ(list.claims(0).last_verified_unix(), 0);
  EXPECT_EQ(list.claims(0).expires_at_unix(), now + 3600);
  // The state is worked out for the answer; the "supported" in the request has no effect.
  EXPECT_EQ(list.claims(0).state(), "unknown");
  EXPECT_NE(list.claims(0).state_detail(), "");

  auto relevant = server_->relevantRegisterClaims("a", clock_.Now());
  // Node "a" gets its own claim and the colony's, still ordered by id. "hive:b" names another
  // node, and a bare "hive:" does not count as every node.
  ASSERT_EQ(relevant.size(), 2u);
  EXPECT_EQ(relevant[0].id(), "m-mine");
  EXPECT_EQ(relevant[1].id(), "z-colony");

  api::DeleteAssumptionClaimRequest del;
  del.set_id("nope");
  api::DeleteAssumptionClaimResponse gone;
  ASSERT_TRUE(server_->DeleteAssumptionClaim({}, del, &gone).ok());
  // Deleting an id that is not there is an error, not a silent success.
  EXPECT_EQ(gone.error(), "assumption register: claim \"nope\" does not exist");
  del.set_id("m-mine");
  gone.Clear();
  ASSERT_TRUE(server_->DeleteAssumptionClaim({}, del, &gone).ok());
  EXPECT_EQ(gone.error(), "");
}

TEST_F(AssumptionCalls, AnUnparsableRegisterFailsEveryClaimCallAndStays) {
  { std::ofstream(register_->Path()) << "not json"; }
  api::ListAssumptionClaimsResponse list;
  ASSERT_TRUE(server_->ListAssumptionClaims({}, {}, &list).ok());
  // The parser's own cause follows the prefix and is left open.
  EXPECT_EQ(list.error().rfind("assumption register: parsing " + register_->Path() + ": ", 0), 0u) << list.error();
  api::SaveAssumptionClaimRequest req;
  *req.mutable_claim() = Claim("x", "colony", 4102444800);
  api::SaveAssumptionClaimResponse saved;
  ASSERT_TRUE(server_->SaveAssumptionClaim({}, req, &saved).ok());
  // Save fails with the same parse error as the listing, so a new claim does not replace a file
  // that could not be read.
  EXPECT_EQ(saved.error(), list.error());
  EXPECT_TRUE(server_->relevantRegisterClaims("a", clock_.Now()).empty());
  std::ifstream in(register_->Path());
  // The damaged text must still be there byte for byte after the refused save.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
}

}  // namespace assumption_handlers_test
}  // namespace varnel::manager
