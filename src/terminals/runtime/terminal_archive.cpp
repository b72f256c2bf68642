#include "terminals/runtime/terminal_archive.h"

#include <memory>

#include "common/clock.h"
#include "common/diagnostics.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/previous_run.h"

namespace corvanta {
namespace {

std::shared_ptr<LiveSession> take_session(TerminalRuntime& runtime, const std::string& id) {
  std::lock_guard lock(runtime.sessions_lock);
  auto it = runtime.sessions.find(id);
  if (it == runtime.sessions.end()) return nullptr;
  auto session = std::move(it->second);
  runtime.sessions.erase(it);
  return session;
}

// The stop failed: the session stays this run's, and the record says why.
Error restore_after_failed_stop(TerminalRuntime& runtime, std::shared_ptr<LiveSession> session,
                                std::string message) {
  const std::string id = session->terminal_id;
  {
    std::lock_guard lock(runtime.sessions_lock);
    runtime.sessions.emplace(id, std::move(session));
  }
  auto updated = update_record(runtime, id, [&](TerminalRecord& record) {
    record.status = TerminalStatus::running;
    record.last_error = message;
  });
  if (!updated) diag::terminals(updated.error());
  return fail(std::move(message));
}

}  // namespace

Result<TerminalRecord> terminal_archive(TerminalRuntime& runtime, std::string_view terminal_id) {
  auto gate = terminal_gate(runtime);
  if (!gate) return std::move(gate).take_error();
  auto found = find_owned_terminal(runtime, gate->scope, terminal_id);
  if (!found) return found;
  const std::string id = found->id;
  if (auto stopped = ensure_previous_run_stopped(runtime, *found); !stopped) {
    return std::move(stopped).take_error();
  }

  std::optional<std::string> last_error;
  if (auto session = take_session(runtime, id)) {
    auto stopped = stop_live_session(runtime, *session);
    if (!stopped) return restore_after_failed_stop(runtime, std::move(session), stopped.error());
    if (!*stopped) last_error = "terminal stopped, but its final output did not finish draining";
  }
  {
    std::lock_guard lock(runtime.event_tokens_lock);
    runtime.event_tokens.erase(id);
  }
  if (runtime.forget_questions) runtime.forget_questions(id);

  TerminalRecord archived;
  {
    std::lock_guard lock(runtime.registry_lock);
    auto it = runtime.registry.find(id);
    if (it == runtime.registry.end()) return fail("terminal not found");
    TerminalRecord& record = it->second;
    const std::uint64_t now = now_millis();
    record.status = TerminalStatus::archived;
    record.stop_reason.reset();
    record.archived_at = now;
    record.updated_at = now;
    record.last_error = last_error;
    record.process_id.reset();
    record.process_identity.reset();
    record.run_nonce.reset();
    if (!record.provider_session_established) record.provider_session_id.reset();
    archived = record;
  }
  if (auto saved = save_history(runtime); !saved) return std::move(saved).take_error();
  announce_record(runtime, archived);
  return archived;
}

}  // namespace corvanta
