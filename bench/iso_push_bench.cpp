// What pushing an image to another keeperd costs beside copying the same file locally.
//
// For each size (256 MiB and 1 GiB unless sizes in MiB are given), stores the same pseudo-random
// bytes in a sending image store, then pushes them with the Server's PushISOTo through the peer
// client's upload stream (plaintext gRPC on loopback) into a receiving keeperd's UploadISO, which
// runs in a process of its own (this program run with "-receive DIR") over its own store on the
// same disk. Prints the local copy's and the push's MB/s, their ratio (push / copy), and the
// receiving process's peak resident set, which must stay flat as the size grows: neither side
// ever holds an image whole.
//
// Usage: iso_push_bench [MiB ...]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/core/sha256.h"
#include "internal/isostore/isostore.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/managerrpc/server.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The receiving keeperd: its store in dir; prints its port, serves until standard input closes.
int Receive(const std::string& dir) {
  varnel::isostore::Manager store(dir);
  varnel::manager::ISOStoreDriver isos(store);
  varnel::manager::testing::FakeRaftClient raft;
  varnel::manager::ServerDeps deps;
  deps.raft = &raft;
  deps.stores.isos = &isos;
  auto server = varnel::manager::NewServer(std::move(deps));
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto service = varnel::managerrpc::RegisterManagerServiceServer(builder, server.get(), {});
  auto grpc_server = builder.BuildAndStart();
  if (grpc_server == nullptr || port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  grpc_server->Shutdown();
  return 0;
}

struct Receiver {
  pid_t pid = -1;
  int to = -1;  // its standard input
  int port = 0;
};

Receiver StartReceiver(const std::string& self, const std::string& dir) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  Receiver r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(self.c_str(), self.c_str(), "-receive", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  r.to = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  r.port = std::atoi(line.c_str());
  return r;
}

// The receiver's peak resident set in KiB, once it has ended.
long StopReceiver(Receiver& r) {
  ::close(r.to);
  int status = 0;
  rusage u{};
  ::wait4(r.pid, &status, 0, &u);
  return u.ru_maxrss;
}

// Writes size bytes of one pseudo-random MiB, each copy stamped with its index, to path.
std::string WriteImage(const std::string& path, int64_t size) {
  std::string block(kBlock, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  varnel::core::Sha256 sha;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (int64_t i = 0; i * static_cast<int64_t>(kBlock) < size; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    sha.Update(block);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(1);
  }
  ::close(fd);
  return sha.HexDigest();
}

Steady::duration Copy(const std::string& from, const std::string& to) {
  std::vector<char> buf(varnel::manager::kTransferReadSize);
  auto t0 = Steady::now();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) std::exit(1);
  }
  ::close(in);
  ::close(out);
  return Steady::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "-receive") return Receive(argv[2]);
  std::vector<int64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::atoll(argv[i]));
  if (sizes_mib.empty()) sizes_mib = {256, 1024};
  const std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t k = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (k <= 0) return 1;
  exe[k] = 0;

  const std::string dir = varnel::core::testutil::TempDir("iso-push-bench");
  std::printf("%8s %12s %12s %8s %22s\n", "MiB", "copy MB/s", "push MB/s", "ratio", "receiver peak RSS MiB");
  for (int64_t mib : sizes_mib) {
    const int64_t size = mib << 20;
    const std::string name = "bench-" + std::to_string(mib) + ".raw";
    const std::string src_dir = dir + "/src", dst_dir = dir + "/dst-" + std::to_string(mib);
    ::mkdir(src_dir.c_str(), 0755);
    const std::string staged = dir + "/staged.raw";
    const std::string digest = WriteImage(staged, size);
    varnel::isostore::Manager src(src_dir);
    {
      int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
      struct FD final : varnel::core::Reader {
        int fd;
        varnel::core::Result<size_t> Read(char* b, size_t n) override {
          ssize_t r = ::read(fd, b, n);
          if (r < 0) return varnel::core::Error::New("read failed");
          return static_cast<size_t>(r);
        }
      } reader;
      reader.fd = fd;
      auto saved = src.Save(name, reader, digest);
      ::close(fd);
      if (!saved.ok()) {
        std::fprintf(stderr, "iso_push_bench: storing the source: %s\n", saved.error().message().c_str());
        return 1;
      }
    }
    const double copy_s = Seconds(Copy(src_dir + "/" + name, dir + "/copy.raw"));
    ::unlink((dir + "/copy.raw").c_str());
    ::unlink(staged.c_str());

    Receiver r = StartReceiver(exe, dst_dir);
    if (r.port == 0) {
      std::fprintf(stderr, "iso_push_bench: the receiver did not start\n");
      return 1;
    }
    varnel::manager::ISOStoreDriver isos(src);
    varnel::manager::testing::FakeRaftClient raft;
    raft.status = [] {
      varnel::internal::v1::StatusResponse s;
      auto* m = s.add_servers();
      m->set_id("receiver");
      m->set_address("127.0.0.1:7000");
      return varnel::core::Result<varnel::internal::v1::StatusResponse>(s);
    };
    varnel::manager::PeerReporter peers;
    peers.UseTLS = false;
    varnel::manager::ServerDeps deps;
    deps.raft = &raft;
    deps.peers = &peers;
    deps.peerKeeperdPort = std::to_string(r.port);
    deps.stores.isos = &isos;
    auto sender = varnel::manager::NewServer(std::move(deps));
    varnel::rpc::v1::PushISOToRequest req;
    req.set_name(name);
    req.set_target_node_id("receiver");
    varnel::rpc::v1::PushISOToResponse resp;
    auto t0 = Steady::now();
    (void)sender->PushISOTo({}, req, &resp);
    const double push_s = Seconds(Steady::now() - t0);
    const long rss = StopReceiver(r);
    if (!resp.error().empty()) {
      std::fprintf(stderr, "iso_push_bench: push: %s\n", resp.error().c_str());
      return 1;
    }
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%8lld %12.1f %12.1f %8.2f %22.1f\n", static_cast<long long>(mib), mb / copy_s, mb / push_s,
                copy_s / push_s, rss / 1024.0);
    (void)src.Delete(name);
    (void)varnel::isostore::Manager(dst_dir).Delete(name);
  }
  return 0;
}
