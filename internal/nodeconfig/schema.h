// The JSON keys of "keeperd.json" bound to the members of Config, in file order (package-internal).
#pragma once

#include "internal/commonconfig/configfile.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::nodeconfig {

inline constexpr char kPkg[] = "nodeconfig";

const commonconfig::Schema<Config>& KeeperdSchema();

}  // namespace varnel::nodeconfig
