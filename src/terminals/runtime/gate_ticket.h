// What the access gate hands to an operation that passed it, and the
// refusal every operation gives while terminals are disabled.
#pragma once

#include <string>
#include <string_view>

#include "terminals/runtime/runtime_locks.h"

namespace corvanta {

inline constexpr std::string_view kTerminalsDisabledMessage =
    "desktop terminals are disabled for this build; enable the internal terminal prototype "
    "explicitly";

/// The principal scope, with the operation lock held until `lock` goes.
struct GateTicket {
  OperationLock lock;
  std::string scope;
};

}  // namespace corvanta
