// Reading the agent environment and payload, and the envelope built from them.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "terminals/hook_bridge/hook_envelope.h"
#include "terminals/hook_bridge/hook_environment.h"
#include "terminals/hook_bridge/hook_payload.h"

namespace corvanta {
namespace {

TEST(HookEnvironment, TrimsCutsAndDropsBlankValues) {
  const std::string nbsp = "\u00a0";
  const std::string e_acute = "\u00e9";
  struct Case {
    std::optional<std::string> raw;
    std::size_t max_chars;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, 200, std::nullopt},
      {"", 200, std::nullopt},
      {" \t\r\n ", 200, std::nullopt},
      {nbsp + "  " + nbsp, 200, std::nullopt},
      {"  term-1 \n", 200, "term-1"},
      {nbsp + "term-1\u3000", 200, "term-1"},
      {"inner space kept", 200, "inner space kept"},
      {"abcdef", 4, "abcd"},
      // Cut by characters, not bytes.
      {e_acute + e_acute + e_acute, 2, e_acute + e_acute},
      // Trimmed first, then cut: the cut may leave white space at the end.
      {"  ab cd  ", 3, "ab "},
      {"\xff\xfe", 200, std::nullopt},
      {"ok\xc3", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted_environment_value(c.raw ? c.raw->c_str() : nullptr, c.max_chars),
              c.expected)
        << c.raw.value_or("(unset)");
  }
}

class HookEnvironmentVariables : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("CORVANTA_TERMINAL_EVENTS_TOKEN");
    unsetenv("CORVANTA_TERMINAL_ID");
  }
};

TEST_F(HookEnvironmentVariables, TokenIsCutToItsLimitAndRefusedWithLineBreaks) {
  const std::string long_token(5000, 't');
  setenv("CORVANTA_TERMINAL_EVENTS_TOKEN", long_token.c_str(), 1);
  auto token = read_events_token();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, long_token.substr(0, 4096));

  setenv("CORVANTA_TERMINAL_EVENTS_TOKEN", "abc\rdef", 1);
  token = read_events_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "terminal event token was invalid");

  // Surrounding line breaks are white space and trimmed away.
  setenv("CORVANTA_TERMINAL_EVENTS_TOKEN", "\nabc\n", 1);
  token = read_events_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "abc");

  setenv("CORVANTA_TERMINAL_EVENTS_TOKEN", "   ", 1);
  token = read_events_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "CORVANTA_TERMINAL_EVENTS_TOKEN was missing");

  unsetenv("CORVANTA_TERMINAL_ID");
  auto id = required_environment_value("CORVANTA_TERMINAL_ID", kTargetIdMaxChars);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "CORVANTA_TERMINAL_ID was missing");
}

TEST(HookPayload, HookNamesMapToKindsExactly) {
  const std::pair<std::string, std::string> cases[] = {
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
      {"STOP", ""},
      {"notification", ""},
      {"PreToolUse", ""},
      {"StopFailure", ""},
      {"Stop ", ""},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(std::string(provider_event_kind(name).value_or("")), kind) << name;
  }
}

TEST(HookPayload, ChecksTheDocumentAndItsHookName) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hook_event_name":"  Stop\n"})", "Stop|turn.completed"},
      {R"({"hook_event_name":"stop","x":[1,{"y":null}]})", "stop|turn.stopped"},
      {"", "!provider event was not JSON: "},
      {R"({"hook_event_name":"Stop",})", "!provider event was not JSON: "},
      {R"({"hook_event_name":"Stop"} x)", "!provider event was not JSON: "},
      {"\"Stop\"", "!provider event was not an object"},
      {R"([{"hook_event_name":"Stop"}])", "!provider event was not an object"},
      {"{}", "!provider event name was missing"},
      {R"({"hook_event_name":null})", "!provider event name was missing"},
      {R"({"hook_event_name":7})", "!provider event name was missing"},
      {R"({"hook_event_name":" \t "})", "!provider event name was missing"},
      {R"({"hook_event_name":"PreToolUse"})", "!provider event is not supported"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_hook_payload(text);
    std::string seen = parsed ? parsed->hook_name + "|" + parsed->kind : "!" + parsed.error();
    // The parser's own text after "not JSON: " is not pinned down.
    if (expected.back() == ' ') seen = seen.substr(0, expected.size());
    EXPECT_EQ(seen, expected) << text;
  }
}

TEST(HookPayload, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"hook_event_name":"Stop","x":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}";
  auto parsed = parse_hook_payload(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "provider event was not JSON: recursion limit exceeded");

  std::string fits = R"({"hook_event_name":"Stop","x":)" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_TRUE(parse_hook_payload(fits));
}

TEST(HookPayload, OnlyClaudeCodeUrlElicitationsAreLeftToTheAgent) {
  const struct {
    std::string provider;
    std::string payload;
    bool skipped;
  } cases[] = {
      {"claude-code", R"({"hook_event_name":"Elicitation","mode":"url"})", true},
      {"claude-code", R"({"hook_event_name":" Elicitation ","mode":"url"})", true},
      {"claude-code", R"({"hook_event_name":"Elicitation","mode":"form"})", false},
      {"claude-code", R"({"hook_event_name":"Elicitation","mode":["url"]})", false},
      {"claude-code", R"({"hook_event_name":"Elicitation"})", false},
      {"claude-code", R"({"hook_event_name":"ElicitationResult","mode":"url"})", false},
      {"codex", R"({"hook_event_name":"Elicitation","mode":"url"})", false},
  };
  for (const auto& c : cases) {
    auto hook = parse_hook_payload(c.payload);
    ASSERT_TRUE(hook) << c.payload;
    EXPECT_EQ(is_browser_elicitation(c.provider, *hook), c.skipped) << c.provider << c.payload;
  }
}

TEST(HookEnvelope, OccurredAtUsesTheShortestExactFraction) {
  const std::int64_t second = 1700000000;  // 2023-11-14T22:13:20Z
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {123000000, "2023-11-14T22:13:20.123+00:00"},
      {1000000, "2023-11-14T22:13:20.001+00:00"},
      {123456000, "2023-11-14T22:13:20.123456+00:00"},
      {1000, "2023-11-14T22:13:20.000001+00:00"},
      {123456789, "2023-11-14T22:13:20.123456789+00:00"},
      {1, "2023-11-14T22:13:20.000000001+00:00"},
      {100000000, "2023-11-14T22:13:20.100+00:00"},
  };
  for (const auto& [nanos, expected] : cases) {
    EXPECT_EQ(format_occurred_at(second, nanos), expected) << nanos;
  }
  EXPECT_EQ(format_occurred_at(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_occurred_at(951782400, 0), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(format_occurred_at(-1, 500000000), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_occurred_at(253402300799, 0), "9999-12-31T23:59:59+00:00");

  std::string now = current_occurred_at();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(now[10], 'T');
}

TEST(HookEnvelope, SessionFactsTakeTheFirstNonBlankText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "{}"},
      {R"({"session_id":" s1 ","conversation_id":"c1"})", R"({"id":"s1"})"},
      {R"({"session_id":"  ","conversation_id":"c1"})", R"({"id":"c1"})"},
      {R"({"session_id":7,"conversation_id":"c1"})", R"({"id":"c1"})"},
      {R"({"turn_id":"t","prompt_id":"p","generation_id":"g"})", R"({"turnId":"t"})"},
      {R"({"turn_id":null,"prompt_id":"p","generation_id":"g"})", R"({"turnId":"p"})"},
      {R"({"turn_id":"","prompt_id":" ","generation_id":"g"})", R"({"turnId":"g"})"},
      {R"({"cwd":"/w","model":"m","permission_mode":"default","source":"startup"})",
       R"({"cwd":"/w","model":"m","permissionMode":"default","source":"startup"})"},
      {R"({"cwd":"","model":{"id":"m"},"permission_mode":true,"source":null})", "{}"},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(session_facts(HookJson::parse(payload)).dump(), expected) << payload;
  }
}

TEST(HookEnvelope, MembersAreWrittenInByteOrderOfTheirKeys) {
  HookEnvelopeFields fields;
  fields.id = "2f1c3a9e-0000-4000-8000-000000000001";
  fields.occurred_at = "2023-11-14T22:13:20.123+00:00";
  fields.provider = "claude-code";
  fields.kind = "input.permission-requested";
  fields.blocking = true;
  fields.terminal_id = "term-1";
  fields.channel_id = "chan-1";
  fields.workspace_id = "ws-1";
  auto payload = HookJson::parse(
      "{\"zeta\":1,\"\xc3\xa9t\xc3\xa9\":2,\"Zulu\":3,\"alpha\":{\"b\":1,\"a\":2},"
      "\"transcript_path\":\"/t.jsonl\",\"transcriptPath\":\"kept\","
      "\"hook_event_name\":\"PermissionRequest\",\"session_id\":\"s1\"}");
  EXPECT_EQ(build_hook_envelope(fields, payload).dump(),
            "{\"blocking\":true,"
            "\"event\":{\"Zulu\":3,\"alpha\":{\"a\":2,\"b\":1},"
            "\"hook_event_name\":\"PermissionRequest\",\"session_id\":\"s1\","
            "\"transcriptPath\":\"kept\",\"zeta\":1,\"\xc3\xa9t\xc3\xa9\":2},"
            "\"id\":\"2f1c3a9e-0000-4000-8000-000000000001\","
            "\"kind\":\"input.permission-requested\","
            "\"occurredAt\":\"2023-11-14T22:13:20.123+00:00\","
            "\"provider\":\"claude-code\","
            "\"schema\":\"corvanta.terminal-event.v1\","
            "\"session\":{\"id\":\"s1\"},"
            "\"terminal\":{\"channelId\":\"chan-1\",\"id\":\"term-1\",\"workspaceId\":\"ws-1\"}}");

  fields.channel_id.reset();
  fields.workspace_id.reset();
  fields.blocking = false;
  auto envelope = build_hook_envelope(fields, HookJson::parse(R"({"hook_event_name":"Stop"})"));
  EXPECT_EQ(envelope["terminal"].dump(), R"({"id":"term-1"})");
  EXPECT_EQ(envelope["session"].dump(), "{}");
  EXPECT_EQ(envelope["blocking"], false);
}

}  // namespace
}  // namespace corvanta
