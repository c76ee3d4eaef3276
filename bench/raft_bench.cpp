// Throughput and latency of committed applies on a 3-node cluster on loopback, beside a 3-member
// etcd cluster on the same machine in the same run.
//
//   raft_bench [-seconds 5] [-appliers 1,64] [-etcd /usr/bin/etcd] [-no-etcd] [-dir /tmp] [-socket]
//
// Each applier sends one write after another and waits for it to be committed: Node::Apply of a
// small command on our leader, a gRPC KV Put of a similar size to the etcd leader. Both keep
// their data in directories under -dir, so they sync to the same disk. The in-process figures
// leave out the RPC hop that etcd's include (its clients reach it over gRPC on loopback); with
// -socket (needs root) the same applies also go through RaftInternal Apply on the unix socket of
// a real tallyd, one per simulated Comb of a 3-Comb Colony, one connection per applier as etcd's.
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

#include "api/internalpb/tallyd.pb.h"
#include "bench/bench_common.h"
#include "internal/core/flags.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/node.h"
#include "internal/raft/stream.h"
#include "internal/raft/token.h"
#include "tests/e2e/lab.h"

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

// ---- our cluster through tallyd's socket ----

// Three tallyds in simulated Combs (plaintext Raft, an internal token), the first bootstrapped and
// the others added as voters; appliers reach the leader's RaftInternal socket from the host.
class TallydCluster {
 public:
  static constexpr const char* kTallyd = "/usr/local/libexec/varnel/tallyd";
  static constexpr const char* kConfig = "/usr/local/etc/varnel/tallyd.json";
  static constexpr const char* kSocket = "/var/run/varnel/tallyd.sock";

  core::Error Start() {
    std::string err;
    lab_ = e2e::Lab::Start({.combs = {"comb1", "comb2", "comb3"}}, &err);
    if (!lab_) return core::Error::New("starting the lab: " + err);
    const std::string built = e2e::detail::Env("VARNEL_BINARY_DIR") + "/cmd/tallyd/tallyd";
    for (const auto& c : lab_->Combs()) {
      nlohmann::json cfg = {{"node_id", c}, {"raft_bind", Bind(c)}, {"internal_token", "bench"}, {"raft_tls_enabled", false}};
      if (c != "comb1") cfg["await_join"] = true;
      if (!lab_->InstallProgram(c, kTallyd, built, &err) || !lab_->WriteFile(c, kConfig, cfg.dump(), "0600")) {
        return core::Error::New("preparing " + c + ": " + err);
      }
      daemons_.push_back(lab_->Spawn(c, {kTallyd}));
      if (!lab_->WaitSocket(c, kSocket, 30s, &err)) return core::Error::New("tallyd on " + c + ": " + err);
      if (c == "comb1" && !WaitFor([&] { return Leader().is_leader(); }, 30s)) return core::Error::New("no leader");
    }
    for (const std::string c : {"comb2", "comb3"}) {
      internal::v1::AddVoterRequest req;
      req.set_id(c);
      req.set_address(Bind(c));
      auto r = Control().AddVoter(core::Context::Background(), req, token_);
      if (!r.ok()) return r.error();
      if (!r->error().empty()) return core::Error::New("adding " + c + ": " + r->error());
    }
    // As in-process: the Colony identity and epoch are committed before the measurement.
    if (!WaitFor([&] { return Leader().colony_epoch() == 1 && Leader().servers_size() == 3; }, 30s)) {
      return core::Error::New("no epoch");
    }
    return core::Error();
  }
  void Connect(int appliers) {
    clients_.clear();
    for (int i = 0; i < appliers; i++) clients_.push_back(Dial(i));
  }
  bool Apply(int thread, long n) {
    raft::v1::Command command;
    command.mutable_create_vm()->mutable_vm()->set_id("s" + std::to_string(round_) + "-" + std::to_string(thread) +
                                                      "-" + std::to_string(n));
    internal::v1::ApplyRequest req;
    req.set_payload(command.SerializeAsString());
    req.set_timeout_ms(10000);
    auto r = clients_[thread % clients_.size()]->Apply(core::Context::Background(), req, token_);
    return r.ok() && r->error().empty();
  }
  void NextRound() { round_++; }
  void Stop() {
    clients_.clear();
    control_.reset();
    for (auto& d : daemons_) d->Stop();
    daemons_.clear();
    lab_.reset();
  }

 private:
  std::string Bind(const std::string& comb) const { return lab_->Address(comb) + ":17600"; }
  std::unique_ptr<internalrpc::RaftInternalClient> Dial(int i) const {
    grpc::ChannelArguments args;
    args.SetInt("varnel_bench_channel", i);  // keeps the channels from sharing a connection
    return internalrpc::NewRaftInternalClient(grpc::CreateCustomChannel(
        "unix:" + lab_->HostPath("comb1", kSocket), grpc::InsecureChannelCredentials(), args));
  }
  internalrpc::RaftInternalClient& Control() {
    if (!control_) control_ = Dial(-1);
    return *control_;
  }
  internal::v1::StatusResponse Leader() {
    auto s = Control().Status(core::Context::Background(), internal::v1::StatusRequest(), token_);
    return s.ok() ? *s : internal::v1::StatusResponse();
  }

  std::unique_ptr<e2e::Lab> lab_;
  std::vector<std::unique_ptr<e2e::Daemon>> daemons_;
  std::unique_ptr<internalrpc::RaftInternalClient> control_;
  std::vector<std::unique_ptr<internalrpc::RaftInternalClient>> clients_;
  const internalrpc::CallOptions token_ = raft::TokenCredentials{"bench"}.CallOptions();
  int round_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The lab finds the build through the environment; a run by hand gets the build's own.
  ::setenv("VARNEL_BINARY_DIR", VARNEL_BINARY_DIR, 0);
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
  bool socket = false;
  flags.Bool("socket", &socket, "also apply through RaftInternal on real tallyds in simulated Combs (needs root)");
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
  if (socket) {
    TallydCluster ours;
    if (auto err = ours.Start()) {
      std::fprintf(stderr, "raft_bench: starting tallyd: %s\n", err.message().c_str());
      return 1;
    }
    for (int a : appliers) {
      ours.Connect(a);
      rows.push_back(Measure("tallyd socket", a, duration, [&](int t, long n) { return ours.Apply(t, n); }));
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
      const Figures* e = nullptr;
      for (const auto& r : rows) {
        if (r.callers == a && r.system.rfind("etcd", 0) == 0) e = &r;
      }
      if (e == nullptr || e->per_second <= 0) continue;
      for (const auto& r : rows) {
        if (r.callers != a || &r == e) continue;
        std::printf("at %d appliers: %s / etcd throughput = %.2f\n", a, r.system.c_str(), r.per_second / e->per_second);
      }
    }
  }
  return 0;
}
