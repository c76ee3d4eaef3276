// Test-only: tallyd's Status for a three-voter Colony (comb1..comb3 at 10.0.0.1..3:17600).
#pragma once

#include <string>

#include "api/internalpb/tallyd.pb.h"

namespace varnel::manager::testing {

inline internal::v1::StatusResponse ThreeVoterColony(const std::string& self, const std::string& leader) {
  internal::v1::StatusResponse st;
  st.set_node_id(self);
  st.set_leader_id(leader);
  // Derived from the two ids, so the flag cannot disagree with leader_id; an empty leader makes a
  // named self a follower.
  st.set_is_leader(self == leader);
  for (const char* id : {"comb1", "comb2", "comb3"}) {
    auto* s = st.add_servers();
    s->set_id(id);
    s->set_address(std::string("10.0.0.") + id[4] + ":17600");
    s->set_suffrage("Voter");
  }
  return st;
}

}  // namespace varnel::manager::testing
