// The front end's images page over real HTTP in front of an in-process ManagerService that drains
// uploads. Prints:
//   - the process's peak resident set after a small and after a large upload through POST /isos,
//     and their ratio (near 1: memory does not grow with the image);
//   - upload throughput through the front end over that of a direct UploadISO of the same bytes;
//   - the time of one Colony image table read (GET /isos) with 3, 10 and 30 Combs, every Comb
//     answering at once but one that takes the given delay, beside that delay (near 1: the Combs
//     are asked at the same time, not one after another).
//
//   frontend_images_bench [small MiB, 1024] [large MiB, 4096] [slow Comb ms, 300]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "bench/bench_common.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/server.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

class drainingKeeperd : public managerrpc::UnimplementedManagerServiceServer {
 public:
  int combs = 3;
  grpc::Status UploadISO(managerrpc::UploadISOServer& stream) override {
    rpc::v1::UploadISORequest req;
    rpc::v1::UploadISOResponse resp;
    uint64_t n = 0;
    while (!stream.Recv(&req)) {
      if (req.has_metadata()) resp.set_name(req.metadata().name());
      n += req.chunk().size();
    }
    resp.set_size_bytes(n);
    (void)stream.SendAndClose(resp);
    return grpc::Status::OK;
  }
  grpc::Status Status(const managerrpc::CallContext&, const rpc::v1::StatusRequest&,
                      rpc::v1::StatusResponse* resp) override {
    resp->set_manager_node_id("comb0");
    resp->set_raft_reachable(true);
    for (int i = 0; i < combs; ++i) resp->add_known_node_ids("comb" + std::to_string(i));
    return grpc::Status::OK;
  }
  grpc::Status ListISOs(const managerrpc::CallContext&, const rpc::v1::ListISOsRequest&,
                        rpc::v1::ListISOsResponse* resp) override {
    auto* i = resp->add_isos();
    i->set_name("local.iso");
    i->set_sha256(std::string(64, 'a'));
    return grpc::Status::OK;
  }
};

// Every other Comb answers at once with two images, the last one after a delay.
class slowPeers : public frontend::peerISOClient {
 public:
  std::chrono::milliseconds delay{300};
  std::string slowAddress;
  core::Result<rpc::v1::ListISOsResponse> ListISOs(const core::Context&, const std::string& address) override {
    if (address == slowAddress) std::this_thread::sleep_for(delay);
    rpc::v1::ListISOsResponse out;
    for (const char* name : {"local.iso", "other.raw"}) {
      auto* i = out.add_isos();
      i->set_name(name);
      i->set_sha256(std::string(64, 'a'));
    }
    return out;
  }
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  drainingKeeperd impl;
  grpc::ServerBuilder builder;
  int grpcPort = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpcPort);
  auto service = managerrpc::RegisterManagerServiceServer(builder, &impl);
  auto grpcServer = builder.BuildAndStart();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort), grpc::InsecureChannelCredentials());
  std::shared_ptr<managerrpc::ManagerServiceClient> client = managerrpc::NewManagerServiceClient({channel, {}});
  auto peers = std::make_shared<slowPeers>();
  frontend::Deps deps;
  deps.client = client;
  deps.isoPeers = peers;
  deps.peerHostnameSuffix = ".bench";
  auto fe = frontend::Server::NewServer(std::move(deps));
  if (!fe.ok()) return std::fprintf(stderr, "%s\n", fe.error().message().c_str()), 1;
  auto http = httpserver::Server::Listen("127.0.0.1:0", {});
  if (!http.ok()) return std::fprintf(stderr, "%s\n", http.error().message().c_str()), 1;
  (*http)->Start((*fe)->AsHandler());
  int port = std::stoi((*http)->Addr().substr((*http)->Addr().rfind(':') + 1));

  setvbuf(stdout, nullptr, _IONBF, 0);
  const uint64_t small = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;
  const uint64_t large = (argc > 2 ? std::stoull(argv[2]) : 4096) << 20;
  peers->delay = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 300);
  const std::vector<std::pair<std::string, std::string>> digest = {{"expected_sha256", std::string(64, 'a')}};
  auto outcome = [](const std::string& answer) {
    return answer.find("successfully.") != std::string::npos ? std::string("uploaded") : answer.substr(0, 200);
  };
  std::printf("%llu MiB upload: %s\n", static_cast<unsigned long long>(small >> 20),
              outcome(bench::UploadMultipart(port, "/isos", digest, "small.raw", small)).c_str());
  long rssSmall = bench::PeakRSSKiB();
  auto t0 = Clock::now();
  std::printf("%llu MiB upload: %s\n", static_cast<unsigned long long>(large >> 20),
              outcome(bench::UploadMultipart(port, "/isos", digest, "large.raw", large)).c_str());
  double frontSecs = Seconds(t0);
  long rssLarge = bench::PeakRSSKiB();
  std::printf("peak RSS after the small upload: %ld KiB, after the large one: %ld KiB, ratio %.3f\n", rssSmall, rssLarge,
              static_cast<double>(rssLarge) / static_cast<double>(rssSmall));

  const auto [directSecs, directOK] = bench::DirectUploadISO(*client, "direct.raw", large);
  std::printf("large upload: through the front end %.1f MiB/s, direct UploadISO %.1f MiB/s, ratio %.2f (%s)\n",
              (large >> 20) / frontSecs, (large >> 20) / directSecs, directSecs / frontSecs,
              directOK ? "ok" : "failed");

  for (int combs : {3, 10, 30}) {
    impl.combs = combs;
    peers->slowAddress = (*fe)->peerAddr("comb" + std::to_string(combs - 1));
    const int rounds = 5;
    t0 = Clock::now();
    size_t rows = 0;
    for (int i = 0; i < rounds; ++i) {
      int fd = bench::Dial(port);
      std::string req = "GET /isos HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      bench::WriteAll(fd, req.data(), req.size());
      std::string answer = bench::ReadAnswer(fd);
      ::close(fd);
      rows = 0;
      for (size_t at = answer.find("<tr>"); at != std::string::npos; at = answer.find("<tr>", at + 1)) ++rows;
    }
    double each = Seconds(t0) / rounds;
    std::printf("image table with %d Combs (one %lld ms slow): %.0f ms per read, %.2f x the slow Comb, %zu rows\n",
                combs, static_cast<long long>(peers->delay.count()), each * 1000,
                each / (static_cast<double>(peers->delay.count()) / 1000), rows);
  }
  (void)(*http)->Shutdown(Clock::now() + std::chrono::seconds(5));
  grpcServer->Shutdown();
  return 0;
}
