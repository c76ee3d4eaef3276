/*
 * Runs EnumName over a table of descriptors, numbers and expected texts: declared values, zero
 * included, must give their names, undeclared ones their digits.
 */
#include "internal/rpcmeta/enum_name.h"

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"

namespace varnel::rpcmeta {
namespace {

namespace v1 = rpc::v1;

TEST(EnumName, DeclaredNameOrDecimalDigits) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int value;
    const char* want;
  };
  // A row that expects digits rests on its enumeration not declaring that number, so declaring
  // VMState 7 or JoinRequestStage 4 would fail it.
  const Case cases[] = {
      {v1::VMState_descriptor(), v1::VM_STATE_RUNNING, "VM_STATE_RUNNING"},
      {v1::VMState_descriptor(), 0, "VM_STATE_UNSPECIFIED"},
      {v1::VMState_descriptor(), 7, "7"},
      {v1::VMState_descriptor(), -3, "-3"},
      {v1::JailPhase_descriptor(), v1::JAIL_PHASE_STOPPED, "JAIL_PHASE_STOPPED"},
      {v1::CellType_descriptor(), v1::CELL_TYPE_JAIL, "CELL_TYPE_JAIL"},
      {v1::JoinRequestStatus_descriptor(), v1::JOIN_REQUEST_STATUS_FAILED, "JOIN_REQUEST_STATUS_FAILED"},
      {v1::JoinRequestStage_descriptor(), 4, "4"},
      {v1::HostPackageCatalogueState_descriptor(), 2147483647, "2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(EnumName(c.type, c.value), c.want);
}

}  // namespace
}  // namespace varnel::rpcmeta
