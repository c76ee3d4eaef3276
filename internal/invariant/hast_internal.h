// The readings of one HAST observation that the dual-primary and recoverability rules share.
#pragma once

#include <string>

#include "internal/invariant/invariant.h"

namespace varnel::invariant {

enum class hastReading { hastNoStatement, hastInSync, hastNotInSync };
enum class hastRoleClass { hastRoleUnknown, hastRolePrimary, hastRoleNotPrimary };

// Roles and statuses compare trimmed and without regard to case; "init" is a role hastd reports
// for a resource never initialised on that Comb, recognised but not a real role.
bool isRealHASTRole(const std::string& role);
hastReading readHAST(const HASTObservation& o);
hastRoleClass classifyHASTRole(const HASTObservation& o);
std::string describeReplication(const std::string& replication);
// The trimmed text in double quotes, or `"" (absent)` when empty.
std::string quotedHASTText(const std::string& text);
// "role <trimmed role>", or "role no role reported".
std::string rolePhrase(const HASTObservation& o);
bool hastRoleIs(const HASTObservation& o, const char* word);
Evidence hastEvidence(const std::string& end, const std::string& nodeID, core::Clock::WallTime now,
                      const HASTObservation& o);

}  // namespace varnel::invariant
