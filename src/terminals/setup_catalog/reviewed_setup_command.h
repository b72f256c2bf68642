// The one command line the desktop runs to set up its plug-in for an agent.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/providers/provider.h"

namespace corvanta {

/// What a setup terminal runs: the whole recipe as one login-shell command
/// line, or its first step typed into the started agent.
struct ReviewedSetupCommand {
  std::string command;
  bool run_in_shell = false;
};

/// The reviewed setup of `provider` from the embedded catalog. "shell" mode
/// joins every step with " && "; "provider-prompt" mode gives the first step
/// only. Fails with "generic shell setup is not supported", "the embedded
/// plugin setup catalog was invalid: {parser message}", "the embedded plugin
/// setup catalog schema was unsupported", "no reviewed plugin setup exists
/// for {label}", "the embedded plugin setup mode was unsupported", "plugin
/// setup command is required" / "... is invalid" (the first bad step), or
/// "the embedded plugin setup had no first step".
Result<ReviewedSetupCommand> reviewed_setup_command(TerminalProvider provider);

/// The same, read from the catalog text given.
Result<ReviewedSetupCommand> reviewed_setup_command_from(std::string_view catalog_text,
                                                         TerminalProvider provider);

}  // namespace corvanta
