// The client half of keeperd_bench: a closed-loop load of CreateVM, then GetVM of the VMs just
// made, against one keeperd's ManagerService, at each number of concurrent callers (one
// connection each, as separate clients would have). Prints one "row {json}" line per figure.
//
//   keeperd_load -addr 10.0.0.1:17700 -key vnl_... [-node comb1] [-seconds 5] [-callers 1,64]
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "bench/bench_common.h"
#include "internal/core/flags.h"
#include "internal/managerrpc/client.h"

namespace {

using namespace varnel;

void Emit(const bench::Figures& f) {
  nlohmann::json row = {{"system", f.system}, {"callers", f.callers}, {"per_second", f.per_second}, {"p50", f.p50},
                        {"p90", f.p90},       {"p99", f.p99},         {"max", f.max},               {"failures", f.failures}};
  std::printf("row %s\n", row.dump().c_str());
  std::fflush(stdout);
}

// The answers of failed calls, counted by their text, printed as "failed <count> <text>" lines
// after each figure, so that a run with failures says what they were.
class Failures {
 public:
  void Add(const std::string& system, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    counts_[system + ": " + text]++;
  }
  void Print() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [text, n] : counts_) std::printf("failed %ld %s\n", n, text.c_str());
    counts_.clear();
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  std::map<std::string, long> counts_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr, key, node = "comb1", callers_text = "1,64";
  int seconds = 5;
  core::FlagSet flags("keeperd_load");
  flags.String("addr", &addr, "keeperd's ManagerService address");
  flags.String("key", &key, "the API key every call carries");
  flags.String("node", &node, "the owner node of the VMs made");
  flags.Int("seconds", &seconds, "measuring time of each run");
  flags.String("callers", &callers_text, "comma-separated numbers of concurrent callers");
  if (int code = core::ParseFlagsOrExitCode(flags, argc, argv); code >= 0) return code;
  const std::chrono::milliseconds duration = std::chrono::seconds(seconds);

  int round = 0;
  Failures failures;
  for (int callers : bench::ParseList(callers_text)) {
    std::vector<std::unique_ptr<managerrpc::ManagerServiceClient>> clients;
    for (int i = 0; i < callers; i++) {
      grpc::ChannelArguments args;
      args.SetInt("varnel_bench_channel", i);
      auto channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
      clients.push_back(managerrpc::NewManagerServiceClient({channel, managerrpc::BearerMetadata(key)}));
    }
    // How many VMs each caller made, so that the reads ask only for existing ones.
    std::vector<long> made(callers, 0);
    auto id = [&](int t, long n) { return "bench-" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(n); };
    Emit(bench::Measure("keeperd CreateVM", callers, duration, [&](int t, long n) {
      rpc::v1::CreateVMRequest req;
      auto* vm = req.mutable_vm();
      vm->set_id(id(t, n));
      vm->set_name(id(t, n));
      vm->set_vcpus(1);
      vm->set_memory_mb(64);
      vm->set_node_id(node);
      auto r = clients[t]->CreateVM(core::Context::Background(), req);
      bool ok = r.ok() && r->error().empty();
      if (ok) made[t] = n + 1;
      if (!ok) failures.Add("CreateVM", r.ok() ? r->error() : r.error().message());
      return ok;
    }));
    failures.Print();
    Emit(bench::Measure("keeperd GetVM", callers, duration, [&](int t, long n) {
      if (made[t] == 0) return false;
      rpc::v1::GetVMRequest req;
      req.set_id(id(t, n % made[t]));
      auto r = clients[t]->GetVM(core::Context::Background(), req);
      bool ok = r.ok() && r->error().empty() && r->found();
      if (!ok) failures.Add("GetVM", !r.ok() ? r.error().message() : !r->error().empty() ? r->error() : "not found");
      return ok;
    }));
    failures.Print();
    round++;
  }
  return 0;
}
