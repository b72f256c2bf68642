// The helper modes both executables run: the hook bridge, the crash
// watchdog and the terminal supervisor, chosen by the first argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvanta {

/// What every process does first: standard streams open, SIGPIPE ignored.
void prepare_process();

/// Runs the helper mode named by `args[0]` and returns its exit code;
/// nothing when `args` names no helper mode.
std::optional<int> run_helper_mode(const std::vector<std::string>& args);

}  // namespace corvanta
