// The windowed application's terminal state, shared by reference counting
// between command workers, session threads and the event receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/json.h"
#include "terminals/runtime/journal_ledger.h"
#include "terminals/runtime/terminal_record.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {

class LiveSession;

/// Committed scrollback of a terminal without a live session.
struct StoredOutput {
  std::string bytes;           // at most 1 MiB, the newest output
  std::uint64_t sequence = 0;  // sequence number the bytes reach
  // `bytes` in Base64 once a save needed it; whoever changes `bytes` resets it.
  std::shared_ptr<const std::string> base64 = nullptr;
};

/// Told of record changes, provider events and prompts (the Device Link
/// registers one). Called synchronously on the thread that made the change.
class TerminalObserver {
 public:
  virtual ~TerminalObserver() = default;
  virtual void record_changed(const TerminalRecord& record) = 0;
  virtual void provider_event(const TerminalRecord& record, const Json& envelope) = 0;
  virtual void prompt_sent(const TerminalRecord& record, const std::string& message_id,
                           const std::string& prompt) = 0;
};

/// Sends a named event with its payload to every window.
using EventEmitter = std::function<void(std::string_view event, const Json& payload)>;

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

struct TerminalRuntime;

/// Proof that the caller holds the runtime's operation lock: functions that
/// must run under it take one. A stop lets it go for its waits
/// (`unlock_for_wait`) and takes it again before it touches the tables.
class OperationLock {
 public:
  explicit OperationLock(TerminalRuntime& runtime);
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  OperationLock(OperationLock&&) = default;

  void unlock_for_wait() { lock_.unlock(); }
  void lock_again() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

struct TerminalRuntime : std::enable_shared_from_this<TerminalRuntime> {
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

  // Keeps principal binds and clears from overlapping; taken before the
  // operation lock.
  std::mutex principal_lock;

  // Held from the gate to the end of every terminal operation.
  std::mutex operation_lock;

  // Each of these is locked briefly and never two at once.
  Guarded<AccessState> access;
  Guarded<std::map<std::string, TerminalRecord>> registry;
  Guarded<std::map<std::string, StoredOutput>> output_store;
  Guarded<SessionTable> sessions;
  // Tells waiters (locked on `sessions`) that a stop ended.
  std::condition_variable stops_changed;

  SessionTimeouts timeouts;
  Guarded<std::map<std::string, std::string>> event_tokens;  // terminal ID to events token

  // Serialises history saves and the removal of journals; taken before any
  // other. Output readers never take it to journal, only to checkpoint.
  std::mutex history_save_lock;
  // Which journals hold output not yet in the history (its own lock).
  JournalLedger journals;

  // Drops a terminal's waiting provider questions when its session ends;
  // installed by the provider question tables.
  std::function<void(const std::string& terminal_id)> forget_questions;

  // Prunes the provider-event tables after a scope's terminals stopped:
  // everything when `scope` is absent, else that scope's events and the
  // received IDs of `terminal_ids`. Installed by the provider question tables.
  std::function<void(const std::optional<std::string>& scope,
                     const std::set<std::string>& terminal_ids)>
      prune_provider_events;

  void set_event_emitter(EventEmitter emitter);
  void set_observer(std::shared_ptr<TerminalObserver> observer);
  std::shared_ptr<TerminalObserver> observer();

  /// Emits to every window; without an emitter the event goes nowhere.
  void emit(std::string_view event, const Json& payload);

 private:
  std::mutex hooks_lock_;
  EventEmitter emitter_;
  std::shared_ptr<TerminalObserver> observer_;
};

/// Builds an empty runtime whose paths point into `data_dir`.
std::shared_ptr<TerminalRuntime> make_terminal_runtime(bool enabled, const std::string& data_dir);

}  // namespace corvanta
