// Installs a verified package beside the running version and switches to
// it in one step, so that a failure at any point leaves the installation
// as it was and no executable is ever seen half-written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updates/install_location.h"

namespace corvanta {

/// Limits on what a package may unpack to.
inline constexpr std::uint64_t kPackageUnpackedSizeLimit = 1024ull * 1024 * 1024;
inline constexpr std::size_t kPackageEntryLimit = 10000;

/// Unpacks the package (a tar archive, plain or compressed, read from the
/// start of `package_fd`) into a new directory under "<root>/versions",
/// flushes it, and renames a new "current" link over the old one. Versions
/// other than the new one, the running one and the one "current" named
/// before are removed afterwards. Installations of one root take turns.
/// Returns the new version directory. Failures start with "the package
/// could not be installed: ", for example "...: it holds an entry outside
/// its directory: ../x" or "...: it holds no corvanta executable".
Result<std::string> install_package(const InstallLocation& location, int package_fd,
                                    std::string_view version);

}  // namespace corvanta
