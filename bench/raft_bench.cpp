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

#include "bench/bench_common.h"
#include "internal/core/flags.h"
#include "internal/raft/node.h"
#include "internal/raft/stream.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::EtcdCluster;
using bench::Figures;
using bench::FreeAddr;
using bench::Measure;
using bench::WaitFor;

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
  auto appliers = bench::ParseList(appliers_text);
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
    std::string name = EtcdCluster::Version(etcd);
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

  bench::Print(rows, "applies/s");
  if (!no_etcd) {
    for (int a : appliers) {
      const Figures *o = nullptr, *e = nullptr;
      for (const auto& r : rows) {
        if (r.callers != a) continue;
        (r.system == "varnel raft" ? o : e) = &r;
      }
      if (o != nullptr && e != nullptr && e->per_second > 0) {
        std::printf("at %d appliers: varnel raft / etcd throughput = %.2f\n", a, o->per_second / e->per_second);
      }
    }
  }
  return 0;
}
