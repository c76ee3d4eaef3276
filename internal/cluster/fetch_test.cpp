/*
 * Checks how a node looks for an image, jail template or VM snapshot on its peers, using fakes for
 * Raft and the peer calls. The fakes record each call as a line of text in one shared log, and the
 * tests read that log to see who was asked, in what order and with which ids. Three members are
 * set up with this node as n1, so a search visits n2 and then n3. Error texts are compared as
 * well, since they tell an operator which case occurred.
 */
#include <gtest/gtest.h>

#include "internal/cluster/reconciler.h"
#include "internal/cluster/reconciler_testing.h"

namespace varnel::cluster {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : raft(log), peers(log) {
    r.Raft = &raft;
    r.LocalNodeID = "n1";
    r.Peers = &peers;
    r.PeerKeeperdPort = "17701";
    // The Raft port 7000 is replaced by the keeperd port 17701 when a peer is called, and the IPv6
    // member checks that the brackets survive: [fd00::3]:7000 becomes [fd00::3]:17701.
    raft.members = {{"n1", "10.0.0.1:7000"}, {"n2", "10.0.0.2:7000"}, {"n3", "[fd00::3]:7000"}};
  }
  std::vector<std::string> Pushes() const {
    std::vector<std::string> out;
    for (const std::string& l : log) {
      if (l.find(" push ") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Must stay ahead of the fakes: members are constructed in declaration order, and both fakes are
  // given the log in the constructor.
  testing::Log log;
  testing::FakeRaft raft;
  testing::FakePeers peers;
  Reconciler r;
  core::Context ctx;
};

TEST_F(FetchTest, OnlyAnExactNameCountsAndOnlyTheFirstHolderIsAsked) {
  // Near misses only, one differing in case and one with the wanted name as a prefix, so n2 must
  // be passed over in favour of n3.
  peers.listings.insert_or_assign("10.0.0.2:17701", testing::FakePeers::Names(std::vector<std::string>{"DEB.ISO", "deb.iso.part"}));
  peers.listings.insert_or_assign("[fd00::3]:17701", testing::FakePeers::Names(std::vector<std::string>{"deb.iso"}));
  ASSERT_FALSE(r.fetchImageFromPeer(ctx, "deb.iso"));
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"peer [fd00::3]:17701 push iso deb.iso n1"}));
  // A hung peer holds a listing for 10 s at most; the push is the transfer and has the pass's time.
  for (const auto& [call, left] : peers.limits) {
    if (call == "push") {
      EXPECT_FALSE(left.has_value());
    } else {
      ASSERT_TRUE(left.has_value());
      EXPECT_LE(*left, std::chrono::seconds(10));
      EXPECT_GT(*left, std::chrono::seconds(5));
    }
  }
  for (const std::string& l : log) EXPECT_EQ(l.find("10.0.0.1:"), std::string::npos) << l;  // never itself

  // Emptied so that the count of pushes below covers the template fetch alone.
  log.clear();
  peers.listings.insert_or_assign("10.0.0.2:17701", testing::FakePeers::Names(std::vector<std::string>{"base"}));
  peers.listings.insert_or_assign("[fd00::3]:17701", testing::FakePeers::Names(std::vector<std::string>{"base"}));
  peers.pushAnswers["10.0.0.2:17701"] = core::Error::New("disk full");
  peers.pushAnswers["[fd00::3]:17701"] = core::Error::New("disk full");
  core::Error err = r.fetchTemplateFromPeer(ctx, "base");
  // Both peers hold the template, yet one push is expected: a failed push ends the search and is
  // not tried again on the next holder.
  EXPECT_EQ(Pushes().size(), 1u);
  EXPECT_TRUE(core::StartsWith(err.message(), "fetching base template \"base\" from n")) << err.message();
  EXPECT_TRUE(core::EndsWith(err.message(), ": disk full")) << err.message();
}

TEST_F(FetchTest, MissingEverywhereAndRefusingPeersGiveNotFound) {
  // A listing error from n2 is treated as not having the object, so the final message is "not
  // found" and "unavailable" does not appear in it.
  peers.listings.insert_or_assign("10.0.0.2:17701", testing::FakePeers::Names(core::Error::New("unavailable")));
  EXPECT_EQ(r.fetchImageFromPeer(ctx, "deb.iso").message(), "image \"deb.iso\" not found on any known cluster node");
  EXPECT_EQ(r.fetchVMSnapshotFromPeerFor(ctx, "vm1", "r1", "s1").message(),
            "VM snapshot \"s1\" of VM \"vm1\" does not exist locally and was not found on any other known cluster node");
  EXPECT_TRUE(std::find(log.begin(), log.end(), "peer 10.0.0.2:17701 list snapshots vm1 r1") != log.end());
  // With this node as the sole member there is no one to ask, which still counts as not found.
  raft.members = {{"n1", "10.0.0.1:7000"}};
  EXPECT_EQ(r.fetchTemplateFromPeer(ctx, "t").message(),
            "jail base template \"t\" not found on any known cluster node");
  r.Peers = nullptr;
  EXPECT_TRUE(core::StartsWith(r.fetchImageFromPeer(ctx, "deb.iso").message(),
                               "image \"deb.iso\" not found locally, and no peer forwarding is configured"));
}

TEST_F(FetchTest, ACloneSourceIsAskedForByItsVMAndPhysicalID) {
  testing::FakeZFS zfs(log);
  r.ZFS = &zfs;
  peers.listings.insert_or_assign("10.0.0.2:17701", testing::FakePeers::Names(std::vector<std::string>{"s1"}));
  // The map turns the VM id src into the physical id r1. The peer is given both, while the local
  // check uses r1@s1; the fake push creates nothing locally, so the check after the fetch fails.
  core::Error err = r.resolveCloneSourceSnapshot(ctx, "src@s1", {{"src", "r1"}});
  EXPECT_EQ(err.message(), "source snapshot \"r1@s1\" still not found locally after a reported-successful fetch from a peer");
  EXPECT_EQ(Pushes(), (std::vector<std::string>{"peer 10.0.0.2:17701 push snapshot src r1 s1 n1"}));
}

}  // namespace
}  // namespace varnel::cluster
