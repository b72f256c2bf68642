// One running terminal of this application run: its supervisor, lease,
// pseudo-terminal, scrollback and subscribers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "terminals/history/output_ring.h"
#include "terminals/history/stored_output.h"
#include "terminals/pty/pty_pump.h"
#include "terminals/runtime/runtime_listeners.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

/// A session's scrollback, the sequence number of its newest chunk and the
/// channels that show it. Threads: the session's recorder appends and
/// sends; command workers subscribe and unsubscribe; saves and stops
/// take snapshots. Its locks are its own, held only to copy or change these
/// members, never across a send.
class SessionOutput {
 public:
  /// Seeds the scrollback with stored output, before the session's threads start.
  void restore(const StoredOutput& stored);

  /// The sequence number of the newest chunk.
  std::uint64_t sequence() const;

  /// Adds chunks to the scrollback, the last of them numbered `newest`.
  void append(std::span<const std::string_view> chunks, std::uint64_t newest);

  /// The scrollback and the sequence number it reaches (no Base64).
  StoredOutput snapshot() const;

  /// Bytes in the scrollback.
  std::size_t size() const;

  /// Takes a snapshot and adds the subscriber in one step: every chunk is
  /// either in the snapshot or sent to the new subscriber.
  StoredOutput subscribe(const std::string& subscription_id,
                         std::shared_ptr<TerminalChannel> channel);
  void unsubscribe(const std::string& subscription_id);

  /// Send to every subscriber and drop those whose channel refused.
  void send_output(const std::string& terminal_id, std::uint64_t sequence, std::string_view chunk);
  void send_event(const Json& message);

 private:
  template <typename Send>
  void send_to_all(const Send& send);

  mutable std::mutex lock_;  // the scrollback and its sequence
  OutputRing ring_;
  std::uint64_t sequence_ = 0;

  std::mutex subscribers_lock_;  // taken after `lock_` when both are
  std::map<std::string, std::shared_ptr<TerminalChannel>> subscribers_;
};

/// Threads: created by a launch; afterwards its pump thread reads and
/// writes the terminal, its recorder thread journals, keeps and shows what
/// was read (the pump's own thread records the last burst), its exit watcher
/// waits for the supervisor, and command workers use it through the methods
/// below, which take the locks they need.
class LiveSession {
 public:
  // Set by the launch before the threads start; read-only afterwards.
  std::string terminal_id;
  std::string instance_id;  // background handlers act only while this matches
  ProcessIdentity supervisor;
  pid_t supervisor_pid = -1;
  std::unique_ptr<PtyPump> pump;  // input, output and size of the terminal

  SessionOutput output;

  /// Keeps the supervisor's crash lease; by the launch, before the threads start.
  void hold_lease(UniqueFd lease);
  /// Lets the supervisor run the agent (START with the run's nonce on the lease).
  Status authorize_agent(std::string_view run_nonce);
  /// Writes "DONE" on a duplicate of the lease and shuts it down; errors ignored.
  void release_supervisor();

  void mark_exited();
  void mark_drained();
  /// True when the flag was set before `deadline`.
  bool wait_exited(std::chrono::steady_clock::time_point deadline);
  bool wait_drained(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex lease_lock_;
  UniqueFd lease_;

  std::mutex flags_lock_;
  std::condition_variable flags_changed_;
  bool exited_ = false;
  bool drained_ = false;
};

/// {"event":"exited","data":{"terminalId","exitCode"}}; exitCode null when unknown.
Json exited_event(const std::string& terminal_id, std::optional<std::uint32_t> exit_code);

}  // namespace corvanta
