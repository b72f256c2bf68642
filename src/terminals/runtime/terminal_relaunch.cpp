/*
 * Starts an existing terminal again, either continuing its agent session or with a new one. Both
 * entry points take the gate, copy the owned record and make sure the previous run has stopped.
 * They then change just their copy and pass it with the gate's lock to launch_terminal. An earlier
 * failure therefore leaves the changes made here out of the registry.
 */
#include "terminals/runtime/terminal_relaunch.h"

#include "common/uuid.h"
#include "terminals/providers/exact_resume_probe.h"
#include "terminals/providers/provider_search_path.h"
#include "terminals/providers/provider_session_id.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/launch.h"
#include "terminals/runtime/previous_run.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/setup_terminal.h"

namespace corvanta {
namespace {

// Providers not named here are launched afresh on reopen, whatever session ID they have stored.
bool can_resume(TerminalProvider provider) {
  return provider == TerminalProvider::claude_code || provider == TerminalProvider::codex ||
         provider == TerminalProvider::cursor;
}

}  // namespace

Result<TerminalRecord> terminal_reopen(RuntimeState& runtime, std::string_view terminal_id,
                                       std::optional<std::uint16_t> rows,
                                       std::optional<std::uint16_t> cols) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  auto found = find_owned_terminal(runtime, gate->scope, terminal_id);
  if (!found) return found;
  TerminalRecord record = std::move(*found);
  if (record.provider == TerminalProvider::shell) {
    return fail("legacy generic shell records cannot be reopened in Terminal Pelloran v1");
  }
  // Comes before the check of the previous run, since a live terminal is a normal answer here and
  // not an error.
  if (is_live(runtime, record.id)) return record;
  // Two runs must not share one terminal, so nothing is launched until the earlier one is known to
  // be gone.
  if (auto stopped = ensure_previous_run_stopped(runtime, record); !stopped) {
    return std::move(stopped).take_error();
  }

  // Probed at each relaunch instead of trusting the stored flag, as the installed CLI may have
  // changed since.
  record.resume_capability_verified = probe_exact_resume(record.provider, provider_search_path());
  const bool setup_terminal = record.purpose == TerminalPurpose::plugin_setup;
  // A setup terminal runs its steps from the start, whatever session its
  // agent may have reported meanwhile.
  const bool resume = !setup_terminal && record.provider_session_id &&
                      record.provider_session_established && can_resume(record.provider) &&
                      record.resume_capability_verified &&
                      valid_provider_session_id(record.provider, *record.provider_session_id);
  // Claude Code gets its session ID from here, so a fresh start needs a new one, not yet
  // established. Other providers keep their stored ID: a Codex record whose session was never
  // established is launched without resume and its ID stays as it was.
  if (!resume && record.provider == TerminalProvider::claude_code) {
    record.provider_session_id = new_uuid();
    record.provider_session_established = false;
  }
  record.stop_reason.reset();

  LaunchOptions options;
  options.rows = rows;
  options.cols = cols;
  options.resume = resume;
  // The command is looked up again from the provider, not read from the record. A failed lookup
  // ends the call before the launch.
  if (setup_terminal) {
    auto setup = setup_command_for(record.provider);
    if (!setup) return std::move(setup).take_error();
    options.setup = std::move(*setup);
  }
  return launch_terminal(runtime, gate->lock, std::move(record), options);
}

Result<TerminalRecord> terminal_start_new(RuntimeState& runtime, std::string_view terminal_id,
                                          std::optional<std::uint16_t> rows,
                                          std::optional<std::uint16_t> cols) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  auto found = find_owned_terminal(runtime, gate->scope, terminal_id);
  if (!found) return found;
  TerminalRecord record = std::move(*found);
  if (record.provider == TerminalProvider::shell ||
      record.purpose == TerminalPurpose::plugin_setup) {
    return fail("this terminal does not support starting a provider session");
  }
  // Unlike reopening, this refuses a live terminal, because the new session would replace the one
  // in use.
  if (is_live(runtime, record.id)) {
    return fail("stop this terminal before starting a new provider session");
  }
  if (auto stopped = ensure_previous_run_stopped(runtime, record); !stopped) {
    return std::move(stopped).take_error();
  }

  // Claude Code is given a new ID in advance. For the others the old ID is cleared, so the record
  // no longer points to the earlier session.
  if (record.provider == TerminalProvider::claude_code) {
    record.provider_session_id = new_uuid();
  } else {
    record.provider_session_id.reset();
  }
  // Clears what the earlier run left behind, so its exit code, error and stop reason are not shown
  // for the new session.
  record.provider_session_established = false;
  record.exit_code.reset();
  record.last_error.reset();
  record.stop_reason.reset();

  // resume is not set here: the aim is a new session, even where the old one could be resumed.
  LaunchOptions options;
  options.rows = rows;
  options.cols = cols;
  return launch_terminal(runtime, gate->lock, std::move(record), options);
}

}  // namespace corvanta
