// A Colony of scriptable fake keeperds for the front end's tests: Combs c1..cN, Comb n on
// <net>.n:<port> (by default 127.0.0.n:17700), each answering Status as a member of that Colony
// whose members sit at <net>.n:17600, so that the front end's peer addressing (a member's host and
// the peer keeperd port) reaches each fake. ListVMs and ListJails answer empty lists and HostStats
// only its node id until scripted. Every other method, and Status too, can be scripted per
// Comb with the FakeKeeperd scripts (answer, in-band error, gRPC status, hang); each Comb logs its
// calls, and CallLog gives all of them in the order they arrived.
//
//   auto colony = e2e::FakeColony::Start({.combs = 3, .net = e2e::FakeColony::UniqueNet()});
//   (*colony)->Comb("c3").Fail("HostStats", 14, "connection refused");
//   deps.client = (*colony)->Client("c1");  deps.peers = (*colony)->Peers();
//
// Thread safety: as FakeKeeperd; the colony itself is not changed after Start.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "tests/e2e/fake_keeperd.h"

namespace varnel::managerrpc {
class ManagerServiceClient;
}
namespace varnel::frontend {
class peerHostStatsClient;
}

namespace varnel::e2e {

class FakeColony {
 public:
  struct Options {
    int combs = 3;
    std::string net = "127.0.0";  // the first three octets; Comb n listens on <net>.n
    std::string port = "17700";
    std::string leader = "c1";  // "" for a Colony without a leader
  };
  // Error: "fake colony: <the Comb's listen error>" (an address already in use among them).
  static core::Result<std::unique_ptr<FakeColony>> Start(Options options);

  // A 127/8 net of this process's own ("127.<a>.<b>"), so that tests running at the same time on
  // one host never meet on one address.
  static std::string UniqueNet();

  FakeKeeperd& Comb(const std::string& id);  // "c1".."cN"; aborts on another id
  std::string Address(const std::string& id) const;  // "<net>.n:<port>"
  std::vector<std::string> Ids() const;
  // The Status answer Comb id gives unless scripted otherwise: raft reachable, its own ids, the
  // leader, applied index 40, a digest of 64 'a', every Comb a Voter member.
  std::string StatusText(const std::string& id) const;
  void ResetStatus(const std::string& id);

  // Every call to any Comb in arrival order, as "<id> <Method>".
  std::vector<std::string> CallLog() const;
  // Forgets nothing; the calls so far are skipped by the next CallLogSince(mark).
  size_t Mark() const;
  std::vector<std::string> CallLogSince(size_t mark) const;
  // Every call appended to path as "<id> <Method>\t<metadata>".
  void LogTo(const std::string& path);

  // A client of Comb id's fake (plaintext).
  std::shared_ptr<managerrpc::ManagerServiceClient> Client(const std::string& id) const;
  // The front end's peer client over plaintext, one connection per call as keeperd's is.
  std::shared_ptr<frontend::peerHostStatsClient> Peers() const;

 private:
  FakeColony() = default;
  Options opts_;
  std::vector<std::string> ids_;
  std::map<std::string, std::unique_ptr<FakeKeeperd>> combs_;
};

}  // namespace varnel::e2e
