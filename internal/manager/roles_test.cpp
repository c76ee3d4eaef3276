#include "internal/manager/roles.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/rpcmeta/methods.h"

namespace varnel::manager {
namespace roles_test {

std::string Path(std::string_view name) { return std::string(rpcmeta::kMethodPathPrefix) + std::string(name); }

// Every method of the service is either public or has exactly one row, and every row and public
// entry names a real method: the tables cannot drift from the schema unnoticed.
TEST(Roles, TablesCoverTheServiceOnce) {
  EXPECT_EQ(MethodRoleCount(), 115u);
  EXPECT_EQ(MethodRoleCount(kRoleViewer), 38u);
  EXPECT_EQ(MethodRoleCount(kRoleOperator), 43u);
  EXPECT_EQ(MethodRoleCount(kRoleAdmin), 34u);
  EXPECT_EQ(PublicMethodCount(), 14u);
  EXPECT_EQ(MethodRoleCount() + PublicMethodCount(), rpcmeta::kMethods.size());
  size_t publics = 0;
  for (const auto& m : rpcmeta::kMethods) publics += IsPublicMethod(m.path) ? 1 : 0;
  EXPECT_EQ(publics, 14u);
  // The four streams all need an operator key.
  for (auto name : {"UploadISO", "ProxyVMConsole", "ReceiveJailTemplate", "ReceiveVMSnapshot"}) {
    EXPECT_EQ(RequiredRole(Path(name)), kRoleOperator) << name;
    EXPECT_FALSE(IsPublicMethod(Path(name)));
  }
}

TEST(Roles, RequiredRoleAndSatisfies) {
  EXPECT_EQ(RequiredRole(Path("ListVMs")), kRoleViewer);
  EXPECT_EQ(RequiredRole(Path("CreateVM")), kRoleOperator);
  EXPECT_EQ(RequiredRole(Path("CreateAPIKey")), kRoleAdmin);
  EXPECT_EQ(RequiredRole(Path("SomeFutureMethod")), kRoleAdmin);
  EXPECT_TRUE(IsPublicMethod(Path("Status")));
  EXPECT_TRUE(IsPublicMethod(Path("AuthenticatePassword")));
  EXPECT_FALSE(IsPublicMethod("Status"));

  struct Case {
    const char* holder;
    const char* required;
    bool ok;
  };
  const Case cases[] = {
      {"admin", "viewer", true},     {"admin", "admin", true},       {"operator", "admin", false},
      {"operator", "operator", true}, {"viewer", "operator", false}, {"", "viewer", false},
      {"root", "viewer", false},      {"viewer", "", true},          {"", "", true},
      {"Admin", "viewer", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Satisfies(c.holder, c.required), c.ok) << c.holder << " " << c.required;
}

}  // namespace roles_test
}  // namespace varnel::manager
