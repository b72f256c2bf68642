// The terminal supervisor: holds an agent's process group and its lease on
// the application.
#pragma once

#include <string_view>

#include "common/result.h"

namespace corvanta {

/// The --terminal-supervisor mode: an exit code, or a failure message that
/// the caller prints as "Corvanta terminal supervisor: {message}" and exits 1.
Result<int> run_supervisor(std::string_view address, std::string_view launch_base64,
                           std::string_view run_nonce);

}  // namespace corvanta
