// The Machine page, and the provenance, certificates, trust store and API keys pages against a keeperd that takes 10 ms
// for every call: each page's time per request, its count of keeperd calls, and the time over the
// calls' own 10 ms each (what the page spends besides waiting on keeperd, which makes its calls one
// after another).
//
//   frontend_machine_bench [requests per page]
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"
#include "internal/managerrpc/client.h"
#include "tests/e2e/fake_keeperd.h"

namespace {

using namespace varnel;
namespace pb = rpc::v1;
using namespace std::chrono_literals;

// The last column of the table subtracts a literal 10.0 ms per call, so that figure has to change
// together with this one.
constexpr auto kDelay = 10ms;

// Forwards the pages' calls to the fake after the delay, counting them.
class slowKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Wraps the real client, so a call goes from the page through the delay here and then over gRPC
  // to the fake. Only the calls listed below are forwarded; any other gets the base class's
  // answer, with neither delay nor count.
  explicit slowKeeperd(std::shared_ptr<managerrpc::ManagerServiceClient> next) : next_(std::move(next)) {}
  // Atomic so that the count stays right even if a page makes calls from several threads.
  std::atomic<long> calls{0};

// Defines one forwarding override, with Name giving the method as well as its request and response
// types. The count rises before the sleep, so calls that fail are counted too. The sleep comes on
// top of the real round trip to the fake, which therefore shows up in the "ms over calls" column.
#define VARNEL_BENCH_SLOW(Name)                                                                       \
  core::Result<pb::Name##Response> Name(const core::Context& ctx, const pb::Name##Request& req,       \
                                        const managerrpc::CallOptions& o) override {                  \
    ++calls;                                                                                          \
    std::this_thread::sleep_for(kDelay);                                                              \
    return next_->Name(ctx, req, o);                                                                  \
  }
  VARNEL_BENCH_SLOW(Status)
  VARNEL_BENCH_SLOW(GetNodeConfig)
  VARNEL_BENCH_SLOW(ListVMsLocal)
  VARNEL_BENCH_SLOW(ListJailsLocal)
  VARNEL_BENCH_SLOW(ListOriginCertificates)
  VARNEL_BENCH_SLOW(ListLetsEncryptCertificates)
  VARNEL_BENCH_SLOW(ListTrustedPeers)
  VARNEL_BENCH_SLOW(ListAPIKeys)
  VARNEL_BENCH_SLOW(GetFrontendConfig)
  VARNEL_BENCH_SLOW(GetFerrydConfig)
  VARNEL_BENCH_SLOW(GetTallydConfig)
  VARNEL_BENCH_SLOW(HostStats)
  VARNEL_BENCH_SLOW(ListNodeServices)
#undef VARNEL_BENCH_SLOW

 private:
  std::shared_ptr<managerrpc::ManagerServiceClient> next_;
};

// Writes a node config in protobuf text format with n recorded changes, even ones for "zfs_base"
// and odd ones for "uplink". The 200 used below leave 100 for "zfs_base", the field that the
// why-is-this-set page is asked about. The doubled escapes put quotes inside the value, so i = 1
// has the current value "igb1" with its quotation marks.
std::string history(int n) {
  std::string out = "uplink: \"igb0\" disk_size_mb: 1048576 ";
  for (int i = 0; i < n; ++i) {
    out += "config_changes { field: \"" + std::string(i % 2 ? "uplink" : "zfs_base") +
           "\" previous: \"(unset)\" current: \"\\\"igb" + std::to_string(i) +
           "\\\"\" origin: \"operator\" rationale: \"r\" changed_at_unix: 1700000000 } ";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 20;
  auto fake = e2e::FakeKeeperd::Start();
  if (!fake.ok()) return std::fprintf(stderr, "fake keeperd did not start\n"), 1;
  (*fake)->Answer("Status", "manager_node_id: \"c1\" raft_reachable: true known_node_ids: \"c1\"");
  (*fake)->Answer("GetNodeConfig", history(200));
  (*fake)->Answer("ListVMsLocal", "vms { id: \"v1\" node_id: \"c1\" }");
  (*fake)->Answer("ListJailsLocal", "jails { id: \"j1\" node_id: \"c1\" }");
  (*fake)->Answer("ListOriginCertificates", "certificates { name: \"web\" cert_path: \"/nonexistent/web.crt\" }");
  (*fake)->Answer("ListLetsEncryptCertificates", "");
  (*fake)->Answer("ListTrustedPeers", "peers { node_id: \"c1\" fingerprint: \"SHA256:AA\" not_after_unix: 4102444800 }");
  (*fake)->Answer("ListAPIKeys", "keys { id: \"k1\" name: \"ci\" role: \"viewer\" created_unix: 1700000000 }");

  auto slow = std::make_shared<slowKeeperd>(managerrpc::NewManagerServiceClient(
      {grpc::CreateChannel((*fake)->Address(), grpc::InsecureChannelCredentials()), {}}));
  frontend::Deps deps;
  // Only the local client is set, and the Status answer above names a single Comb, "c1", which is
  // also the manager itself.
  deps.client = slow;
  auto fe = frontend::Server::NewServer(std::move(deps));
  if (!fe.ok()) return std::fprintf(stderr, "%s\n", fe.error().message().c_str()), 1;
  auto handler = (*fe)->AsHandler();

  std::printf("%-38s %10s %8s %14s\n", "page", "ms/page", "calls", "ms over calls");
  for (const char* path : {"/machine", "/machine/why-is-this-set?field=zfs_base", "/certificates", "/machine/trust", "/apikeys"}) {
    httpserver::TestRequest warm("GET", path);
    // This untimed request checks the page once and ends the run if it fails, since the timed loop
    // below discards its answers.
    if (httpserver::Serve(handler, warm).code() != 200) return std::fprintf(stderr, "%s did not answer 200\n", path), 1;
    // Reset after the warm request, or that request's calls would be added to the average.
    slow->calls = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      httpserver::TestRequest r("GET", path);
      (void)httpserver::Serve(handler, r);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / requests;
    double calls = static_cast<double>(slow->calls) / requests;
    // A page with 3 calls that takes 34 ms shows 4 ms over its calls. The subtraction assumes
    // calls made in sequence: two that overlapped in a 12 ms page would show -8.
    std::printf("%-38s %10.1f %8.1f %14.1f\n", path, ms, calls, ms - calls * 10.0);
  }
  return 0;
}
