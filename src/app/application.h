// The windowed application.
#pragma once

#include <string>
#include <vector>

namespace corvanta {

/// Runs start-up, then serves until asked to exit. Returns the exit status.
int run_application(const std::vector<std::string>& args);

}  // namespace corvanta
