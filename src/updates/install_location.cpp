/*
 * Derives the installation from the shape of the executable's path, then confirms it with one look
 * at the disk. relaunch_executable feeds running_executable through that test to choose what a
 * restart runs.
 */
#include "updates/install_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace corvanta {

Result<InstallLocation> find_install_location(std::string_view executable) {
  std::filesystem::path path(executable);
  std::filesystem::path version_dir = path.parent_path();
  std::filesystem::path versions = version_dir.parent_path();
  std::filesystem::path root = versions.parent_path();
  struct stat current {};
  // lstat looks at "current" itself; stat would follow the link and never report one.
  if (path.filename() != kInstalledExecutable || versions.filename() != "versions" ||
      root.empty() || ::lstat((root / "current").c_str(), &current) != 0 ||
      !S_ISLNK(current.st_mode)) {
    return fail("updates install only into an installed copy; this one runs from " +
                version_dir.string());
  }
  return InstallLocation{root.string(), version_dir.string()};
}

std::string running_executable() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a completely filled buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "/proc/self/exe";
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string relaunch_executable() {
  std::string self = running_executable();
  auto location = find_install_location(self);
  if (!location) return "/proc/self/exe";
  return (std::filesystem::path(location->root) / "current" / kInstalledExecutable).string();
}

}  // namespace corvanta
