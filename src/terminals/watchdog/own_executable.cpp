/*
 * Turns a /proc executable link into a plain path, without the mark the kernel appends once the
 * file is unlinked.
 */
#include "terminals/watchdog/own_executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "common/system_error.h"

namespace corvanta {

Result<std::string> read_executable_link(const std::string& link, std::size_t max_bytes) {
  std::vector<char> buffer(max_bytes);
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 0) return fail(last_os_error());
  // readlink adds no terminating NUL, so its returned length marks the end.
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

Result<std::string> own_executable_path() {
  auto path = read_executable_link("/proc/self/exe", PATH_MAX);
  // An empty link target is reported as a missing file.
  if (path && path->empty()) return fail(os_error_text(ENOENT));
  return path;
}

}  // namespace corvanta
