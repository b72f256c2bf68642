// The agent's hook payload on standard input and the event kind it maps to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/hook_bridge/hook_json.h"

namespace corvanta {

/// Largest accepted payload, in bytes.
inline constexpr std::size_t kProviderEventMaxBytes = 1048576;

/// Reads `fd` to its end, but never more than one byte past the limit.
/// Fails with "could not read provider event: {error}" or "provider event
/// exceeded size limit".
Result<std::string> read_provider_event(int fd);

/// The event kind of a hook name, matched exactly; nullopt when unlisted.
/// One table serves every provider.
std::optional<std::string_view> provider_event_kind(std::string_view hook_name);

struct HookPayload {
  HookJson payload;       // the whole object as the agent sent it
  std::string hook_name;  // trimmed "hook_event_name"
  std::string kind;
};

/// Fails with "provider event was not JSON: {error}", "provider event was
/// not an object", "provider event name was missing" or "provider event is
/// not supported".
Result<HookPayload> parse_hook_payload(std::string_view text);

/// A Claude Code question answered in the agent's own browser flow
/// ("Elicitation" with mode "url"); such a hook is neither sent nor answered.
bool is_browser_elicitation(std::string_view provider, const HookPayload& hook);

}  // namespace corvanta
