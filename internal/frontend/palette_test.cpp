/*
 * Checks the palette at two levels. The first tests call the pure functions with hand-made
 * destinations, to pin down role filtering, matching and the caps without a server. The later ones
 * build a Server over a fake keeperd: one reads its destinations directly, the other sends
 * requests through the handler and looks at the HTML. The fake stays reachable from the fixture,
 * so a test can make it fail after the server has been built.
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

std::vector<std::string> labels(const std::vector<paletteAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.Label);
  return out;
}

// The number is padded to two digits so that label order is also numeric order; unpadded, "vm10"
// would sort before "vm2".
std::vector<paletteResult> vmDestinations(int n) {
  std::vector<paletteResult> out;
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "vm%02d", i);
    out.push_back({id, "VM on c1", std::string("/vms/") + id});
  }
  return out;
}

// Seven operator actions and the open "Maintenance waves" make eight; the two admin actions bring
// it to ten.
TEST(Palette, ActionsFollowTheRole) {
  auto viewer = paletteViewFrom("", false, false, {});
  EXPECT_EQ(labels(viewer.Actions), (std::vector<std::string>{"Maintenance waves"}));
  auto operatorView = paletteViewFrom("", true, false, {});
  ASSERT_EQ(operatorView.Actions.size(), 8u);
  EXPECT_EQ(operatorView.Actions.front().Label, "Create virtual machine");
  EXPECT_EQ(operatorView.Actions.back().Label, "Maintenance waves");
  EXPECT_EQ(paletteViewFrom("", true, true, {}).Actions.size(), 10u);
  // An admin flag without the operator flag still offers the admin actions alone.
  EXPECT_EQ(labels(paletteViewFrom("", false, true, {}).Actions),
            (std::vector<std::string>{"Maintenance waves", "Pending join requests", "API keys"}));
}

TEST(Palette, MatchingOnLabelAndDetail) {
  auto pages = palettePageDestinations();
  sortPaletteResults(pages);
  auto api = paletteViewFrom("api", true, true, pages);
  EXPECT_EQ(labels(api.Actions), (std::vector<std::string>{"API keys"}));
  // The API keys page is kept for admins and so is no destination, even with both flags set; the
  // action is the way to it.
  for (const auto& r : api.Results) EXPECT_NE(r.Label, "API keys");

  auto dests = vmDestinations(3);
  dests.insert(dests.end(), pages.begin(), pages.end());
  sortPaletteResults(dests);
  // Padding and case are ignored for matching, yet Query comes back as given: trimming for display
  // is handlePalette's work, not paletteViewFrom's.
  auto vm = paletteViewFrom("  vM ", true, true, dests);
  EXPECT_EQ(vm.Query, "  vM ");
  // "Create virtual machine" does not contain the letters "vm", and neither does its detail, so no
  // action matches.
  EXPECT_TRUE(vm.Actions.empty());
  ASSERT_EQ(vm.Results.size(), 3u);
  EXPECT_EQ(vm.Results[0].Label, "vm00");

  EXPECT_TRUE(paletteMatches("", "x", "y"));
  EXPECT_TRUE(paletteMatches(" GUIDED ", "Create jail", "guided create"));
  EXPECT_FALSE(paletteMatches("zz", "Create jail", "guided create"));
  // With both flags set no action is held back by role, so Empty here comes from the text alone.
  auto none = paletteViewFrom("nothing-here", true, true, dests);
  EXPECT_TRUE(none.Empty);
}

TEST(Palette, CapKeepsSixOfAKindAndTwelveInAll) {
  auto twenty = capPaletteResults(vmDestinations(20));
  ASSERT_EQ(twenty.size(), 6u);
  // The first six in input order are kept, vm00 to vm05. The total is well short of twelve because
  // one kind cannot fill the other places.
  EXPECT_EQ(twenty.back().Label, "vm05");
  // Twelve is the boundary: the list is returned untouched, and the limit of six per kind does not
  // apply.
  EXPECT_EQ(capPaletteResults(vmDestinations(12)).size(), 12u);

  std::vector<paletteResult> mixed;
  // Six kinds of four make 24 entries, and no kind reaches six. The overall cap alone ends the
  // pass, after the Combs, VMs and jails: 4 + 4 + 4 = 12, so "Jail on b3" is the last one in.
  for (const char* detail : {"Comb", "VM on a", "Jail on b", "Network", "Image", "Cells"})
    for (int i = 0; i < 4; ++i) mixed.push_back({std::string(detail) + std::to_string(i), detail, "/"});
  auto capped = capPaletteResults(mixed);
  ASSERT_EQ(capped.size(), 12u);
  EXPECT_EQ(capped[11].Label, "Jail on b3");
  // The Network section's pages count with the networks.
  std::vector<paletteResult> networks;
  for (int i = 0; i < 10; ++i) networks.push_back({"n" + std::to_string(i), "Network", "/networks"});
  // Ten and five make fifteen, which is over the cap. Six networks stay, four are dropped, and the
  // five "Overview" entries count as pages and all fit: 6 + 5 = 11.
  for (int i = 0; i < 5; ++i) networks.push_back({"p" + std::to_string(i), "Overview", "/"});
  auto nets = capPaletteResults(networks);
  EXPECT_EQ(nets.size(), 11u);
}

// A Server whose fake keeperd knows one Comb, VM, jail, network and image. Passing login adds an
// Authenticator, so that the role test can tell a viewer's session from an admin's.
struct Fixture {
  explicit Fixture(bool login = false) {
    keeperd = std::make_shared<fakeKeeperd>();
    keeperd->status.set_manager_node_id("c1");
    keeperd->status.add_known_node_ids("c1");
    // An empty id among the known nodes, which paletteDestinations has to skip.
    keeperd->status.add_known_node_ids("");
    auto* vm = keeperd->vms.add_vms();
    vm->set_id("web01");
    vm->set_node_id("c1");
    auto* jail = keeperd->jails.add_jails();
    jail->set_id("dns");
    jail->set_node_id("c1");
    keeperd->networks.add_networks()->set_id("lan");
    keeperd->isos.add_isos()->CopyFrom(testing::iso("install.iso", std::string(64, 'a')));
    Deps d;
    d.client = keeperd;
    d.hostname = [] { return "c1"; };
    if (login) d.auth = std::make_shared<noAuth>();
    auto made = Server::NewServer(std::move(d));
    EXPECT_TRUE(made.ok());
    server = std::move(*made);
  }
  // Refuses every password. The tests never log in through it; they create sessions directly and
  // send the cookie.
  struct noAuth : Authenticator {
    core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string&) override {
      return false;
    }
  };
  httpserver::Recorder Get(const std::string& target, const std::string& cookie = "") {
    TestRequest r("GET", target);
    if (!cookie.empty()) r.Set("Cookie", cookie);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Shared with the server, so changes made here after construction reach its next calls.
  std::shared_ptr<fakeKeeperd> keeperd;
  std::unique_ptr<Server> server;
};

TEST(Palette, DestinationsComeFromTheRailAndKeeperd) {
  Fixture f;
  TestRequest r("GET", "/palette");
  auto dests = f.server->paletteDestinations(*r);
  // Compares all three fields, so a right label with a wrong detail or link does not pass.
  auto has = [&](const std::string& label, const std::string& detail, const std::string& href) {
    return std::any_of(dests.begin(), dests.end(), [&](const paletteResult& d) {
      return d.Label == label && d.Detail == detail && d.Href == href;
    });
  };
  EXPECT_TRUE(has("c1", "Comb", "/host/c1"));
  EXPECT_TRUE(has("web01", "VM on c1", "/vms/web01"));
  EXPECT_TRUE(has("dns", "Jail on c1", "/jails/dns"));
  EXPECT_TRUE(has("lan", "Network", "/networks"));
  EXPECT_TRUE(has("install.iso", "Image", "/images"));
  EXPECT_TRUE(has("Jails", "Cells", "/jails"));
  // The rail's Create page is left out for everyone, because the destination list does not look at
  // who is asking.
  EXPECT_FALSE(has("Create", "Cells", "/create"));
  EXPECT_FALSE(has("API keys", "Settings", "/apikeys"));
  EXPECT_TRUE(std::is_sorted(dests.begin(), dests.end(),
                             [](const paletteResult& a, const paletteResult& b) { return a.Label < b.Label; }));

  // keeperd unreachable: the pages remain.
  f.keeperd->statusFails = true;
  f.keeperd->listsFail = true;
  auto pagesOnly = f.server->paletteDestinations(*r);
  // Equal sizes show that the images went too, not just the cells and networks.
  EXPECT_EQ(pagesOnly.size(), palettePageDestinations().size());
}

TEST(Palette, FragmentTrimsEscapesAndFiltersByRole) {
  Fixture f;
  // Decodes to "<b>zz</b>" with a space at either end, so a single request exercises both the
  // trimming and the escaping.
  auto res = f.Get("/palette?q=+%3Cb%3Ezz%3C%2Fb%3E+");
  ASSERT_EQ(res.code(), 200);
  EXPECT_NE(res.body().find("palette-empty"), std::string::npos);
  EXPECT_NE(res.body().find("&lt;b&gt;zz&lt;/b&gt;"), std::string::npos) << res.body();
  EXPECT_EQ(res.body().find("<b>"), std::string::npos);
  EXPECT_EQ(res.body().find("&lt;b&gt;zz&lt;/b&gt; "), std::string::npos);  // trimmed before it is echoed

  // A query of 10 KiB must still get an ordinary answer.
  auto big = f.Get("/palette?q=" + std::string(10 << 10, 'q'));
  EXPECT_EQ(big.code(), 200);

  Fixture login(true);
  auto viewer = login.Get("/palette", "varnel_session=" + *login.server->sessions().Create("v", "viewer"));
  EXPECT_NE(viewer.body().find("Maintenance waves"), std::string::npos);
  // The viewer sends no query, so the missing actions are held back by role and not by the text
  // filter.
  EXPECT_EQ(viewer.body().find("Create virtual machine"), std::string::npos);
  EXPECT_EQ(viewer.body().find("API keys"), std::string::npos);
  auto admin = login.Get("/palette?q=api", "varnel_session=" + *login.server->sessions().Create("a", "admin"));
  EXPECT_NE(admin.body().find("API keys"), std::string::npos);
}

}  // namespace
}  // namespace varnel::frontend
