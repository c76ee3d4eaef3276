#include <gtest/gtest.h>

#include <limits>

#include "internal/raft/fsm_join_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

v1::Command Lease(const std::string& service, const std::string& node, int64_t at,
                  int64_t cooldown = 600, bool force = false,
                  const std::vector<std::string>& voters = {"comb-1", "comb-2", "comb-3"}) {
  return Cmd([&](v1::Command* c) {
    v1::AcquireRestartLease* l = c->mutable_acquire_restart_lease();
    l->set_service(service);
    l->set_node_id(node);
    l->set_requested_at_unix(at);
    for (const std::string& v : voters) l->add_voter_node_ids(v);
    l->set_cooldown_seconds(cooldown);
    l->set_force(force);
  });
}
v1::Command Done(const std::string& service, const std::string& node, int64_t at, uint64_t lease) {
  return Cmd([&](v1::Command* c) {
    v1::RecordRestartCompleted* d = c->mutable_record_restart_completed();
    d->set_service(service);
    d->set_node_id(node);
    d->set_completed_at_unix(at);
    d->set_lease_id(lease);
  });
}

v1::Command Release(const std::string& service, const std::string& node, uint64_t lease) {
  return Cmd([&](v1::Command* c) {
    v1::ReleaseRestartLease* r = c->mutable_release_restart_lease();
    r->set_service(service);
    r->set_node_id(node);
    r->set_lease_id(lease);
  });
}

std::string Held(const std::string& service, const std::string& node, int64_t at) {
  return "AcquireRestartLease: \"" + service +
         "\" already has an unconfirmed restart lease held by "
         "node \"" +
         node + "\" (requested at " + std::to_string(at) +
         ") - refusing to grant a second one until it is confirmed complete or explicitly "
         "overridden with force";
}
std::string Cooling(const std::string& service, const std::string& voter, int64_t age,
                    int64_t cooldown) {
  return "AcquireRestartLease: \"" + service + "\" was restarted by voter \"" + voter + "\" " +
         std::to_string(age) + "s ago, inside the " + std::to_string(cooldown) +
         "s cooldown - refusing to grant a concurrent restart lease";
}

// Lease, confirm, cooldown, and the overrides.
TEST(RestartLease, LeaseConfirmCooldown) {
  Harness h;
  RestartLeaseAnswer none = h.fsm.RestartLeaseState("varnel_keeperd");
  EXPECT_EQ(none.lease, nullptr);
  EXPECT_EQ(none.record, nullptr);

  FSMApplyResult r = h.Must(Lease("varnel_keeperd", "comb-2", kT0));
  const uint64_t lease_id = h.index;
  EXPECT_EQ(r.RestartLease->lease_id(), lease_id);
  EXPECT_EQ(r.RestartLease->holder_node_id(), "comb-2");
  EXPECT_FALSE(r.RestartLease->force());
  EXPECT_EQ(h.Refusal(Lease("varnel_keeperd", "comb-3", kT0 + 5)),
            Held("varnel_keeperd", "comb-2", kT0));
  h.Must(Lease("varnel_tallyd", "comb-3", kT0 + 5));  // another service is another lease

  // Completions that do not match are recorded and free nothing.
  h.Must(Done("varnel_keeperd", "comb-2", kT0 + 30, lease_id + 100));
  h.Must(Done("varnel_keeperd", "comb-3", kT0 + 30, lease_id));
  EXPECT_NE(h.fsm.RestartLeaseState("varnel_keeperd").lease, nullptr);
  EXPECT_EQ(h.fsm.RestartLeaseState("varnel_keeperd").record->node_id(), "comb-3");

  r = h.Must(Done("varnel_keeperd", "comb-2", kT0 + 40, lease_id));
  EXPECT_EQ(r.RestartRecord->completed_at_unix(), kT0 + 40);
  RestartLeaseAnswer state = h.fsm.RestartLeaseState("varnel_keeperd");
  EXPECT_EQ(state.lease, nullptr);
  EXPECT_EQ(state.record->node_id(), "comb-2");

  // A voter's restart 599 s ago is inside a 600 s cooldown; 600 s is outside it.
  EXPECT_EQ(h.Refusal(Lease("varnel_keeperd", "comb-1", kT0 + 40 + 599)),
            Cooling("varnel_keeperd", "comb-2", 599, 600));
  // Not named as a voter: no cooldown.
  h.Must(Lease("varnel_keeperd", "comb-1", kT0 + 41, 600, false, {"comb-1"}));
  h.Must(Done("varnel_keeperd", "comb-1", kT0 + 40, h.index));
  h.Must(Lease("varnel_keeperd", "comb-3", kT0 + 40 + 600));
}

TEST(RestartLease, HeldLeaseIsReportedBeforeTheCooldown) {
  Harness h;
  h.Must(Done("svc", "comb-1", kT0, 0));
  h.Must(Lease("svc", "comb-1", kT0 + 700));
  h.Must(Done("svc", "comb-3", kT0 + 710, 0));  // a stale completion: recorded, lease still held
  EXPECT_EQ(h.Refusal(Lease("svc", "comb-2", kT0 + 720)), Held("svc", "comb-1", kT0 + 700));
}

TEST(RestartLease, ForceOverridesOnlyWhatIsThere) {
  Harness h;
  FSMApplyResult r = h.Must(Lease("svc", "comb-1", kT0, 600, true));
  EXPECT_FALSE(r.RestartLease->force());  // nothing to override
  const uint64_t first = r.RestartLease->lease_id();
  r = h.Must(Lease("svc", "comb-2", kT0 + 1, 600, true));
  EXPECT_TRUE(r.RestartLease->force());
  EXPECT_NE(r.RestartLease->lease_id(), first);
  EXPECT_EQ(h.fsm.RestartLeaseState("svc").lease->holder_node_id(), "comb-2");
  h.Must(Done("svc", "comb-2", kT0 + 10, r.RestartLease->lease_id()));
  r = h.Must(Lease("svc", "comb-3", kT0 + 20, 600, true));  // over the cooldown
  EXPECT_TRUE(r.RestartLease->force());
}

// A completion stamped after the request gives a negative age, which is inside any cooldown.
TEST(RestartLease, CompletionAfterTheRequestCountsAsInside) {
  Harness h;
  h.Must(Done("svc", "comb-1", kT0 + 100, 0));
  EXPECT_EQ(h.Refusal(Lease("svc", "comb-2", kT0, 0)), Cooling("svc", "comb-1", -100, 0));
  // The arithmetic wraps like every node's, instead of overflowing.
  h.Must(Done("svc2", "comb-1", std::numeric_limits<int64_t>::min(), 0));
  EXPECT_NE(h.Refusal(Lease("svc2", "comb-2", 1, 600)), "");
}

TEST(RestartLease, FenceInsideAControlledUpdate) {
  Harness h;
  v1::Command fenced = Lease("svc", "comb-2", kT0);
  v1::ColonyUpdateFence* fence =
      fenced.mutable_acquire_restart_lease()->mutable_colony_update_fence();
  fence->set_operation_id("upd-1");
  fence->set_holder_node_id("comb-1");
  fence->set_holder_incarnation("inc-1");
  fence->set_fence_token(7);
  EXPECT_EQ(h.Refusal(fenced),
            "refusing to acquire the restart lease for \"svc\" on \"comb-2\": no controlled update "
            "is currently in progress, so the fence presented (operation \"upd-1\", holder "
            "\"comb-1\", incarnation \"inc-1\", token 7) names nothing that exists");
  h.Must(Cmd([](v1::Command* c) {
    v1::AcquireColonyUpdate* a = c->mutable_acquire_colony_update();
    a->set_operation_id("upd-1");
    a->set_holder_node_id("comb-1");
    a->set_holder_incarnation("inc-1");
    a->set_requested_at_unix(kT0);
  }));
  fence->set_fence_token(h.index);
  h.Must(fenced);
  // A matching fence overrides nothing.
  fenced.mutable_acquire_restart_lease()->set_node_id("comb-3");
  EXPECT_EQ(h.Refusal(fenced), Held("svc", "comb-2", kT0));
  // An empty operation id means no fence at all.
  v1::Command unfenced = Lease("svc3", "comb-2", kT0);
  unfenced.mutable_acquire_restart_lease()->mutable_colony_update_fence()->set_fence_token(99);
  h.Must(unfenced);
}

// A lease whose restart was never issued goes back without a completion: the last restart and its
// cooldown stay as they were, and only the held lease of its holder is given back.
TEST(RestartLease, ReleaseGivesBackOnlyTheHeldLeaseAndStartsNoCooldown) {
  Harness h;
  h.Must(Done("svc", "comb-3", kT0, 0));  // a voter's restart, long before
  const uint64_t lease = h.Must(Lease("svc", "comb-2", kT0 + 1000)).RestartLease->lease_id();
  const std::string before = h.fsm.StateDigest();

  const struct {
    std::string node;
    uint64_t id;
  } wrong[] = {{"comb-2", lease + 1}, {"comb-1", lease}, {"comb-2", 0}, {"", lease}};
  for (const auto& w : wrong) {
    EXPECT_EQ(h.Refusal(Release("svc", w.node, w.id)),
              "ReleaseRestartLease: lease " + std::to_string(w.id) + " of node \"" + w.node +
                  "\" is not the restart lease \"svc\" holds (lease " + std::to_string(lease) +
                  " of node \"comb-2\"), so nothing was released");
  }
  EXPECT_EQ(h.Refusal(Release("other", "comb-2", lease)),
            "ReleaseRestartLease: \"other\" holds no restart lease, so lease " + std::to_string(lease) +
                " of node \"comb-2\" is not held");
  EXPECT_EQ(h.fsm.StateDigest(), before);

  FSMApplyResult r = h.Must(Release("svc", "comb-2", lease));
  ASSERT_NE(r.RestartLease, nullptr);
  EXPECT_EQ(r.RestartLease->lease_id(), lease);
  EXPECT_EQ(r.RestartRecord, nullptr);
  RestartLeaseAnswer state = h.fsm.RestartLeaseState("svc");
  EXPECT_EQ(state.lease, nullptr);
  ASSERT_NE(state.record, nullptr);
  EXPECT_EQ(state.record->node_id(), "comb-3");
  EXPECT_EQ(state.record->completed_at_unix(), kT0);
  // Given back twice: the second finds nothing.
  EXPECT_NE(h.Refusal(Release("svc", "comb-2", lease)), "");
  // No cooldown began: another voter is granted a lease at once, and a late release of the old
  // one leaves the new grant alone.
  const uint64_t next = h.Must(Lease("svc", "comb-1", kT0 + 1001)).RestartLease->lease_id();
  EXPECT_NE(h.Refusal(Release("svc", "comb-2", lease)), "");
  EXPECT_EQ(h.fsm.RestartLeaseState("svc").lease->lease_id(), next);
}

// Every replica applying the same entries holds the same state.
TEST(RestartLease, ReleaseIsAppliedAlikeOnEveryReplica) {
  Harness a, b;
  for (Harness* h : {&a, &b}) {
    h->Must(Lease("svc", "comb-2", kT0));
    h->Refusal(Release("svc", "comb-3", 1));
    h->Must(Release("svc", "comb-2", 1));
    h->Must(Lease("svc", "comb-1", kT0 + 1));
  }
  EXPECT_EQ(a.fsm.StateDigest(), b.fsm.StateDigest());
  EXPECT_EQ(a.fsm.RestartLeaseState("svc").lease->lease_id(), 4u);
}

}  // namespace
}  // namespace varnel::raft
