// The recovery handbook: the edition fingerprint over 1,000 owned resources (the canonical encoding
// and the hash), and the whole page for the loss of a Comb that 30 other Combs' recovery leans on,
// against in-process fakes whose peer calls answer after a set delay. Prints the time per
// fingerprint, the page's time at two delays, and the peer calls made with the most in flight at
// once: at most 10 Combs asked, twice each (host statistics, assumptions).
//
//   handbook_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/handbook.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"
#include "internal/managerrpc/client.h"

namespace {

using namespace varnel;
namespace api = ::varnel::rpc::v1;
using steady = std::chrono::steady_clock;

double msSince(steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

// A hostile-enough name: quotes, markup and a separator the encoder must escape.
std::string nameOf(int i) { return "cell \"" + std::to_string(i) + "\" <db> & \xe2\x80\xa8 caf\xc3\xa9"; }

// The input, the handbook and the member list are built once before the clock starts, so the time
// covers only computeRecoveryFingerprint.
void benchFingerprint() {
  recovery::HandbookInput in;
  in.TargetNodeID = "c2";
  // Filled by position, so reordering the struct's fields would change what these numbers mean.
  in.Quorum = {true, 5, 4, 4, 0, 3};
  for (int i = 0; i < 1000; ++i) {
    // Replicas cycle through c3 to c32 and never land on the target c2: i = 31 gives 3 + 1, so c4.
    // Multiples of 3 are jails (334 of 1,000), and multiples of 4 get false in the last field
    // (250).
    in.OwnedResources.push_back({"vm-" + std::to_string(i), nameOf(i), i % 3 ? "vm" : "jail",
                                 "c" + std::to_string(3 + i % 30), i % 4 != 0});
    in.Images.push_back({"vm-" + std::to_string(i), nameOf(i), "14.1-base", i % 2 ? "available" : "unknown"});
  }
  const recovery::Handbook book = recovery::BuildHandbook(in);
  std::vector<frontend::recoveryMemberView> members;
  for (int i = 1; i <= 5; ++i) members.push_back({"c" + std::to_string(i), "Voter"});

  // Filled only to report an encoded size. The members go to the timed call alone, so the printed
  // byte count is taken without them.
  frontend::recoveryFingerprintEnvelope e;
  e.Steps = book.Steps;
  e.OwnedResources = in.OwnedResources;
  e.Images = in.Images;
  const size_t bytes = frontend::encodeRecoveryFingerprintEnvelope(e).size();

  constexpr int rounds = 50;
  std::string fp;
  const auto t0 = steady::now();
  for (int r = 0; r < rounds; ++r) fp = frontend::computeRecoveryFingerprint(book.Steps, members, in);
  std::printf("fingerprint: 1000 owned resources, 1000 images, %zu steps, %zu bytes encoded: %.2f ms each (%s)\n",
              book.Steps.size(), bytes, msSince(t0) / rounds, fp.c_str());
}

// Shared by concurrent peer calls, hence the atomics. Nothing resets the counts, so they add up
// over all rounds of a page run.
struct inFlight {
  std::atomic<int> now{0}, peak{0}, total{0}, hostStats{0}, assumptions{0};
  void enter() {
    ++total;
    // The increment's own result is this call's depth; reading the counter again could already
    // include other calls.
    int n = ++now;
    // Raises the peak without ever lowering it. A failed exchange reloads p: with n = 7 and p = 5,
    // if another thread has just stored 9, p becomes 9 and the loop ends with 9 kept.
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
  }
};

class delayedPeers final : public frontend::peerHostStatsClient, public frontend::peerAssumptionsClient {
 public:
  delayedPeers(inFlight& f, std::chrono::milliseconds delay) : f_(f), delay_(delay) {}
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const std::string&) override {
    ++f_.hostStats;
    answer();
    api::HostStatsResponse r;
    r.set_reconcile_interval_seconds(30);
    return r;
  }
  // Goes through answer(), so it counts towards the peak and total, but neither printed per-kind
  // count includes it.
  core::Result<api::StatusResponse> Status(const core::Context&, const std::string&) override {
    answer();
    api::StatusResponse r;
    r.set_raft_reachable(true);
    return r;
  }
  core::Result<api::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context&,
                                                                         const std::string&) override {
    ++f_.assumptions;
    answer();
    return api::ListAssumptionResultsResponse();
  }
  core::Result<api::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(const core::Context&,
                                                                                     const std::string&) override {
    // Answers at once and stays out of the in-flight counts.
    return api::PurgeStaleAssumptionResultsResponse();
  }

 private:
  // Sleeps on the caller's thread, so calls overlap only when the caller makes them from several
  // threads. The decrement follows the sleep to keep the call in flight for the whole delay.
  void answer() {
    f_.enter();
    std::this_thread::sleep_for(delay_);
    --f_.now;
  }
  inFlight& f_;
  std::chrono::milliseconds delay_;
};

// This Comb's keeperd: c1 of 32 voters; losing c2 leaves 30 Combs holding its replicas.
class localKeeperd final : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Both answers are built once and returned whatever the request asks, so every round sees the
  // same cluster.
  localKeeperd() {
    status_.set_manager_node_id("c1");
    status_.set_raft_reachable(true);
    status_.set_raft_leader_id("c1");
    for (int i = 1; i <= 32; ++i) {
      const std::string id = "c" + std::to_string(i);
      status_.add_known_node_ids(id);
      auto* m = status_.add_members();
      m->set_node_id(id);
      m->set_address("10.0.0." + std::to_string(i) + ":17600");
      m->set_suffrage("Voter");
    }
    auto* q = sim_.mutable_quorum();
    q->set_target_is_voter(true);
    q->set_total_voters(32);
    // 32 voters less c2 leave 31, above the majority of 32 / 2 + 1 = 17, so quorum survives the
    // loss.
    q->set_remaining_voters(31);
    q->set_remaining_reachable_voters(31);
    q->set_quorum_size(17);
    // Starts at 3 because c1 is this Comb and c2 the lost one; each of the 30 resources has its
    // replica on a different Comb.
    for (int i = 3; i <= 32; ++i) {
      auto* o = sim_.add_owned_resources();
      o->set_id("vm-" + std::to_string(i));
      o->set_name(nameOf(i));
      o->set_replica_node_id("c" + std::to_string(i));
      o->set_verdict(api::RECOVERY_VERDICT_REPLICA_IN_SYNC);
    }
  }
  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&,
                                           const managerrpc::CallOptions&) override {
    return status_;
  }
  core::Result<api::SimulateNodeFailureResponse> SimulateNodeFailure(const core::Context&,
                                                                     const api::SimulateNodeFailureRequest&,
                                                                     const managerrpc::CallOptions&) override {
    return sim_;
  }

 private:
  api::StatusResponse status_;
  api::SimulateNodeFailureResponse sim_;
};

void benchPage(std::chrono::milliseconds delay) {
  // Declared before the server because the peers hold a reference to it, and locals are destroyed
  // in reverse order.
  inFlight f;
  frontend::Deps d;
  d.client = std::make_shared<localKeeperd>();
  d.peers = std::make_shared<delayedPeers>(f, delay);
  // Matches the manager node id that localKeeperd reports.
  d.hostname = [] { return "c1"; };
  auto server = frontend::Server::NewServer(std::move(d));
  if (!server.ok()) {
    std::fprintf(stderr, "handbook_bench: %s\n", server.error().message().c_str());
    std::exit(1);
  }
  (void)(*server)->RefreshPeerHosts(core::Context::Background());
  constexpr int rounds = 5;
  std::string fingerprint;
  size_t limited = 0;
  const auto t0 = steady::now();
  for (int r = 0; r < rounds; ++r) {
    httpserver::TestRequest req("GET", "/recovery-handbook?node_id=c2");
    auto rec = httpserver::Serve((*server)->AsHandler(), req);
    const std::string body = rec.body();
    // Reset each round, so the printed figure is the last page's, while the call counts are totals
    // divided by the rounds.
    limited = 0;
    // Stepping one past each match keeps find from returning the same one again.
    for (size_t at = 0; (at = body.find("Not checked because the evidence limit", at)) != std::string::npos; ++at)
      ++limited;
  }
  std::printf(
      "page: 30 relevant Combs, peer answers after %lld ms: %.1f ms per request; per request %d host-statistics "
      "and %d assumption calls (%d Combs asked), at most %d in flight; %zu slots not checked\n",
      static_cast<long long>(delay.count()), msSince(t0) / rounds, f.hostStats.load() / rounds,
      f.assumptions.load() / rounds, f.hostStats.load() / rounds, f.peak.load(), limited);
}

}  // namespace

int main() {
  benchFingerprint();
  benchPage(std::chrono::milliseconds(0));
  // With a real delay the time shows how far calls overlap: 20 calls one after another would take
  // 4,000 ms.
  benchPage(std::chrono::milliseconds(200));
  return 0;
}
