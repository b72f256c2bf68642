#include "terminals/runtime/terminal_archive.h"

#include <memory>

#include "common/clock.h"
#include "common/diagnostics.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/previous_run.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/session_stop.h"

namespace corvanta {
namespace {

// The stop failed: the session stays this run's, and the record says why.
Error restore_after_failed_stop(RuntimeState& runtime, std::shared_ptr<LiveSession> session,
                                std::string message) {
  const std::string id = session->terminal_id;
  auto updated = update_record(runtime, id, [&](TerminalRecord& record) {
    record.status = TerminalStatus::running;
    record.last_error = message;
  });
  if (!updated) diag::terminals(updated.error());
  end_stops(runtime, {id}, {std::move(session)});
  return fail(std::move(message));
}

}  // namespace

Result<TerminalRecord> terminal_archive(RuntimeState& runtime, std::string_view terminal_id) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  auto found = find_owned_terminal(runtime, gate->scope, terminal_id);
  if (!found) return found;
  const std::string id = found->id;
  if (auto stopped = ensure_previous_run_stopped(runtime, *found); !stopped) {
    return std::move(stopped).take_error();
  }

  // The stop runs with the operation lock let go and the terminal marked as
  // stopping; the record is settled once the lock is held again.
  std::optional<std::string> last_error;
  auto taken = begin_stops(runtime, gate->lock, {id});
  if (!taken.empty()) {
    auto stopped = std::move(stop_sessions(runtime, gate->lock, taken).front());
    if (!stopped) return restore_after_failed_stop(runtime, taken.front(), stopped.error());
    if (!*stopped) last_error = "terminal stopped, but its final output did not finish draining";
  }
  retire_session(runtime, id);
  // The stop ends once the record is settled, whichever way this returns.
  struct StopsEnd {
    RuntimeState& owner;
    std::vector<std::string> stopped;
    ~StopsEnd() { end_stops(owner, stopped); }
  } stops_end{runtime, taken.empty() ? std::vector<std::string>{} : std::vector<std::string>{id}};

  TerminalRecord archived;
  {
    auto registry = runtime.registry.lock();
    auto it = registry->find(id);
    if (it == registry->end()) return fail("terminal not found");
    TerminalRecord& record = it->second;
    const std::uint64_t now = now_millis();
    end_run(record, TerminalStatus::archived, now);
    record.stop_reason.reset();
    record.archived_at = now;
    record.last_error = last_error;
    archived = record;
  }
  if (auto saved = save_history(runtime); !saved) return std::move(saved).take_error();
  announce_record(runtime, archived);
  return archived;
}

}  // namespace corvanta
