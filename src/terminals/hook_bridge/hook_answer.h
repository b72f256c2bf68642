// The user's decision, written in the form the agent reads on standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "terminals/hook_bridge/hook_json.h"

namespace corvanta {

/// Longest deny message passed on to the agent, in characters.
inline constexpr std::size_t kDenyMessageMaxChars = 4000;

/// The hook answer for the desktop's `answer` ({"action", "message",
/// "content"}), or nullopt when this hook takes none:
/// - "PermissionRequest" (any provider), action "allow" or "deny": a
///   `decision` with `behavior`, and for "deny" the string `message` cut to
///   4,000 characters;
/// - Claude Code "Elicitation", action "accept" (with an object `content`),
///   "decline" or "cancel".
std::optional<HookJson> hook_answer(std::string_view provider, std::string_view hook_name,
                                    const HookJson& answer);

}  // namespace corvanta
