/*
 * Exercises the shape rules, MAC derivation, prefix and address parsing, and the IPv4 choice and
 * check, mostly through tables of input and expected answer. Length limits are tried at the last
 * accepted and first refused size, and IPv4-mapped subnets run next to plain IPv4 ones. Error
 * messages are compared in full, so a change of wording in the rules has to be matched here. A
 * map-backed holder lookup plays the record of addresses in use.
 */
#include "internal/cellrules/cellrules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace varnel::cellrules {
namespace {

// One text judged by all three rules at once, which shows where they differ: '_' passes only as an
// identifier, '.' only in a host name.
struct ShapeCase {
  std::string text;
  bool identifier;
  bool hostname;
  bool bridge;
};

TEST(ShapeRules, Table) {
  const ShapeCase cases[] = {
      {"web-1_a", true, false, false},
      {"web-1", true, true, true},
      {"a.b.example", false, true, false},
      {"", false, false, false},
      {std::string(64, 'a'), true, true, false},
      {std::string(65, 'a'), false, true, false},
      {std::string(255, 'a'), false, true, false},
      {std::string(256, 'a'), false, false, false},
      {std::string(15, 'b'), true, true, true},
      {std::string(16, 'b'), true, true, false},
      {"br_0", true, false, false},
      {"caf\xc3\xa9", false, false, false},  // non-ASCII bytes fail every rule
      {"a b", false, false, false},
      {"a@b", false, false, false},
  };
  for (const ShapeCase& c : cases) {
    EXPECT_EQ(ValidIdentifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(ValidHostname(c.text), c.hostname) << c.text;
    EXPECT_EQ(ValidBridgeName(c.text), c.bridge) << c.text;
  }
}

// An empty half fails because the identifier rule wants at least one byte, and "a.b" fails though
// it would pass as a host name.
TEST(SnapshotRef, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"vm-a@snap_1", true}, {"vm-a", false},     {"@snap", false}, {"vm@", false},
      {"a@b@c", false},      {"a.b@snap", false}, {"", false},
  };
  for (const auto& [ref, ok] : cases) EXPECT_EQ(ValidSnapshotRef(ref), ok) << ref;
}

TEST(DeriveMAC, WorkedValueAndAdministeredBits) {
  EXPECT_EQ(DeriveMAC("abc"), "ba:78:16:bf:8f:01");
  // SHA-256("") starts e3 b0 c4 42 98 fc: e3 becomes e2 (unicast, locally administered).
  EXPECT_EQ(DeriveMAC(""), "e2:b0:c4:42:98:fc");
}

TEST(ParsePrefix, Table) {
  // is4 and bits are compared only when ok is true; refused rows carry fillers there.
  struct Case {
    std::string text;
    bool ok;
    bool is4;
    int bits;
  };
  const Case cases[] = {
      {"10.0.0.0/24", true, true, 24},
      {"10.0.0.7/24", true, true, 24},
      {"0.0.0.0/0", true, true, 0},
      {"fd00::/64", true, false, 64},
      {"::ffff:10.0.0.0/120", true, true, 24},  // an IPv4-mapped subnet is an IPv4 one
      {"::ffff:10.0.0.0/96", true, true, 0},
      {"::ffff:10.0.0.0/88", true, false, 88},  // masking takes the mapped prefix away
      {"10.0.0.0", false, false, 0},
      {"", false, false, 0},
      {"10.0.0.0/33", false, false, 0},
      {"10.0.0.0/024", false, false, 0},
      {"10.0.0.0/-1", false, false, 0},
      {"010.0.0.0/8", false, false, 0},
      {"fd00::/129", false, false, 0},
      {"fe80::1%eth0/64", false, false, 0},
  };
  for (const Case& c : cases) {
    core::Result<Prefix> p = ParsePrefix(c.text);
    // An assertion, because reading the value or the error below only makes sense when ok() is as
    // expected.
    ASSERT_EQ(p.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(p.error().message(), "invalid CIDR address: " + c.text);
      continue;
    }
    EXPECT_EQ(p->is4, c.is4) << c.text;
    EXPECT_EQ(p->bits, c.bits) << c.text;
  }
  // Parsing keeps the host bits (.7) in addr4; Network4 is what clears them, and for the mapped
  // form it uses the converted length 120 - 96 = 24.
  EXPECT_EQ(FormatIPv4(ParsePrefix("10.0.0.7/24")->Network4()), "10.0.0.0");
  EXPECT_EQ(FormatIPv4(ParsePrefix("::ffff:10.0.0.7/120")->Network4()), "10.0.0.0");
}

TEST(ParseIPv4, MappedFormCountsAsIPv4) {
  EXPECT_EQ(ParseIPv4("10.0.0.9"), 0x0A000009u);
  EXPECT_EQ(ParseIPv4("::ffff:10.0.0.9"), 0x0A000009u);
  EXPECT_EQ(ParseIPv4("fd00::9"), std::nullopt);
  EXPECT_EQ(ParseIPv4("10.0.0.9/32"), std::nullopt);
  EXPECT_TRUE(ValidIPAddress("fd00::1"));
  EXPECT_TRUE(ValidIPAddress("192.168.1.1"));
  EXPECT_FALSE(ValidIPAddress("192.168.1.1/24"));
  EXPECT_FALSE(ValidIPAddress("gateway"));
}

// The lambda captures the map by copy, so the lookup stays usable after a temporary map passed in
// has gone.
HolderLookup Holders(const std::map<std::string, std::string>& used) {
  return [used](const std::string& a) -> std::optional<std::string> {
    auto it = used.find(a);
    if (it == used.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AllocateIPv4, SkipsNetworkGatewayBroadcastAndUsed) {
  EXPECT_EQ(*AllocateIPv4("n", "10.0.0.0/24", Holders({})), "10.0.0.2");
  EXPECT_EQ(*AllocateIPv4("n", "10.0.0.7/24", Holders({{"10.0.0.2", "vm a"}})), "10.0.0.3");
  // A /30 holds .0 to .3; without the network, gateway and broadcast addresses only .2 is left, so
  // a holder on it exhausts the subnet, as checked further down.
  EXPECT_EQ(*AllocateIPv4("n", "10.0.0.0/30", Holders({})), "10.0.0.2");
  EXPECT_EQ(*AllocateIPv4("n", "::ffff:10.0.0.7/120", Holders({{"10.0.0.2", "vm a"}})),
            "10.0.0.3");
  EXPECT_EQ(AllocateIPv4("n", "10.0.0.0/30", Holders({{"10.0.0.2", "jail j"}})).error().message(),
            "network \"n\" (10.0.0.0/30) has no free addresses");
  // Every candidate of a /24 but the last taken: the last is .254, never .255.
  std::map<std::string, std::string> used;
  // Takes .2 to .253, which leaves .254 as the single free candidate.
  for (int i = 2; i < 254; ++i) used["10.0.0." + std::to_string(i)] = "vm x";
  EXPECT_EQ(*AllocateIPv4("n", "10.0.0.0/24", Holders(used)), "10.0.0.254");
}

// A mapped /127 is an IPv4 /31 with two addresses and no candidate, while a mapped /88 stays IPv6
// and is refused before any search.
TEST(AllocateIPv4, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.0/31", "network \"n\" (10.0.0.0/31) has no free addresses"},
      {"10.0.0.0/32", "network \"n\" (10.0.0.0/32) has no free addresses"},
      {"fd00::/64", "network \"n\"'s subnet \"fd00::/64\" is not IPv4"},
      {"::ffff:10.0.0.0/88", "network \"n\"'s subnet \"::ffff:10.0.0.0/88\" is not IPv4"},
      {"::ffff:10.0.0.0/127", "network \"n\" (::ffff:10.0.0.0/127) has no free addresses"},
      {"bogus", "network \"n\" has an invalid subnet \"bogus\": invalid CIDR address: bogus"},
  };
  for (const auto& [subnet, text] : cases) {
    EXPECT_EQ(AllocateIPv4("n", subnet, Holders({})).error().message(), text) << subnet;
  }
}

TEST(CheckRequestedIPv4, Table) {
  auto used = Holders({{"10.0.0.5", "vm web"}});
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.9", ""},
      {"::ffff:10.0.0.9", ""},
      {"fd00::9", "invalid ip_address \"fd00::9\": must be an IPv4 address"},
      {"nine", "invalid ip_address \"nine\": must be an IPv4 address"},
      {"10.0.1.5", "ip_address 10.0.1.5 is outside network \"n\"'s subnet 10.0.0.0/24"},
      {"10.0.0.0",
       "ip_address 10.0.0.0 is the network address of 10.0.0.0/24 and cannot be assigned"},
      {"10.0.0.255",
       "ip_address 10.0.0.255 is the broadcast address of 10.0.0.0/24 and cannot be assigned"},
      {"10.0.0.1",
       "ip_address 10.0.0.1 is reserved as the gateway of network \"n\" and cannot be assigned"},
      {"10.0.0.5", "ip_address 10.0.0.5 is already used by vm web on network \"n\""},
  };
  for (const auto& [req, text] : cases) {
    core::Result<std::string> r = CheckRequestedIPv4("n", "10.0.0.0/24", req, used);
    if (text.empty()) {
      // Stops before *r is read if the request was refused, and prints the refusal.
      ASSERT_TRUE(r.ok()) << req << ": " << r.error().message();
      EXPECT_EQ(*r, "10.0.0.9");
    } else {
      EXPECT_EQ(r.error().message(), text) << req;
    }
  }
  // In a /31 the second address is the broadcast address before it is the gateway.
  EXPECT_EQ(CheckRequestedIPv4("n", "10.0.0.0/31", "10.0.0.1", used).error().message(),
            "ip_address 10.0.0.1 is the broadcast address of 10.0.0.0/31 and cannot be assigned");
  EXPECT_EQ(*CheckRequestedIPv4("n", "::ffff:10.0.0.0/120", "10.0.0.9", used), "10.0.0.9");
  // Length 120 leaves 8 host bits, so .255 is offset 255, the last of 256; the message repeats the
  // subnet as the caller wrote it.
  EXPECT_EQ(CheckRequestedIPv4("n", "::ffff:10.0.0.0/120", "10.0.0.255", used).error().message(),
            "ip_address 10.0.0.255 is the broadcast address of ::ffff:10.0.0.0/120 and cannot be "
            "assigned");
  // The requested address itself is valid, so the refusal comes from the subnet's family.
  EXPECT_EQ(CheckRequestedIPv4("n", "fd00::/64", "10.0.0.9", used).error().message(),
            "network \"n\"'s subnet \"fd00::/64\" is not IPv4");
}

}  // namespace
}  // namespace varnel::cellrules
