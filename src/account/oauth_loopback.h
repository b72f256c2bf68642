// Sign-in in the system browser ends at a small HTTP listener on 127.0.0.1:
// it shows a "Signed in" page and hands the full callback address to the
// user interface as the "oauth://callback" event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvanta {

/// Sends a named event with its payload to every window.
using LoopbackEmitter = std::function<void(std::string_view event, const Json& payload)>;

/// The application's one sign-in listener: its port once started, and where
/// its events go.
class LoopbackState {
 public:
  /// The listener's port; nullopt until one was started.
  std::optional<std::uint16_t> port() const;

  /// Where callbacks are announced. Clear it (an empty function) before the
  /// emitter's target goes away; the listener lives until the process ends.
  void set_emitter(LoopbackEmitter emitter);

  /// Sends through the emitter; nothing happens without one.
  void emit(std::string_view event, const Json& payload) const;

 private:
  friend Result<std::uint16_t> oauth_loopback_start(const std::shared_ptr<LoopbackState>& state);
  mutable std::mutex port_lock_;
  std::optional<std::uint16_t> port_;
  mutable std::mutex emitter_lock_;
  LoopbackEmitter emitter_;
};

/// Starts the listener on 127.0.0.1 (port chosen by the system) with its
/// detached thread "oauth-loopback", or returns the port of the one already
/// running. Failures: "bind 127.0.0.1: {error}", "local_addr: {error}",
/// "spawn: {error}"; after a failure nothing is recorded, so a retry binds
/// afresh.
Result<std::uint16_t> oauth_loopback_start(const std::shared_ptr<LoopbackState>& state);

}  // namespace corvanta
