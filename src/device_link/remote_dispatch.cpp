/*
 * Answers one remote request. The reply cache is asked first; on a miss the checks run in a fixed
 * order, the first failure becomes a "denied" frame, and only a request that passes them all
 * reaches its method. Whatever frame results is stored before it is returned. The caller's single
 * `now` serves the cache, the deadline check and the "at" member of replies, so they agree on the
 * time.
 */
#include "device_link/remote_dispatch.h"

#include <limits>

#include "common/text.h"

namespace corvanta::device_link {
namespace {

constexpr std::uint64_t kDeadlinePastMillis = 60000;
constexpr std::uint64_t kDeadlineFutureMillis = 115000;

Json deny(const InvokeFrame& invoke, const std::string& message) {
  return result_error_frame(invoke.id, "denied", message, false);
}

// Both ends are inclusive and clamped, because unsigned arithmetic would wrap. At now = 1000000
// deadlines from 940000 to 1115000 pass; at now = 5000 the lower end is 0, where plain subtraction
// would give a huge number and refuse everything near now.
bool deadline_acceptable(std::uint64_t deadline, std::uint64_t now) {
  const std::uint64_t lower = now < kDeadlinePastMillis ? 0 : now - kDeadlinePastMillis;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t upper = now > max - kDeadlineFutureMillis ? max : now + kDeadlineFutureMillis;
  return lower <= deadline && deadline <= upper;
}

// A string member with non-blank content, unchanged.
std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  // Trimming only tests for blank text; the value returned keeps its surrounding spaces.
  if (trim_unicode_whitespace(text).empty()) return std::nullopt;
  return text;
}

Json set_channel(const InvokeFrame& invoke, const InvokeContext& context, std::uint64_t now) {
  auto terminal_id = text_param(invoke.params, "terminalId");
  if (!terminal_id) return deny(invoke, "terminal.set_channel requires a `terminalId`");
  auto channel_id = text_param(invoke.params, "channelId");
  if (!channel_id) return deny(invoke, "terminal.set_channel requires a `channelId`");
  // Calling an empty std::function would throw, so a context without the operation is answered
  // like an unknown terminal.
  if (!context.set_terminal_channel) return deny(invoke, "terminal not found");
  if (auto changed = context.set_terminal_channel(*terminal_id, *channel_id); !changed) {
    return deny(invoke, changed.error());
  }
  return result_ok_frame(invoke.id,
                         Json{{"terminalId", *terminal_id}, {"channelId", *channel_id}, {"at", now}});
}

Json run_method(const InvokeFrame& invoke, const InvokeContext& context, std::uint64_t now) {
  if (invoke.method == "ping") return result_ok_frame(invoke.id, Json{{"pong", true}, {"at", now}});
  if (invoke.method == "device.describe") {
    return result_ok_frame(
        invoke.id,
        Json{{"installationId", context.installation_id},
             {"deviceId", context.device_id.value_or("unregistered")},
             {"protocol", kProtocolVersion},
             {"device", device_json(context.descriptor)},
             {"capabilities", capabilities_json(context.capabilities)},
             {"supportedMethods", supported_methods()},
             {"at", now}});
  }
  if (invoke.method == "terminal.set_channel") return set_channel(invoke, context, now);
  return deny(invoke, "`" + invoke.method + "` is not supported by this device (Corvanta Desktop " +
                          context.app_version + "); terminal control arrives in a later release");
}

// The sign-in check must stay ahead of the account comparison, which dereferences bound_user_id.
// The method name is looked at last, so an unknown method from another account is refused for the
// account.
Json decide(const InvokeFrame& invoke, const InvokeContext& context, std::uint64_t now) {
  if (!context.bound_user_id) return deny(invoke, "this device is not signed in to Corvanta");
  if (invoke.auth.kind != "session") {
    return deny(invoke,
                "this Corvanta Desktop only accepts session-authenticated requests; `" +
                    invoke.method + "` needs a newer app");
  }
  if (!context.remote_control) return deny(invoke, "Remote control is turned off on this device.");
  if (invoke.actor.user_id != *context.bound_user_id) {
    return deny(invoke, "this device is signed in as a different Corvanta account");
  }
  if (!deadline_acceptable(invoke.deadline_at, now)) {
    return deny(invoke, "the request deadline is outside the Device Link protocol range");
  }
  return run_method(invoke, context, now);
}

}  // namespace

Json supported_methods() { return Json::array({"ping", "device.describe", "terminal.set_channel"}); }

Json handle_invoke(const InvokeFrame& invoke, const InvokeContext& context, ReplyCache& cache,
                   std::uint64_t now) {
  if (auto cached = cache.lookup(invoke.id, now)) return std::move(*cached);
  Json frame = decide(invoke, context, now);
  // Refusals are stored too: while the entry lasts, the same id gets the same denial even if the
  // setting behind it has changed.
  cache.store(invoke.id, now, frame);
  return frame;
}

}  // namespace corvanta::device_link
