#include "terminals/runtime/previous_run.h"

#include "terminals/runtime/runtime_state.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {

bool is_live(RuntimeState& runtime, const std::string& terminal_id) {
  auto sessions = runtime.sessions.lock();
  return sessions->live.count(terminal_id) > 0;
}

Status ensure_previous_run_stopped(RuntimeState& runtime, const TerminalRecord& record) {
  if (is_live(runtime, record.id)) return {};
  if (record.status == TerminalStatus::unknown) {
    return fail(
        "Corvanta cannot prove how this stale terminal stopped; use the explicit "
        "discard-and-start-new recovery");
  }
  // Whether or not its leader still matches, a surviving group may hold the
  // old agent; starting another beside it is never safe.
  if (record.process_identity &&
      process_group_exists(record.process_identity->process_group_id)) {
    return fail(
        "the previous terminal process tree is still stopping; retry after its crash watchdog "
        "finishes");
  }
  return {};
}

}  // namespace corvanta
