// For tests: every host file the checks read or write is looked up under this directory instead
// of "/" (empty restores "/").
#pragma once

#include <string>

namespace varnel::install::testing {

void SetFileRoot(std::string dir);

}  // namespace varnel::install::testing
