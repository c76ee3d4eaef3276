// Real nodes on loopback for this package's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/node.h"

namespace varnel::raft::testing {

// A loopback address with a port that was free a moment ago.
std::string FreeAddr();

// Starts nodes "n1".."n<count>" in "<dir>/<id>", bootstraps n1 and adds the others as voters;
// returns once every node sees n1 lead a configuration of all of them.
core::Error StartVoters(const std::string& dir, int count, bool fast_election, std::vector<std::unique_ptr<Node>>* nodes);

// The node that reports itself leader, or null.
Node* LeaderOf(const std::vector<std::unique_ptr<Node>>& nodes);

}  // namespace varnel::raft::testing
