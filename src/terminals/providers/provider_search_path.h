// The desktop PATH: where agent CLIs are looked up and with which they run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

/// The desktop PATH for this process, from PATH and HOME (or USERPROFILE when
/// HOME is unset). Computed afresh on every call.
std::string provider_search_path();

/// The desktop PATH for the given PATH value and home directory (nullopt:
/// unset): the PATH entries, eight per-user tool directories, every
/// ~/.nvm/versions/node/*/bin in directory-listing order, /opt/homebrew/bin
/// and /usr/local/bin, first occurrence kept. When a directory to add holds
/// a ":" the result is the PATH value unchanged ("" when unset).
std::string build_provider_search_path(const std::optional<std::string>& path_variable,
                                       const std::optional<std::string>& home_dir);

}  // namespace corvanta
