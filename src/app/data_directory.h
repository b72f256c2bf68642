// Where the application keeps its files.
#pragma once

#include <string>
#include <string_view>

#include "common/home_directory.h"
#include "common/result.h"

namespace corvanta {

/// $XDG_DATA_HOME/{identifier} when XDG_DATA_HOME is an absolute path, else
/// $HOME/.local/share/{identifier} (the password database when HOME is
/// unset). Fails with the reason when no home directory can be found.
Result<std::string> resolve_data_directory(std::string_view identifier);

/// mkdir -p with mode 0700 for new directories; returns 0 or an errno value.
int create_directories(const std::string& path);

}  // namespace corvanta
