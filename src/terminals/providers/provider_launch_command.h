// The program and arguments that start a provider terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "terminals/providers/provider.h"

namespace corvanta {

struct ProviderCommand {
  std::string program;
  std::vector<std::string> args;
};

/// What a provider terminal runs. A saved session ID of an agent provider
/// must pass valid_provider_session_id, resumed or not. claude-code:
/// "--resume" ID when resuming, "--session-id" ID otherwise; codex "resume"
/// ID and cursor "--resume" ID only when resuming; no arguments without an
/// ID and always for kimi-code. shell: $SHELL (or "/bin/zsh") with "-l". A
/// setup command (plug-in setup in a login shell) makes the program the shell
/// with "-lc" and the command, whatever the provider. The program must be
/// found by find_executable on `search_path` (a path with a directory part:
/// a regular file as given).
///
/// Fails with "the saved provider session ID was invalid; start a new session
/// instead" or "{label} is not installed or is not on the desktop PATH".
Result<ProviderCommand> provider_launch_command(
    TerminalProvider provider, const std::optional<std::string>& saved_session_id, bool resume,
    const std::optional<std::string>& setup_shell_command, std::string_view search_path);

/// As above, on the desktop PATH of this moment (provider_search_path).
Result<ProviderCommand> provider_launch_command(
    TerminalProvider provider, const std::optional<std::string>& saved_session_id, bool resume,
    const std::optional<std::string>& setup_shell_command = std::nullopt);

}  // namespace corvanta
