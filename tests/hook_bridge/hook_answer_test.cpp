// The decision printed for the agent, per hook, provider and answer.
#include "terminals/hook_bridge/hook_answer.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(HookAnswer, PrintsOnlyTheAnswersEachHookTakes) {
  const struct {
    std::string provider;
    std::string hook;
    std::string answer;
    std::string printed;  // "" when nothing is printed
  } cases[] = {
      {"claude-code", "PermissionRequest", R"({"action":"allow","message":null,"content":null})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {"codex", "PermissionRequest", R"({"action":"allow","message":"ignored for allow"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {"cursor", "PermissionRequest", R"({"action":"deny","message":"not in prod"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not in prod"},"hookEventName":"PermissionRequest"}})"},
      {"codex", "PermissionRequest", R"({"action":"deny","message":null})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})"},
      {"codex", "PermissionRequest", R"({"action":"deny","message":42})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})"},
      {"claude-code", "PermissionRequest", R"({"action":"accept"})", ""},
      {"claude-code", "PermissionRequest", R"({"action":"Allow"})", ""},
      {"claude-code", "PermissionRequest", R"({"action":true})", ""},
      {"claude-code", "PermissionRequest", R"({"message":"x"})", ""},
      {"claude-code", "PermissionRequest", R"(["allow"])", ""},
      {"claude-code", "PermissionRequest", R"("allow")", ""},
      {"claude-code", "Elicitation", R"({"action":"accept","content":{"name":"x","n":1}})",
       R"({"hookSpecificOutput":{"action":"accept","content":{"n":1,"name":"x"},"hookEventName":"Elicitation"}})"},
      {"claude-code", "Elicitation", R"({"action":"accept","content":{}})",
       R"({"hookSpecificOutput":{"action":"accept","content":{},"hookEventName":"Elicitation"}})"},
      {"claude-code", "Elicitation", R"({"action":"decline","content":{"a":1}})",
       R"({"hookSpecificOutput":{"action":"decline","hookEventName":"Elicitation"}})"},
      {"claude-code", "Elicitation", R"({"action":"cancel"})",
       R"({"hookSpecificOutput":{"action":"cancel","hookEventName":"Elicitation"}})"},
      {"claude-code", "Elicitation", R"({"action":"accept"})", ""},
      {"claude-code", "Elicitation", R"({"action":"accept","content":null})", ""},
      {"claude-code", "Elicitation", R"({"action":"accept","content":["x"]})", ""},
      {"claude-code", "Elicitation", R"({"action":"allow"})", ""},
      {"codex", "Elicitation", R"({"action":"accept","content":{}})", ""},
      {"claude-code", "Stop", R"({"action":"allow"})", ""},
      {"claude-code", "Notification", R"({"action":"allow"})", ""},
  };
  for (const auto& c : cases) {
    auto answer = hook_answer(c.provider, c.hook, HookJson::parse(c.answer));
    EXPECT_EQ(answer ? answer->dump() : "", c.printed) << c.provider << " " << c.hook << " "
                                                       << c.answer;
  }
}

TEST(HookAnswer, DenyMessageIsCutToFourThousandCharacters) {
  std::string message;
  for (int i = 0; i < 4001; ++i) message += "\u00e9";  // two bytes each
  auto answer = hook_answer("claude-code", "PermissionRequest",
                            HookJson{{"action", "deny"}, {"message", message}});
  ASSERT_TRUE(answer);
  const auto& kept = (*answer)["hookSpecificOutput"]["decision"]["message"].get<std::string>();
  EXPECT_EQ(kept, message.substr(0, 8000));
}

}  // namespace
}  // namespace corvanta
