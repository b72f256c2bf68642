/*
 * Finds the home directory from the environment first and falls back to the password database, so
 * a process without HOME can still get a path.
 */
#include "common/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvanta {

Result<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // The strings of the entry lie in buffer, so the path is copied before buffer is freed.
    return std::string(found->pw_dir);
  }
  return fail("the home directory could not be determined");
}

}  // namespace corvanta
