/*
 * Vets a link and passes it to xdg-open in a detached process. open_url first calls
 * check_openable_url, then looks the program up on PATH, and only then spawns it. Web links go
 * through a launcher page whose path the caller gets back; mailto links go straight on the command
 * line, after their recipients were checked character by character.
 */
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
#include "common/system_error.h"
#include "common/text.h"
#include "shell/browser_launcher.h"

extern char** environ;

namespace corvanta::shell {
namespace {

// Walks PATH from left to right and returns the first executable match. An empty entry stands for
// the current directory: "/usr/bin::/bin" tries /usr/bin/xdg-open, ./xdg-open and /bin/xdg-open.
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
  // Prepared before the fork, so the child needs no allocation or lookup to reach execve.
  const char* argv[] = {program.c_str(), url.c_str(), nullptr};
  char** env = environ;
  pid_t child = fork();
  if (child < 0) return fail("could not open the link: " + last_os_error());
  if (child == 0) {
    // A blocked signal mask and an ignored SIGPIPE survive exec, so both are reset for the opener.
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
    // Reports to the parent whether the second fork worked; the outcome of execve is not passed
    // back.
    _exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  // The wait is short, because this child exits right after its own fork; one interrupted by a
  // signal is repeated.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("could not open the link: " + last_os_error());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("could not open the link: the opener could not be started");
  }
  return {};
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A plain address: letters, digits and the few marks addresses really use
// in the local part, and a host name. Nothing a mail program could read as
// the start of a header or a quoted word.
bool plain_address(std::string_view address) {
  // Splits at the first @; a second one ends up in the domain and is refused there, as in a@b@c.
  auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  auto local = address.substr(0, at);
  auto domain = address.substr(at + 1);
  const std::string_view local_marks = ".!#$'*+/^_`{|}~-";
  for (char c : local) {
    if (!ascii_alnum(c) && local_marks.find(c) == std::string_view::npos) {
      return false;
    }
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : domain) {
    if (!ascii_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// mailto:{address},{address} and nothing else: headers such as attach=
// could make the mail program send the user's files.
bool plain_recipients(const boost::urls::url_view& url) {
  if (url.has_authority() || url.has_query() || url.has_fragment()) return false;
  // Checked in decoded form, so an escaped %3F or %0A is seen as the question mark or line break
  // it stands for and refused.
  const std::string recipients = url.path();  // percent-decoded
  if (recipients.empty()) return false;
  std::string_view rest = recipients;
  while (true) {
    auto comma = rest.find(',');
    if (!plain_address(rest.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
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
      // Boost.URL has no constant for mailto, so the scheme is compared as text, in any case of
      // letters.
      if (ascii_lowercase(std::string(parsed->scheme())) != "mailto") return refused;
      if (!plain_recipients(*parsed)) return fail("mailto links can only name recipients");
      return {};
  }
}

Result<std::string> open_url(std::string_view url, const std::string& launcher_folder) {
  auto checked = check_openable_url(url);
  if (!checked) return std::move(checked).take_error();
  auto program = find_on_path("xdg-open");
  if (!program) return fail("no program to open links was found (xdg-open)");
  // Parsing again cannot fail, since check_openable_url has accepted the same text.
  const auto scheme = boost::urls::parse_uri(url)->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    if (auto spawned = spawn_detached(*program, std::string(url)); !spawned) {
      return std::move(spawned).take_error();
    }
    return std::string();
  }
  auto launcher = write_launcher(launcher_folder, url);
  if (!launcher) return launcher;
  // If the start fails, the caller never learns the page's path, so it must be removed here.
  if (auto spawned = spawn_detached(*program, *launcher); !spawned) {
    ::unlink(launcher->c_str());
    return std::move(spawned).take_error();
  }
  return launcher;
}

}  // namespace corvanta::shell
