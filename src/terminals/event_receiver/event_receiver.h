// The loopback HTTP endpoint that agents' hooks post terminal events to.
// It serves on its own thread; the checks and the question tables run on a
// small pool beside it, and a request held for the user's decision waits
// without occupying either.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/result.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

inline constexpr std::string_view kTerminalEventsPath = "/v1/terminal-events";
inline constexpr std::size_t kEventBodyLimit = 1048576;

/// How much the receiver serves at once and how long a client may take to
/// send its request (which carries its token). Tests shorten them.
struct ReceiverLimits {
  /// Waiting questions (at most 128) plus a margin for short requests.
  std::size_t max_connections = 256;
  /// Until the whole request is in; only then is the token checked. The
  /// hook bridge sends at once, so a connection this slow is an idle one.
  std::chrono::milliseconds request_read_timeout = std::chrono::seconds(5);
  /// Which peers are served; empty: those that run as this user.
  std::function<bool(int fd)> admit;
};

class EventReceiver {
 public:
  /// Serves POST /v1/terminal-events on `listener_fd`, a bound, listening,
  /// non-blocking socket that it takes over (and closes on failure). A
  /// failure is also written as "[desktop terminals] event receiver failed
  /// to start: {error}".
  static Result<std::unique_ptr<EventReceiver>> start(int listener_fd,
                                                      std::shared_ptr<TerminalRuntime> runtime,
                                                      std::shared_ptr<ProviderQuestions> questions,
                                                      ReceiverLimits limits = {});

  /// Stops serving; requests still waiting are dropped unanswered.
  ~EventReceiver();
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;

  struct Impl;

 private:
  explicit EventReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta
