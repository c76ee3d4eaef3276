// The zone look-ups and the token check against the emulator: which requests go out, what comes
// back, and which refusal becomes which text.
#include <gtest/gtest.h>

#include "internal/cloudflare/client.h"
#include "internal/cloudflare/emulator_testing.h"
#include "internal/core/text.h"

namespace varnel::cloudflare {
namespace {

using nlohmann::json;

// Adds two helpers to the emulator fixture: one finds the ID of a zone, the other builds a fault
// rule that makes a path answer with a Cloudflare error.
class ZonesTest : public testing::EmulatorTest {
 protected:
  // The seeded zone's ID: the MD5 of its name.
  std::string SeededID(const std::string& name) {
    // Searches the emulator's present list, so a test that replaces the zones has to ask for a
    // seeded ID beforehand.
    for (const auto& z : emu_->Zones()) {
      if (z["name"] == name) return z["id"];
    }
    // ADD_FAILURE marks the test as failed and goes on; the fatal ASSERT macros return without a
    // value and cannot be used in a function that returns a string.
    ADD_FAILURE() << "no seeded zone " << name;
    return "";
  }
  static json Refusal(const std::string& path, int code, int times = -1) {
    json rule = {{"path", path}, {"status", 403}, {"json", {{"success", false}, {"errors", {{{"code", code}, {"message", "no"}}}}}}};
    // With the default of -1 the rule carries no "times" entry at all; 0 or more is passed on as
    // the limit.
    if (times >= 0) rule["times"] = times;
    return rule;
  }
};

TEST_F(ZonesTest, TheListIsOneFirstPageOfFiftySortedByName) {
  auto zones = client_->ListZones(ctx_, emu_->token());
  ASSERT_TRUE(zones.ok()) << zones.error().message();
  // The emulator lists its 60 zones from zone59 down, so the first page stops at zone10.
  ASSERT_EQ(zones->size(), 50u);
  EXPECT_EQ(zones->front().Name, "zone10.test");
  EXPECT_EQ(zones->back().Name, "zone59.test");
  // The emulator answers in descending order, so ascending names here prove that the client sorts.
  EXPECT_TRUE(std::is_sorted(zones->begin(), zones->end(), [](const Zone& a, const Zone& b) { return a.Name < b.Name; }));
  EXPECT_EQ(zones->front().ID, SeededID("zone10.test"));
  EXPECT_EQ(zones->front().AccountName, "Seed Account");
  EXPECT_EQ(zones->front().Status, "active");
  const json log = emu_->Log();
  // One request for 60 zones shows that the client does not go on to a second page.
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/client/v4/zones");
  EXPECT_EQ(log[0]["query"], "per_page=50");

  // An empty list is a successful result, not an error.
  emu_->SetZones(json::array());
  zones = client_->ListZones(ctx_, emu_->token());
  ASSERT_TRUE(zones.ok());
  EXPECT_TRUE(zones->empty());
}

TEST_F(ZonesTest, ListRefusalsAndUndecodableLists) {
  emu_->ResetLog();
  // A token of blanks alone counts as empty and is refused before a request is made, as the empty
  // log confirms. "wrong" does go out, and the API's own refusal comes back with the step named in
  // front.
  EXPECT_EQ(client_->ListZones(ctx_, " \n").error().message(), "cloudflare: the API token is empty");
  EXPECT_EQ(emu_->Log().size(), 0u);
  EXPECT_EQ(client_->ListZones(ctx_, "wrong").error().message(),
            "cloudflare: listing zones: cloudflare API error 10000: Authentication error");
  // The rows go one level deeper at a time: the result as a whole, an element, then a field. The
  // last row has a valid "id" so that decoding gets as far as "paused".
  struct Case {
    json result;
    std::string want;
  } cases[] = {
      {json::object(), "cloudflare: decoding the zone list: the result is not a list"},
      {json::array({"x"}), "cloudflare: decoding the zone list: a zone is not an object"},
      {json::array({{{"id", 7}}}), "cloudflare: decoding the zone list: \"id\" is not a text"},
      {json::array({{{"id", "a"}, {"paused", "no"}}}), "cloudflare: decoding the zone list: \"paused\" is not a boolean"},
  };
  for (const auto& c : cases) {
    // The answer claims success, so the failure can come only from decoding its result.
    emu_->Faults(json::array({{{"path", "/client/v4/zones"}, {"json", {{"success", true}, {"result", c.result}}}}}));
    EXPECT_EQ(client_->ListZones(ctx_, emu_->token()).error().message(), c.want) << c.result.dump();
  }
}

TEST_F(ZonesTest, FindByNameFoldsCaseAndRefusesTheMissingAndTheAmbiguous) {
  // Works on a copy of the seeded list, which the emulator receives back with three zones added.
  json zones = emu_->Zones();
  zones.push_back({{"name", "kilo.test"}});
  zones.push_back({{"name", "shared.test"}, {"id", "11111111111111111111111111111111"}, {"account", "One"}});
  // Differs from the entry before it in case and in account, so a look-up that folds case matches
  // both.
  zones.push_back({{"name", "Shared.Test"}, {"id", "22222222222222222222222222222222"}, {"account", "Two"}});
  // Put the new ones first, so that the first page of fifty holds them.
  std::rotate(zones.begin(), zones.end() - 3, zones.end());
  // The first page now holds the three new zones and 47 seeded ones, zone59 down to zone13. zone42
  // is therefore still found by name, while zone05 is not.
  emu_->SetZones(zones);

  // The blanks around the name are trimmed and its case is folded before it is compared.
  auto found = client_->FindZoneByName(ctx_, emu_->token(), "  ZONE42.Test ");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->Name, "zone42.test");  // Cloudflare's spelling, not the operator's
  // The Kelvin sign folds to k.
  found = client_->FindZoneByName(ctx_, emu_->token(), "\u212Ailo.test");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->Name, "kilo.test");

  // The message quotes the name as it was typed. The IDs follow the sorted list, where
  // "Shared.Test" precedes "shared.test" because capitals come first in byte order.
  EXPECT_EQ(client_->FindZoneByName(ctx_, emu_->token(), "shared.TEST").error().message(),
            "cloudflare: \"shared.TEST\" is visible in more than one account (22222222222222222222222222222222, "
            "11111111111111111111111111111111); name the zone ID instead");
  // zone05 lies beyond the first page.
  EXPECT_EQ(client_->FindZoneByName(ctx_, emu_->token(), "zone05.test").error().message(),
            "cloudflare: no zone named \"zone05.test\" is visible to this token; a zone-scoped token sees only its "
            "own zone");
  // Both refusals below are decided from the arguments alone, so the log has to stay empty.
  emu_->ResetLog();
  EXPECT_EQ(client_->FindZoneByName(ctx_, emu_->token(), " ").error().message(), "cloudflare: the zone name is empty");
  EXPECT_EQ(client_->FindZoneByName(ctx_, "", "zone42.test").error().message(), "cloudflare: the API token is empty");
  EXPECT_EQ(emu_->Log().size(), 0u);
}

TEST_F(ZonesTest, AVerifiedZoneTakesTwoRequestsAndNamesItsAccount) {
  // zone05 is beyond the first page of the list and still verifies by its ID.
  const std::string id = SeededID("zone05.test");
  // Cleared so that the count below covers the requests of VerifyToken alone.
  emu_->ResetLog();
  auto check = client_->VerifyToken(ctx_, emu_->token(), id);
  ASSERT_TRUE(check.ok()) << check.error().message();
  EXPECT_EQ(check->ZoneID, id);
  EXPECT_EQ(check->ZoneName, "zone05.test");
  EXPECT_TRUE(check->CanReadDNS);
  EXPECT_EQ(check->Summary, "the token can see zone \"zone05.test\" (" + id + ") in account \"Seed Account\"");
  const json log = emu_->Log();
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/client/v4/zones/" + id);
  // The records are asked for after the zone itself. One record per page is enough, since the
  // check needs to know whether they can be read, not what they are.
  EXPECT_EQ(log[1]["path"], "/client/v4/zones/" + id + "/dns_records");
  EXPECT_EQ(log[1]["query"], "per_page=1");

  // A zone left out of the list (a token scoped elsewhere sees no list) verifies all the same.
  emu_->SetZones(json::array({{{"name", "hidden.test"}, {"listed", false}}}));
  EXPECT_TRUE(client_->ListZones(ctx_, emu_->token())->empty());
  // The zone was set without an ID, so the one the emulator gave it is read back.
  EXPECT_TRUE(client_->VerifyToken(ctx_, emu_->token(), emu_->Zones()[0]["id"]).ok());

  // The ID is one path segment, escaped.
  emu_->ResetLog();
  (void)client_->VerifyToken(ctx_, emu_->token(), "a/b c?");
  // Unescaped, the slash would split the ID into two segments and the question mark would begin a
  // query.
  EXPECT_EQ(emu_->Log()[0]["path"], "/client/v4/zones/a%2Fb%20c%3F");
}

// The text depends on the request that failed as well as on the code. Code 10000 at the zone reads
// as a zone the token cannot see, and at the records as a missing DNS permission, while 9109 means
// an invalid token at either.
TEST_F(ZonesTest, EachRefusalHasItsText) {
  const std::string id = SeededID("zone30.test"), zone = "/client/v4/zones/" + id, dns = zone + "/dns_records";
  const std::string cannotSee = "cloudflare: this token cannot see zone " + id +
                                "; a zone-scoped token must be scoped to that zone, and the token must carry the "
                                "Zone:Zone:Read permission";
  const std::string invalid = "cloudflare: this token is not valid; Cloudflare rejected it";
  // An empty token in a row stands for the emulator's valid one, which is why the row about an
  // empty token passes a blank instead.
  struct Case {
    std::string name;
    json faults;
    std::string token;
    std::string zone_id;
    std::string want;
  } cases[] = {
      {"unknown zone (1049)", json::array(), "", "0123456789abcdef0123456789abcdef",
       "cloudflare: this token cannot see zone 0123456789abcdef0123456789abcdef; a zone-scoped token must be scoped "
       "to that zone, and the token must carry the Zone:Zone:Read permission"},
      {"wrong token (10000)", json::array(), "s3cr3t-wrong", id, cannotSee},
      {"invalid token at the zone", json::array({Refusal(zone, 9109, 1)}), "", id, invalid},
      {"invalid token at the records", json::array({Refusal(dns, 9109)}), "", id, invalid},
      {"records refused", json::array({Refusal(dns, 10000)}), "", id,
       "cloudflare: this token cannot read DNS records in zone " + id + "; the token needs the Zone:DNS:Read permission"},
      {"other zone refusal", json::array({Refusal(zone, 1234, 1)}), "", id,
       "cloudflare: checking the token against zone " + id + ": cloudflare API error 1234: no"},
      {"other records failure",
       json::array({{{"path", dns}, {"status", 500}, {"json", {{"success", false}, {"errors", json::array()}}}}}), "", id,
       "cloudflare: this token cannot read DNS records in zone " + id +
           ": cloudflare API request failed with status 500 and no error detail"},
      {"undecodable detail", json::array({{{"path", zone}, {"times", 1}, {"json", {{"success", true}, {"result", {1}}}}}}), "",
       id, "cloudflare: decoding zone " + id + ": the result is not an object"},
      {"empty token", json::array(), " ", id, "cloudflare: the API token is empty"},
      {"empty zone", json::array(), "", "\t", "cloudflare: the zone ID is empty"},
  };
  for (const auto& c : cases) {
    // Replaces the rules of the row before; an empty array leaves the emulator to answer by
    // itself.
    emu_->Faults(c.faults);
    auto check = client_->VerifyToken(ctx_, c.token.empty() ? emu_->token() : c.token, c.zone_id);
    EXPECT_EQ(check.error().message(), c.want) << c.name;
    // The text of a rejected token must not turn up in the message.
    EXPECT_EQ(check.error().message().find("s3cr3t"), std::string::npos) << c.name;
  }
  // The records refusal comes after the zone itself was read: both requests went out.
  emu_->Faults(json::array());
  // Here the refusal comes from a property of the zone rather than from a fault rule, and it has
  // to give the same text.
  emu_->SetZones(json::array({{{"name", "nodns.test"}, {"dns_read", false}}}));
  emu_->ResetLog();
  EXPECT_EQ(client_->VerifyToken(ctx_, emu_->token(), emu_->Zones()[0]["id"]).error().message(),
            "cloudflare: this token cannot read DNS records in zone " + emu_->Zones()[0]["id"].get<std::string>() +
                "; the token needs the Zone:DNS:Read permission");
  EXPECT_EQ(emu_->Log().size(), 2u);
}

}  // namespace
}  // namespace varnel::cloudflare
