/*
 * Lets a test reach into the runtime's shared state and change it directly. The handles and the
 * hosted runtime work on one state object, so a change made here is what the runtime's own
 * operations find next. Table handles hold that table's lock for a single lookup or change, while
 * the plain settings are written without a lock and belong before any threads that read them. A
 * test that starts real sessions finishes with `end_sessions`.
 */
#include "runtime_host.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/session_stop.h"

namespace corvanta::testing {

// The members initialise in declaration order, so the state exists before the runtime that shares
// it. The results of `mkdir` are ignored, which lets a test reopen a folder that an earlier host
// filled.
RuntimeHost::RuntimeHost(bool enabled, const std::string& data_dir)
    : state_(make_runtime_state(enabled, data_dir)),
      runtime_(std::make_shared<TerminalRuntime>(state_)) {
  ::mkdir(state_->data_dir.c_str(), 0700);
  ::mkdir(state_->scrollback_dir.c_str(), 0700);
}

RuntimeHost::~RuntimeHost() = default;

std::string RuntimeHost::history_path() const { return state_->history_path; }

void RuntimeHost::set_helper_executable(const std::string& path) {
  state_->helper_executable = path;
}

void RuntimeHost::set_enabled(bool enabled) { state_->enabled = enabled; }

void RuntimeHost::set_history_path(const std::string& path) { state_->history_path = path; }

void RuntimeHost::set_stop_waits(std::chrono::milliseconds exit_wait,
                                 std::chrono::milliseconds drain_wait) {
  state_->timeouts.exit_wait = exit_wait;
  state_->timeouts.drain_wait = drain_wait;
}

// Copies the fields out under the lock, so the view is one consistent moment and does not follow
// later changes. Without a reservation the last three flags stay false.
AccessView RuntimeHost::access() {
  auto access = state_->access.lock();
  AccessView view;
  view.principal_scope = access->principal_scope;
  view.access_open = access->access_open;
  if (access->reservation) {
    view.reserved = true;
    view.committed = access->reservation->committed;
    view.whole_device = access->reservation->whole_device;
  }
  return view;
}

void RuntimeHost::set_access(const std::optional<std::string>& scope, bool open) {
  auto access = state_->access.lock();
  access->principal_scope = scope;
  access->access_open = open;
}

void RuntimeHost::put_record(const TerminalRecord& record) {
  auto registry = state_->registry.lock();
  (*registry)[record.id] = record;
}

void RuntimeHost::edit_record(const std::string& terminal_id,
                              const std::function<void(TerminalRecord&)>& change) {
  auto registry = state_->registry.lock();
  // The record must exist, as `at` throws for an unknown ID. The change runs with the registry
  // locked.
  change(registry->at(terminal_id));
}

void RuntimeHost::put_session(const std::string& terminal_id) {
  auto session = std::make_shared<LiveSession>();
  session->terminal_id = terminal_id;
  state_->sessions.lock()->live[terminal_id] = std::move(session);
}

void RuntimeHost::end_session(const std::string& terminal_id) {
  state_->sessions.lock()->live.erase(terminal_id);
}

void RuntimeHost::set_events_token(const std::string& terminal_id, const std::string& token) {
  (*state_->event_tokens.lock())[terminal_id] = token;
}

void RuntimeHost::drop_events_token(const std::string& terminal_id) {
  state_->event_tokens.lock()->erase(terminal_id);
}

void RuntimeHost::erase_record(const std::string& terminal_id) {
  state_->registry.lock()->erase(terminal_id);
}

// The shared pointer keeps the session valid after the lock is released, even if the table drops
// it.
std::shared_ptr<LiveSession> RuntimeHost::live_session(const std::string& terminal_id) {
  auto sessions = state_->sessions.lock();
  auto found = sessions->live.find(terminal_id);
  return found == sessions->live.end() ? nullptr : found->second;
}

void RuntimeHost::spoil_supervisor(const std::string& terminal_id) {
  auto live = live_session(terminal_id);
  if (!live) return;
  // `emplace` keeps the first identity saved. Spoiling a start time of 100 twice gives 102, yet
  // 100 is what gets restored.
  spoiled_.emplace(terminal_id, live->supervisor);
  live->supervisor.started_at += 1;
}

void RuntimeHost::restore_supervisors() {
  for (const auto& [id, identity] : spoiled_) {
    // A session that has ended since it was spoiled is passed over.
    if (auto live = live_session(id)) live->supervisor = identity;
  }
  spoiled_.clear();
}

std::string RuntimeHost::events_token(const std::string& terminal_id) {
  auto event_tokens = state_->event_tokens.lock();
  auto found = event_tokens->find(terminal_id);
  return found == event_tokens->end() ? std::string() : found->second;
}

std::string RuntimeHost::live_output(const std::string& terminal_id) {
  auto live = live_session(terminal_id);
  return live ? live->output.snapshot().bytes : std::string();
}

void RuntimeHost::end_sessions() {
  state_->set_event_emitter(nullptr);
  state_->set_observer(nullptr);
  std::vector<std::shared_ptr<LiveSession>> live;
  {
    auto sessions = state_->sessions.lock();
    for (auto& [id, session] : sessions->live) {
      if (session->supervisor_pid > 0) live.push_back(session);
    }
    sessions->live.clear();
  }
  // The stops run after the table is cleared and unlocked; the collected pointers keep the
  // sessions alive until then.
  for (auto& session : live) (void)stop_live_session(*state_, *session);
}

}  // namespace corvanta::testing
