/*
 * Removes a terminal whose end is unknown from memory, from the saved history and from disk. The
 * gate's ticket lives until the call returns, so its lock covers the checks as well as the
 * removal. Order matters: refusals come before the first change, memory is cleared before the
 * save, and the journal file goes last.
 */
#include "terminals/runtime/terminal_discard.h"

#include <unistd.h>

#include <cerrno>

#include "common/diagnostics.h"
#include "common/system_error.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/previous_run.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {
namespace {

// A journal left by a failed save would otherwise outlive its record: saves
// only clear the journals of terminals that still have one.
void remove_journal(RuntimeState& runtime, const std::string& id) {
  auto path = journal_path(runtime.data_dir, id);
  if (!path) return;
  // Held across begin_delete, the unlink and end_delete, both of which take it as an argument.
  SaveLock save(runtime);
  if (!runtime.journals.begin_delete(save, id, UINT64_MAX)) return;
  // A file that is already gone counts as removed. Another failure is logged and the function goes
  // on, so a started deletion still reaches end_delete.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    diag::terminals("could not remove discarded scrollback journal: " + last_os_error());
  }
  runtime.journals.end_delete(save, id);
}

}  // namespace

Status terminal_discard_unknown(RuntimeState& runtime, std::string_view terminal_id) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  auto found = find_owned_terminal(runtime, gate->scope, terminal_id);
  if (!found) return std::move(found).take_error();
  // Refers to the record held by found, not to the registry entry, so the ID stays usable after
  // the erase below.
  const TerminalRecord& record = *found;
  if (record.status != TerminalStatus::unknown) {
    return fail("only an unknown stale terminal can be discarded");
  }
  // The status alone does not prove the process is gone. A record without a process identity can
  // be refused only by the live-session test.
  if (is_live(runtime, record.id) ||
      (record.process_identity &&
       process_group_exists(record.process_identity->process_group_id))) {
    return fail(
        "the original terminal process identity is still live; wait for its watchdog before "
        "discarding");
  }

  if (runtime.question_hooks.forget_questions) runtime.question_hooks.forget_questions(record.id);
  {
    // The registry and the output store are locked in separate blocks, so neither lock is still
    // held when the history is saved.
    auto registry = runtime.registry.lock();
    registry->erase(record.id);
  }
  {
    auto output_store = runtime.output_store.lock();
    output_store->erase(record.id);
  }
  auto saved = save_history(runtime);
  if (!saved) return saved;
  // Reached only after a successful save, so a failed save leaves the journal file in place.
  remove_journal(runtime, record.id);
  return {};
}

}  // namespace corvanta
