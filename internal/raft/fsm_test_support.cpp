/*
 * Builds commands for the state machine's tests and turns them into the bytes that Apply takes.
 * The builders go through Cmd, which hands an empty command to a callback; the overloads taking
 * plain strings first fill a definition and pass it to the overload that takes one. Times are
 * constants, so equal arguments give equal commands and the resulting digests can be compared.
 */
#include "internal/raft/fsm_test_support.h"

#include <gtest/gtest.h>

#include "api/internalpb/records.h"
#include "internal/statedigest/statedigest.h"

namespace varnel::raft::testing {

// fill runs before Cmd returns, so a callback may capture the caller's locals by reference.
v1::Command Cmd(const std::function<void(v1::Command*)>& fill) {
  v1::Command c;
  fill(&c);
  return c;
}

// A failed encoding marks the test as failed and yields an empty string, which Apply then answers
// with "command has no op set"; look for the earlier failure first.
std::string Encode(const v1::Command& cmd) {
  core::Result<std::string> bytes = internalpb::Marshal(cmd);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : std::string();
}

v1::Command CreateNetwork(const std::string& id, const std::string& subnet, bool uplink) {
  return Cmd([&](v1::Command* c) {
    v1::NetworkDefinition* n = c->mutable_create_network()->mutable_network();
    n->set_id(id);
    n->set_subnet(subnet);
    n->set_uplink_bridged(uplink);
  });
}

// Copies the whole definition, so the caller can change vm and use it again.
v1::Command CreateVM(const v1::VMDefinition& vm) {
  return Cmd([&](v1::Command* c) { *c->mutable_create_vm()->mutable_vm() = vm; });
}

v1::Command CreateVM(const std::string& id, const std::string& network_id,
                     const std::string& node_id) {
  v1::VMDefinition vm;
  vm.set_id(id);
  vm.set_network_id(network_id);
  vm.set_node_id(node_id);
  return CreateVM(vm);
}

v1::Command UpdateVM(const v1::VMDefinition& vm) {
  return Cmd([&](v1::Command* c) { *c->mutable_update_vm()->mutable_vm() = vm; });
}

v1::Command DeleteVM(const std::string& id) {
  return Cmd([&](v1::Command* c) { c->mutable_delete_vm()->set_id(id); });
}

v1::Command PurgeVM(const std::string& id) {
  return Cmd([&](v1::Command* c) { c->mutable_purge_vm()->set_id(id); });
}

v1::Command CreateJail(const v1::JailDefinition& jail) {
  return Cmd([&](v1::Command* c) { *c->mutable_create_jail()->mutable_jail() = jail; });
}

v1::Command CreateJail(const std::string& id, const std::string& network_id,
                       const std::string& requested_ip) {
  v1::JailDefinition jail;
  jail.set_id(id);
  jail.set_network_id(network_id);
  jail.set_requested_ip_address(requested_ip);
  return CreateJail(jail);
}

v1::Command UpdateJail(const v1::JailDefinition& jail) {
  return Cmd([&](v1::Command* c) { *c->mutable_update_jail()->mutable_jail() = jail; });
}

v1::Command CreateAPIKey(const std::string& id, const std::string& hash, const std::string& role) {
  return Cmd([&](v1::Command* c) {
    v1::ApiKey* k = c->mutable_create_api_key()->mutable_key();
    k->set_id(id);
    k->set_name("key " + id);
    k->set_hashed_key(hash);
    k->set_created_unix(1700000000);
    k->set_role(role);
  });
}

// The floor is the only input; who set it, with which key and when are fixed.
v1::Command SetDiskFloor(uint64_t floor_mb) {
  return Cmd([&](v1::Command* c) {
    v1::SetColonyDiskSize* op = c->mutable_set_colony_disk_size();
    op->set_floor_mb(floor_mb);
    op->set_set_by("comb-1");
    op->set_set_by_key("k1");
    op->set_now_unix(1700000000);
  });
}

std::string HashOf(const std::string& seed) { return statedigest::HexSHA256(seed); }

// Uses EXPECT, so the test continues after a refusal and the caller still gets the answer, whose
// record pointers may then be null.
FSMApplyResult Harness::Must(const v1::Command& cmd) {
  FSMApplyResult r = Apply(cmd);
  EXPECT_EQ(r.Error, "") << cmd.ShortDebugString();
  return r;
}

}  // namespace varnel::raft::testing
