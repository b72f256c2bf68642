#include "terminals/runtime/session_threads.h"

#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/child_process.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/output_recorder.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/session_stop.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// Waits for a group whose leader has gone to finish on its own.
bool wait_for_group_gone(std::uint32_t group, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!process_group_exists(group)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

// Makes sure nothing of the session's process group is left; the failure
// message when that can't be confirmed.
std::optional<std::string> confirm_group_stopped(RuntimeState& runtime, LiveSession& session) {
  const SessionTimeouts& timeouts = runtime.timeouts;
  switch (guarded_group_state(session.supervisor)) {
    case GroupState::gone:
      return std::nullopt;
    case GroupState::live: {
      auto stopped = signal_guarded_group(session.supervisor, timeouts.group_stop);
      if (!stopped) return stopped.error();
      session.wait_exited(std::chrono::steady_clock::now() + timeouts.exit_wait);
      return std::nullopt;
    }
    case GroupState::orphaned:
      if (wait_for_group_gone(session.supervisor.process_group_id, timeouts.leftover_group_wait)) {
        return std::nullopt;
      }
      return "the supervisor exited, but its guarded process group did not finish stopping";
  }
  return std::nullopt;
}

// Moves the session to the stopping table if it is still the terminal's
// current one; false when another operation owns its teardown.
bool begin_stop_if_current(RuntimeState& runtime, const OperationLock& operation,
                           const LiveSession& session) {
  {
    auto sessions = runtime.sessions.lock();
    auto it = sessions->live.find(session.terminal_id);
    if (it == sessions->live.end() || it->second->instance_id != session.instance_id) {
      return false;
    }
  }
  return !begin_stops(runtime, operation, {session.terminal_id}).empty();
}

// The exit recorded on the record; an archived record is left as it is.
void record_exit(RuntimeState& runtime, const std::string& terminal_id,
                 std::optional<std::uint32_t> exit_code, bool drained) {
  std::optional<TerminalRecord> copy;
  {
    auto registry = runtime.registry.lock();
    auto it = registry->find(terminal_id);
    if (it == registry->end()) return;
    TerminalRecord& record = it->second;
    if (record.status != TerminalStatus::archived) {
      end_run(record, TerminalStatus::exited, now_millis());
      record.stop_reason.reset();
      record.exit_code = exit_code;
      record.last_error = drained ? std::nullopt
                                  : std::optional<std::string>(
                                        "terminal exited, but its final output did not finish "
                                        "draining");
    }
    copy = record;
  }
  auto saved = save_history(runtime);
  if (!saved) {
    diag::terminals(saved.error());
    return;
  }
  announce_record(runtime, *copy);
}

std::optional<std::uint32_t> wait_for_supervisor(pid_t pid) {
  std::optional<int> status = reap_child(pid);
  if (status && WIFEXITED(*status)) return static_cast<std::uint32_t>(WEXITSTATUS(*status));
  return std::nullopt;
}

// Runs on the session's exit watcher thread. The operation lock is held
// only to mark the terminal as stopping and to settle it; the waits in
// between leave every other terminal free.
void run_exit_watcher(std::shared_ptr<RuntimeState> runtime, std::shared_ptr<LiveSession> session) {
  const std::optional<std::uint32_t> exit_code = wait_for_supervisor(session->supervisor_pid);
  session->mark_exited();

  OperationLock operation(*runtime);
  if (!begin_stop_if_current(*runtime, operation, *session)) return;

  operation.unlock_for_wait();
  auto failure = confirm_group_stopped(*runtime, *session);
  if (failure) {
    // The record stays failed with its identity, so that reconciliation
    // keeps watching the group until it is really gone.
    auto updated = update_record(*runtime, session->terminal_id, [&](TerminalRecord& record) {
      record.status = TerminalStatus::failed;
      record.last_error =
          "the provider exited, but its process tree could not be confirmed stopped: " + *failure;
    });
    if (!updated) diag::terminals(updated.error());
  }
  session->release_supervisor();
  bool drained =
      session->wait_drained(std::chrono::steady_clock::now() + runtime->timeouts.drain_wait);
  // A process that escaped the group may still hold the terminal: closing it
  // ends that, and no more output is recorded for a session that is over.
  session->pump->end();
  operation.lock_again();

  retire_session(*runtime, session->terminal_id);
  store_session_output(*runtime, *session);
  session->output.send_event(exited_event(session->terminal_id, exit_code));
  if (!failure) record_exit(*runtime, session->terminal_id, exit_code, drained);
  end_stops(*runtime, {session->terminal_id});
}

}  // namespace

std::shared_ptr<OutputRecorder> make_output_recorder(const std::shared_ptr<RuntimeState>& runtime,
                                                     const std::shared_ptr<LiveSession>& session) {
  // The recorder sees only the journals' ledger (sharing the runtime's
  // ownership) and a way to save, never the runtime's tables.
  std::shared_ptr<JournalLedger> journals(runtime, &runtime->journals);
  auto checkpoint = [runtime](CheckpointWait wait) -> Result<bool> {
    if (wait == CheckpointWait::unless_busy) return save_history_unless_busy(*runtime);
    if (auto saved = save_history(*runtime); !saved) return std::move(saved).take_error();
    return true;
  };
  return std::make_shared<OutputRecorder>(runtime->data_dir, std::move(journals), session,
                                          std::move(checkpoint));
}

void start_session_threads(const std::shared_ptr<RuntimeState>& runtime,
                           const std::shared_ptr<LiveSession>& session) {
  auto recorder = make_output_recorder(runtime, session);
  session->pump->start(
      [recorder](std::span<const std::string_view> chunks) { recorder->record(chunks); },
      [session] { session->mark_drained(); });
  std::thread(run_exit_watcher, runtime, session).detach();
}

}  // namespace corvanta
