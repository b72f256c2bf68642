/*
 * Ends sessions by moving them through two maps of one locked session table. begin_stops shifts
 * them from live to stopping, stop_sessions does the slow signalling and waiting without the
 * operation lock, and end_stops clears the marks and wakes whoever sleeps in wait_for_other_stops.
 * Because the marks stay in place while the operation lock is free, other operations can see that
 * a terminal is taken. A stop that failed can hand its session back to the live map through
 * end_stops.
 */
#include "terminals/runtime/session_stop.h"

#include "terminals/runtime/runtime_state.h"

#include <algorithm>
#include <chrono>

namespace corvanta {
namespace {

// Outcomes match the sessions by index. Each waiting phase shares one deadline, so five sessions
// are given one exit_wait between them, not five.
std::vector<StopOutcome> stop_now(RuntimeState& runtime,
                                  const std::vector<std::shared_ptr<LiveSession>>& sessions) {
  const SessionTimeouts& timeouts = runtime.timeouts;
  std::vector<ProcessIdentity> identities;
  identities.reserve(sessions.size());
  for (const auto& session : sessions) identities.push_back(session->supervisor);
  std::vector<Status> signalled = signal_guarded_groups(identities, timeouts.group_stop);

  auto exit_deadline = std::chrono::steady_clock::now() + timeouts.exit_wait;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // A session whose group could not be signalled is left out of every later phase: it keeps its
    // supervisor and pump, so the caller can put it back among the live ones.
    if (signalled[i]) sessions[i]->wait_exited(exit_deadline);
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (signalled[i]) sessions[i]->release_supervisor();
  }
  // Taken only after the exit waits, so a slow exit does not eat into the time for draining.
  auto drain_deadline = std::chrono::steady_clock::now() + timeouts.drain_wait;
  std::vector<StopOutcome> outcomes;
  outcomes.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!signalled[i]) {
      outcomes.emplace_back(std::move(signalled[i]).take_error());
      continue;
    }
    LiveSession& session = *sessions[i];
    bool drained = session.wait_drained(drain_deadline);
    // Whatever still holds the terminal (a process that left the group)
    // loses it now, and nothing more lands in the scrollback.
    session.pump->end();
    // Must follow the end of the pump, or the stored snapshot could miss late output.
    store_session_output(runtime, session);
    outcomes.emplace_back(drained);
  }
  return outcomes;
}

}  // namespace

// The result can be shorter than the ids, since an unknown or repeated one is skipped; don't pair
// the two by index.
std::vector<std::shared_ptr<LiveSession>> begin_stops(RuntimeState& runtime,
                                                      const OperationLock&,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<LiveSession>> taken;
  auto sessions = runtime.sessions.lock();
  for (const auto& id : ids) {
    auto it = sessions->live.find(id);
    if (it == sessions->live.end()) continue;
    taken.push_back(it->second);
    sessions->stopping[id] = std::move(it->second);
    sessions->live.erase(it);
  }
  return taken;
}

void begin_record_stops(RuntimeState& runtime, const OperationLock&,
                        const std::set<std::string>& ids) {
  auto sessions = runtime.sessions.lock();
  // A null session is enough here, because waiters look only at the keys; emplace leaves an entry
  // that already holds a session untouched.
  for (const auto& id : ids) sessions->stopping.emplace(id, nullptr);
}

void end_stops(RuntimeState& runtime, const std::vector<std::string>& ids,
               const std::vector<std::shared_ptr<LiveSession>>& back_to_live) {
  {
    // Both maps change under one lock, so nobody sees a returning session missing from both.
    auto sessions = runtime.sessions.lock();
    for (const auto& id : ids) sessions->stopping.erase(id);
    for (const auto& session : back_to_live) sessions->live.emplace(session->terminal_id, session);
  }
  runtime.stops_changed.notify_all();
}

void wait_for_other_stops(RuntimeState& runtime, OperationLock& operation,
                          const std::function<bool(const std::string& id)>& affected) {
  auto any_affected = [&](const SessionTable& table) {
    return std::any_of(table.stopping.begin(), table.stopping.end(),
                       [&](const auto& entry) { return affected(entry.first); });
  };
  // Another stop may begin between the table lock's release and the operation lock's return, so
  // the check is repeated until it passes with both held.
  for (;;) {
    {
      auto sessions = runtime.sessions.lock();
      if (!any_affected(*sessions)) return;
      // The stop that holds them needs the operation lock to finish.
      operation.unlock_for_wait();
      sessions.wait(runtime.stops_changed, [&] { return !any_affected(*sessions); });
    }
    // Lock order: the operation lock is never taken under the table's.
    operation.lock_again();
  }
}

std::vector<StopOutcome> stop_sessions(RuntimeState& runtime, OperationLock& operation,
                                       const std::vector<std::shared_ptr<LiveSession>>& sessions) {
  // With nothing to stop the operation lock is never let go, so the caller's view of the state
  // stays valid.
  if (sessions.empty()) return {};
  operation.unlock_for_wait();
  auto outcomes = stop_now(runtime, sessions);
  operation.lock_again();
  return outcomes;
}

StopOutcome stop_live_session(RuntimeState& runtime, LiveSession& session) {
  // Not owned here: the caller keeps the session alive throughout.
  std::shared_ptr<LiveSession> borrowed(std::shared_ptr<LiveSession>(), &session);
  return std::move(stop_now(runtime, {borrowed}).front());
}

void store_session_output(RuntimeState& runtime, LiveSession& session) {
  StoredOutput stored = session.output.snapshot();
  auto output_store = runtime.output_store.lock();
  (*output_store)[session.terminal_id] = std::move(stored);
}

void retire_session(RuntimeState& runtime, const std::string& terminal_id) {
  {
    auto event_tokens = runtime.event_tokens.lock();
    // The token lock ends with this block, before the hook below runs.
    event_tokens->erase(terminal_id);
  }
  if (runtime.question_hooks.forget_questions) runtime.question_hooks.forget_questions(terminal_id);
}

}  // namespace corvanta
