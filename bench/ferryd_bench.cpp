// ferryd's REST shim over real HTTP in front of an in-process ManagerService that drains uploads
// and answers ListVMs with 1,000 VMs. Prints:
//   - the process's peak resident set after a 64 MiB and after a 1 GiB upload through the shim,
//     and their ratio (near 1: memory does not grow with the image);
//   - upload throughput through the shim over that of a direct UploadISO stream of the same bytes;
//   - GET /v1/vms requests per second over direct ListVMs calls per second.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "api/rpc/manager.pb.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/server.h"
#include "internal/restshim/restshim.h"
#include "bench/bench_common.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

class drainingKeeperd : public managerrpc::UnimplementedManagerServiceServer {
 public:
  drainingKeeperd() {
    for (int i = 0; i < 1000; ++i) {
      auto* vm = vms_.add_vms();
      vm->set_id("vm-" + std::to_string(i));
      vm->set_name("web-" + std::to_string(i));
      vm->set_vcpus(2);
      vm->set_memory_mb(2048);
      vm->set_node_id("comb1");
      vm->set_desired_state(rpc::v1::VM_STATE_RUNNING);
      vm->set_ip_address("10.0.0.1");
    }
  }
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
  grpc::Status ListVMs(const managerrpc::CallContext&, const rpc::v1::ListVMsRequest&,
                       rpc::v1::ListVMsResponse* resp) override {
    *resp = vms_;
    return grpc::Status::OK;
  }

 private:
  rpc::v1::ListVMsResponse vms_;
};

// Everything until the server closes (answers to "Connection: close" requests).
std::string ReadToEOF(int fd) {
  std::string out;
  char buf[65536];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

// One upload of size bytes, generated as it is sent; the status line of the answer.
std::string Upload(int port, uint64_t size) {
  std::string answer = bench::UploadMultipart(port, "/v1/isos", {}, "img.iso", size);
  return answer.substr(0, answer.find("\r\n"));
}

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
  auto client = managerrpc::NewManagerServiceClient({channel, {}});
  auto shim = restshim::NewServer(*client);
  auto http = httpserver::Server::Listen("127.0.0.1:0", {});
  if (!http.ok()) {
    std::fprintf(stderr, "%s\n", http.error().message().c_str());
    return 1;
  }
  (*http)->Start(shim->AsHandler());
  int port = std::stoi((*http)->Addr().substr((*http)->Addr().rfind(':') + 1));

  setvbuf(stdout, nullptr, _IONBF, 0);
  // The sizes in MiB may be given for a quick look: ferryd_bench 8 64.
  const uint64_t small = (argc > 1 ? std::stoull(argv[1]) : 64) << 20;
  const uint64_t large = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  std::printf("%llu MiB upload: %s\n", static_cast<unsigned long long>(small >> 20), Upload(port, small).c_str());
  long rssSmall = bench::PeakRSSKiB();
  auto t0 = Clock::now();
  std::printf("%llu MiB upload: %s\n", static_cast<unsigned long long>(large >> 20), Upload(port, large).c_str());
  double shimSecs = Seconds(t0);
  long rssLarge = bench::PeakRSSKiB();
  std::printf("peak RSS after the small upload: %ld KiB, after the large one: %ld KiB, ratio %.3f\n", rssSmall, rssLarge,
              static_cast<double>(rssLarge) / static_cast<double>(rssSmall));

  const auto [directSecs, directOK] = bench::DirectUploadISO(*client, "direct.iso", large);
  std::printf("large upload: through the shim %.1f MiB/s, direct UploadISO %.1f MiB/s, ratio %.2f (%s)\n",
              (large >> 20) / shimSecs, (large >> 20) / directSecs, directSecs / shimSecs, directOK ? "ok" : "failed");

  const int n = 200;
  t0 = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    int fd = bench::Dial(port);
    std::string req = "GET /v1/vms HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bench::WriteAll(fd, req.data(), req.size());
    bytes += ReadToEOF(fd).size();
    ::close(fd);
  }
  double restSecs = Seconds(t0);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)client->ListVMs(core::Context::Background(), rpc::v1::ListVMsRequest());
  double rpcSecs = Seconds(t0);
  std::printf("GET /v1/vms with 1,000 VMs: %.0f req/s (%zu bytes each), direct ListVMs %.0f calls/s, ratio %.2f\n",
              n / restSecs, bytes / n, n / rpcSecs, rpcSecs / restSecs);
  (void)(*http)->Shutdown(Clock::now() + std::chrono::seconds(5));
  grpcServer->Shutdown();
  return 0;
}
