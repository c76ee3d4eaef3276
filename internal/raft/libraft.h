// libraft's C header, which has no C++ linkage guards of its own.
#pragma once

extern "C" {
#include <raft.h>
}

namespace varnel::raft {

// libraft's role numbers, named as the rest of the system names suffrages.
inline const char* SuffrageWord(int role) {
  switch (role) {
    case RAFT_VOTER:
      return "Voter";
    case RAFT_STANDBY:
      return "Nonvoter";
    case RAFT_SPARE:
      return "Staging";
    default:
      return "Unknown";
  }
}

}  // namespace varnel::raft
