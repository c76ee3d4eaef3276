/*
 * Applies VM commands to the replicated state machine one at a time and compares the stored
 * records, or the refusal texts, with expected values. Each test builds its own Harness, so
 * nothing carries over between tests, but inside a test the steps share one state and their order
 * matters. Must is used where a command has to succeed and hands back its result. Refusal also
 * applies the command and yields the refusal text, which is empty when the command was accepted.
 * Messages are compared as text, so rewording one in a handler breaks tests here.
 */
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/raft/fsm.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

TEST(CreateVM, AllocatesFromTheNetworkAddressUp) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateNetwork("sloppy", "10.0.0.7/24"));
  EXPECT_EQ(h.Must(CreateVM("a", "n")).VM->ip_address(), "10.0.0.2");
  EXPECT_EQ(h.Must(CreateVM("b", "n")).VM->ip_address(), "10.0.0.3");
  EXPECT_EQ(h.Must(CreateVM("c", "sloppy")).VM->ip_address(), "10.0.0.2");
}

// A /30 spans .0 to .3 and yields one VM address, .2, as .3 is the broadcast address. A /31 or /32
// has nothing left once the first two addresses are set aside. The networks themselves are
// accepted; their shape matters only when a VM asks for an address.
TEST(CreateVM, SubnetShapes) {
  Harness h;
  h.Must(CreateNetwork("p30", "10.0.0.0/30"));
  h.Must(CreateNetwork("p31", "10.0.0.0/31"));
  h.Must(CreateNetwork("p32", "10.0.0.0/32"));
  h.Must(CreateNetwork("v6", "fd00::/64"));
  h.Must(CreateNetwork("mapped", "::ffff:10.0.1.0/120"));
  EXPECT_EQ(h.Must(CreateVM("a", "p30")).VM->ip_address(), "10.0.0.2");
  EXPECT_EQ(h.Must(CreateVM("m", "mapped")).VM->ip_address(), "10.0.1.2");
  const std::pair<std::string, std::string> cases[] = {
      {"p30", "CreateVM: network \"p30\" (10.0.0.0/30) has no free addresses"},
      {"p31", "CreateVM: network \"p31\" (10.0.0.0/31) has no free addresses"},
      {"p32", "CreateVM: network \"p32\" (10.0.0.0/32) has no free addresses"},
      {"v6", "CreateVM: network \"v6\"'s subnet \"fd00::/64\" is not IPv4"},
      {"none", "CreateVM: network \"none\" does not exist"},
  };
  for (const auto& [net, text] : cases) EXPECT_EQ(h.Refusal(CreateVM("x", net)), text) << net;
  EXPECT_EQ(h.fsm.VM("x"), nullptr);
}

TEST(CreateVM, AddressesHeldByJailsAndDeletingVMsAreSkipped) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateNetwork("other", "10.0.0.0/24"));
  h.Must(CreateJail("j", "n"));               // takes .2
  h.Must(CreateVM("placed", "n", "comb-1"));  // .3
  h.Must(CreateVM("elsewhere", "other"));     // .2 on another network
  h.Must(DeleteVM("placed"));                 // marked, still holds .3
  // With .2 held by the jail and .3 by the VM still being torn down, .4 is the lowest free
  // address. Handing out .3 before the purge could put two guests on one address.
  EXPECT_EQ(h.Must(CreateVM("b", "n")).VM->ip_address(), "10.0.0.4");
  h.Must(PurgeVM("placed"));
  // The purge releases .3, and the next VM gets it rather than .5: the lowest free address is
  // taken, not the one after the last given.
  EXPECT_EQ(h.Must(CreateVM("c", "n")).VM->ip_address(), "10.0.0.3");
}

// Allocation is skipped for an uplink network and for a VM with no network; the record then stores
// the address the command carries, even an empty one. The true passed to CreateNetwork is what
// sets lan apart from the networks in the tests above.
TEST(CreateVM, UplinkAndNoNetworkKeepTheCommandsAddress) {
  Harness h;
  h.Must(CreateNetwork("lan", "192.168.1.0/24", true));
  v1::VMDefinition vm;
  vm.set_id("a");
  vm.set_network_id("lan");
  vm.set_ip_address("192.168.1.50");
  EXPECT_EQ(h.Must(CreateVM(vm)).VM->ip_address(), "192.168.1.50");
  vm.set_id("b");
  vm.clear_ip_address();
  EXPECT_EQ(h.Must(CreateVM(vm)).VM->ip_address(), "");
  vm.set_id("c");
  vm.clear_network_id();
  vm.set_ip_address("1.2.3.4");
  EXPECT_EQ(h.Must(CreateVM(vm)).VM->ip_address(), "1.2.3.4");
}

// Each row pairs a definition with the text it must be refused with; an empty text means accepted.
TEST(CreateVM, Refusals) {
  Harness h;
  h.Must(CreateVM("taken"));
  const std::string id_rule = "only alphanumerics, '-', and '_' are allowed (max 64 chars)";
  struct Case {
    v1::VMDefinition vm;
    std::string text;
  };
  // The default leaves clone_from_snapshot empty, which counts as no clone request, so the id rows
  // are judged on the id alone.
  auto vm = [](const std::string& id, const std::string& clone = "") {
    v1::VMDefinition v;
    v.set_id(id);
    v.set_clone_from_snapshot(clone);
    return v;
  };
  // There must be exactly one @ with something on both sides; src, @snap, src@ and a@b@c each
  // break this. Row c5 passes although no VM src-1 exists here, so creation checks the form of the
  // reference, not whether its source exists.
  const std::string clone_text =
      "must be \"sourceid@snapshotname\" using only alphanumerics, '-', and '_'";
  const Case cases[] = {
      {vm(""), "CreateVM: id must be set"},
      {vm("a.b"), "CreateVM: invalid id \"a.b\": " + id_rule},
      {vm(std::string(65, 'x')),
       "CreateVM: invalid id \"" + std::string(65, 'x') + "\": " + id_rule},
      {vm("taken"), "CreateVM: id \"taken\" already exists"},
      {vm("c1", "src"), "CreateVM: invalid clone_from_snapshot \"src\": " + clone_text},
      {vm("c2", "@snap"), "CreateVM: invalid clone_from_snapshot \"@snap\": " + clone_text},
      {vm("c3", "src@"), "CreateVM: invalid clone_from_snapshot \"src@\": " + clone_text},
      {vm("c4", "a@b@c"), "CreateVM: invalid clone_from_snapshot \"a@b@c\": " + clone_text},
      {vm("c5", "src-1@snap_2"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(h.Refusal(CreateVM(c.vm)), c.text) << c.vm.id();
}

// The MAC is the first six bytes of the SHA-256 of the id: the digest of abc starts ba7816bf8f01,
// giving ba:78:16:bf:8f:01, and the command's own MAC is overridden. An empty resource_id defaults
// to the id.
TEST(CreateVM, DerivesMACAndPhysicalIdentity) {
  Harness h;
  v1::VMDefinition vm;
  vm.set_id("abc");
  vm.set_mac_address("00:00:00:00:00:01");
  Record<v1::VMDefinition> stored = h.Must(CreateVM(vm)).VM;
  EXPECT_EQ(stored->mac_address(), "ba:78:16:bf:8f:01");
  EXPECT_EQ(stored->resource_id(), "abc");
  EXPECT_EQ(stored, h.fsm.VM("abc"));  // the result is the stored record itself

  vm.set_id("given");
  vm.set_resource_id("legacy-name");
  EXPECT_EQ(h.Must(CreateVM(vm)).VM->resource_id(), "legacy-name");
  // "legacy-name" is now a physical identity: no new VM may take it as its id.
  EXPECT_EQ(h.Refusal(CreateVM("legacy-name")),
            "CreateVM: id \"legacy-name\" is already in use as another VM's physical identity; a "
            "renamed VM keeps the host resources named for its original id, so that name cannot "
            "be reused until that VM is deleted");
}

// An update keeps the stored address, MAC and resource_id whatever the command says. The command
// carries a different value for all three, so a handler that stored the message as received would
// fail each check.
TEST(UpdateVM, KeepsAddressMACAndIdentity) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateNetwork("m", "10.1.0.0/24"));
  h.Must(CreateVM("a", "n"));
  v1::VMDefinition vm;
  vm.set_id("a");
  vm.set_network_id("n");
  vm.set_name("renamed");
  vm.set_ip_address("10.0.0.99");
  vm.set_mac_address("02:00:00:00:00:99");
  vm.set_resource_id("other");
  Record<v1::VMDefinition> stored = h.Must(UpdateVM(vm)).VM;
  EXPECT_EQ(stored->name(), "renamed");
  EXPECT_EQ(stored->ip_address(), "10.0.0.2");
  EXPECT_EQ(stored->mac_address(), "ca:97:81:12:ca:1b");
  EXPECT_EQ(stored->resource_id(), "a");

  vm.set_network_id("m");
  EXPECT_EQ(h.Refusal(UpdateVM(vm)),
            "UpdateVM: cannot change network_id of \"a\" while it holds address 10.0.0.2");
  h.Must(CreateVM("loose"));
  vm.set_id("loose");
  EXPECT_EQ(h.Must(UpdateVM(vm)).VM->ip_address(), "");  // moves without getting an address
  vm.set_id("nobody");
  EXPECT_EQ(h.Refusal(UpdateVM(vm)), "UpdateVM: id \"nobody\" does not exist");
}

// A whole-record update built from an older read must not undo what other operations and the
// running Comb set, must not revive a VM being torn down, and must make the checks that creating
// the VM made.
TEST(UpdateVM, KeepsFieldsOwnedElsewhereAndRefusesDeletingVMs) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateVM("a", "n", "comb-1"));
  // The phase, the firewall pause and the exposure each have their own command. They are set after
  // creation so that the stale message below lacks them.
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_update_vm_phase()->set_id("a");
    c->mutable_update_vm_phase()->set_phase(v1::VM_PHASE_ERROR);
    c->mutable_update_vm_phase()->set_phase_error("disk missing");
  }));
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_set_vm_firewall_paused()->set_id("a");
    c->mutable_set_vm_firewall_paused()->set_paused(true);
  }));
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_set_vm_cloudflare_exposure()->set_id("a");
    c->mutable_set_vm_cloudflare_exposure()->set_hostname("a.example.com");
    c->mutable_set_vm_cloudflare_exposure()->set_port(8080);
  }));

  v1::VMDefinition stale;  // what an editor that read the VM before those changes sends
  stale.set_id("a");
  stale.set_network_id("n");
  stale.set_node_id("comb-1");
  stale.set_vcpus(4);
  stale.set_desired_state(v1::VM_STATE_RUNNING);
  Record<v1::VMDefinition> vm = h.Must(UpdateVM(stale)).VM;
  EXPECT_EQ(vm->vcpus(), 4u);
  EXPECT_EQ(vm->desired_state(), v1::VM_STATE_RUNNING);
  EXPECT_EQ(vm->phase(), v1::VM_PHASE_ERROR);
  EXPECT_EQ(vm->phase_error(), "disk missing");
  EXPECT_TRUE(vm->firewall_paused());
  EXPECT_EQ(vm->cloudflare_hostname(), "a.example.com");
  EXPECT_EQ(vm->cloudflare_port(), 8080u);

  v1::VMDefinition bad = stale;
  bad.set_network_id("gone");
  h.Must(CreateVM("free"));
  bad.set_id("free");
  EXPECT_EQ(h.Refusal(UpdateVM(bad)), "UpdateVM: network \"gone\" does not exist");
  bad = stale;
  bad.set_desired_state(v1::VM_STATE_DELETING);
  EXPECT_EQ(h.Refusal(UpdateVM(bad)),
            "UpdateVM: desired_state of VM \"a\" cannot be deleting - call DeleteVM");

  // VM a sits on comb-1, so DeleteVM only marks it. The stale message still asks for running, and
  // accepting it would take the mark away.
  h.Must(DeleteVM("a"));
  EXPECT_EQ(h.Refusal(UpdateVM(stale)), "UpdateVM: VM \"a\" is marked for deletion");
  EXPECT_EQ(h.fsm.VM("a")->desired_state(), v1::VM_STATE_DELETING);
}

// DeleteVM itself removes a VM with no node, while a VM on a node is marked and stays stored until
// PurgeVM. PurgeVM refuses an unmarked VM, which enforces the order delete, then purge.
TEST(DeleteVM, UnplacedGoesAtOncePlacedIsMarked) {
  Harness h;
  h.Must(CreateVM("loose"));
  h.Must(CreateVM("placed", "", "comb-1"));
  EXPECT_EQ(h.Refusal(PurgeVM("placed")),
            "PurgeVM: VM \"placed\" is not marked for deletion - call DeleteVM first");
  EXPECT_EQ(h.Must(DeleteVM("loose")).VM->id(), "loose");
  EXPECT_EQ(h.fsm.VM("loose"), nullptr);
  // Purging a VM that is already gone succeeds with a null VM, so a purge can be repeated.
  // DeleteVM differs: it refuses an id it does not find.
  FSMApplyResult purge = h.Must(PurgeVM("loose"));
  EXPECT_EQ(purge.VM, nullptr);

  EXPECT_EQ(h.Must(DeleteVM("placed")).VM->desired_state(), v1::VM_STATE_DELETING);
  EXPECT_EQ(h.Must(PurgeVM("placed")).VM->id(), "placed");
  EXPECT_EQ(h.fsm.VM("placed"), nullptr);
  EXPECT_EQ(h.Refusal(DeleteVM("placed")), "DeleteVM: id \"placed\" does not exist");
}

// The rows are applied in order to the same VM. It is placed on comb-1 so that the DeleteVM after
// the table marks it rather than removing it, which the last checks depend on.
TEST(NarrowVMChanges, Table) {
  Harness h;
  h.Must(CreateVM("a", "", "comb-1"));
  auto state = [](v1::VMState s) {
    return Cmd([s](v1::Command* c) {
      c->mutable_set_vm_desired_state()->set_id("a");
      c->mutable_set_vm_desired_state()->set_desired_state(s);
    });
  };
  auto expose = [](const std::string& host) {
    return Cmd([host](v1::Command* c) {
      c->mutable_set_vm_cloudflare_exposure()->set_id("a");
      c->mutable_set_vm_cloudflare_exposure()->set_hostname(host);
    });
  };
  const std::string must =
      "SetVMDesiredState: desired_state must be stopped, running, or restarting";
  const std::string host_rule = "only alphanumerics, '-', and '.' are allowed (max 255 chars)";
  // A hostname may be empty or up to 255 characters long, so 255 passes and 256 fails; an
  // underscore is refused although ids allow it. The SetVMDesiredState row for x leaves the state
  // unspecified, yet its text names the missing id, so existence is checked before the state.
  const std::pair<v1::Command, std::string> cases[] = {
      {state(v1::VM_STATE_RUNNING), ""},
      {state(v1::VM_STATE_RESTARTING), ""},
      {state(v1::VM_STATE_STOPPED), ""},
      {state(v1::VM_STATE_DELETING), must},
      {state(v1::VM_STATE_UNSPECIFIED), must},
      {expose("a.example.com"), ""},
      {expose(""), ""},
      {expose(std::string(255, 'h')), ""},
      {expose(std::string(256, 'h')),
       "SetVMCloudflareExposure: invalid hostname \"" + std::string(256, 'h') + "\": " + host_rule},
      {expose("a_b.example.com"),
       "SetVMCloudflareExposure: invalid hostname \"a_b.example.com\": " + host_rule},
      {Cmd([](v1::Command* c) { c->mutable_update_vm_phase()->set_id("x"); }),
       "UpdateVMPhase: id \"x\" does not exist"},
      {Cmd([](v1::Command* c) { c->mutable_set_vm_firewall_paused()->set_id("x"); }),
       "SetVMFirewallPaused: id \"x\" does not exist"},
      {Cmd([](v1::Command* c) { c->mutable_set_vm_cloudflare_exposure()->set_id("x"); }),
       "SetVMCloudflareExposure: id \"x\" does not exist"},
      {Cmd([](v1::Command* c) { c->mutable_set_vm_desired_state()->set_id("x"); }),
       "SetVMDesiredState: id \"x\" does not exist"},
      {Cmd([](v1::Command* c) { c->mutable_set_vm_firewall_rules()->set_id("x"); }),
       "SetVMFirewallRules: id \"x\" does not exist"},
  };
  for (const auto& [cmd, text] : cases) {
    EXPECT_EQ(h.Refusal(cmd), text) << cmd.ShortDebugString();
  }
  h.Must(DeleteVM("a"));
  EXPECT_EQ(h.Refusal(state(v1::VM_STATE_RUNNING)),
            "SetVMDesiredState: VM \"a\" is marked for deletion");
  // Phase reports are taken in any state.
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_update_vm_phase()->set_id("a");
    c->mutable_update_vm_phase()->set_phase(v1::VM_PHASE_DELETING);
  }));
  EXPECT_EQ(h.fsm.VM("a")->phase(), v1::VM_PHASE_DELETING);
}

// A change stores a new record instead of editing the old one, so whoever holds before still sees
// a VM with no rules, while the lookup returns the new record with two.
TEST(NarrowVMChanges, StoreACopyAndLeaveHeldRecordsAlone) {
  Harness h;
  Record<v1::VMDefinition> before = h.Must(CreateVM("a")).VM;
  FSMApplyResult r = h.Must(Cmd([](v1::Command* c) {
    v1::SetVMFirewallRules* op = c->mutable_set_vm_firewall_rules();
    op->set_id("a");
    op->add_firewall_rules()->set_port_range("22");
    op->add_firewall_rules()->set_port_range("80");
  }));
  EXPECT_EQ(before->firewall_rules_size(), 0);
  EXPECT_EQ(r.VM->firewall_rules_size(), 2);
  EXPECT_EQ(h.fsm.VM("a"), r.VM);
  // The rule list is replaced whole, not merged: a command without rules clears the two stored
  // above.
  r = h.Must(Cmd([](v1::Command* c) { c->mutable_set_vm_firewall_rules()->set_id("a"); }));
  EXPECT_EQ(r.VM->firewall_rules_size(), 0);
}

// Rows that break several rules pin the order of the checks: the deletion mark, then vcpus, then
// memory. So gone with 0 vCPUs and 1 MB reports the mark, and a with the same numbers reports
// vcpus.
TEST(SetVMConfig, Table) {
  Harness h;
  h.Must(CreateVM("a"));
  // A node is given so that DeleteVM keeps this VM as a marked record; without one its row would
  // report a missing id.
  h.Must(CreateVM("gone", "", "comb-1"));
  h.Must(DeleteVM("gone"));
  auto config = [](const std::string& id, uint32_t vcpus, uint64_t mem) {
    return Cmd([=](v1::Command* c) {
      c->mutable_set_vm_config()->set_id(id);
      c->mutable_set_vm_config()->set_vcpus(vcpus);
      c->mutable_set_vm_config()->set_memory_mb(mem);
    });
  };
  const std::pair<v1::Command, std::string> cases[] = {
      {config("a", 16, 128), ""},
      {config("a", 1, 1 << 20), ""},
      {config("a", 17, 128), "SetVMConfig: vcpus 17 is outside the supported range 1-16"},
      {config("a", 0, 128), "SetVMConfig: vcpus 0 is outside the supported range 1-16"},
      {config("a", 2, 127), "SetVMConfig: memory_mb 127 is below the minimum of 128 MB"},
      {config("a", 0, 1), "SetVMConfig: vcpus 0 is outside the supported range 1-16"},
      {config("gone", 0, 1), "SetVMConfig: VM \"gone\" is marked for deletion"},
      {config("x", 2, 256), "SetVMConfig: id \"x\" does not exist"},
  };
  for (const auto& [cmd, text] : cases) EXPECT_EQ(h.Refusal(cmd), text) << cmd.ShortDebugString();
  // The second row is the last accepted one, so its 1 vCPU and 1 << 20 = 1048576 MB must have
  // survived the refused rows after it.
  EXPECT_EQ(h.fsm.VM("a")->vcpus(), 1u);
  EXPECT_EQ(h.fsm.VM("a")->memory_mb(), 1u << 20);
}

// An expectation left empty is not checked by the handler. Capturing by reference works because
// Cmd has run the callback by the time the finished command is returned.
v1::Command Rename(const std::string& src, const std::string& dst,
                   const std::string& expected_resource = "",
                   const std::string& expected_node = "") {
  return Cmd([&](v1::Command* c) {
    v1::RenameVMIdentity* op = c->mutable_rename_vm_identity();
    op->set_source_id(src);
    op->set_destination_id(dst);
    op->set_expected_resource_id(expected_resource);
    op->set_expected_node_id(expected_node);
  });
}

// A rename moves the logical id only. The MAC was derived from the first id and must not be
// derived again from the new one; the address and resource_id stay as well.
TEST(RenameVMIdentity, KeepsPhysicalIdentityAcrossRenames) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  const std::string mac = h.Must(CreateVM("vm-a", "n", "comb-1")).VM->mac_address();
  FSMApplyResult r = h.Must(Rename("vm-a", "vm-b", "vm-a", "comb-1"));
  ASSERT_NE(r.RenameResult, nullptr);
  EXPECT_EQ(r.RenameResult->outcome(), "renamed");
  EXPECT_EQ(r.RenameResult->vm().id(), "vm-b");
  EXPECT_EQ(r.VM, h.fsm.VM("vm-b"));
  EXPECT_EQ(r.VM->resource_id(), "vm-a");
  EXPECT_EQ(r.VM->mac_address(), mac);
  EXPECT_EQ(r.VM->ip_address(), "10.0.0.2");
  EXPECT_EQ(h.fsm.VM("vm-a"), nullptr);

  // The repeat after a lost answer succeeds without a change.
  r = h.Must(Rename("vm-a", "vm-b"));
  // The source vm-a is gone and vm-b has physical identity vm-a, equal to the source id, so the
  // request is recognised as already done.
  EXPECT_EQ(r.RenameResult->outcome(), "already_renamed");
  EXPECT_EQ(r.VM, h.fsm.VM("vm-b"));
  EXPECT_EQ(h.Refusal(Rename("vm-a", "vm-b", "vm-z")),
            "RenameVMIdentity: destination id \"vm-b\" is already in use by a different VM "
            "(physical identity \"vm-a\", not \"vm-z\"); refusing to overwrite it");
  EXPECT_EQ(h.Refusal(Rename("vm-a", "vm-b", "", "comb-2")),
            "RenameVMIdentity: destination id \"vm-b\" is owned by node \"comb-1\", not \"comb-2\" "
            "as this request expected; refusing to overwrite it");

  // The identity stays with the first id, not the one just left: vm-c has resource_id vm-a, not
  // vm-b.
  EXPECT_EQ(h.Must(Rename("vm-b", "vm-c")).VM->resource_id(), "vm-a");
  // vm-a is still the physical identity of vm-c: no new VM may take it, but a rename may land on
  // it, as only logical ids collide there.
  EXPECT_TRUE(core::StartsWith(h.Refusal(CreateVM("vm-a")), "CreateVM: id \"vm-a\" is already"));
  EXPECT_EQ(h.Must(Rename("vm-c", "vm-a")).VM->resource_id(), "vm-a");
}

// None of these rows changes the state, so the three VMs serve the whole table. The doomed VM
// needs its node, as an unplaced one would be gone after DeleteVM.
TEST(RenameVMIdentity, Refusals) {
  Harness h;
  h.Must(CreateVM("a", "", "comb-1"));
  h.Must(CreateVM("b"));
  h.Must(CreateVM("doomed", "", "comb-1"));
  h.Must(DeleteVM("doomed"));
  const std::string id_rule = "only alphanumerics, '-', and '_' are allowed (max 64 chars)";
  const std::pair<v1::Command, std::string> cases[] = {
      {Rename("", "b"), "RenameVMIdentity: source_id must be set"},
      {Rename("a", ""), "RenameVMIdentity: destination_id must be set"},
      {Rename("a b", "c"), "RenameVMIdentity: invalid source_id \"a b\": " + id_rule},
      {Rename("a", "c/d"), "RenameVMIdentity: invalid destination_id \"c/d\": " + id_rule},
      {Rename("a", "a"),
       "RenameVMIdentity: source_id and destination_id are both \"a\"; a rename must change the "
       "logical identity"},
      {Rename("x", "y"),
       "RenameVMIdentity: source VM \"x\" does not exist, and no VM \"y\" exists either"},
      {Rename("a", "c", "", "comb-2"),
       "RenameVMIdentity: VM \"a\" is owned by node \"comb-1\", not \"comb-2\" as this request "
       "expected; refusing to rename it"},
      {Rename("a", "c", "zz"),
       "RenameVMIdentity: VM \"a\" has physical identity \"a\", not \"zz\" as this request "
       "expected; refusing to rename it"},
      {Rename("doomed", "c"),
       "RenameVMIdentity: VM \"doomed\" is marked for deletion; its host resources are being torn "
       "down, so it cannot be renamed"},
      {Rename("a", "b"),
       "RenameVMIdentity: destination id \"b\" is already in use; refusing to overwrite it"},
  };
  for (const auto& [cmd, text] : cases) EXPECT_EQ(h.Refusal(cmd), text) << cmd.ShortDebugString();
}

// A value equal to the recorded floor is refused like a lower one: with 10240 recorded, 10240 and
// 8192 fail and 20480 passes. 0 gets its own text both before and after a floor exists, because it
// is tested before the comparison.
TEST(DiskSizeFloor, OnlyRises) {
  Harness h;
  const std::string zero =
      "SetColonyDiskSize: refusing a floor of 0 MB; there is exactly one way to say \"no floor "
      "recorded\" and it is the absence of any SetColonyDiskSize in this Colony's log, so 0 is not "
      "an unset marker";
  auto raise = [](uint64_t to, uint64_t from) {
    return "SetColonyDiskSize: refusing to set the Colony disk-size floor to " +
           std::to_string(to) + " MB because this Colony's floor is already " +
           std::to_string(from) +
           " MB, and the floor can only be raised; there is no way to lower it and nothing that "
           "resizes an existing disk, so a lower floor would only apply to disks created from here "
           "on";
  };
  EXPECT_EQ(h.Refusal(SetDiskFloor(0)), zero);
  // The refused 0 leaves no record, so having no floor remains a null state.
  EXPECT_EQ(h.fsm.ColonyDiskSizeState(), nullptr);
  FSMApplyResult r = h.Must(SetDiskFloor(10240));
  ASSERT_NE(r.ColonyDiskSize, nullptr);
  EXPECT_EQ(r.ColonyDiskSize->set_by(), "comb-1");
  EXPECT_EQ(r.ColonyDiskSize->set_by_key(), "k1");
  EXPECT_EQ(r.ColonyDiskSize->set_at_unix(), 1700000000);
  EXPECT_EQ(h.Refusal(SetDiskFloor(10240)), raise(10240, 10240));
  EXPECT_EQ(h.Refusal(SetDiskFloor(8192)), raise(8192, 10240));
  EXPECT_EQ(h.Refusal(SetDiskFloor(0)), zero);
  h.Must(SetDiskFloor(20480));
  EXPECT_EQ(h.fsm.ColonyDiskSizeFloorMB(), 20480u);
}

// Raising the floor does not touch sizes already stored: old keeps its 8192 and can still be
// updated, as long as that size stays the same.
TEST(DiskSizeFloor, PerVMSizes) {
  Harness h;
  auto sized = [](const std::string& id, uint64_t mb) {
    v1::VMDefinition vm;
    vm.set_id(id);
    vm.set_disk_size_mb(mb);
    return vm;
  };
  h.Must(CreateVM(sized("old", 8192)));  // before any floor
  h.Must(SetDiskFloor(10240));
  auto below = [](const std::string& op, const std::string& id, uint64_t mb) {
    return op + ": VM \"" + id + "\" names a disk_size_mb of " + std::to_string(mb) +
           " MB, which is below this Colony's disk-size floor of 10240 MB (ADR-0148); a per-VM "
           "size may only go above the floor, never below it, so set disk_size_mb to at least "
           "10240, or leave it at 0 to take the floor itself";
  };
  EXPECT_EQ(h.Refusal(CreateVM(sized("z", 0))), "");
  EXPECT_EQ(h.Refusal(CreateVM(sized("eq", 10240))), "");
  EXPECT_EQ(h.Refusal(CreateVM(sized("low", 8192))), below("CreateVM", "low", 8192));
  EXPECT_EQ(h.Refusal(UpdateVM(sized("old", 8192))), "");  // kept as it was
  // 9000 is more than the stored 8192 but still below 10240. Only an unchanged size is excused,
  // not a step up that ends under the floor.
  EXPECT_EQ(h.Refusal(UpdateVM(sized("old", 9000))), below("UpdateVM", "old", 9000));
}

}  // namespace
}  // namespace varnel::raft
