// The windowed application's terminal runtime as other subsystems see it:
// the terminal operations, the queries the event receiver and the question
// tables need, and start-up's installation of the loaded history. Its tables
// and locks are private; every method takes the locks it needs itself, so
// callers hold none of them.
//
// Threads: any. Shared by reference counting between the command workers,
// the event receiver, start-up, the quit guard and the Device Link's
// callbacks; sessions' own threads hold the state, not this object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/providers/provider_info.h"
#include "terminals/runtime/gate_ticket.h"
#include "terminals/runtime/loaded_history.h"
#include "terminals/runtime/runtime_listeners.h"
#include "terminals/runtime/terminal_inputs.h"
#include "terminals/runtime/transition_kind.h"

namespace corvanta {

struct RuntimeState;

class TerminalRuntime {
 public:
  /// Wraps `state`, which the runtime's own files and tests build.
  explicit TerminalRuntime(std::shared_ptr<RuntimeState> state);

  bool enabled() const;

  // Start-up, before the runtime is shared.

  /// The loaded records, scrollback and device ID, and the endpoint the
  /// agents' hooks post to (absent without a receiver).
  void install_history(LoadedHistory&& history, std::optional<std::string> event_endpoint_url);
  void set_question_hooks(QuestionHooks hooks);
  /// Settles records a previous run left running, optionally waiting for
  /// dying groups first.
  Status reconcile_stale(bool wait_for_groups);
  Status save_history();

  // Windows and the Device Link.

  void set_event_emitter(EventEmitter emitter);
  void set_observer(std::shared_ptr<TerminalObserver> observer);
  std::shared_ptr<TerminalObserver> observer();
  /// Emits to every window; without an emitter the event goes nowhere.
  void emit(std::string_view event, const Json& payload);

  // Terminal operations, each behind the access gate.

  Result<std::vector<TerminalRecord>> list(std::string_view workspace_id);
  Result<std::vector<TerminalRecord>> running();
  Result<TerminalRecord> create(const CreateTerminalInput& input);
  Result<TerminalRecord> create_setup(const CreateSetupTerminalInput& input);
  Result<TerminalRecord> reopen(std::string_view terminal_id, std::optional<std::uint16_t> rows,
                                std::optional<std::uint16_t> cols);
  Result<TerminalRecord> start_new(std::string_view terminal_id,
                                   std::optional<std::uint16_t> rows,
                                   std::optional<std::uint16_t> cols);
  Result<TerminalRecord> archive(std::string_view terminal_id);
  Status discard_unknown(std::string_view terminal_id);
  Result<TerminalRecord> set_channel(std::string_view terminal_id, std::string_view channel_id);
  Status write(std::string_view terminal_id, std::string_view data_base64);
  Status prompt(std::string_view terminal_id, std::string_view prompt);
  Status resize(std::string_view terminal_id, std::uint16_t rows, std::uint16_t cols);
  Result<Json> attach(std::string_view terminal_id, std::shared_ptr<TerminalChannel> channel);
  Status detach(std::string_view terminal_id, std::string_view subscription_id);
  Result<std::vector<ProviderInfo>> detect_providers();

  /// The gate alone, for operations of other subsystems that must not
  /// overlap terminal operations: the principal's scope, with the operation
  /// lock held until the ticket goes.
  Result<GateTicket> gate();

  // Principal and context transitions.

  /// Binds a scope (or none) under the principal lock, stopping the old
  /// scope's terminals first.
  Status set_principal(const std::optional<std::string>& scope);
  Result<TransitionBegun> begin_transition(TransitionKind kind);
  Status commit_transition(std::string_view token);
  Status cancel_transition(std::string_view token);
  Status finalize_transition(std::string_view token);
  /// Stops and settles every terminal of this device with `reason`, as the
  /// application quits.
  Status stop_all(StopReason reason);

  // Queries of single terminals; each takes one table lock briefly.

  std::optional<TerminalRecord> record(const std::string& terminal_id);
  /// Changes one record, stamps updatedAt, saves and announces it; fails
  /// with "terminal not found" or the save's message.
  Result<TerminalRecord> update_record(const std::string& terminal_id,
                                       const std::function<void(TerminalRecord&)>& change);
  /// Whether the terminal has a session in this run.
  bool is_live(const std::string& terminal_id);
  /// Whether `token` is the events token of the terminal's session
  /// (compared in constant time).
  bool events_token_matches(const std::string& terminal_id, std::string_view token);
  /// The IDs of this device's terminals of `scope` in the workspace.
  std::set<std::string> workspace_terminal_ids(std::string_view scope,
                                               std::string_view workspace_id);
  /// This installation's terminal device ID.
  const std::string& device_id() const;

 private:
  std::shared_ptr<RuntimeState> state_;
};

/// An empty runtime whose paths point into `data_dir`.
std::shared_ptr<TerminalRuntime> make_terminal_runtime(bool enabled, const std::string& data_dir);

}  // namespace corvanta
