// The guided creation page against in-process fake keeperds: 1,000 images in the Colony table, 10
// VMs with snapshots, 3 networks. Prints:
//   - the time per page (GET /vms/new and GET /jails/new) with 3, 10 and 30 Combs that all answer
//     at once, and the time per Comb;
//   - the time one unreachable Comb adds when every call to it fails after the given delay, beside
//     that delay (the placement probe asks the Combs one after another, so the delay is paid once
//     per call the page makes of that Comb).
//
//   frontend_guided_bench [pages per point, 20] [unreachable delay ms, 200]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace {

using namespace varnel;
namespace api = ::varnel::rpc::v1;
using Clock = std::chrono::steady_clock;
using CO = managerrpc::CallOptions;

constexpr int kImages = 1000;

// Builds the image table from the remainders of i, so that rows differ in a fixed pattern and each
// run sees the same data. The name and the extension both follow i % 5: i = 3 gives
// "FreeBSD-14.3-ufs.raw.xz", while i = 5 wraps round to "image-5.iso".
api::ListISOsResponse images() {
  api::ListISOsResponse out;
  const char* ext[] = {".iso", ".raw", ".txz", "-ufs.raw.xz", ".img"};
  for (int i = 0; i < kImages; ++i) {
    auto* iso = out.add_isos();
    iso->set_name((i % 5 == 3 ? "FreeBSD-14." : "image-") + std::to_string(i) + ext[i % 5]);
    // The digest is one letter from 'a' to 'f' repeated 64 times, which has the length and
    // alphabet of a hex SHA-256. Images whose numbers differ by a multiple of 6 share a digest.
    iso->set_sha256(std::string(64, 'a' + i % 6));
    iso->set_comment(i % 3 ? "" : "comment " + std::to_string(i));
    // Every fourth image carries a default size, the others report 0.
    iso->set_default_size_mb(i % 4 ? 0 : 10240);
  }
  return out;
}

// Answers as this Comb's own keeperd. Calls not overridden here fall through to the base class, so
// a page that starts using another call needs an override here. The main function changes combs
// between measurements and each call reads it afresh, which lets one server stand in front of
// clusters of different sizes. The field has no lock, so it must not change while a page is being
// served.
class localKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  int combs = 3;
  api::ListISOsResponse isos = images();
  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&, const CO&) override {
    api::StatusResponse r;
    r.set_manager_node_id("comb0");
    r.set_raft_reachable(true);
    // The ids run from "comb0", which is also the manager's own id above, so combs = 3 leaves two
    // peers: "comb1" and "comb2".
    for (int i = 0; i < combs; ++i) r.add_known_node_ids("comb" + std::to_string(i));
    return r;
  }
  core::Result<api::ListISOsResponse> ListISOs(const core::Context&, const api::ListISOsRequest&, const CO&) override {
    // Hands out a copy of all the images on each call, and that copying is part of the measured
    // page time.
    return isos;
  }
  core::Result<api::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const api::ListVMsLocalRequest&,
                                                       const CO&) override {
    api::ListVMsLocalResponse r;
    for (int i = 0; i < 10; ++i) {
      auto* vm = r.add_vms();
      vm->set_id("vm" + std::to_string(i));
      // Spreads the VMs in turn, so combs must not be 0. With 3 Combs "comb0" holds four of the
      // ten; with 30 only "comb0" to "comb9" hold one.
      vm->set_node_id("comb" + std::to_string(i % combs));
    }
    return r;
  }
  core::Result<api::ListVMSnapshotsResponse> ListVMSnapshots(const core::Context&, const api::ListVMSnapshotsRequest&,
                                                             const CO&) override {
    api::ListVMSnapshotsResponse r;
    r.add_snapshot_names("nightly");
    r.add_snapshot_names("before-upgrade");
    return r;
  }
  core::Result<api::ListNetworksResponse> ListNetworks(const core::Context&, const api::ListNetworksRequest&,
                                                       const CO&) override {
    api::ListNetworksResponse r;
    for (int i = 0; i < 3; ++i) {
      auto* n = r.add_networks();
      n->set_id("net" + std::to_string(i));
      n->set_subnet("10.6" + std::to_string(i) + ".0.0/24");
    }
    return r;
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context&, const api::GetLocalNetworkBridgeStatusRequest&, const CO&) override {
    api::GetLocalNetworkBridgeStatusResponse r;
    r.set_bridge_status("up");
    return r;
  }
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const api::HostStatsRequest&, const CO&) override {
    api::HostStatsResponse r;
    r.set_bhyve_configured(true);
    return r;
  }
  core::Result<api::GetNodeConfigResponse> GetNodeConfig(const core::Context&, const api::GetNodeConfigRequest&,
                                                         const CO&) override {
    api::GetNodeConfigResponse r;
    r.set_jail_enabled(true);
    return r;
  }
};

// The other Combs: every call answers at once, except at the unreachable address, where it fails
// after the delay as a dial that times out would.
struct peerCalls {
  // Compared with the whole address, port included, so a bare host name would match nothing.
  std::string unreachable;  // "" for none
  std::chrono::milliseconds delay{200};
  // Returns an empty error for every other address, which the callers test as false before
  // building their answer. On a match it blocks the calling thread for the full delay first, so a
  // page that makes its calls in sequence pays the delay once per call.
  core::Error fail(const std::string& address) const {
    if (address != unreachable) return {};
    std::this_thread::sleep_for(delay);
    return core::Error::New("dialing peer keeperd at " + address + ": connection timed out");
  }
};

// Keeps a reference to the peerCalls rather than a copy, so that a change of the unreachable
// address reaches a server that is already built. The peerCalls must therefore outlive this
// object; in main it is declared before the server and so destroyed after it.
class peerStats : public frontend::peerHostStatsClient {
 public:
  explicit peerStats(const peerCalls& c) : calls_(c) {}
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const std::string& address) override {
    if (auto err = calls_.fail(address)) return err;
    api::HostStatsResponse r;
    r.set_bhyve_configured(true);
    return r;
  }
  core::Result<api::StatusResponse> Status(const core::Context&, const std::string& address) override {
    if (auto err = calls_.fail(address)) return err;
    return api::StatusResponse();
  }

 private:
  const peerCalls& calls_;
};

// Serves the local keeperd's own list for every address, so each reachable Comb holds the same
// names with the same digests. Both references must stay valid as long as the server uses this
// object.
class peerImages : public frontend::peerISOClient {
 public:
  peerImages(const peerCalls& c, const api::ListISOsResponse& isos) : calls_(c), isos_(isos) {}
  core::Result<api::ListISOsResponse> ListISOs(const core::Context&, const std::string& address) override {
    if (auto err = calls_.fail(address)) return err;
    return isos_;
  }

 private:
  const peerCalls& calls_;
  const api::ListISOsResponse& isos_;
};

// Returns the mean wall time of one page in seconds, with requests made one after another and
// handed straight to the handler, without a socket. The count must be at least 1 because it is the
// divisor. An answer other than 200 is reported on stderr, but its time still counts in the mean.
double pageSeconds(frontend::Server& s, const std::string& path, int pages) {
  auto t0 = Clock::now();
  for (int i = 0; i < pages; ++i) {
    httpserver::TestRequest r("GET", path);
    auto rec = httpserver::Serve(s.AsHandler(), r);
    if (rec.code() != 200) std::fprintf(stderr, "%s answered %d\n", path.c_str(), rec.code());
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / pages;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const int pages = argc > 1 ? std::stoi(argv[1]) : 20;
  peerCalls calls;
  calls.delay = std::chrono::milliseconds(argc > 2 ? std::stoi(argv[2]) : 200);
  auto keeperd = std::make_shared<localKeeperd>();
  frontend::Deps deps;
  deps.client = keeperd;
  deps.peers = std::make_shared<peerStats>(calls);
  deps.isoPeers = std::make_shared<peerImages>(calls, keeperd->isos);
  // Captures calls by reference, as peerStats does, so this path fails for the same Comb at the
  // same time as the others.
  deps.peerNodeConfig = [&calls](const core::Context&, const std::string& address)
      -> core::Result<api::GetNodeConfigResponse> {
    if (auto err = calls.fail(address)) return err;
    api::GetNodeConfigResponse r;
    r.set_jail_enabled(true);
    return r;
  };
  deps.peerBridgeStatus = [&calls](const core::Context&, const std::string& address, const std::string&)
      -> core::Result<api::GetLocalNetworkBridgeStatusResponse> {
    if (auto err = calls.fail(address)) return err;
    api::GetLocalNetworkBridgeStatusResponse r;
    r.set_bridge_status("up");
    return r;
  };
  deps.peerHostnameSuffix = ".bench";
  auto server = frontend::Server::NewServer(std::move(deps));
  if (!server.ok()) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;

  std::printf("guided page, %d images, 10 VMs, 3 networks, %d pages per point\n", kImages, pages);
  double perComb3 = 0;
  // The 3-Comb point has to come first: it sets perComb3, which the 30-Comb point divides by.
  for (int combs : {3, 10, 30}) {
    keeperd->combs = combs;
    calls.unreachable.clear();
    pageSeconds(**server, "/vms/new", 2);  // warm
    double vm = pageSeconds(**server, "/vms/new", pages);
    double jail = pageSeconds(**server, "/jails/new", pages);
    std::printf("%2d Combs: VM page %.2f ms, jail page %.2f ms, %.3f ms per Comb\n", combs, vm * 1e3, jail * 1e3,
                vm * 1e3 / combs);
    if (combs == 3) perComb3 = vm / combs;
    // With 6 ms at 3 Combs (2 ms each) and 30 ms at 30 (1 ms each) this prints 0.50. A value near
    // 1 means the page time grows in proportion to the Combs, and a value above 1 means it grows
    // faster.
    if (combs == 30) std::printf("   per-Comb cost at 30 over that at 3: %.2f\n", (vm / combs) / perComb3);
  }
  keeperd->combs = 10;
  calls.unreachable.clear();
  // The default of 20 pages gives 5 here, and small counts are held at 2. The run with the
  // unreachable Comb uses the same count, so the two means are comparable.
  double healthy = pageSeconds(**server, "/vms/new", std::max(2, pages / 4));
  // Must equal the address the server builds for "comb5" from its id, the suffix set above and the
  // port. If it did not match, no call would be delayed and the added time would come out near
  // zero. The 10 Combs set above make sure that "comb5" exists.
  calls.unreachable = "comb5.bench:17700";
  double withSilent = pageSeconds(**server, "/vms/new", std::max(2, pages / 4));
  // The difference over the delay estimates how many failing calls the page waits for in sequence:
  // 600 ms added at a 200 ms delay prints 3.00.
  const double added = withSilent - healthy;
  std::printf("10 Combs, one unreachable after %lld ms: page %.1f ms, %.1f ms added, %.2f times the delay\n",
              static_cast<long long>(calls.delay.count()), withSilent * 1e3, added * 1e3,
              added / std::chrono::duration<double>(calls.delay).count());
  return 0;
}
