/*
 * Checks the form and text helpers through plain calls, with no server and no template. The number
 * tests run tables that put values on either side of a limit next to texts that almost read as
 * numbers. The record tests build their posted values with form() and read the resulting message
 * back, and refusals are compared by their exact text. The tests share no state and do not depend
 * on order.
 */
#include "internal/frontend/workloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {
namespace {

TEST(FormNumber, RefusesWhatIsNotADecimalOfTheWidth) {
  constexpr uint64_t u32 = 4294967295u;
  struct Case {
    std::string text;
    uint64_t max;
    // Left empty, it means the text must be refused.
    std::optional<uint64_t> want;
  } cases[] = {
      {"", u32, 0},           {"0", u32, 0},        {"10", u32, 10},          {"4294967295", u32, u32},
      {"4294967296", u32, {}}, {"99999999999", u32, {}}, {"10O", u32, {}},   {"abc", u32, {}},
      {" 4", u32, {}},        {"4 ", u32, {}},      {"+4", u32, {}},          {"-1", u32, {}},
      {"0x10", u32, {}},      {"1e3", u32, {}},     {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    auto got = formNumber("vlan_id", c.text, c.max);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), "invalid vlan_id: " + c.text);
    }
  }
}

// Both ends of the range sit beside 2147483648, one past the top, which must read as 0 instead of
// wrapping or stopping at the largest value.
TEST(RulePriority, ReadsSigned32OrZero) {
  struct Case {
    std::string text;
    int32_t want;
  } cases[] = {{"", 0},           {"10", 10},      {"-5", -5},   {"2147483647", 2147483647}, {"2147483648", 0},
               {"-2147483648", INT32_MIN}, {"abc", 0}, {"1O", 0}, {"-", 0}, {" 1", 0}, {"+1", 0}};
  for (const auto& c : cases) EXPECT_EQ(rulePriority(c.text), c.want) << c.text;
}

TEST(VMErrorTrigger, ASCIIJSONThatParsesBackToTheText) {
  // The last text gives its length, 3 + 1 + 4 = 8, because building from the literal alone would
  // stop at the NUL and test only "nul".
  const std::string texts[] = {
      "plain",
      "say \"hi\" and \\ back",
      "line\r\nbreak\ttab",
      "non-ASCII: Größe 日本 \u2028",
      "</script><script>alert(1)</script>",
      std::string("nul\0byte", 8),
  };
  for (const auto& t : texts) {
    std::string header = vmErrorTrigger(t);
    // A raw CR or LF would end the header line, so only 0x20 to 0x7e may appear. int(c) prints the
    // byte's number instead of a character that may not show.
    for (unsigned char c : header) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << t << ": byte " << int(c) << " in " << header;
    }
    auto parsed = nlohmann::json::parse(header);
    ASSERT_TRUE(parsed.is_object());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed["vmError"].get<std::string>(), t);
  }
  // Bytes that are not UTF-8 still give a header, the bad byte replaced.
  auto bad = nlohmann::json::parse(vmErrorTrigger("a\xff" "b"));
  // U+FFFD is EF BF BD in UTF-8. The literal is split before b because b is a hex digit and would
  // be taken into the escape.
  EXPECT_EQ(bad["vmError"].get<std::string>(), "a\xef\xbf\xbd" "b");
}

TEST(JailStateForAction, OnlyTheThreeWords) {
  // Plain numbers stand here instead of the enum names, so a renumbering of the states would fail
  // the test.
  EXPECT_EQ(jailStateForAction("stop"), 1);
  EXPECT_EQ(jailStateForAction("start"), 2);
  EXPECT_EQ(jailStateForAction("restart"), 4);
  for (auto bad : {"Stop", "", "pause", "START", " stop", "stop "}) EXPECT_FALSE(jailStateForAction(bad)) << bad;
}

httpserver::Values form(std::initializer_list<std::pair<const char*, const char*>> kv) {
  httpserver::Values v;
  for (const auto& [k, value] : kv) v.Add(k, value);
  return v;
}

TEST(CreateRecords, VMFromTheForm) {
  auto vm = vmFromCreateForm(form({{"id", " web "}, {"name", "Web"}, {"node_id", "c1"}, {"vcpus", "2"},
                                   {"memory_mb", "2048"}, {"disk_size_mb", ""}, {"desired_state", "running"},
                                   {"iso_name", "fb.iso"}, {"network_id", "n1"}, {"replica_node_id", "c2"},
                                   {"clone_source_vm_id", "base"}, {"clone_snapshot_name", ""}}));
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->id(), " web ");  // as posted
  EXPECT_EQ(vm->vcpus(), 2u);
  EXPECT_EQ(vm->memory_mb(), 2048u);
  EXPECT_EQ(vm->disk_size_mb(), 0u);
  EXPECT_EQ(vm->desired_state(), rpc::v1::VM_STATE_RUNNING);
  EXPECT_EQ(vm->clone_from_snapshot(), "");
  EXPECT_EQ(vm->replica_node_id(), "c2");

  // No id or number is posted and the record is still made: missing fields read as empty, so the
  // numbers become 0. The capital in "Running" leaves the state unspecified.
  auto clone = vmFromCreateForm(form({{"clone_source_vm_id", "base"}, {"clone_snapshot_name", "s1"},
                                      {"desired_state", "Running"}}));
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(clone->clone_from_snapshot(), "base@s1");
  EXPECT_EQ(clone->desired_state(), rpc::v1::VM_STATE_UNSPECIFIED);

  using kv = std::pair<const char*, const char*>;
  // Each form posts a single bad field and the other numbers read as 0, so the refusal can only
  // come from the field named.
  for (auto [field, text] : {kv{"vcpus", "two"}, kv{"vcpus", "4294967296"}, kv{"memory_mb", "1G"},
                             kv{"disk_size_mb", "-1"}}) {
    auto bad = vmFromCreateForm(form({{field, text}}));
    ASSERT_FALSE(bad.ok()) << field;
    EXPECT_EQ(bad.error().message(), std::string("invalid ") + field + ": " + text);
  }
}

TEST(CreateRecords, JailVNETNeedsANetworkAndTheAddressIsTrimmed) {
  auto jail = jailFromCreateForm(form({{"id", "j1"}, {"vnet", "on"}, {"ip_address", " 10.0.0.5 \t"},
                                       {"hostname", " h "}, {"base_template", "t"}}));
  EXPECT_FALSE(jail.vnet());
  EXPECT_EQ(jail.requested_ip_address(), "10.0.0.5");
  EXPECT_EQ(jail.hostname(), " h ");
  EXPECT_EQ(jail.firewall_rules_size(), 0);
  // Adding a network turns vnet on, and an empty vnet keeps it off even with the network.
  EXPECT_TRUE(jailFromCreateForm(form({{"network_id", "n1"}, {"vnet", "on"}})).vnet());
  EXPECT_FALSE(jailFromCreateForm(form({{"network_id", "n1"}, {"vnet", ""}})).vnet());
}

TEST(CreateRecords, NetworkVLAN) {
  auto n = networkFromCreateForm(form({{"id", "n1"}, {"subnet", "10.60.0.0/24"}, {"vlan_id", "10"}}));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->vlan_id(), 10u);
  EXPECT_EQ(n->bridge_name(), "");
  EXPECT_FALSE(n->uplink_bridged());
  EXPECT_EQ(networkFromCreateForm(form({{"vlan_id", ""}}))->vlan_id(), 0u);
  EXPECT_EQ(networkFromCreateForm(form({{"vlan_id", "abc"}})).error().message(), "invalid vlan_id: abc");
  // 99999999999 fits in 64 bits, so only the 32-bit limit refuses it; a bare cast would have
  // stored 1215752191.
  EXPECT_EQ(networkFromCreateForm(form({{"vlan_id", "99999999999"}})).error().message(),
            "invalid vlan_id: 99999999999");
}

TEST(PathSegment, KeepsAnIdInOneSegment) {
  EXPECT_EQ(pathSegment("web-1_a.b~"), "web-1_a.b~");
  // '%' is escaped as well (0x25 gives %25), so an id holding "%2F" stays distinct from one
  // holding '/'.
  EXPECT_EQ(pathSegment("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
  EXPECT_EQ(pathSegment("\"<x>"), "%22%3Cx%3E");
}

TEST(WithRefreshError, Chaining) {
  EXPECT_EQ(withRefreshError("", ""), "");
  EXPECT_EQ(withRefreshError("a", ""), "a");
  EXPECT_EQ(withRefreshError("", "b"), "b");
  EXPECT_EQ(withRefreshError("a", "b"), "a; additionally failed to refresh list: b");
}

}  // namespace
}  // namespace varnel::frontend
