// Creating a work terminal for an agent and launching it.
#pragma once

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/terminal_inputs.h"

namespace corvanta {

/// Checks the input, saves and announces a new "starting" record owned by
/// the bound principal, and launches it (no resume). Beyond the gate's,
/// the folder rule's and the launch's messages it fails with "generic
/// shells are not available in Terminal Pelloran; choose a supported
/// agent", "workspace ID is required"/"... is invalid", "channel ID ...",
/// "choose a project folder for this terminal" and, for Claude Code in the
/// home folder, "Claude Code does not remember workspace trust for your Home
/// folder; choose a project subfolder instead".
Result<TerminalRecord> terminal_create(RuntimeState& runtime, const CreateTerminalInput& input);

}  // namespace corvanta
