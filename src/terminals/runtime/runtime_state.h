// The terminal runtime's tables, locks and settings, private to the
// runtime's own files (and white-box tests): other subsystems reach them only
// through `TerminalRuntime`'s operations. Shared by reference counting
// between command workers, session threads and the event receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/json.h"
#include "terminals/history/journal_ledger.h"
#include "terminals/history/stored_output.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_listeners.h"
#include "terminals/runtime/runtime_locks.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {

class LiveSession;

/// A context transition awaiting its next step.
struct TransitionReservation {
  std::string token;
  std::optional<std::string> scope;  // the principal scope when it began
  bool restore_access = false;       // access was open before it began
  bool committed = false;
  bool whole_device = false;  // app_restart and app_quit
};

/// Who may use terminals right now.
struct AccessState {
  std::optional<std::string> principal_scope;
  bool access_open = false;
  std::optional<TransitionReservation> reservation;
};

/// How long a session's end may take at each step. Production values by
/// default; tests shorten them before the first launch, and they are only
/// read afterwards.
struct SessionTimeouts {
  // For the process-exited flag after the group was stopped.
  std::chrono::milliseconds exit_wait{2000};
  // For the output to drain after the supervisor was released.
  std::chrono::milliseconds drain_wait{5000};
  // For a group whose supervisor exited to finish on its own.
  std::chrono::milliseconds leftover_group_wait{10000};
  GroupStopTimeouts group_stop;
};

/// The terminals with a session, and those whose stop is under way with the
/// operation lock let go: no other operation may touch those meanwhile. The
/// session of a stopping record of an earlier run (its group being stopped)
/// is null.
struct SessionTable {
  std::map<std::string, std::shared_ptr<LiveSession>> live;
  std::map<std::string, std::shared_ptr<LiveSession>> stopping;
};

struct RuntimeState : std::enable_shared_from_this<RuntimeState> {
  bool enabled = false;
  std::optional<std::string> event_endpoint_url;
  std::string data_dir;
  std::string history_path;    // {data_dir}/terminals.json
  std::string scrollback_dir;  // {data_dir}/terminal-scrollback
  std::string device_id;       // this installation's terminal device ID
  // The executable started as supervisor and named as hook command; empty
  // means this process's own (tests that host the runtime point it at the
  // real application).
  std::string helper_executable;
  // Whether each terminal gets a cgroup of its own; cleared (and said once
  // in the log) when one cannot be made. Tests clear it to run without.
  std::atomic<bool> terminal_cgroups{true};

  // Each of these is locked briefly and never two at once.
  Guarded<AccessState> access;
  Guarded<std::map<std::string, TerminalRecord>> registry;
  Guarded<std::map<std::string, StoredOutput>> output_store;
  Guarded<SessionTable> sessions;
  // Tells waiters (locked on `sessions`) that a stop ended.
  std::condition_variable stops_changed;

  SessionTimeouts timeouts;
  Guarded<std::map<std::string, std::string>> event_tokens;  // terminal ID to events token

  // Which journals hold output not yet in the history (its own lock).
  JournalLedger journals;

  // Set before the runtime is shared, read afterwards.
  QuestionHooks question_hooks;

  void set_event_emitter(EventEmitter emitter);
  void set_observer(std::shared_ptr<TerminalObserver> observer);
  std::shared_ptr<TerminalObserver> observer();

  /// Emits to every window; without an emitter the event goes nowhere.
  void emit(std::string_view event, const Json& payload);

 private:
  // Taken only through the lock types above, so every function that needs
  // one of them held says so in its parameters.
  friend class OperationLock;
  friend class PrincipalLock;
  friend class SaveLock;
  std::mutex principal_lock_;
  std::mutex operation_lock_;  // held from the gate to the end of every operation
  std::mutex history_save_lock_;

  std::mutex hooks_lock_;
  EventEmitter emitter_;
  std::shared_ptr<TerminalObserver> observer_;
};

/// Builds an empty runtime whose paths point into `data_dir`.
std::shared_ptr<RuntimeState> make_runtime_state(bool enabled, const std::string& data_dir);

}  // namespace corvanta
