/*
 * Creates a terminal that runs a provider's setup command instead of a normal agent session. The
 * gate is taken first and its lock is handed to the launch, so one operation covers the checks,
 * the insertion and the start. The command, the draft and the folder are all settled before the
 * record is inserted.
 */
#include "terminals/runtime/setup_terminal.h"

#include "common/clock.h"
#include "common/text.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/terminal_draft.h"
#include "terminals/runtime/terminal_folder.h"
#include "terminals/setup_catalog/reviewed_setup_command.h"

namespace corvanta {

// The second field has the opposite sense of the catalog's flag: run_in_shell true becomes false
// here, and false becomes true.
Result<SetupCommand> setup_command_for(TerminalProvider provider) {
  auto reviewed = reviewed_setup_command(provider);
  if (!reviewed) return std::move(reviewed).take_error();
  return SetupCommand{std::move(reviewed->command), !reviewed->run_in_shell};
}

Result<TerminalRecord> terminal_create_setup(RuntimeState& runtime,
                                             const CreateSetupTerminalInput& input) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  auto setup = setup_command_for(input.provider);
  if (!setup) return std::move(setup).take_error();
  auto record = draft_terminal_record(gate->scope, runtime.device_id, input.provider,
                                      input.workspace_id, input.channel_id);
  if (!record) return record;
  // No folder named means the home folder: setup commands act on the user's
  // agent configuration, not on a project.
  std::string_view cwd = input.cwd ? trim_unicode_whitespace(*input.cwd) : std::string_view();
  auto folder = resolve_terminal_folder(cwd);
  if (!folder) return std::move(folder).take_error();

  record->cwd = std::move(*folder);
  record->title = "Set up " + std::string(provider_label(input.provider));
  record->purpose = TerminalPurpose::plugin_setup;
  // These three fields are cleared together so that the record offers no provider session to
  // resume.
  record->provider_session_id.reset();
  record->provider_session_established = false;
  record->resume_capability_verified = false;
  record->created_at = now_millis();

  auto inserted = insert_record(runtime, std::move(*record));
  // The launch works on the record as insert_record returned it, so a failed insertion ends here
  // with nothing started.
  if (!inserted) return inserted;
  LaunchOptions options;
  options.rows = input.rows;
  options.cols = input.cols;
  options.setup = std::move(*setup);
  return launch_terminal(runtime, gate->lock, std::move(*inserted), options);
}

}  // namespace corvanta
