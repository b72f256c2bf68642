/*
 * Turns the raw text of an agent's hook event into a parsed payload with a kind the desktop
 * understands. read_provider_event gathers the bytes from a descriptor, and parse_hook_payload
 * checks such text step by step, asking provider_event_kind for the kind. is_browser_elicitation
 * then works on the parsed result. The functions share no state, and bad input comes back as a
 * failed Result.
 */
#include "terminals/hook_bridge/hook_payload.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "common/system_error.h"
#include "common/text.h"

namespace corvanta {

Result<std::string> read_provider_event(int fd) {
  // The extra byte tells a payload of exactly 1048576 bytes, which passes, from a longer one,
  // which reaches 1048577 and fails.
  constexpr std::size_t limit = kProviderEventMaxBytes + 1;
  std::string data;
  std::array<char, 65536> chunk;
  while (data.size() < limit) {
    // Shrinks the last request so that data can't grow past the limit: with 1048576 bytes held,
    // just 1 more is asked for.
    std::size_t wanted = std::min(chunk.size(), limit - data.size());
    ssize_t got = ::read(fd, chunk.data(), wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("could not read provider event: " + last_os_error());
    }
    if (got == 0) break;
    data.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (data.size() >= limit) return fail("provider event exceeded size limit");
  return data;
}

std::optional<std::string_view> provider_event_kind(std::string_view hook_name) {
  // Letter case carries meaning here: "Stop" is turn.completed but "stop" is turn.stopped, so
  // names must not be case-folded. The kinds are views of string literals and stay valid after the
  // call.
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"SessionStart", "session.started"},
      {"sessionStart", "session.started"},
      {"SessionEnd", "session.ended"},
      {"sessionEnd", "session.ended"},
      {"UserPromptSubmit", "turn.prompt-submitted"},
      {"beforeSubmitPrompt", "turn.prompt-submitted"},
      {"Stop", "turn.completed"},
      {"afterAgentResponse", "turn.completed"},
      {"stop", "turn.stopped"},
      {"Notification", "input.attention-requested"},
      {"PermissionRequest", "input.permission-requested"},
      {"PermissionResult", "input.permission-resolved"},
      {"Elicitation", "input.elicitation-requested"},
      {"ElicitationResult", "input.elicitation-resolved"},
  };
  for (const auto& [name, kind] : kinds) {
    if (name == hook_name) return kind;
  }
  return std::nullopt;
}

Result<HookPayload> parse_hook_payload(std::string_view text) {
  auto parsed = parse_hook_json(text);
  if (!parsed) return fail("provider event was not JSON: " + parsed.error());
  if (!parsed->is_object()) return fail("provider event was not an object");
  auto name = parsed->find("hook_event_name");
  if (name == parsed->end() || !name->is_string() ||
      trim_unicode_whitespace(name->get_ref<const std::string&>()).empty()) {
    return fail("provider event name was missing");
  }
  // An owned copy, because the object that holds the original text is moved into the result below.
  std::string hook_name(trim_unicode_whitespace(name->get_ref<const std::string&>()));
  auto kind = provider_event_kind(hook_name);
  if (!kind) return fail("provider event is not supported");
  return HookPayload{std::move(*parsed), std::move(hook_name), std::string(*kind)};
}

bool is_browser_elicitation(std::string_view provider, const HookPayload& hook) {
  if (provider != "claude-code" || hook.hook_name != "Elicitation") return false;
  auto mode = hook.payload.find("mode");
  return mode != hook.payload.end() && mode->is_string() &&
         mode->get_ref<const std::string&>() == "url";
}

}  // namespace corvanta
