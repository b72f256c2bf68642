// Terminals that install the Corvanta plug-in into an agent CLI by running
// the reviewed steps of the embedded catalog.
#pragma once

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/launch.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/terminal_inputs.h"

namespace corvanta {

/// The reviewed setup command of `provider` in the form the launch takes;
/// fails with the catalog's messages.
Result<SetupCommand> setup_command_for(TerminalProvider provider);

/// Creates a "plugin_setup" record titled "Set up {label}" in the given
/// folder (the home directory when none is given), saves and announces it,
/// and launches it with the reviewed setup command, never resuming. Fails
/// with the gate's, the catalog's, the "workspace ID"/"channel ID" checks',
/// the folder rule's or the launch's message; checks fail before any record
/// exists.
Result<TerminalRecord> terminal_create_setup(RuntimeState& runtime,
                                             const CreateSetupTerminalInput& input);

}  // namespace corvanta
