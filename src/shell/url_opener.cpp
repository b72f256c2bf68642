#include "shell/url_opener.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "common/descriptor_limit.h"
#include "common/file_write.h"
#include "common/system_error.h"
#include "common/text.h"

extern char** environ;

namespace corvanta::shell {
namespace {

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto end = dirs.find(':');
    auto dir = dirs.substr(0, end);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(end + 1);
  }
}

// Double fork: the opener is reparented to init, so nobody here has to wait
// for a browser that may run for hours. Only async-signal-safe calls happen
// between fork and exec.
Status spawn_detached(const std::string& program, const std::string& url) {
  const char* argv[] = {program.c_str(), url.c_str(), nullptr};
  char** env = environ;
  pid_t child = fork();
  if (child < 0) return fail("could not open the link: " + last_os_error());
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    pid_t opener = fork();
    if (opener == 0) {
      setsid();
      restore_descriptor_limit_in_child();
      execve(argv[0], const_cast<char* const*>(argv), env);
      _exit(127);
    }
    _exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("could not open the link: " + last_os_error());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("could not open the link: the opener could not be started");
  }
  return {};
}

std::string launcher_page(const std::string& address) {
  // The address is ours: an origin, a path and URL-safe Base64, nothing to escape.
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
         "<title>Corvanta</title>\n<a href=\"" + address + "\">Open Corvanta</a>\n";
}

}  // namespace

Status check_openable_url(std::string_view url) {
  const Error refused = fail("only http, https and mailto links can be opened");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refused;
  switch (parsed->scheme_id()) {
    case boost::urls::scheme::http:
    case boost::urls::scheme::https:
      if (!parsed->has_authority() || parsed->encoded_host().empty()) return refused;
      return {};
    default:
      if (ascii_lowercase(std::string(parsed->scheme())) == "mailto") return {};
      return refused;
  }
}

Status open_url(std::string_view url) {
  if (auto checked = check_openable_url(url); !checked) return checked;
  auto program = find_on_path("xdg-open");
  if (!program) return fail("no program to open links was found (xdg-open)");
  return spawn_detached(*program, std::string(url));
}

Status open_address_in_browser(const std::string& address, const std::string& launcher) {
  if (auto checked = check_openable_url(address); !checked) return checked;
  auto program = find_on_path("xdg-open");
  if (!program) return fail("no program to open links was found (xdg-open)");
  WriteFailure failure;
  if (!write_file_atomically(launcher, launcher_page(address), &failure)) {
    return fail("could not write the browser launcher: " + failure.error);
  }
  return spawn_detached(*program, launcher);
}

}  // namespace corvanta::shell
