// The terminal crash watchdog: stops a supervisor's process group as soon as
// the supervisor disappears without saying goodbye.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

/// A started and authenticated watchdog, owned by its supervisor.
///
/// Dropping it without a line written ("the owner is gone") shuts the
/// connection down both ways and closes it, so the watchdog stops the
/// guarded group; the watchdog process is reaped on a background thread.
class CrashWatchdog {
 public:
  CrashWatchdog(pid_t process_id, UniqueFd connection);
  CrashWatchdog(CrashWatchdog&& other) noexcept;
  CrashWatchdog& operator=(CrashWatchdog&&) = delete;
  CrashWatchdog(const CrashWatchdog&) = delete;
  CrashWatchdog& operator=(const CrashWatchdog&) = delete;
  ~CrashWatchdog();

  pid_t process_id() const { return process_id_; }
  int connection() const { return connection_.get(); }

  /// "OWNER_EXITING": the agent ended by itself and the supervisor follows.
  /// Write errors are ignored.
  void notify_owner_exiting();

  /// "DONE": nothing needs stopping (no agent was started, or the
  /// supervisor ended everything itself). Write errors are ignored.
  void stand_down();

  /// The supervisor reaped the watchdog itself (it collects every child):
  /// there is nothing left to reap.
  void forget_process() { process_id_ = -1; }

 private:
  pid_t process_id_ = -1;
  UniqueFd connection_;
  bool wrote_line_ = false;

  void write_line(std::string_view line);
};

/// Supervisor side: starts this executable as the watchdog of `identity`'s
/// group, in a process group of its own with standard streams on /dev/null,
/// and waits up to 2 seconds for it to connect back with `token`.
Result<CrashWatchdog> start_crash_watchdog(const ProcessIdentity& identity, std::string_view token);

/// The same with the watchdog executable given (tests run it from another
/// binary).
Result<CrashWatchdog> start_crash_watchdog(const ProcessIdentity& identity, std::string_view token,
                                           const std::string& executable);

/// The --terminal-watchdog mode. Prints nothing; the caller exits 0.
void run_watchdog(std::string_view address, std::string_view identity_base64,
                  std::string_view token);

}  // namespace corvanta
