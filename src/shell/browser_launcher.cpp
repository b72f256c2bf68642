/*
 * Builds a small HTML page that forwards to a URL, writes it under a random name in a private
 * folder, and later sweeps such pages away. Writing goes in order: the folder is made or checked,
 * a name is drawn, then the page is written atomically. The sweep shares nothing with the writer
 * but the folder and the name endings, so a change to one ending must reach both.
 */
#include "shell/browser_launcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/file_write.h"
#include "common/system_error.h"
#include "common/uuid.h"

namespace corvanta::shell {
namespace {

constexpr std::string_view kSuffix = ".html";

// Works one character at a time, so the ampersand of an entity just inserted is not escaped again.
// Both quote characters are covered because the result also goes inside attributes.
std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

bool is_launcher_name(std::string_view name) {
  // A page, or the temporary file of one whose write was cut short.
  return name.ends_with(kSuffix) || name.ends_with(".html.tmp");
}

Status ensure_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(last_os_error());
  struct stat info {};
  // lstat does not follow links, so a symbolic link is refused even when it points at a folder.
  if (::lstat(folder.c_str(), &info) != 0) return fail(last_os_error());
  if (!S_ISDIR(info.st_mode)) return fail(folder + " is not a folder");
  return {};
}

}  // namespace

std::string launcher_page(std::string_view url) {
  // The refresh's URL is unquoted: it runs to the end of the attribute,
  // and a URL that passed the opener's check starts with its scheme.
  const std::string escaped = escape_html(url);
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">\n"
         "<title>Corvanta</title>\n<a href=\"" + escaped + "\">Continue</a>\n";
}

Result<std::string> write_launcher(const std::string& folder, std::string_view url) {
  if (auto made = ensure_folder(folder); !made) {
    return fail("could not write the browser launcher: " + made.error());
  }
  unsigned char name[16];
  random_bytes(name, sizeof name);
  std::string path = folder + "/" +
                     base64url_encode(std::string_view(reinterpret_cast<const char*>(name), sizeof name)) +
                     std::string(kSuffix);
  WriteFailure failure;
  if (!write_file_atomically(path, launcher_page(url), &failure)) {
    return fail("could not write the browser launcher: " + failure.error);
  }
  return path;
}

void remove_launchers(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The name is resolved against the directory already open, and flag 0 means a subdirectory is
    // not removed. A failed removal is ignored and the sweep goes on.
    if (is_launcher_name(name)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace corvanta::shell
