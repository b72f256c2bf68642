/*
 * Finds a program by testing candidate paths with stat, without running anything.
 * resolve_executable takes a name containing a slash as a path and otherwise walks the search path
 * from left to right, so earlier directories win.
 */
#include "terminals/providers/find_executable.h"

#include <sys/stat.h>

namespace corvanta {
namespace {

bool regular_file(const std::string& path, bool need_execute_bit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Any one of the three execute bits is enough; whether this user may run the file is not
  // checked.
  return !need_execute_bit || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::optional<std::string> resolve_executable(std::string_view name, std::string_view search_path) {
  // A NUL would end the path early in stat, which would then test a different file from the one
  // named.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (regular_file(path, false)) return path;
    return std::nullopt;
  }
  while (true) {
    auto colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    // An empty entry would mean the current directory, which is never searched.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (regular_file(candidate, true)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

bool find_executable(std::string_view name, std::string_view search_path) {
  return resolve_executable(name, search_path).has_value();
}

}  // namespace corvanta
