// Access levels and which of them each ManagerService method needs.
//
// A Role is a text: "viewer", "operator" or "admin", ranked 1, 2, 3; any other text ranks 0. Every
// method is either public (its handler checks what it needs itself, no API key is looked at) or
// needs a least role; a method path in neither table (a method added to the service later) needs
// "admin". The tables are fixed at start and only read afterwards; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace varnel::manager {

using Role = std::string;

inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";

// 1, 2, 3 for viewer, operator, admin; 0 for anything else (the empty text included).
int RoleRank(std::string_view role);

// The holder's rank is at least the required role's. A required role that ranks 0 is satisfied by
// every holder; a holder that ranks 0 satisfies only such a requirement.
bool Satisfies(std::string_view holder, std::string_view required);

// The least role for a full method path ("/varnel.rpc.v1.ManagerService/CreateVM"): the method's
// row of the role table, "admin" for a path the table lacks. Not meaningful for public methods.
std::string_view RequiredRole(std::string_view full_method);

// Whether the full method path is one of the public methods.
bool IsPublicMethod(std::string_view full_method);

// The sizes of the two tables (115 rows, 14 public methods), and each role's count of rows.
size_t MethodRoleCount();
size_t MethodRoleCount(std::string_view role);
size_t PublicMethodCount();

}  // namespace varnel::manager
