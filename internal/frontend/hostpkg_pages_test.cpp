/*
 * Checks the host packages page at two levels. The view tests feed hand-built inventories and
 * protobuf answers through the conversion functions and look at the words, badges and counts that
 * come out. The page tests send GET requests to a whole Server whose local keeperd and peer client
 * are fakes, then check the status code, the HTML and how often each fake was called. Each page
 * test builds its own Fixture, but the steps inside a test share the fakes, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "internal/frontend/images.h"
#include "internal/frontend/images_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;

using httpserver::TestRequest;
using testing::fakeKeeperd;
using testing::fakePeers;
using testing::unescaped;

// Builds an inventory from status words alone. Packages are named p0, p1 and so on in the order
// given, and each unknown is the same dummy subject and reason, since only their number matters to
// the headline.
hostpkg::Inventory inventory(std::string base, std::vector<std::string> packages, int unknowns,
                             std::string catalogue = "fresh") {
  hostpkg::Inventory inv;
  inv.Base.Status = std::move(base);
  inv.Cat.State = std::move(catalogue);
  for (size_t i = 0; i < packages.size(); ++i) inv.Ports.push_back({"p" + std::to_string(i), "1", "o", packages[i], "", ""});
  for (int i = 0; i < unknowns; ++i) inv.Unknowns.push_back({"s", "r"});
  return inv;
}

TEST(HostPkgView, HeadlineRule) {
  struct Case {
    hostpkg::Inventory inv;
    std::string headline, badge, label;
    bool warning;
  };
  // The second case is the important one: an outdated package together with one unknown gives
  // "unknown", so a gap in what was read outranks an available update. The last shows that no
  // packages and no gaps count as up to date.
  const Case cases[] = {
      // The catalogue's age reaches the headline only through keeperd's unknowns.
      {inventory("current", {"current", "current"}, 0, "stale"), "up_to_date", "ready", "Up to date", false},
      {inventory("current", {"current", "outdated"}, 1), "unknown", "unknown",
       "Package state could not be fully determined", true},
      {inventory("outdated", {"current"}, 0), "updates_available", "degraded", "Updates available", false},
      {inventory("current", {"current", "outdated"}, 0), "updates_available", "degraded", "Updates available", false},
      {inventory("current", {}, 0), "up_to_date", "ready", "Up to date", false},
  };
  for (const auto& c : cases) {
    auto v = hostPkgViewFrom("c2", c.inv);
    EXPECT_EQ(v.Headline, c.headline);
    EXPECT_EQ(v.HeadlineBadge, c.badge);
    EXPECT_EQ(v.HeadlineLabel, c.label);
    EXPECT_EQ(!v.HeadlineWarning.empty(), c.warning);
  }
  auto v = hostPkgViewFrom("c2", inventory("current", {"outdated", "unknown", "outdated"}, 2, "stale"));
  EXPECT_EQ(v.OutdatedCount, 2);
  // One package is unknown and two gaps are recorded; the expected 2 shows that the count follows
  // the recorded gaps and not the package statuses.
  EXPECT_EQ(v.UnknownCount, 2);
  EXPECT_EQ(v.Ports[1].Badge, "unknown");
  EXPECT_EQ(v.Ports[0].Badge, "degraded");
  EXPECT_EQ(v.Catalogue.Badge, "degraded");
}

TEST(HostPkgView, ConversionKeepsUnknownApart) {
  pb::HostPackagesResponse a;
  a.set_node_id("c2");
  // 0 is the unspecified value and 7 is not defined in the enum, so both must read as "unknown".
  for (int status : {0, 1, 2, 7}) {
    auto* p = a.add_ports();
    p->set_name("p" + std::to_string(status));
    p->set_update_status(static_cast<pb::HostPackageUpdateStatus>(status));
  }
  auto inv = hostPkgInventoryFromProto(a);
  ASSERT_EQ(inv.Ports.size(), 4u);
  EXPECT_EQ(inv.Ports[0].Status, "unknown");
  EXPECT_EQ(inv.Ports[1].Status, "current");
  EXPECT_EQ(inv.Ports[2].Status, "outdated");
  EXPECT_EQ(inv.Ports[3].Status, "unknown");
  EXPECT_EQ(inv.OutdatedCount(), 1);
  // Missing records read as empty ones whose words are "unknown".
  EXPECT_EQ(inv.Base.Status, "unknown");
  EXPECT_EQ(inv.Cat.State, "unknown");
  EXPECT_EQ(hostPkgViewFrom("c2", inv).ObservedAt, "0001-01-01 00:00:00 UTC");
}

// A Colony of two Combs, with c1 as the local one. The fakes stay reachable after the Server has
// taken its Deps, so a test can change their answers or read their counters between requests.
struct Fixture {
  Fixture() {
    keeperd = std::make_shared<fakeKeeperd>();
    peers = std::make_shared<fakePeers>();
    keeperd->status.set_manager_node_id("c1");
    keeperd->status.add_known_node_ids("c1");
    keeperd->status.add_known_node_ids("c2");
    // The local keeperd must name itself c1, or the source refuses its answer as being about
    // another Comb.
    keeperd->packages.set_node_id("c1");
    Deps d;
    d.client = keeperd;
    d.hostPkgPeers = peers;
    d.hostname = [] { return "c1"; };
    auto made = Server::NewServer(std::move(d));
    EXPECT_TRUE(made.ok());
    server = std::move(*made);
    server->EnableHostPkgSource();
  }
  httpserver::Recorder Get(const std::string& target) {
    TestRequest r("GET", target);
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::shared_ptr<fakeKeeperd> keeperd;
  std::shared_ptr<fakePeers> peers;
  std::unique_ptr<Server> server;
};

// The zero counters are the point: the refusal has to come from the Status answer alone, before
// either fake is asked for packages.
TEST(HostPkgPage, AForeignIdIsNotFoundAndNeverDialled) {
  Fixture f;
  auto res = f.Get("/host/stranger/packages");
  EXPECT_EQ(res.code(), 404);
  EXPECT_EQ(res.body(), "404 page not found\n");
  EXPECT_EQ(f.peers->total(), 0);
  EXPECT_EQ(f.keeperd->count("HostPackages"), 0);
}

TEST(HostPkgPage, AKnownCombIsAskedThroughThePeerClient) {
  Fixture f;
  pb::HostPackagesResponse c2;
  c2.set_node_id("c2");
  c2.mutable_base()->set_kernel_release("14.1-RELEASE");
  c2.mutable_base()->set_observed(true);
  c2.mutable_base()->set_update_status(pb::HOST_PACKAGE_UPDATE_STATUS_CURRENT);
  auto* p = c2.add_ports();
  p->set_name("<script>pkg");
  p->set_version("1.0");
  p->set_update_status(pb::HOST_PACKAGE_UPDATE_STATUS_OUTDATED);
  p->set_candidate_version("1.1");
  // The fake is keyed by address, so the server's own peerAddr supplies the key and the test does
  // not depend on the address format.
  f.peers->packages[f.server->peerAddr("c2")] = c2;
  auto res = f.Get("/host/c2/packages");
  ASSERT_EQ(res.code(), 200);
  EXPECT_EQ(f.peers->total(), 1);
  EXPECT_NE(res.body().find("Updates available"), std::string::npos);
  EXPECT_NE(res.body().find("14.1-RELEASE"), std::string::npos);
  EXPECT_NE(res.body().find("&lt;script&gt;pkg"), std::string::npos);
  // An answer that came through protobuf has no raw command output, so the sections for it must
  // not appear.
  EXPECT_EQ(res.body().find("verbatim"), std::string::npos);
  EXPECT_EQ(res.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
}

TEST(HostPkgPage, SourceFailuresAreShownAsUnobserved) {
  Fixture f;
  // Another Comb's answer from the local keeperd is refused by the id check.
  f.keeperd->packages.set_node_id("");
  auto wrong = f.Get("/host/c1/packages");
  EXPECT_NE(unescaped(wrong.body()).find("asked c1 for its package inventory but the response is about \"\""),
            std::string::npos)
      << wrong.body();
  EXPECT_NE(wrong.body().find("Package state could not be read"), std::string::npos);

  f.keeperd->packages.set_node_id("c1");
  f.keeperd->packages.set_error("pkg: not found");
  auto failed = f.Get("/host/c1/packages");
  EXPECT_NE(unescaped(failed.body()).find("could not read the package inventory for c1: c1's keeperd could not read its "
                                          "package inventory: pkg: not found - this Comb's packages are unobserved"),
            std::string::npos)
      << failed.body();

  // An unreachable peer.
  auto unreachable = f.Get("/host/c2/packages");
  // No answer was registered for c2's address in this test, so the peer call fails. It still
  // counts as a call, which the last check relies on.
  EXPECT_NE(unescaped(unreachable.body()).find("could not reach c2's keeperd for its package inventory"), std::string::npos);

  // Without Status only the local keeperd is asked, whatever the id.
  f.keeperd->statusFails = true;
  f.keeperd->packages.clear_error();
  auto local = f.Get("/host/c1/packages");
  EXPECT_NE(local.body().find("Up to date"), std::string::npos);
  auto other = f.Get("/host/stranger/packages");
  // With Status failing, membership cannot be judged, so there is no 404. The local keeperd
  // answers as c1, and the id check turns that into an error on the page.
  EXPECT_EQ(other.code(), 200);
  EXPECT_NE(other.body().find("asked stranger for its package inventory"), std::string::npos);
  // The single call is the earlier one to c2; the request for the stranger added none.
  EXPECT_EQ(f.peers->total(), 1);
}

}  // namespace
}  // namespace varnel::frontend
