/*
 * Builds one fake keeperd per Comb id and has them all describe the same Colony. Start fixes the
 * full list of ids first, since every Status answer names all members, and then starts each fake
 * and gives it its default answers. The fakes keep the calls they receive, and the colony-wide log
 * is put together from them each time it is asked for. Clients are made from addresses alone, so
 * the colony holds no connection of its own.
 */
#include "tests/e2e/fake_colony.h"

#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/managerrpc/client.h"

namespace varnel::e2e {
namespace {

// Plaintext matches the fakes, which listen with insecure credentials. Creating a gRPC channel
// does not connect yet, so a fake that is not listening shows as the error of the first call.
std::shared_ptr<managerrpc::ManagerServiceClient> dial(const std::string& address) {
  return managerrpc::NewManagerServiceClient({grpc::CreateChannel(address, grpc::InsecureChannelCredentials()), {}});
}

// The address comes with each call, so the object has no state and one instance can reach every
// Comb.
class plainPeers final : public frontend::peerHostStatsClient, public frontend::peerAssumptionsClient {
 public:
  core::Result<rpc::v1::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context& ctx,
                                                                             const std::string& address) override {
    return dial(address)->ListAssumptionResults(ctx, rpc::v1::ListAssumptionResultsRequest());
  }
  core::Result<rpc::v1::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(
      const core::Context& ctx, const std::string& address) override {
    return dial(address)->PurgeStaleAssumptionResults(ctx, rpc::v1::PurgeStaleAssumptionResultsRequest());
  }
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    return dial(address)->HostStats(ctx, rpc::v1::HostStatsRequest());
  }
  core::Result<rpc::v1::StatusResponse> Status(const core::Context& ctx, const std::string& address) override {
    return dial(address)->Status(ctx, rpc::v1::StatusRequest());
  }
};

}  // namespace

// Pid 1234 gives 10 + 34 and 5, so "127.44.5". The second octet stays within 10 to 249, clear of
// the default net 127.0.0.
std::string FakeColony::UniqueNet() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(10 + pid % 240) + "." + std::to_string(pid / 240 % 256);
}

core::Result<std::unique_ptr<FakeColony>> FakeColony::Start(Options options) {
  std::unique_ptr<FakeColony> c(new FakeColony());
  c->opts_ = std::move(options);
  // Needs a loop of its own: if ids were added while the fakes start, c1's Status would list only
  // c1 as a member.
  for (int n = 1; n <= c->opts_.combs; ++n) c->ids_.push_back("c" + std::to_string(n));
  for (int n = 1; n <= c->opts_.combs; ++n) {
    const std::string& id = c->ids_[static_cast<size_t>(n - 1)];
    auto fake = FakeKeeperd::Start(c->Address(id));
    // Returning here destroys the colony, and with it the fakes already started, which shuts their
    // servers down.
    if (!fake.ok()) return core::Wrap("fake colony", fake.error());
    c->combs_[id] = std::move(*fake);
    c->ResetStatus(id);
    // An empty Colony by default, with host figures that name their Comb.
    c->combs_[id]->Answer("ListVMs", "");
    c->combs_[id]->Answer("ListJails", "");
    c->combs_[id]->Answer("HostStats", "node_id: \"" + id + "\"");
  }
  return c;
}

std::string FakeColony::Address(const std::string& id) const {
  return opts_.net + "." + id.substr(1) + ":" + opts_.port;
}

std::vector<std::string> FakeColony::Ids() const { return ids_; }

FakeKeeperd& FakeColony::Comb(const std::string& id) {
  auto it = combs_.find(id);
  if (it == combs_.end()) std::abort();
  return *it->second;
}

// Fills in a real message and prints it, because Answer takes text format. With an empty leader no
// id matches, so every Comb says Follower and names no leader.
std::string FakeColony::StatusText(const std::string& id) const {
  rpc::v1::StatusResponse s;
  s.set_manager_node_id(id);
  s.set_raft_node_id(id);
  s.set_raft_reachable(true);
  s.set_raft_is_leader(id == opts_.leader);
  s.set_raft_leader_id(opts_.leader);
  s.set_raft_state(id == opts_.leader ? "Leader" : "Follower");
  s.set_raft_applied_index(40);
  s.set_raft_last_log_index(40);
  s.set_raft_state_digest(std::string(64, 'a'));
  for (const auto& m : ids_) {
    s.add_known_node_ids(m);
    auto* member = s.add_members();
    member->set_node_id(m);
    member->set_address(opts_.net + "." + m.substr(1) + ":17600");
    member->set_suffrage("Voter");
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(s, &text);
  return text;
}

void FakeColony::ResetStatus(const std::string& id) { Comb(id).Answer("Status", StatusText(id)); }

std::vector<std::string> FakeColony::CallLog() const { return CallLogSince(0); }

size_t FakeColony::Mark() const { return CallLog().size(); }

std::vector<std::string> FakeColony::CallLogSince(size_t mark) const {
  // Sequence numbers come from one counter for the process, so sorting by them interleaves the
  // logs of separate fakes. With a mark of 5 and 7 calls by now, the last two are returned; a mark
  // past the end gives an empty list.
  std::vector<std::pair<uint64_t, std::string>> all;
  for (const auto& [id, fake] : combs_) {
    for (const auto& call : fake->Calls()) all.emplace_back(call.seq, id + " " + call.method);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = mark; i < all.size(); ++i) out.push_back(all[i].second);
  return out;
}

void FakeColony::LogTo(const std::string& path) {
  // The id goes in front of each line so that Combs sharing the file can be told apart.
  for (const auto& [id, fake] : combs_) fake->LogTo(path, id + " ");
}

std::shared_ptr<managerrpc::ManagerServiceClient> FakeColony::Client(const std::string& id) const {
  return dial(Address(id));
}

std::shared_ptr<frontend::peerHostStatsClient> FakeColony::Peers() const { return std::make_shared<plainPeers>(); }

}  // namespace varnel::e2e
