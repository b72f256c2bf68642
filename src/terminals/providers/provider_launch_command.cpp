#include "terminals/providers/provider_launch_command.h"

#include <cstdlib>

#include "terminals/providers/find_executable.h"
#include "terminals/providers/provider_search_path.h"
#include "terminals/providers/provider_session_id.h"

namespace corvanta {
namespace {

// The user's login shell; an empty SHELL can name nothing, so it counts as unset.
std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') return "/bin/zsh";
  return shell;
}

// Single-quoted for the shell: POSIX shells, fish and csh all read '\''
// as a quote within single-quoted text.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A login shell runs the system profile first, which on Debian and others
// sets PATH afresh and so loses the per-user tool directories where agent
// CLIs are found. The setup steps must find the same agents a launch does,
// so the desktop PATH is set again once the profiles have run.
std::string with_desktop_path(const std::string& shell, std::string_view search_path,
                              const std::string& command) {
  const std::string name = shell.substr(shell.rfind('/') + 1);
  const std::string value = single_quoted(search_path);
  if (name == "csh" || name == "tcsh") return "setenv PATH " + value + "; " + command;
  return "export PATH=" + value + "; " + command;
}

std::vector<std::string> session_arguments(TerminalProvider provider,
                                           const std::optional<std::string>& id, bool resume) {
  // Codex otherwise runs its hooks in a shared background server that never
  // sees this terminal's environment, so its hook events could not reach us.
  if (provider == TerminalProvider::codex) {
    if (id && resume) return {"--no-daemon", "resume", *id};
    return {"--no-daemon"};
  }
  if (!id) return {};
  switch (provider) {
    case TerminalProvider::claude_code:
      return {resume ? "--resume" : "--session-id", *id};
    case TerminalProvider::codex:
      return {};
    case TerminalProvider::cursor:
      if (resume) return {"--resume", *id};
      return {};
    case TerminalProvider::kimi_code:
    case TerminalProvider::shell:
      return {};
  }
  return {};
}

}  // namespace

Result<ProviderCommand> provider_launch_command(
    TerminalProvider provider, const std::optional<std::string>& saved_session_id, bool resume,
    const std::optional<std::string>& setup_shell_command, std::string_view search_path) {
  if (provider != TerminalProvider::shell && saved_session_id &&
      !valid_provider_session_id(provider, *saved_session_id)) {
    return fail("the saved provider session ID was invalid; start a new session instead");
  }

  ProviderCommand command;
  if (setup_shell_command) {
    command.program = login_shell();
    command.args = {"-lc", with_desktop_path(command.program, search_path, *setup_shell_command)};
  } else if (provider == TerminalProvider::shell) {
    command.program = login_shell();
    command.args = {"-l"};
  } else {
    command.program = std::string(provider_executable(provider));
    command.args = session_arguments(provider, saved_session_id, resume);
  }

  // A program with a directory part must name a regular file as given; a bare
  // name is looked up on the desktop PATH only, never in the app's own folder.
  if (!find_executable(command.program, search_path)) {
    return fail(std::string(provider_label(provider)) +
                " is not installed or is not on the desktop PATH");
  }
  return command;
}

Result<ProviderCommand> provider_launch_command(
    TerminalProvider provider, const std::optional<std::string>& saved_session_id, bool resume,
    const std::optional<std::string>& setup_shell_command) {
  return provider_launch_command(provider, saved_session_id, resume, setup_shell_command,
                                 provider_search_path());
}

}  // namespace corvanta
