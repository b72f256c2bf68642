/*
 * Works out where the application's data lives, creates that directory and refuses it when its
 * owner or mode would let someone else change it. prepare_data_directory creates first and checks
 * afterwards, so a directory that already existed goes through the same ownership and mode tests
 * as a new one. Creation reports errno values, which the callers turn into readable messages.
 */
#include "app/data_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/home_directory.h"
#include "common/system_error.h"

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
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" once find
    // returns npos, which also ends the loop.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also what mkdir gives for a plain file, so only this stat tells whether the path
  // ended up as a directory.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

namespace {

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Status check_data_directory(const std::string& path) {
  const std::string refusing = "refusing the desktop data directory " + path + ": ";
  auto foreign = [&](uid_t owner) {
    return fail(refusing + "it belongs to another user (uid " + std::to_string(owner) +
                "); move it away or make it yours");
  };
  struct stat link {};
  // lstat describes a link itself, while the stat further down describes its target; both owners
  // have to match.
  if (lstat(path.c_str(), &link) != 0) {
    return fail("could not create the desktop data directory: " + os_error_text(errno));
  }
  // Whoever owns a symbolic link can point it elsewhere at any time.
  if (S_ISLNK(link.st_mode) && link.st_uid != geteuid()) return foreign(link.st_uid);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return fail("could not create the desktop data directory: " + os_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail("could not create the desktop data directory: " + os_error_text(ENOTDIR));
  }
  if (info.st_uid != geteuid()) return foreign(info.st_uid);
  // Group write is tolerated only for the process's effective group: 0775 passes with that group
  // and fails with another, while 0777 always fails.
  const bool others_write = (info.st_mode & S_IWOTH) != 0 ||
                            ((info.st_mode & S_IWGRP) != 0 && info.st_gid != getegid());
  if (others_write) {
    return fail(refusing + "other users can write to it (mode " + octal_mode(info.st_mode) +
                "); remove their write access with chmod go-w");
  }
  return {};
}

Status prepare_data_directory(const std::string& path) {
  if (int err = create_directories(path); err != 0) {
    return fail("could not create the desktop data directory: " + os_error_text(err));
  }
  return check_data_directory(path);
}

}  // namespace corvanta
