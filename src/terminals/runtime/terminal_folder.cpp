/*
 * Turns the folder text into one canonical path by expanding the home shorthand, resolving the
 * result and checking that it is a directory.
 */
#include "terminals/runtime/terminal_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "common/home_directory.h"
#include "common/system_error.h"

namespace corvanta {

Result<std::string> resolve_terminal_folder(std::string_view text) {
  auto home = home_directory();
  if (!home) return fail("could not resolve your home directory: " + home.error());

  std::string path;
  // A NUL would cut the path short at c_str(), so such a text is not used as a path at all.
  if (text.empty() || text == "~" || text.find('\0') != std::string_view::npos) {
    path = *home;
  } else if (text.starts_with("~/") || text.starts_with("~\\")) {
    path = *home + "/" + std::string(text.substr(2));
  } else {
    path = std::string(text);
  }

  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. It
  // also fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail("could not open " + path + ": " + last_os_error());
  std::string canonical(resolved.get());

  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(canonical + " is not a directory");
  }
  return canonical;
}

}  // namespace corvanta
