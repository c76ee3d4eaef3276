// Throughput and latency of committed applies on a 3-node cluster on loopback, beside a 3-member
// etcd cluster on the same machine in the same run.
//
//   raft_bench [-seconds 5] [-appliers 1,64] [-etcd /usr/bin/etcd] [-no-etcd] [-dir /tmp]
//
// Each applier sends one write after another and waits for it to be committed: Node::Apply of a
// small command on our leader, a gRPC KV Put of a similar size to the etcd leader. Both keep
// their data in directories under -dir, so they sync to the same disk. Our figures leave out the
// RPC hop that etcd's include (its clients reach it over gRPC on loopback).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "internal/core/flags.h"
#include "internal/raft/node.h"
#include "internal/raft/stream.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
  std::string system;
  int appliers = 0;
  double per_second = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
  size_t failures = 0;
};

// Runs `appliers` threads, each calling `one(thread, n)` until `seconds` pass; `one` returns false
// for a failed write.
Figures Measure(const std::string& system, int appliers, std::chrono::milliseconds duration,
                const std::function<bool(int, long)>& one) {
  std::vector<std::vector<double>> latencies(appliers);
  std::vector<size_t> failures(appliers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < appliers; t++) {
    threads.emplace_back([&, t] {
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
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Figures f{system, appliers};
  for (int t = 0; t < appliers; t++) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    f.failures += failures[t];
  }
  std::sort(all.begin(), all.end());
  f.per_second = static_cast<double>(all.size()) / elapsed;
  auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
  f.p50 = at(0.50);
  f.p90 = at(0.90);
  f.p99 = at(0.99);
  f.max = all.empty() ? 0.0 : all.back();
  return f;
}

std::string FreeAddr() {
  auto probe = raft::NewTcpStreamLayer("127.0.0.1:0");
  return probe.ok() ? (*probe)->Addr() : "";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- our cluster ----

class RaftCluster {
 public:
  core::Error Start(const std::string& dir) {
    for (const char* id : {"n1", "n2", "n3"}) {
      raft::Config c;
      c.NodeID = id;
      c.DataDir = dir + "/" + id;
      c.BindAddr = FreeAddr();
      auto node = raft::Node::New(c);
      if (!node.ok()) return node.error();
      nodes_.push_back(std::move(*node));
    }
    if (auto err = nodes_[0]->Bootstrap()) return err;
    if (!WaitFor([&] { return nodes_[0]->GetStatus().IsLeader; }, 30s)) return core::Error::New("no leader");
    for (size_t i = 1; i < nodes_.size(); i++) {
      const auto& c = nodes_[i]->config();
      if (auto err = nodes_[0]->AddVoter(c.NodeID, c.BindAddr, 0, 10s)) return err;
    }
    // The Colony identity and epoch are committed at the first gain of leadership; wait for them so
    // that they are not part of the measurement.
    if (!WaitFor([&] { return nodes_[0]->GetStatus().ColonyEpoch == 1; }, 30s)) return core::Error::New("no epoch");
    return core::Error();
  }
  raft::Node* leader() { return nodes_[0].get(); }
  bool Apply(int thread, long n) {
    raft::v1::Command command;
    command.mutable_create_vm()->mutable_vm()->set_id("b" + std::to_string(round_) + "-" + std::to_string(thread) +
                                                      "-" + std::to_string(n));
    auto r = leader()->Apply(command.SerializeAsString(), 10s);
    return r.ok() && r->Error.empty();
  }
  void NextRound() { round_++; }
  void Stop() {
    for (auto& n : nodes_) (void)n->Shutdown();
  }

 private:
  std::vector<std::unique_ptr<raft::Node>> nodes_;
  int round_ = 0;
};

// ---- etcd ----

struct EtcdMember {
  std::string name, client, peer;
  pid_t pid = -1;
};

class EtcdCluster {
 public:
  ~EtcdCluster() { Stop(); }

  core::Error Start(const std::string& binary, const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string initial;
    for (const char* name : {"e1", "e2", "e3"}) {
      members_.push_back(EtcdMember{name, FreeAddr(), FreeAddr()});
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
                                       "--initial-cluster-token=raft-bench",
                                       "--log-level=error"};
      m.pid = Spawn(args, dir + "/" + m.name + ".log");
      if (m.pid < 0) return core::Error::New("starting " + binary);
    }
    // The leader answers Puts without a forwarding hop; find it once the cluster has one.
    if (!WaitFor([&] { return FindLeader(); }, 60s)) return core::Error::New("etcd elected no leader");
    return core::Error();
  }

  bool Put(int thread, long n) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    std::string key = "b" + std::to_string(round_) + "-" + std::to_string(thread) + "-" + std::to_string(n);
    std::string request = Field(1, key) + Field(2, std::string(32, 'v'));
    grpc::Slice slice(request);
    grpc::ByteBuffer in(&slice, 1), out;
    auto& stub = *stubs_[thread % stubs_.size()];
    grpc::CompletionQueue cq;
    auto call = stub.PrepareUnaryCall(&ctx, "/etcdserverpb.KV/Put", in, &cq);
    call->StartCall();
    grpc::Status status;
    call->Finish(&out, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok && status.ok();
  }

  // One connection per applier, as separate clients would have.
  void Connect(int appliers) {
    stubs_.clear();
    for (int i = 0; i < appliers; i++) {
      grpc::ChannelArguments args;
      args.SetInt("raft_bench_channel", i);  // keeps the channels from sharing a connection
      auto channel = grpc::CreateCustomChannel(leader_, grpc::InsecureChannelCredentials(), args);
      stubs_.push_back(std::make_unique<grpc::GenericStub>(channel));
    }
  }
  void NextRound() { round_++; }
  std::string version(const std::string& binary) {
    FILE* p = ::popen((binary + " --version 2>/dev/null").c_str(), "r");
    std::string first;
    if (p != nullptr) {
      char line[256];
      if (std::fgets(line, sizeof line, p) != nullptr) first = line;
      ::pclose(p);
    }
    auto pos = first.find(": ");
    std::string v = pos == std::string::npos ? first : first.substr(pos + 2);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return "etcd " + v;
  }

  void Stop() {
    for (auto& m : members_) {
      if (m.pid > 0) {
        ::kill(m.pid, SIGTERM);
        ::waitpid(m.pid, nullptr, 0);
        m.pid = -1;
      }
    }
  }

 private:
  static std::string Varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
  }
  static std::string Field(int number, const std::string& bytes) {
    return Varint(static_cast<std::uint64_t>(number) << 3 | 2) + Varint(bytes.size()) + bytes;
  }

  static pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    FILE* f = std::fopen(log.c_str(), "w");
    if (f != nullptr) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  // Asks each member for its status through etcdctl and keeps the leader's client address.
  bool FindLeader() {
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
      auto j = nlohmann::json::parse(text);
      for (const auto& e : j) {
        const auto& s = e.at("Status");
        if (s.at("header").at("member_id") == s.at("leader") && s.at("leader") != 0) {
          std::string endpoint = e.at("Endpoint").get<std::string>();
          leader_ = endpoint.substr(endpoint.find("://") + 3);
          return true;
        }
      }
    } catch (const nlohmann::json::exception&) {
    }
    return false;
  }

  std::vector<EtcdMember> members_;
  std::string leader_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  int round_ = 0;
};

void Print(const std::vector<Figures>& rows) {
  std::printf("%-16s %8s %12s %9s %9s %9s %9s %9s\n", "system", "appliers", "applies/s", "p50 ms", "p90 ms", "p99 ms",
              "max ms", "failed");
  for (const auto& f : rows) {
    std::printf("%-16s %8d %12.0f %9.2f %9.2f %9.2f %9.2f %9zu\n", f.system.c_str(), f.appliers, f.per_second, f.p50,
                f.p90, f.p99, f.max, f.failures);
  }
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::stoi(item));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  std::string appliers_text = "1,64";
  std::string etcd = "/usr/bin/etcd";
  bool no_etcd = false;
  std::string base = std::filesystem::temp_directory_path().string();
  core::FlagSet flags("raft_bench");
  flags.Int("seconds", &seconds, "measuring time of each run");
  flags.String("appliers", &appliers_text, "comma-separated numbers of concurrent appliers");
  flags.String("etcd", &etcd, "the etcd server to compare with");
  flags.Bool("no-etcd", &no_etcd, "measure only our cluster");
  flags.String("dir", &base, "directory under which both clusters keep their data");
  if (int code = core::ParseFlagsOrExitCode(flags, argc, argv); code >= 0) return code;
  auto appliers = ParseList(appliers_text);
  std::chrono::milliseconds duration = std::chrono::seconds(seconds);

  std::string dir = base + "/raft-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::vector<Figures> rows;
  {
    RaftCluster ours;
    if (auto err = ours.Start(dir + "/varnel")) {
      std::fprintf(stderr, "raft_bench: starting our cluster: %s\n", err.message().c_str());
      return 1;
    }
    for (int a : appliers) {
      rows.push_back(Measure("varnel raft", a, duration, [&](int t, long n) { return ours.Apply(t, n); }));
      ours.NextRound();
    }
    ours.Stop();
  }
  if (!no_etcd) {
    EtcdCluster theirs;
    std::string name = theirs.version(etcd);
    if (auto err = theirs.Start(etcd, dir + "/etcd")) {
      std::fprintf(stderr, "raft_bench: starting etcd: %s\n", err.message().c_str());
      return 1;
    }
    for (int a : appliers) {
      theirs.Connect(a);
      rows.push_back(Measure(name, a, duration, [&](int t, long n) { return theirs.Put(t, n); }));
      theirs.NextRound();
    }
    theirs.Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  Print(rows);
  if (!no_etcd) {
    for (int a : appliers) {
      const Figures *o = nullptr, *e = nullptr;
      for (const auto& r : rows) {
        if (r.appliers != a) continue;
        (r.system == "varnel raft" ? o : e) = &r;
      }
      if (o != nullptr && e != nullptr && e->per_second > 0) {
        std::printf("at %d appliers: varnel raft / etcd throughput = %.2f\n", a, o->per_second / e->per_second);
      }
    }
  }
  return 0;
}
