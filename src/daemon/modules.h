// The daemon's module table: ten rows in start order.
#pragma once

#include <cstddef>

#include "daemon/module_table.h"

namespace quv::daemon {

inline constexpr size_t kModuleCount = 10;
extern const ModuleEntry kModuleTable[kModuleCount];

}  // namespace quv::daemon
