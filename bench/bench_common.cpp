/*
 * Times closed-loop load and prints the figures, and supplies what the benchmarks load: a local
 * etcd cluster and two kinds of upload client. A benchmark passes its operation to Measure as a
 * callback and gives the resulting Figures to Print. For etcd, Start spawns the members and waits
 * for a leader, Connect opens channels to that leader, and Put and Get then encode their requests
 * by hand and send them through Call. Put writes under the current round and Get reads the
 * previous one, so NextRound belongs between them. The multipart upload works on a raw socket
 * through Dial, WriteAll and ReadAnswer.
 */
#include "bench/bench_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/managerrpc/client.h"

namespace varnel::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rate is successful calls divided by the elapsed time; failed calls appear only in the
// failure count and leave the percentiles untouched.
Figures Measure(const std::string& system, int callers, std::chrono::milliseconds duration,
                const std::function<bool(int, long)>& one) {
  // Each thread writes only its own slot, and the outer vectors are sized before the threads
  // start, so no lock is needed. The slots are read only after the joins.
  std::vector<std::vector<double>> latencies(callers);
  std::vector<size_t> failures(callers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < callers; t++) {
    threads.emplace_back([&, t] {
      // Relaxed order is enough because the flag only ends the loop; the join is what makes the
      // results visible to the main thread.
      for (long n = 0; !stop.load(std::memory_order_relaxed); n++) {
        auto begin = Clock::now();
        bool ok = one(t, n);
        auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (ok) {
          latencies[t].push_back(took);
        } else {
          failures[t]++;
        }
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& th : threads) th.join();
  // Taken after the joins because calls in flight at the stop still finish and are counted, so the
  // elapsed time can exceed duration.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Figures f{system, callers};
  for (int t = 0; t < callers; t++) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    f.failures += failures[t];
  }
  std::sort(all.begin(), all.end());
  f.per_second = static_cast<double>(all.size()) / elapsed;
  // Picks a sample by rank without interpolation: with 10 samples, 0.50 gives index 5, the sixth
  // smallest. The min keeps the index inside the vector, and no samples give 0.
  auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
  f.p50 = at(0.50);
  f.p90 = at(0.90);
  f.p99 = at(0.99);
  f.max = all.empty() ? 0.0 : all.back();
  return f;
}

void Print(const std::vector<Figures>& rows, const std::string& unit) {
  std::printf("%-20s %8s %12s %9s %9s %9s %9s %9s\n", "system", "callers", unit.c_str(), "p50 ms", "p90 ms", "p99 ms",
              "max ms", "failed");
  for (const auto& f : rows) {
    std::printf("%-20s %8d %12.0f %9.2f %9.2f %9.2f %9.2f %9zu\n", f.system.c_str(), f.callers, f.per_second, f.p50,
                f.p90, f.p99, f.max, f.failures);
  }
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Empty items are skipped, so "1,,64" gives {1, 64}; text that is not a number makes std::stoi
    // throw.
    if (!item.empty()) out.push_back(std::stoi(item));
  }
  return out;
}

std::string FreeAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::string out;
  // The port in sa is still zero, which asks the kernel to choose one; getsockname then reads the
  // choice back into sa.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    out = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ::close(fd);
  return out;
}

// The deadline is checked only between polls, so a slow done can overrun the limit. With a limit
// of zero, done may never be called.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

namespace {

// Protobuf's base-128 integer: seven bits a byte, lowest group first, with the high bit set on
// every byte but the last. 300 becomes 0xAC 0x02.
std::string Varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited protobuf field: tag, length, bytes. The 2 is the wire type, so field 1 has
// tag 0x0A and field 2 has 0x12.
std::string Field(int number, const std::string& bytes) {
  return Varint(static_cast<std::uint64_t>(number) << 3 | 2) + Varint(bytes.size()) + bytes;
}

// The parent gets the child's pid, or -1 if fork failed. A binary that cannot be run still yields
// a pid: the child then exits with 127, and Start notices only when no leader appears.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  FILE* f = std::fopen(log.c_str(), "w");
  if (f != nullptr) {
    ::dup2(fileno(f), 1);
    ::dup2(fileno(f), 2);
  }
  std::vector<char*> argv;
  // The pointers borrow from args, which stays alive in the child until execv replaces the
  // process.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Put and Get must build identical keys. The dashes keep thread 1, call 11 apart from thread 11,
// call 1.
std::string Key(int round, int thread, long n) {
  return "b" + std::to_string(round) + "-" + std::to_string(thread) + "-" + std::to_string(n);
}

}  // namespace

// Defined here so that the header needs no gRPC include. The destructor has to come after this,
// since unique_ptr needs the complete type to delete it.
struct EtcdCluster::Stubs {
  std::vector<std::unique_ptr<grpc::GenericStub>> each;
};

EtcdCluster::EtcdCluster() : stubs_(std::make_unique<Stubs>()) {}
EtcdCluster::~EtcdCluster() { Stop(); }

core::Error EtcdCluster::Start(const std::string& binary, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string initial;
  // All addresses are chosen before any member starts, because each one is given the full list of
  // peers on its command line.
  for (const char* name : {"e1", "e2", "e3"}) {
    members_.push_back(Member{name, FreeAddr(), FreeAddr()});
    initial += std::string(initial.empty() ? "" : ",") + name + "=http://" + members_.back().peer;
  }
  for (auto& m : members_) {
    std::vector<std::string> args = {binary,
                                     "--name=" + m.name,
                                     "--data-dir=" + dir + "/" + m.name,
                                     "--listen-client-urls=http://" + m.client,
                                     "--advertise-client-urls=http://" + m.client,
                                     "--listen-peer-urls=http://" + m.peer,
                                     "--initial-advertise-peer-urls=http://" + m.peer,
                                     "--initial-cluster=" + initial,
                                     "--initial-cluster-state=new",
                                     "--initial-cluster-token=varnel-bench",
                                     "--log-level=error"};
    m.pid = Spawn(args, dir + "/" + m.name + ".log");
    if (m.pid < 0) return core::Error::New("starting " + binary);
  }
  // The leader answers without a forwarding hop; find it once the cluster has one.
  if (!WaitFor([&] { return FindLeader(); }, 60s)) return core::Error::New("etcd elected no leader");
  return core::Error();
}

// Needs the leader address that Start found. It replaces the earlier stubs, so no Call may be
// running.
void EtcdCluster::Connect(int callers) {
  stubs_->each.clear();
  for (int i = 0; i < callers; i++) {
    grpc::ChannelArguments args;
    args.SetInt("varnel_bench_channel", i);  // keeps the channels from sharing a connection
    auto channel = grpc::CreateCustomChannel(leader_, grpc::InsecureChannelCredentials(), args);
    stubs_->each.push_back(std::make_unique<grpc::GenericStub>(channel));
  }
}

bool EtcdCluster::Call(int thread, const char* method, const std::string& request) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1), out;
  // Connect must have made at least one stub, or this divides by zero. Threads beyond the number
  // of stubs share them.
  auto& stub = *stubs_->each[thread % stubs_->each.size()];
  // The queue belongs to this one call and carries one operation, so a single Next waits for the
  // reply and the tag needs no check.
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, method, in, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&out, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  return ok && status.ok();
}

bool EtcdCluster::Put(int thread, long n) {
  return Call(thread, "/etcdserverpb.KV/Put", Field(1, Key(round_, thread, n)) + Field(2, std::string(32, 'v')));
}

bool EtcdCluster::Get(int thread, long n) {
  // A range request with only a key reads that one key. etcd answers OK for an absent key too, so
  // true means the call succeeded, not that a value was found.
  return Call(thread, "/etcdserverpb.KV/Range", Field(1, Key(round_ - 1, thread, n)));
}

std::string EtcdCluster::Version(const std::string& binary) {
  FILE* p = ::popen((binary + " --version 2>/dev/null").c_str(), "r");
  std::string first;
  if (p != nullptr) {
    char line[256];
    if (std::fgets(line, sizeof line, p) != nullptr) first = line;
    ::pclose(p);
  }
  // Keeps what follows the first ": " of the first output line, or the whole line if there is
  // none.
  auto pos = first.find(": ");
  std::string v = pos == std::string::npos ? first : first.substr(pos + 2);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return "etcd " + v;
}

void EtcdCluster::Stop() {
  for (auto& m : members_) {
    if (m.pid > 0) {
      ::kill(m.pid, SIGTERM);
      ::waitpid(m.pid, nullptr, 0);
      // Marks the member as reaped, so a second Stop, such as the destructor's after an explicit
      // call, skips it.
      m.pid = -1;
    }
  }
}

// Asks each member for its status through etcdctl and keeps the leader's client address.
bool EtcdCluster::FindLeader() {
  std::string endpoints;
  for (const auto& m : members_) endpoints += std::string(endpoints.empty() ? "" : ",") + "http://" + m.client;
  FILE* p = ::popen(("ETCDCTL_API=3 etcdctl --endpoints=" + endpoints + " endpoint status -w json 2>/dev/null").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  try {
    // Empty or incomplete output throws here or in at(); the catch turns that into false and
    // WaitFor polls again.
    auto j = nlohmann::json::parse(text);
    for (const auto& e : j) {
      const auto& s = e.at("Status");
      // The leader is the member whose own id equals the leader id it reports. Zero means that it
      // knows of no leader yet.
      if (s.at("header").at("member_id") == s.at("leader") && s.at("leader") != 0) {
        std::string endpoint = e.at("Endpoint").get<std::string>();
        // Drops the scheme, since the channel target is a plain host and port.
        leader_ = endpoint.substr(endpoint.find("://") + 3);
        return true;
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}


long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number starts after the six characters of "VmHWM:"; stol skips the blanks before it and
    // stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  // write may take only part of the buffer, so the loop continues from where it stopped. On false,
  // some of the bytes may already have been sent.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ReadAnswer(int fd) {
  std::string out;
  char buf[65536];
  size_t want = std::string::npos;
  while (want == std::string::npos || out.size() < want) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    size_t end = out.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      // The total is the header block, its four closing bytes and the body: headers ending at 80
      // with a length of 20 give 104. Without a length in the headers, reading stops once they are
      // complete.
      want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0);
    }
  }
  return out;
}

std::string UploadMultipart(int port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& filename, uint64_t size) {
  int fd = Dial(port);
  if (fd < 0) return "";
  std::string head;
  for (const auto& [name, value] : fields)
    head += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  head += "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";
  // The length covers the form head, the file bytes and the closing boundary, so it can be sent
  // before the file content is generated.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; "
                    "boundary=b\r\nContent-Length: " +
                    std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head;
  WriteAll(fd, req.data(), req.size());
  std::string block(1 << 20, 'z');
  for (uint64_t sent = 0; sent < size;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
    // A failed write ends the body early, but the answer is still read, as the server may have
    // replied before taking everything.
    if (!WriteAll(fd, block.data(), k)) break;
    sent += k;
  }
  WriteAll(fd, tail.data(), tail.size());
  std::string answer = ReadAnswer(fd);
  ::close(fd);
  return answer;
}

std::pair<double, bool> DirectUploadISO(managerrpc::ManagerServiceClient& client, const std::string& name,
                                        uint64_t size) {
  const auto t0 = std::chrono::steady_clock::now();
  auto stream = client.UploadISO(core::Context::Background());
  if (!stream.ok()) return {0.0, false};
  rpc::v1::UploadISORequest meta;
  meta.mutable_metadata()->set_name(name);
  (void)(*stream)->Send(meta);
  std::string chunk(256 << 10, 'z');
  for (uint64_t sent = 0; sent < size; sent += chunk.size()) {
    rpc::v1::UploadISORequest c;
    c.set_chunk(chunk);
    // A failed send only ends the loop; CloseAndRecv decides the result, and the time includes
    // waiting for it.
    if ((*stream)->Send(c)) break;
  }
  auto done = (*stream)->CloseAndRecv();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), done.ok()};
}

}  // namespace varnel::bench
