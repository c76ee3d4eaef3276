// libraft's C header, which has no C++ linkage guards of its own.
#pragma once

extern "C" {
#include <raft.h>
}
