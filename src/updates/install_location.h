// Where an installed copy lives, read from the running executable's path.
//
// Layout of an installation (see the README):
//   <root>/versions/<version>/corvanta   one directory per installed version
//   <root>/current -> versions/<version>  the version that starts next
// The running executable is <root>/versions/<version>/corvanta with every
// symbolic link resolved; an update switches "current" and the restart
// runs <root>/current/corvanta.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// The executable's file name inside a version directory.
inline constexpr std::string_view kInstalledExecutable = "corvanta";

struct InstallLocation {
  std::string root;         // holds "versions" and "current"
  std::string running_dir;  // the version directory the running executable is in
};

/// The installation that `executable` (a resolved path) belongs to. Fails
/// with "updates install only into an installed copy; this one runs from
/// {directory}" for a copy outside that layout (a build directory, say).
Result<InstallLocation> find_install_location(std::string_view executable);

/// The running executable's resolved path (/proc/self/exe).
std::string running_executable();

/// What a restart should run: "<root>/current/corvanta" for an installed
/// copy, so that a restart after an update runs the new version; else the
/// running executable.
std::string relaunch_executable();

}  // namespace corvanta
