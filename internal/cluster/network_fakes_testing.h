// Fakes of the network drivers for the network and DHCP step tests: a VLAN driver over a set of
// interfaces, a pf driver and a dnsmasq driver, all writing one shared call log in the drivers'
// own terms, and failing an operation on request.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"

namespace varnel::cluster::nettest {

// Operations fail with the error set under their log line ("EnsureBridge br0").
struct CallLog {
  // One line per operation in call order. Failed operations appear too, because Record appends
  // before it looks for a failure.
  std::vector<std::string> calls;
  // The key is the whole line, arguments included, so an entry for br0 leaves br1 working. Entries
  // are not used up: the same call keeps failing until the test removes its entry.
  std::map<std::string, core::Error> failures;

  // Returns a default Error, which tests as false, when no failure is set. The fakes call this
  // before touching their own state, so an operation told to fail leaves that state as it was.
  core::Error Record(std::string line) {
    calls.push_back(line);
    auto it = failures.find(line);
    return it == failures.end() ? core::Error() : it->second;
  }
};

class FakeVLAN final : public VLANManager {
 public:
  // The log is borrowed and must outlive the fake. The uplink is inserted from uplink_, since the
  // parameter has already been moved from, and so it exists before the first call.
  explicit FakeVLAN(CallLog& log, std::string uplink = "em0") : log_(log), uplink_(std::move(uplink)) {
    interfaces.insert(uplink_);
  }
  // The names that exist on the pretend host. InterfaceStatus answers from this set, and the
  // Ensure calls report "created" according to whether their insert was new, so a test can seed a
  // name to play an interface that is already there.
  std::set<std::string> interfaces;
  std::set<std::pair<std::string, std::string>> members;  // (bridge, member)
  // EnsureMember answers this state with no error when set.
  std::optional<vlan::MembershipState> memberState;

  core::Error DestroyBridge(const core::Context&, const std::string& name) override { return destroy("DestroyBridge", name); }
  // Takes the "a" end. For "epair0a" the last character is swapped to give "epair0b", which is
  // removed as well, and then each membership held by "epair0a" goes.
  core::Error DestroyEpair(const core::Context&, const std::string& name) override {
    if (core::Error e = destroy("DestroyEpair", name)) return e;
    if (!name.empty()) interfaces.erase(name.substr(0, name.size() - 1) + "b");  // the pair goes together
    // erase returns the following iterator, so the loop never advances from a removed element.
    for (auto it = members.begin(); it != members.end();) it = it->second == name ? members.erase(it) : std::next(it);
    return {};
  }
  core::Error DestroyVLAN(const core::Context&, uint32_t id) override {
    return destroy("DestroyVLAN", fmt::format("vlan{}", id));
  }
  // True only when this call added the bridge; a second call for the same name gives false.
  core::Result<bool> EnsureBridge(const core::Context&, const std::string& name) override {
    if (core::Error e = log_.Record("EnsureBridge " + name)) return e;
    return interfaces.insert(name).second;
  }
  core::Error EnsureBridgeAddress(const core::Context&, const std::string& bridge, const std::string& subnet) override {
    return log_.Record("EnsureBridgeAddress " + bridge + " " + subnet);
  }
  // Pairs are numbered from nextEpair; both ends appear and the host end joins the bridge.
  int nextEpair = 0;
  // Makes a new pair on each successful call, even for the same bridge. The first yields epair0a,
  // joined to the bridge, and epair0b, left unjoined for the guest. The counter moves only after
  // Record succeeds, so a failed call uses up no number.
  core::Result<vlan::EpairEnds> EnsureEpair(const core::Context&, const std::string& bridge) override {
    if (core::Error e = log_.Record("EnsureEpair " + bridge)) return e;
    const std::string base = fmt::format("epair{}", nextEpair++);
    interfaces.insert(base + "a");
    interfaces.insert(base + "b");
    members.insert({bridge, base + "a"});
    return vlan::EpairEnds{base + "a", base + "b"};
  }
  vlan::MemberResult EnsureMember(const core::Context&, const std::string& bridge, const std::string& iface) override {
    if (core::Error e = log_.Record("EnsureMember " + bridge + " " + iface)) {
      // An error still comes with a membership, in state unknown, so callers have to look at the
      // error first.
      return {vlan::Membership{bridge, iface, vlan::MembershipState::unknown, ""}, e};
    }
    vlan::Membership m{bridge, iface, vlan::MembershipState::present, ""};
    if (members.insert({bridge, iface}).second) m.State = vlan::MembershipState::added;
    // Applied after the insert, so the pair is in members even when the forced state says
    // something else.
    if (memberState) m.State = *memberState;
    return {m, core::Error()};
  }
  core::Result<vlan::VLANInterface> EnsureVLAN(const core::Context&, uint32_t id) override {
    if (core::Error e = log_.Record(fmt::format("EnsureVLAN {}", id))) return e;
    // Id 0 means no VLAN: the uplink itself is the answer and is never reported as created. The
    // call is still logged, as "EnsureVLAN 0".
    if (id == 0) return vlan::VLANInterface{uplink_, false};
    std::string name = fmt::format("vlan{}", id);
    return vlan::VLANInterface{name, interfaces.insert(name).second};
  }
  core::Result<std::vector<std::string>> BridgeMembers(const core::Context&, const std::string& bridge) override {
    if (core::Error e = log_.Record("BridgeMembers " + bridge)) return e;
    std::vector<std::string> out;
    // The set is ordered by bridge and then member, so the result is sorted by member name, not by
    // joining order.
    for (const auto& [b, m] : members) {
      if (b == bridge) out.push_back(m);
    }
    return out;
  }
  core::Result<vlan::InterfaceState> InterfaceStatus(const core::Context&, const std::string& name) override {
    if (core::Error e = log_.Record("InterfaceStatus " + name)) return e;
    bool exists = interfaces.count(name) != 0;
    return vlan::InterfaceState{exists, exists};
  }

 private:
  // Erasing a name that is not in the set is no error, so destroying an absent interface succeeds
  // and is still logged.
  core::Error destroy(const char* op, const std::string& name) {
    if (core::Error e = log_.Record(std::string(op) + " " + name)) return e;
    interfaces.erase(name);
    return core::Error();
  }
  CallLog& log_;
  std::string uplink_;
};

class FakePF final : public PFManager {
 public:
  explicit FakePF(CallLog& log) : log_(log) {}
  // Logs the number of rules, not their content: three rules on anchor x give "Apply x 3".
  core::Error Apply(const core::Context&, const std::string& anchor, const std::vector<pf::Rule>& rules) override {
    return log_.Record(fmt::format("Apply {} {}", anchor, rules.size()));
  }
  core::Error ApplyNAT(const core::Context&, const std::string& anchor, const std::string& subnet,
                       const std::string& uplink) override {
    return log_.Record("ApplyNAT " + anchor + " " + subnet + " " + uplink);
  }
  core::Error Flush(const core::Context&, const std::string& anchor) override { return log_.Record("Flush " + anchor); }
  core::Result<std::vector<std::string>> Anchors(const core::Context&, const std::string& parent) override {
    if (core::Error e = log_.Record("Anchors " + parent)) return e;
    // An empty list is still an answer: the reconcile pass then holds an empty anchor set, which
    // differs from the unset one it has after a failed listing.
    return std::vector<std::string>{};
  }

 private:
  CallLog& log_;
};

class FakeDHCP final : public DHCPManager {
 public:
  explicit FakeDHCP(CallLog& log) : log_(log) {}
  // The scopes of each successful call, oldest first. A failed call shows in the log but adds
  // nothing here.
  std::vector<std::vector<dhcpd::NetworkScope>> written;
  core::Error WriteAndReload(const core::Context&, const std::vector<dhcpd::NetworkScope>& scopes) override {
    if (core::Error e = log_.Record("WriteAndReload")) return e;
    written.push_back(scopes);
    return core::Error();
  }

 private:
  CallLog& log_;
};

inline v1::NetworkDefinition Network(std::string id, uint32_t vlan, std::string subnet, std::string bridge = "",
                                     std::string gateway = "") {
  v1::NetworkDefinition n;
  n.set_id(std::move(id));
  n.set_vlan_id(vlan);
  n.set_subnet(std::move(subnet));
  n.set_bridge_name(std::move(bridge));
  n.set_external_gateway(std::move(gateway));
  return n;
}

inline VMPlacement VMOn(std::string id, std::string network, std::string ip = "", std::string mac = "") {
  VMPlacement vm;
  vm.ID = std::move(id);
  vm.NetworkID = std::move(network);
  vm.IPAddress = std::move(ip);
  vm.MACAddress = std::move(mac);
  return vm;
}

inline NetworkMap Networks(std::initializer_list<v1::NetworkDefinition> list) {
  NetworkMap m;
  // A repeated id replaces the earlier definition, as it does in Reconciler::fetchNetworks.
  for (const auto& n : list) m[n.id()] = n;
  return m;
}

}  // namespace varnel::cluster::nettest
