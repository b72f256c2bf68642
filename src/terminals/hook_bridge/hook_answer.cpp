/*
 * Translates the desktop's decision into the output object of the hook that asked. hook_answer
 * checks the common shape and picks a builder by hook name, and the builder checks the action and
 * its extra fields. An answer that does not fit yields nullopt rather than an error, so the bridge
 * prints nothing.
 */
#include "terminals/hook_bridge/hook_answer.h"

#include <string>

#include "common/text.h"

namespace corvanta {
namespace {

std::optional<HookJson> permission_answer(const std::string& action, const HookJson& answer) {
  if (action != "allow" && action != "deny") return std::nullopt;
  HookJson decision = {{"behavior", action}};
  auto message = answer.find("message");
  // A missing or non-string message still gives a valid deny, just without text. A message sent
  // with "allow" is ignored.
  if (action == "deny" && message != answer.end() && message->is_string()) {
    decision["message"] = utf8_prefix(message->get_ref<const std::string&>(), kDenyMessageMaxChars);
  }
  return HookJson{{"hookSpecificOutput",
                   {{"decision", std::move(decision)}, {"hookEventName", "PermissionRequest"}}}};
}

std::optional<HookJson> elicitation_answer(const std::string& action, const HookJson& answer) {
  if (action != "accept" && action != "decline" && action != "cancel") return std::nullopt;
  HookJson output = {{"action", action}, {"hookEventName", "Elicitation"}};
  // Accepting without an object as content gives no answer at all, not an accept with empty
  // content. For "decline" and "cancel" any content is ignored.
  if (action == "accept") {
    auto content = answer.find("content");
    if (content == answer.end() || !content->is_object()) return std::nullopt;
    output["content"] = *content;
  }
  return HookJson{{"hookSpecificOutput", std::move(output)}};
}

}  // namespace

std::optional<HookJson> hook_answer(std::string_view provider, std::string_view hook_name,
                                    const HookJson& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto action = answer.find("action");
  // The type is tested first because get_ref throws when the value is not a string.
  if (action == answer.end() || !action->is_string()) return std::nullopt;
  const std::string& chosen = action->get_ref<const std::string&>();
  if (hook_name == "PermissionRequest") return permission_answer(chosen, answer);
  if (hook_name == "Elicitation" && provider == "claude-code") {
    return elicitation_answer(chosen, answer);
  }
  return std::nullopt;
}

}  // namespace corvanta
