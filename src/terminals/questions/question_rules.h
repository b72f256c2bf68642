// How events relate to the questions they answer: the correlation key that
// pairs a resolution with its request, and what counts as a question asked
// at the end of a turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvanta {

/// Event kinds that matter to question handling.
inline constexpr std::string_view kSessionStarted = "session.started";
inline constexpr std::string_view kPromptSubmitted = "turn.prompt-submitted";
inline constexpr std::string_view kTurnCompleted = "turn.completed";
inline constexpr std::string_view kPermissionRequested = "input.permission-requested";
inline constexpr std::string_view kPermissionResolved = "input.permission-resolved";
inline constexpr std::string_view kElicitationRequested = "input.elicitation-requested";
inline constexpr std::string_view kElicitationResolved = "input.elicitation-resolved";

/// The first of the agent's request identifiers in `event` that is a string
/// not empty after trimming, trimmed and cut to 200 characters.
std::optional<std::string> question_correlation_key(const Json& event);

/// True when the agent's last message (`last_assistant_message`, else
/// `text`) ends its turn by asking something, fenced code aside.
bool is_end_of_turn_question(const Json& event);

/// The question test on the message text itself.
bool text_asks_question(std::string_view message);

}  // namespace corvanta
