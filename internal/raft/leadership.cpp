#include "internal/raft/leadership.h"

#include <chrono>
#include <condition_variable>
#include <optional>

#include "internal/raft/consensus.h"

namespace varnel::raft {

namespace {

// The hand-over of a transfer to the loop thread; libraft then settles it on its own timer.
constexpr auto kTransferHandoff = std::chrono::seconds(10);

// The one-slot report of a transfer: the first outcome is kept, and nobody who reports waits.
struct TransferReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Error> outcome;
  bool ended = false;  // the waiter's context ended
};

}  // namespace

core::Error AwaitTransfer(const core::Context& ctx, LeadershipControl& control, const std::string& id,
                          const std::string& address) {
  auto report = std::make_shared<TransferReport>();
  auto wake = ctx.OnDone([report] {
    {
      std::lock_guard lock(report->mu);
      report->ended = true;
    }
    report->cv.notify_all();
  });
  control.StartTransfer(id, address, [report](core::Error err) {
    {
      std::lock_guard lock(report->mu);
      if (report->outcome) return;
      report->outcome = std::move(err);
    }
    report->cv.notify_all();
  });
  std::unique_lock lock(report->mu);
  report->cv.wait(lock, [&] { return report->outcome.has_value() || report->ended; });
  if (report->outcome) return *report->outcome;
  return ctx.Err();
}

NodeLeadership::~NodeLeadership() {
  std::vector<Transfer> transfers;
  {
    std::lock_guard lock(mu_);
    transfers.swap(transfers_);
  }
  // Each thread is joined as its entry goes.
}

std::string NodeLeadership::NodeID() const { return node_.config().NodeID; }

bool NodeLeadership::IsLeader() { return node_.consensus()->view().state == State::kLeader; }

std::string NodeLeadership::LeaderID() { return node_.consensus()->view().leader_id; }

// Both are read rarely (once per check, once at a failed wait), so the node's full status serves.
std::string NodeLeadership::StateName() { return node_.GetStatus().RaftState; }

core::Result<std::vector<ServerInfo>> NodeLeadership::Configuration() {
  raft::Status status = node_.GetStatus();
  if (!status.MembershipError.empty()) return core::Error::New(status.MembershipError);
  return status.Servers;
}

void NodeLeadership::StartTransfer(const std::string& id, const std::string& /*address*/,
                                   std::function<void(core::Error)> done) {
  // libraft dials the target by the address its configuration records for the id.
  Consensus* consensus = node_.consensus();
  std::lock_guard lock(mu_);
  // Threads of settled transfers are joined here, so that a long-running node keeps only the
  // ones still in flight.
  std::erase_if(transfers_, [](const Transfer& t) { return t.settled->load(); });
  auto settled = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([consensus, id, settled, done = std::move(done)] {
    done(consensus->TransferLeadership(id, kTransferHandoff));
    settled->store(true);
  });
  transfers_.push_back(Transfer{std::move(settled), std::move(thread)});
}

}  // namespace varnel::raft
