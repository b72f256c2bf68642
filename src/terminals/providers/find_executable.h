// Looking an executable up on a search path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

/// The path of `name`: a name with a directory part is itself when it names a
/// regular file (symbolic links followed); a bare name is directory/name for
/// the first directory of `search_path` (":"-separated) where that is a
/// regular file with any execute bit. Empty directory entries and missing or
/// unreadable directories are passed over; an empty name is never found.
std::optional<std::string> resolve_executable(std::string_view name, std::string_view search_path);

/// True when resolve_executable finds `name`.
bool find_executable(std::string_view name, std::string_view search_path);

}  // namespace corvanta
