// The agent environment that the terminal launch hands to every hook call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvanta {

/// Longest accepted values, in characters.
inline constexpr std::size_t kEventsUrlMaxChars = 2048;
inline constexpr std::size_t kEventsTokenMaxChars = 4096;
inline constexpr std::size_t kTargetIdMaxChars = 200;

/// A raw variable value as the bridge accepts it: nullptr or invalid UTF-8
/// is absent; the rest is trimmed of Unicode white space and cut (not
/// refused) to `max_chars` characters; an empty result or one holding NUL is
/// absent.
std::optional<std::string> accepted_environment_value(const char* raw, std::size_t max_chars);

/// accepted_environment_value of the variable `name`.
std::optional<std::string> optional_environment_value(const char* name, std::size_t max_chars);

/// As above; absent fails with "{name} was missing".
Result<std::string> required_environment_value(const char* name, std::size_t max_chars);

/// The bearer token: required, and "terminal event token was invalid" when
/// it holds CR or LF (it goes into a request header).
Result<std::string> read_events_token();

/// CORVANTA_TERMINAL_EVENTS_DEBUG is exactly "1", untrimmed.
bool hook_debug_enabled();

}  // namespace corvanta
