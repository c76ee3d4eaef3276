// Test support for the state machine's tests: encoded commands and an FSM that numbers entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/raft/fsm.h"

namespace varnel::raft::testing {

// A command built by fill, e.g. Cmd([](v1::Command* c) { c->mutable_delete_vm()->set_id("a"); }).
v1::Command Cmd(const std::function<void(v1::Command*)>& fill);
std::string Encode(const v1::Command& cmd);

// Command builders for the records the tests use most.
v1::Command CreateNetwork(const std::string& id, const std::string& subnet, bool uplink = false);
v1::Command CreateVM(const v1::VMDefinition& vm);
v1::Command CreateVM(const std::string& id, const std::string& network_id = "",
                     const std::string& node_id = "");
v1::Command UpdateVM(const v1::VMDefinition& vm);
v1::Command DeleteVM(const std::string& id);
v1::Command PurgeVM(const std::string& id);
v1::Command CreateJail(const v1::JailDefinition& jail);
v1::Command CreateJail(const std::string& id, const std::string& network_id = "",
                       const std::string& requested_ip = "");
v1::Command UpdateJail(const v1::JailDefinition& jail);
v1::Command CreateAPIKey(const std::string& id, const std::string& hash,
                         const std::string& role = "admin");
v1::Command SetDiskFloor(uint64_t floor_mb);

// A SHA-256-shaped hash (64 lower-case hexadecimal characters) derived from seed.
std::string HashOf(const std::string& seed);

// An FSM whose entries get the indexes 1, 2, 3, ...
class Harness {
 public:
  FSMApplyResult Apply(const v1::Command& cmd) { return fsm.Apply(++index, Encode(cmd)); }
  // Applies and fails the running test when the command is refused.
  FSMApplyResult Must(const v1::Command& cmd);
  // Applies and returns the refusal text ("" when applied).
  std::string Refusal(const v1::Command& cmd) { return Apply(cmd).Error; }

  FSM fsm;
  uint64_t index = 0;
};

}  // namespace varnel::raft::testing
