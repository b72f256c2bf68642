// Deciding and running one remote request ("invoke") and building its one
// "result" frame. Every check is made here, whatever the backend decided.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "device_link/device_descriptor.h"
#include "device_link/frames.h"
#include "device_link/reply_cache.h"

namespace corvanta::device_link {

/// Points a terminal at another channel through the terminal runtime's own
/// operation (access gate, owned-terminal lookup, save, announcement).
using SetTerminalChannel =
    std::function<Status(const std::string& terminal_id, const std::string& channel_id)>;

/// What an invoke is judged and answered with, copied when it arrives.
struct InvokeContext {
  std::optional<std::string> bound_user_id;  // absent when no account is bound
  bool remote_control = false;
  std::string installation_id;
  std::optional<std::string> device_id;  // of this run
  DeviceDescriptor descriptor;
  DeviceCapabilities capabilities;
  std::string app_version;
  SetTerminalChannel set_terminal_channel;
};

/// "ping", "device.describe", "terminal.set_channel", in that order.
Json supported_methods();

/// The result frame for `invoke` at wall-clock time `now`: a cached reply
/// for a repeated id, otherwise the checks (signed in, session auth, remote
/// control, same account, deadline window) and the method. Refusals carry
/// the code "denied" and are cached like successes. Runs the terminal
/// operation outside the cache's lock; call from a blocking worker.
Json handle_invoke(const InvokeFrame& invoke, const InvokeContext& context, ReplyCache& cache,
                   std::uint64_t now);

}  // namespace corvanta::device_link
