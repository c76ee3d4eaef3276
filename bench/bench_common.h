// What the throughput benchmarks share: a closed-loop load of N concurrent callers with its
// figures, and a 3-member etcd cluster on loopback as the reference beside our own figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace varnel::managerrpc {
class ManagerServiceClient;
}

namespace varnel::bench {

struct Figures {
  std::string system;
  int callers = 0;
  double per_second = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
  size_t failures = 0;
};

// Runs `callers` threads, each calling `one(thread, n)` one call after another until `duration`
// has passed; `one` returns false for a failed call, which is counted and not timed.
Figures Measure(const std::string& system, int callers, std::chrono::milliseconds duration,
                const std::function<bool(int, long)>& one);

// A table of rows with `unit` (such as "applies/s") as the rate's column.
void Print(const std::vector<Figures>& rows, const std::string& unit);

// "1,64" as {1, 64}.
std::vector<int> ParseList(const std::string& text);

// A free loopback address "127.0.0.1:<port>" (a port the kernel picked and released), or "".
std::string FreeAddr();

// Polls done every 20 ms until it answers true (true) or limit passes (false).
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit);

// The process's peak resident set (VmHWM) in KiB.
long PeakRSSKiB();
// A connected TCP socket to 127.0.0.1:port, or -1.
int Dial(int port);
bool WriteAll(int fd, const char* p, size_t n);
// One HTTP answer, read up to the end of its Content-Length body.
std::string ReadAnswer(int fd);
// A multipart form POST to path with the text fields first, then a file part of size bytes
// generated as it is sent (never held whole); the whole answer.
std::string UploadMultipart(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& filename, uint64_t size);
// An image of size bytes sent straight to keeperd's UploadISO in 256 KiB chunks, the baseline the
// HTTP upload paths are measured against: the seconds it took, and whether keeperd took it.
std::pair<double, bool> DirectUploadISO(managerrpc::ManagerServiceClient& client, const std::string& name,
                                        uint64_t size);

// Three etcd members on loopback, each with its data under dir; stopped when destroyed. Put and
// Get go to the leader over etcd's own gRPC API, one connection per caller (Connect).
class EtcdCluster {
 public:
  EtcdCluster();
  ~EtcdCluster();
  core::Error Start(const std::string& binary, const std::string& dir);
  void Connect(int callers);
  // Writes key "b<round>-<thread>-<n>" with a 32-byte value.
  bool Put(int thread, long n);
  // Reads the key Put wrote for (thread, n) in the previous round.
  bool Get(int thread, long n);
  void NextRound() { round_++; }
  // "etcd <version>" from `binary --version`.
  static std::string Version(const std::string& binary);
  void Stop();

 private:
  struct Member {
    std::string name, client, peer;
    pid_t pid = -1;
  };
  bool FindLeader();
  bool Call(int thread, const char* method, const std::string& request);

  std::vector<Member> members_;
  std::string leader_;
  struct Stubs;  // one gRPC generic stub per caller
  std::unique_ptr<Stubs> stubs_;
  int round_ = 0;
};

}  // namespace varnel::bench
