// One running terminal of this application run: its supervisor, lease,
// pseudo-terminal, scrollback and subscribers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "terminals/history/output_ring.h"
#include "terminals/pty/pty_pump.h"
#include "terminals/runtime/runtime_listeners.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

struct RuntimeState;

/// A session's scrollback and the sequence number of its newest chunk.
struct SessionOutput {
  std::mutex lock;
  OutputRing ring;
  std::uint64_t sequence = 0;
};

/// Threads: created by a launch; afterwards its pump thread reads and
/// writes the terminal, its recorder thread journals, keeps and shows what
/// was read (the pump's own thread records the last burst), its exit watcher
/// waits for the supervisor, and command workers use it through the locks
/// named beside each member.
class LiveSession {
 public:
  // Set by the launch before the threads start; read-only afterwards.
  std::string terminal_id;
  std::string instance_id;  // background handlers act only while this matches
  ProcessIdentity supervisor;
  pid_t supervisor_pid = -1;
  std::unique_ptr<PtyPump> pump;  // input, output and size of the terminal

  std::mutex lease_lock;
  UniqueFd lease;  // the supervisor's crash lease

  SessionOutput output;

  std::mutex subscribers_lock;
  std::map<std::string, std::shared_ptr<TerminalChannel>> subscribers;

  void mark_exited();
  void mark_drained();
  /// True when the flag was set before `deadline`.
  bool wait_exited(std::chrono::steady_clock::time_point deadline);
  bool wait_drained(std::chrono::steady_clock::time_point deadline);

  /// Sends to every subscriber and drops those whose channel refused.
  void broadcast(const Json& message);

 private:
  std::mutex flags_lock_;
  std::condition_variable flags_changed_;
  bool exited_ = false;
  bool drained_ = false;
};

/// {"event":"output","data":{"terminalId","sequence","dataBase64"}}.
Json output_event(const std::string& terminal_id, std::uint64_t sequence, std::string_view chunk);

/// {"event":"exited","data":{"terminalId","exitCode"}}; exitCode null when unknown.
Json exited_event(const std::string& terminal_id, std::optional<std::uint32_t> exit_code);

/// Starts the pump and the exit watcher threads of a session that is
/// already in the live-session table.
void start_session_threads(const std::shared_ptr<RuntimeState>& runtime,
                           const std::shared_ptr<LiveSession>& session);

/// Writes "DONE" on a duplicate of the lease and shuts it down; errors ignored.
void release_supervisor(LiveSession& session);

/// Puts the session's output and sequence into the output store.
void store_session_output(RuntimeState& runtime, LiveSession& session);

}  // namespace corvanta
