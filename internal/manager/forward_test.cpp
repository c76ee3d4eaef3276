/*
 * Pins the exact address and error texts that leader forwarding produces.
 */
#include "internal/manager/forward.h"

#include <gtest/gtest.h>

namespace varnel::manager {
namespace forward_test {

TEST(PeerKeeperdAddrOf, EveryFormOfAddressOrHint) {
  struct Case {
    std::string address, port, want;
  };
  // Each row gives the address, the configured peer port and the expected result. An empty port
  // selects 17700, and an empty host leaves just ":17700".
  const Case cases[] = {
      {"10.1.2.3:17600", "", "10.1.2.3:17700"},
      {"[fd00::1]:17600", "18000", "[fd00::1]:18000"},
      {"comb-a", "", "comb-a:17700"},
      {"fd00::1", "", "[fd00::1]:17700"},
      {"comb-a:17600", "17701", "comb-a:17701"},
      {"[fd00::1]", "", "[[fd00::1]]:17700"},  // does not split: taken whole, never a crash
      {":17600", "", ":17700"},
      {"", "", ":17700"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerKeeperdAddrOf(c.address, c.port), c.want) << c.address;
}

// The local error must come first and unchanged, with the cause of the failed forward after the
// quoted hint.
TEST(ForwardFailure, QuotesTheHintAndKeepsBothErrors) {
  EXPECT_EQ(ForwardFailure("raft: this node is not the leader", "10.0.0.1:17600", "rpc error: x"),
            "raft: this node is not the leader (forwarding to leader hint \"10.0.0.1:17600\" also failed: rpc error: x)");
}

}  // namespace forward_test
}  // namespace varnel::manager
