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

/// Refuses a data directory that another user prepared or can change, since
/// the app would write its secrets into it and follow what it finds there:
/// the directory (and the link, when it is a symbolic link) must belong to
/// this user, and neither others nor a group other than the user's own may
/// write to it. Messages: "refusing the desktop data directory {path}: it
/// belongs to another user (uid {uid}); move it away or make it yours",
/// "refusing the desktop data directory {path}: other users can write to it
/// (mode {mode}); remove their write access with chmod go-w".
Status check_data_directory(const std::string& path);

/// create_directories, then check_data_directory. Failures: "could not
/// create the desktop data directory: {error}" or the refusals above.
Status prepare_data_directory(const std::string& path);

}  // namespace corvanta
