// A fake Colony of in-process keeperds holding 1,000 Cells between its Combs (a quarter jails, one
// VM in fifty failed), each Comb's host statistics fresh, and a front end on its first Comb with
// the peer client: the setting of the benchmarks that gather across Combs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/text_format.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "tests/e2e/fake_colony.h"

namespace varnel::bench {

struct fakeColonySetting {
  std::unique_ptr<e2e::FakeColony> colony;
  std::unique_ptr<frontend::Server> server;
  rpc::v1::StatusResponse status;  // c1's, as the front end's first read gives it
};

// Exits the benchmark when anything of the setting cannot be made.
inline fakeColonySetting startFakeColony(int combs) {
  auto colony = e2e::FakeColony::Start({.combs = combs, .net = e2e::FakeColony::UniqueNet()});
  if (!colony.ok()) {
    std::fprintf(stderr, "%s\n", colony.error().message().c_str());
    std::exit(1);
  }
  auto& c = **colony;
  rpc::v1::ListVMsResponse vms;
  rpc::v1::ListJailsResponse jails;
  for (int i = 0; i < 1000; ++i) {
    std::string owner = "c" + std::to_string(i % combs + 1);
    if (i % 4 == 0) {
      auto* j = jails.add_jails();
      j->set_id("j" + std::to_string(i));
      j->set_name("jail-" + std::to_string(i));
      j->set_node_id(owner);
      j->set_phase(rpc::v1::JAIL_PHASE_READY);
    } else {
      auto* v = vms.add_vms();
      v->set_id("v" + std::to_string(i));
      v->set_name("vm-" + std::to_string(i));
      v->set_node_id(owner);
      v->set_phase(i % 50 == 1 ? rpc::v1::VM_PHASE_ERROR : rpc::v1::VM_PHASE_READY);
      v->set_phase_error(i % 50 == 1 ? "bhyve: exit status 4" : "");
    }
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(vms, &text);
  c.Comb("c1").Answer("ListVMs", text);
  google::protobuf::TextFormat::PrintToString(jails, &text);
  c.Comb("c1").Answer("ListJails", text);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& id : c.Ids()) {
    c.Comb(id).Answer("HostStats", "node_id: \"" + id +
                                       "\" cpu { cores: 8 } mem { total_bytes: 1000 free_bytes: 500 } pools { name: "
                                       "\"zroot\" health: \"ONLINE\" } reconcile_interval_seconds: 30 "
                                       "last_reconcile_attempt_unix: " +
                                       std::to_string(now) + " last_reconcile_success_unix: " + std::to_string(now));
  }
  frontend::Deps d;
  d.client = c.Client("c1");
  d.peers = c.Peers();
  d.hostname = [] { return "c1"; };
  auto server = frontend::Server::NewServer(std::move(d));
  if (!server.ok()) std::exit(1);
  (void)(*server)->RefreshPeerHosts(core::Context::Background());
  auto status = c.Client("c1")->Status(core::Context::Background(), rpc::v1::StatusRequest());
  if (!status.ok()) std::exit(1);
  return {std::move(*colony), std::move(*server), std::move(*status)};
}

}  // namespace varnel::bench
