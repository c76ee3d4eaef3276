/*
 * Pins the advice that RecommendCellType gives and how it is carried into the response. Each test
 * calls the handler directly on a server built around a fake raft client, with no network between
 * them.
 */
#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace cell_handlers_test {

// Sets only the raft dependency, which is all these tests need. The fake is passed by pointer, so
// each test declares it before the server and it is destroyed after it.
std::unique_ptr<Server> LoneServer(testing::FakeRaftClient* raft) {
  ServerDeps deps;
  deps.raft = raft;
  return NewServer(std::move(deps));
}

TEST(RecommendCellType, EmptyWorkloadIsAJailWithLowConfidence) {
  testing::FakeRaftClient raft;  // never asked: the advice needs no replicated state
  auto s = LoneServer(&raft);
  // An absent workload and an empty one must give the same advice.
  for (bool present : {false, true}) {
    rpc::v1::RecommendCellTypeRequest req;
    if (present) req.mutable_workload();
    rpc::v1::RecommendCellTypeResponse resp;
    ASSERT_TRUE(s->RecommendCellType({}, req, &resp).ok());
    EXPECT_EQ(resp.recommended_cell_type(), rpc::v1::CELL_TYPE_JAIL);
    EXPECT_EQ(resp.confidence(), rpc::v1::CONFIDENCE_LOW);
    EXPECT_EQ(resp.alternative_cell_type(), rpc::v1::CELL_TYPE_VM);
    EXPECT_EQ(resp.reasons_size(), 0);
  }
}

TEST(RecommendCellType, ReasonsCarryFactorFavourAndDetail) {
  testing::FakeRaftClient raft;
  auto s = LoneServer(&raft);
  rpc::v1::RecommendCellTypeRequest req;
  // These hints conflict: density favours a jail, 16 vCPUs favour a VM. The expected answer is a
  // VM with low confidence and the jail as alternative, with the reasons in a fixed order.
  req.mutable_workload()->set_expects_live_migration_or_snapshot(true);
  req.mutable_workload()->set_density_priority(true);
  req.mutable_workload()->set_estimated_vcpus(16);
  rpc::v1::RecommendCellTypeResponse resp;
  ASSERT_TRUE(s->RecommendCellType({}, req, &resp).ok());
  EXPECT_EQ(resp.recommended_cell_type(), rpc::v1::CELL_TYPE_VM);
  EXPECT_EQ(resp.confidence(), rpc::v1::CONFIDENCE_LOW);
  EXPECT_EQ(resp.alternative_cell_type(), rpc::v1::CELL_TYPE_JAIL);
  ASSERT_EQ(resp.reasons_size(), 3);
  EXPECT_EQ(resp.reasons(0).factor(), rpc::v1::FACTOR_MIGRATION_SUPPORT);
  EXPECT_EQ(resp.reasons(1).factor(), rpc::v1::FACTOR_DENSITY_PRIORITY);
  EXPECT_EQ(resp.reasons(1).favors(), rpc::v1::CELL_TYPE_JAIL);
  EXPECT_EQ(resp.reasons(2).factor(), rpc::v1::FACTOR_RESOURCE_PROFILE);
  EXPECT_EQ(resp.reasons(2).favors(), rpc::v1::CELL_TYPE_VM);
  EXPECT_EQ(resp.reasons(1).detail(),
            "caller prioritizes many lightweight instances per node over per-instance isolation");
}

}  // namespace cell_handlers_test
}  // namespace varnel::manager
