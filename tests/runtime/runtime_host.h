// A terminal runtime hosted by a test, built as start-up builds it, with the
// few handles on its state that tests of other subsystems need and the
// application has no operation for: a terminal that counts as live without
// a process, its events token, settings start-up fixes once. Everything
// else goes through `runtime()`, as the application's subsystems do.
//
// Threads: the test's; the handles take the runtime's table locks briefly.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "terminals/history/terminal_record.h"
#include "terminals/runtime/terminal_runtime.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {
class LiveSession;
struct RuntimeState;
}  // namespace corvanta

namespace corvanta::testing {

/// Who may use terminals, as a test reads it.
struct AccessView {
  std::optional<std::string> principal_scope;
  bool access_open = false;
  bool reserved = false;  // a transition awaits its next step
  bool committed = false;
  bool whole_device = false;
};

class RuntimeHost {
 public:
  /// An empty runtime in `data_dir`, its scrollback folder made.
  RuntimeHost(bool enabled, const std::string& data_dir);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  const std::shared_ptr<TerminalRuntime>& runtime() const { return runtime_; }
  /// The state itself, for the runtime's own tests (which include it).
  const std::shared_ptr<RuntimeState>& state() const { return state_; }

  std::string history_path() const;

  /// The executable started as supervisor and named as hook command.
  void set_helper_executable(const std::string& path);
  void set_enabled(bool enabled);
  /// Where the next saves write terminals.json.
  void set_history_path(const std::string& path);
  /// How long a stop waits for a stopped group to exit and for its output
  /// to drain.
  void set_stop_waits(std::chrono::milliseconds exit_wait, std::chrono::milliseconds drain_wait);

  AccessView access();
  /// Binds `scope` (or none) and opens or closes access as they are, with
  /// no stop and no transition.
  void set_access(const std::optional<std::string>& scope, bool open);
  /// Puts the record in the table as a previous run left it: not saved, not
  /// announced.
  void put_record(const TerminalRecord& record);
  /// Changes a record in place, without saving or announcing it.
  void edit_record(const std::string& terminal_id,
                   const std::function<void(TerminalRecord&)>& change);
  /// Gives the terminal a session without a process, so that it counts as
  /// live; `end_session` drops it as though its agent had exited.
  void put_session(const std::string& terminal_id);
  void end_session(const std::string& terminal_id);
  /// Removes a record from the table, without saving.
  void erase_record(const std::string& terminal_id);
  /// Makes the recorded identity of the live session's supervisor no longer
  /// match its process, so that no stop signals it, until
  /// `restore_supervisors` puts every such identity back.
  void spoil_supervisor(const std::string& terminal_id);
  void restore_supervisors();
  /// The events token its agent's hooks carry; empty without one.
  void set_events_token(const std::string& terminal_id, const std::string& token);
  void drop_events_token(const std::string& terminal_id);
  std::string events_token(const std::string& terminal_id);
  /// The live session's scrollback; empty without a session.
  std::string live_output(const std::string& terminal_id);
  /// Stops every live session with a supervisor and drops the rest, as the
  /// last step of a test.
  void end_sessions();

 private:
  std::shared_ptr<LiveSession> live_session(const std::string& terminal_id);

  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<TerminalRuntime> runtime_;
  std::map<std::string, ProcessIdentity> spoiled_;  // the true identities
};

}  // namespace corvanta::testing
