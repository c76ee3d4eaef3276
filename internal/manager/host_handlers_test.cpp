#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace {

TEST(ValidHASTResourceName, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"vm-a_b-C9", true},
      {"jail-7", true},
      {"vm-" + std::string(64, 'x'), true},
      {"vm-" + std::string(65, 'x'), false},
      {"vm-", false},
      {"jail-", false},
      {"VM-1", false},
      {"vm-\xc3\xa9", false},
      {"vm-a b", false},
      {"vm-../x", false},
      {"cell-1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHASTResourceName(c.name), c.valid) << c.name;
}

class FakeHAST : public HASTStatusReader {
 public:
  core::Result<std::optional<HASTResourceStatus>> answer = std::optional<HASTResourceStatus>();
  core::Result<std::optional<HASTResourceStatus>> Status(const core::Context&, const std::string&) override {
    return answer;
  }
};

TEST(GetLocalHASTResourceStatus, NameRuleReaderAbsentErrorsAndAnswers) {
  testing::FakeRaftClient raft;  // never asked: the probe reads only the host
  core::FakeClock clock;
  ServerDeps deps;
  deps.raft = &raft;
  deps.clock = &clock;
  auto s = NewServer(std::move(deps));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();

  rpc::v1::GetLocalHASTResourceStatusRequest req;
  req.set_resource_name("VM-1");
  rpc::v1::GetLocalHASTResourceStatusResponse bad;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &bad).ok());
  rpc::v1::GetLocalHASTResourceStatusResponse only_error;
  only_error.set_error(
      "resource_name must be vm-<id> or jail-<id>, with an alphanumeric, '-' or '_' id of 1-64 characters");
  EXPECT_EQ(bad.SerializeAsString(), only_error.SerializeAsString());

  req.set_resource_name("vm-1");
  rpc::v1::GetLocalHASTResourceStatusResponse absent;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &absent).ok());
  EXPECT_EQ(absent.error(), "HAST status is not configured on this node");
  EXPECT_EQ(absent.resource_name(), "");

  FakeHAST hast;
  s->SetHASTStatusReader(&hast);
  hast.answer = core::Error::New("hastctl status vm-1: unknown resource");
  rpc::v1::GetLocalHASTResourceStatusResponse failed;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &failed).ok());
  EXPECT_EQ(failed.error(), "hastctl status vm-1: unknown resource");
  EXPECT_EQ(failed.resource_name(), "vm-1");
  EXPECT_EQ(failed.observed_at_unix(), now);

  hast.answer = std::optional<HASTResourceStatus>();
  rpc::v1::GetLocalHASTResourceStatusResponse none;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &none).ok());
  EXPECT_EQ(none.error(), "HAST status returned no observation");

  hast.answer = std::optional<HASTResourceStatus>(HASTResourceStatus{"primary", "complete", "fullsync", "0B", "2M"});
  rpc::v1::GetLocalHASTResourceStatusResponse ok;
  ASSERT_TRUE(s->GetLocalHASTResourceStatus({}, req, &ok).ok());
  EXPECT_EQ(ok.error(), "");
  EXPECT_EQ(ok.role(), "primary");
  EXPECT_EQ(ok.resource_status(), "complete");
  EXPECT_EQ(ok.replication(), "fullsync");
  EXPECT_EQ(ok.dirty(), "0B");
  EXPECT_EQ(ok.extent_size(), "2M");
  EXPECT_EQ(ok.observed_at_unix(), now);
}

}  // namespace
}  // namespace varnel::manager
