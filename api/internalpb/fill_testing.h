// Test support: fills a record with values derived from a seed, by the same rule as the Python peer
// (testdata/peer.py), so each side can rebuild what the other encoded.
#pragma once

#include <cstdint>

#include <google/protobuf/message.h>

#include "api/internalpb/state.pb.h"

namespace varnel::internalpb::testing {

// Every field outside a one-of gets a value from the seed and its field number (strings hold
// multi-byte UTF-8, bytes hold non-UTF-8 bytes, odd-numbered enumeration fields an undeclared
// number, integers their high bit or a negative value); record fields are filled down to depth 3;
// repeated and map fields get two entries.
void FillRecord(google::protobuf::Message* m, uint64_t seed, int depth);

// A Command whose operation `number` holds a filled payload.
varnel::internal::v1::Command FilledCommand(int number);

// A filled FSMSnapshotState, every map and singleton included.
varnel::internal::v1::FSMSnapshotState FilledSnapshot();

}  // namespace varnel::internalpb::testing
