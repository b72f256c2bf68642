// What the terminal runtime tells other subsystems: the windows (events and
// each attached terminal's output), the Device Link (the observer) and the
// provider question tables (their hooks).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "terminals/history/terminal_record.h"

namespace corvanta {

struct ProviderEventEnvelope;

/// A user-interface channel that receives a terminal's output and exit. The
/// runtime hands over the bytes; the channel builds what its receiver reads.
class TerminalChannel {
 public:
  virtual ~TerminalChannel() = default;
  /// Delivers one output chunk, numbered `sequence`, in order. A receiver
  /// far behind may miss chunks and catch up from a snapshot. False once
  /// the receiver is gone.
  virtual bool send_output(const std::string& terminal_id, std::uint64_t sequence,
                           std::string_view chunk) = 0;
  /// Delivers one event (the terminal's exit) whole and in order; false once
  /// the receiver is gone.
  virtual bool send_event(const Json& message) = 0;
};

/// Told of record changes, provider events and prompts (the Device Link
/// registers one). Called synchronously on the thread that made the change.
class TerminalObserver {
 public:
  virtual ~TerminalObserver() = default;
  virtual void record_changed(const TerminalRecord& record) = 0;
  virtual void provider_event(const TerminalRecord& record,
                              const ProviderEventEnvelope& envelope) = 0;
  virtual void prompt_sent(const TerminalRecord& record, const std::string& message_id,
                           const std::string& prompt) = 0;
};

/// Sends a named event with its payload to every window.
using EventEmitter = std::function<void(std::string_view event, const Json& payload)>;

/// Installed by the provider question tables, called on the thread that
/// ended the sessions. Either may be empty.
struct QuestionHooks {
  // Drops a terminal's waiting provider questions when its session ends.
  std::function<void(const std::string& terminal_id)> forget_questions;

  // Prunes the provider-event tables after a scope's terminals stopped:
  // everything when `scope` is absent, else that scope's events and the
  // received IDs of `terminal_ids`.
  std::function<void(const std::optional<std::string>& scope,
                     const std::set<std::string>& terminal_ids)>
      prune_provider_events;
};

}  // namespace corvanta
