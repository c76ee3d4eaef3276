/*
 * Checks the host handlers through a Server built from fakes: the name rule for HAST resources,
 * the status call in each of its outcomes, and the mapping of host statistics and packages onto
 * the wire. A test fills ServerDeps with fakes or lambdas, calls a handler directly and reads the
 * response. Many failures are reported inside a response whose call returned OK, so the tests
 * check both the call and the error field.
 */
#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/hoststats/hoststats.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace host_handlers_test {

// The pairs sit on the edges of the rule: an id of 64 characters passes and one of 65 does not,
// and a bare prefix fails because its id is empty. The rest try wrong case, non-ASCII bytes, a
// space, a path and an unknown prefix.
TEST(ValidHASTResourceName, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"vm-a_b-C9", true},
      {"jail-7", true},
      {"vm-" + std::string(64, 'x'), true},
      {"vm-" + std::string(65, 'x'), false},
      {"vm-", false},
      {"jail-", false},
      {"VM-1", false},
      {"vm-\xc3\xa9", false},
      {"vm-a b", false},
      {"vm-../x", false},
      {"cell-1", false},
      {"", false},
  };
  // The name is streamed so that a failure tells which row broke.
  for (const auto& c : cases) EXPECT_EQ(validHASTResourceName(c.name), c.valid) << c.name;
}

class FakeHAST : public HASTStatusReader {
 public:
  // Starts as a success that holds no observation. Tests replace it between calls, and the same
  // Server then sees the new answer.
  core::Result<std::optional<HASTResourceStatus>> answer = std::optional<HASTResourceStatus>();
  core::Result<std::optional<HASTResourceStatus>> Status(const core::Context&, const std::string&) override {
    return answer;
  }
};

TEST(GetLocalHASTResourceStatus, NameRuleReaderAbsentErrorsAndAnswers) {
  testing::FakeRaftClient raft;  // never asked: the probe reads only the host
  core::FakeClock clock;
  ServerDeps deps;
  deps.raft = &raft;
  deps.clock = &clock;
  auto s = NewServer(std::move(deps));
  // Worked out here without core::UnixSeconds, so the time check does not lean on the helper that
  // the handler uses.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();

  rpc::v1::GetLocalHASTResourceStatusRequest req;
  req.set_resource_name("VM-1");
  rpc::v1::GetLocalHASTResourceStatusResponse bad;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &bad).ok());
  rpc::v1::GetLocalHASTResourceStatusResponse only_error;
  only_error.set_error(
      "resource_name must be vm-<id> or jail-<id>, with an alphanumeric, '-' or '_' id of 1-64 characters");
  // Comparing the whole messages proves more than checking the error: a refused name must leave
  // the name, the time and the other fields unset.
  EXPECT_EQ(bad.SerializeAsString(), only_error.SerializeAsString());

  req.set_resource_name("vm-1");
  rpc::v1::GetLocalHASTResourceStatusResponse absent;
  // No reader has been set yet, so a valid name gets as far as the configuration check. That
  // return comes before the name is copied, hence the empty resource_name below.
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &absent).ok());
  EXPECT_EQ(absent.error(), "HAST status is not configured on this node");
  EXPECT_EQ(absent.resource_name(), "");

  FakeHAST hast;
  s->SetHASTStatusReader(&hast);
  // The reader's message must arrive unchanged, together with the name and the time, which the
  // handler sets before it looks at the result.
  hast.answer = core::Error::New("hastctl status vm-1: unknown resource");
  rpc::v1::GetLocalHASTResourceStatusResponse failed;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &failed).ok());
  EXPECT_EQ(failed.error(), "hastctl status vm-1: unknown resource");
  EXPECT_EQ(failed.resource_name(), "vm-1");
  EXPECT_EQ(failed.observed_at_unix(), now);

  // Success without a value, unlike the error above: the handler has to supply its own message.
  hast.answer = std::optional<HASTResourceStatus>();
  rpc::v1::GetLocalHASTResourceStatusResponse none;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &none).ok());
  EXPECT_EQ(none.error(), "HAST status returned no observation");

  // The values differ from one another, so two swapped fields would be noticed. Sizes such as "2M"
  // are text and pass through without being parsed.
  hast.answer = std::optional<HASTResourceStatus>(HASTResourceStatus{"primary", "complete", "fullsync", "0B", "2M"});
  rpc::v1::GetLocalHASTResourceStatusResponse ok;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &ok).ok());
  EXPECT_EQ(ok.error(), "");
  EXPECT_EQ(ok.role(), "primary");
  EXPECT_EQ(ok.resource_status(), "complete");
  EXPECT_EQ(ok.replication(), "fullsync");
  EXPECT_EQ(ok.dirty(), "0B");
  EXPECT_EQ(ok.extent_size(), "2M");
  EXPECT_EQ(ok.observed_at_unix(), now);
}

// A reconciler whose times and interval a test sets directly. The times start empty, which stands
// for a reconciler that has not yet tried.
class FakeReconciler : public ReconcilerStats {
 public:
  std::optional<core::Clock::WallTime> attempt, success;
  std::chrono::nanoseconds interval{0};
  bool CloudflareConfigured() const override { return true; }
  std::optional<core::Clock::WallTime> LastReconcileAttempt() const override { return attempt; }
  std::optional<core::Clock::WallTime> LastReconcileSuccess() const override { return success; }
  core::Result<NetworkArtifacts> NetworkArtifactStatus(const std::string&) const override { return NetworkArtifacts{}; }
  std::chrono::nanoseconds ReconcileInterval() const override { return interval; }
};

TEST(HostStats, EveryToolFailingStillAnswersPresentPartsAndTheKeeperdFacts) {
  testing::FakeRaftClient raft;  // never asked: the picture is of this host only
  core::ScriptedRunner runner;   // no tool answers
  FakeReconciler reconciler;
  // Not a whole number of seconds, so the check for 1 below shows that the interval is cut and not
  // rounded to 2.
  reconciler.interval = std::chrono::milliseconds(1500);
  ServerDeps deps;
  deps.raft = &raft;
  deps.nodeID = "comb-2";
  deps.reconciler = &reconciler;
  const core::Context* seen = nullptr;
  // Keeps the address of the context it receives, so the test can tell the caller's own context
  // from a copy or a derived one.
  deps.hostStats = [&](const core::Context& ctx) {
    seen = &ctx;
    return hoststats::Gather(ctx, runner);
  };
  auto s = NewServer(std::move(deps));
  // Needs a name here, unlike the {} in other tests, because the address of its ctx is compared
  // after the call.
  managerrpc::CallContext call;
  rpc::v1::HostStatsResponse resp;
  ASSERT_TRUE(s->HostStats(call, {}, &resp).ok());
  EXPECT_EQ(seen, &call.ctx);  // bound to the caller's deadline, not one of its own
  EXPECT_EQ(resp.node_id(), "comb-2");
  // The three parts must be present although nothing was read; the zero core count is then a
  // default and not a measurement.
  EXPECT_TRUE(resp.has_cpu());
  EXPECT_TRUE(resp.has_mem());
  EXPECT_TRUE(resp.has_pf());
  EXPECT_EQ(resp.cpu().cores(), 0);
  EXPECT_EQ(resp.pools_size() + resp.disks_size() + resp.net_size(), 0);
  ASSERT_EQ(resp.errors_size(), 6);
  // rfind with position 0 returns 0 only when the text begins with the given prefix, so the tool's
  // own failure text after the colon is left open.
  EXPECT_EQ(resp.errors(0).rfind("cpu: sysctl -n hw.ncpu: ", 0), 0u) << resp.errors(0);
  EXPECT_EQ(resp.errors(5).rfind("pf: pfctl -s info: ", 0), 0u) << resp.errors(5);
  EXPECT_FALSE(resp.bhyve_configured());
  EXPECT_EQ(resp.last_reconcile_attempt_unix(), 0);
  EXPECT_EQ(resp.last_reconcile_success_unix(), 0);
  EXPECT_EQ(resp.reconcile_interval_seconds(), 1u);
  EXPECT_TRUE(resp.cloudflare_configured());
  EXPECT_EQ(resp.pf().host_firewall(), "");
}

TEST(HostStats, CopiesTheSnapshotAndTheReconcilerTimes) {
  testing::FakeRaftClient raft;
  FakeReconciler reconciler;
  reconciler.interval = std::chrono::seconds(90);
  reconciler.attempt = core::Clock::WallTime(std::chrono::seconds(1767225600));
  // This is 100 ms before the attempt time. Cut to seconds it must give 1767225599; rounding would
  // give 1767225600 and hide the difference from the attempt.
  reconciler.success = core::Clock::WallTime(std::chrono::milliseconds(1767225599900));
  hoststats::Snapshot snap;
  snap.CPU = {4, 0.1, 0.2, 0.3};
  // 8589934592 is 2 to the power of 33, so a total squeezed into 32 bits anywhere on the way would
  // come out as 0.
  snap.Mem = {8589934592, 4096};
  snap.Pools.push_back({"zroot", 10, 4, 6, 40, "ONLINE"});
  snap.Disks.push_back({"ada0", "SSD", "S1", false, "unreadable SMART Status value \"x\""});
  snap.Net.push_back({"em0", 5, 7, true});
  snap.PF.Enabled = true;
  snap.PF.CurrentStates = 3;
  snap.PF.Matches = 9;
  snap.Errors = {"zfs: oops"};
  ServerDeps deps;
  deps.raft = &raft;
  deps.nodeID = "comb-1";
  deps.reconciler = &reconciler;
  deps.vmConsole = true;
  deps.hostStats = [&](const core::Context&) { return snap; };
  auto s = NewServer(std::move(deps));
  rpc::v1::HostStatsResponse resp;
  ASSERT_TRUE(s->HostStats({}, {}, &resp).ok());
  EXPECT_EQ(resp.cpu().cores(), 4);
  EXPECT_DOUBLE_EQ(resp.cpu().load_avg_15(), 0.3);
  EXPECT_EQ(resp.mem().total_bytes(), 8589934592u);
  ASSERT_EQ(resp.pools_size(), 1);
  EXPECT_EQ(resp.pools(0).capacity_pct(), 40u);
  ASSERT_EQ(resp.disks_size(), 1);
  EXPECT_EQ(resp.disks(0).error(), "unreadable SMART Status value \"x\"");
  EXPECT_FALSE(resp.disks(0).healthy());
  ASSERT_EQ(resp.net_size(), 1);
  EXPECT_EQ(resp.net(0).tx_bytes(), 7u);
  EXPECT_TRUE(resp.pf().enabled());
  EXPECT_EQ(resp.pf().matches(), 9u);
  // Comparing whole vectors checks the number, the order and the text of the errors at once.
  EXPECT_EQ(std::vector<std::string>(resp.errors().begin(), resp.errors().end()),
            std::vector<std::string>{"zfs: oops"});
  EXPECT_TRUE(resp.bhyve_configured());
  EXPECT_EQ(resp.last_reconcile_attempt_unix(), 1767225600);
  EXPECT_EQ(resp.last_reconcile_success_unix(), 1767225599);
  EXPECT_EQ(resp.reconcile_interval_seconds(), 90u);
  // HostStats does not set this field, so it keeps its default even with a reconciler present.
  EXPECT_EQ(resp.last_reconcile_error_unix(), 0);
}

TEST(HostPackages, MapsTheInventoryAndUnknownTravelsAsUnspecified) {
  testing::FakeRaftClient raft;
  ServerDeps deps;
  deps.raft = &raft;
  deps.nodeID = "comb1";
  deps.hostPackages = [](const core::Context&) {
    hostpkg::Inventory inv;
    inv.ObservedAt = hostpkg::Time(std::chrono::seconds(1767225600));
    inv.Base = {"14.1-RELEASE", "FreeBSD 14.1", true, "unknown", "no catalogue", true};
    // The state "unknown" matches neither "fresh" nor "stale" and so ends as unspecified. The
    // empty braces are the zero time, which must come out as 0.
    inv.Cat = {"/var/db/pkg/local.sqlite", "unknown", {}, std::chrono::nanoseconds(0), "could not read it"};
    inv.Ports = {{"zsh", "5.9", "shells/zsh", "outdated", "5.9.1", "pkg reports zsh-5.9 installed, 5.9.1 available"}};
    inv.Unknowns = {{"package catalogue", "why"}};
    return inv;
  };
  auto s = NewServer(std::move(deps));
  rpc::v1::HostPackagesResponse r;
  ASSERT_TRUE(s->HostPackages({}, {}, &r).ok());
  EXPECT_EQ(r.node_id(), "comb1");
  EXPECT_EQ(r.base().update_status(), rpc::v1::HOST_PACKAGE_UPDATE_STATUS_UNSPECIFIED);
  EXPECT_TRUE(r.base().pkgbase());
  EXPECT_EQ(r.catalogue().state(), rpc::v1::HOST_PACKAGE_CATALOGUE_STATE_UNSPECIFIED);
  EXPECT_EQ(r.catalogue().modified_at_unix(), 0);
  EXPECT_EQ(r.catalogue().age_seconds(), 0);
  ASSERT_EQ(r.ports_size(), 1);
  // The counterpart to the base system above: a known status word keeps its own value while
  // "unknown" does not.
  EXPECT_EQ(r.ports(0).update_status(), rpc::v1::HOST_PACKAGE_UPDATE_STATUS_OUTDATED);
  EXPECT_EQ(r.ports(0).candidate_version(), "5.9.1");
  ASSERT_EQ(r.unknown_size(), 1);
  // The headline comes from the inventory itself and not from the handler. For this mix of an
  // outdated port and an unknown catalogue it is "unknown".
  EXPECT_EQ(r.headline(), "unknown");
  EXPECT_EQ(r.observed_at_unix(), 1767225600);
  EXPECT_EQ(r.error(), "");
}

}  // namespace host_handlers_test
}  // namespace varnel::manager
