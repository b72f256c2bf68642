/*
 * Reads the bridge's settings from environment variables, passing the text values through one
 * filter so that unusable ones count as absent.
 */
#include "terminals/hook_bridge/hook_environment.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/text.h"

namespace corvanta {

std::optional<std::string> accepted_environment_value(const char* raw, std::size_t max_chars) {
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  // Trimming comes before the cut, so leading white space does not use up the character limit.
  std::string cut = utf8_prefix(trim_unicode_whitespace(value), max_chars);
  if (cut.empty() || cut.find('\0') != std::string::npos) return std::nullopt;
  return cut;
}

std::optional<std::string> optional_environment_value(const char* name, std::size_t max_chars) {
  return accepted_environment_value(std::getenv(name), max_chars);
}

Result<std::string> required_environment_value(const char* name, std::size_t max_chars) {
  auto value = optional_environment_value(name, max_chars);
  if (!value) return fail(std::string(name) + " was missing");
  return std::move(*value);
}

Result<std::string> read_events_token() {
  auto token = required_environment_value("CORVANTA_TERMINAL_EVENTS_TOKEN", kEventsTokenMaxChars);
  // The ends are already trimmed, so a token with a trailing newline passes without it, while "a",
  // newline, "b" is refused. A missing token keeps its own error.
  if (token && token->find_first_of("\r\n") != std::string::npos) {
    return fail("terminal event token was invalid");
  }
  return token;
}

bool hook_debug_enabled() {
  const char* debug = std::getenv("CORVANTA_TERMINAL_EVENTS_DEBUG");
  return debug != nullptr && std::strcmp(debug, "1") == 0;
}

}  // namespace corvanta
