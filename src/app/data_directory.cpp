#include "app/data_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/home_directory.h"

namespace corvanta {

Result<std::string> resolve_data_directory(std::string_view identifier) {
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) return home;
  return *home + "/Library/Application Support/" + std::string(identifier);
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + std::string(identifier);
  auto home = home_directory();
  if (!home) return home;
  return *home + "/.local/share/" + std::string(identifier);
#endif
}

int create_directories(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace corvanta
