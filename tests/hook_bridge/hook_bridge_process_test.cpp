// The real executable in hook mode against a loopback stand-in for the
// desktop's event receiver.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "event_server.h"
#include "terminals/hook_bridge/hook_json.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::EventServer;
using testing::http_response;
using testing::IdleListener;
using testing::ProcessOptions;
using testing::ProcessResult;

constexpr const char* kPermissionRequest =
    R"({"session_id":"s-1","transcript_path":"/home/u/.claude/t.jsonl","cwd":"/work/app",)"
    R"("permission_mode":"default","hook_event_name":"PermissionRequest","prompt_id":"p-1",)"
    R"("tool_name":"Bash","tool_input":{"command":"ls","description":"List"}})";

ProcessOptions hook_options(const std::string& url, std::string payload,
                            std::optional<std::string> debug = "1") {
  ProcessOptions options;
  options.env = {
      {"CORVANTA_TERMINAL_EVENTS_URL", url},
      {"CORVANTA_TERMINAL_EVENTS_TOKEN", "token-abc"},
      {"CORVANTA_TERMINAL_ID", "term-1"},
      {"CORVANTA_CHANNEL_ID", "chan-1"},
      {"CORVANTA_WORKSPACE_ID", std::nullopt},
      {"CORVANTA_TERMINAL_EVENTS_DEBUG", debug},
  };
  options.stdin_data = std::move(payload);
  return options;
}

ProcessResult run_hook(const std::string& provider, const std::string& delivery,
                       const ProcessOptions& options) {
  return testing::run_process({testing::corvanta_executable(), "--terminal-hook", "--provider",
                               provider, "--delivery", delivery},
                              options);
}

// Splits a recorded request into its head (with the final CR LF CR LF) and body.
std::pair<std::string, std::string> split_request(const std::string& request) {
  auto end = request.find("\r\n\r\n");
  if (end == std::string::npos) return {request, ""};
  return {request.substr(0, end + 4), request.substr(end + 4)};
}

TEST(HookBridgeProcess, PostsTheEnvelopeWithAnExactRequestHead) {
  EventServer server(http_response(202));
  std::string url = server.url("/v1/terminal-events?x=1");
  auto result = run_hook("claude-code", "async", hook_options(url, kPermissionRequest));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  auto request = server.request();
  ASSERT_TRUE(request);
  auto [head, body] = split_request(*request);
  EXPECT_EQ(head, "POST /v1/terminal-events?x=1 HTTP/1.1\r\n"
                  "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                  "Authorization: Bearer token-abc\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n"
                  "Connection: close\r\n\r\n");

  auto envelope = HookJson::parse(body);
  EXPECT_EQ(envelope.dump(), body) << "compact, keys in byte order";
  EXPECT_TRUE(std::regex_match(envelope["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(
      envelope["occurredAt"].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  envelope.erase("id");
  envelope.erase("occurredAt");
  auto expected_event = HookJson::parse(kPermissionRequest);
  expected_event.erase("transcript_path");
  EXPECT_EQ(envelope, HookJson({
                          {"schema", "corvanta.terminal-event.v1"},
                          {"provider", "claude-code"},
                          {"kind", "input.permission-requested"},
                          {"blocking", false},
                          {"terminal", {{"id", "term-1"}, {"channelId", "chan-1"}}},
                          {"session",
                           {{"id", "s-1"},
                            {"turnId", "p-1"},
                            {"cwd", "/work/app"},
                            {"permissionMode", "default"}}},
                          {"event", expected_event},
                      }));
}

TEST(HookBridgeProcess, AcceptsExactlyOneMebibyteOfPayload) {
  std::string payload = R"({"hook_event_name":"Stop","session_id":"s-1"})";
  payload.resize(1048576, ' ');
  {
    EventServer server(http_response(202));
    auto result = run_hook("codex", "async", hook_options(server.url(), payload));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    auto request = server.request();
    ASSERT_TRUE(request);
    auto envelope = HookJson::parse(split_request(*request).second);
    EXPECT_EQ(envelope["kind"], "turn.completed");
  }
  {
    IdleListener listener;
    payload.push_back(' ');
    auto result = run_hook(
        "codex", "async",
        hook_options("http://127.0.0.1:" + std::to_string(listener.port()) + "/", payload));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "[corvanta terminal events] provider event exceeded size limit\n");
    EXPECT_FALSE(listener.was_connected());
  }
}

TEST(HookBridgeProcess, RefusedEndpointsAndSkippedHooksNeverConnect) {
  IdleListener listener;
  const std::string port = std::to_string(listener.port());
  const struct {
    std::string provider;
    std::string url;
    std::string payload;
    std::string err;
  } cases[] = {
      {"claude-code", "http://LOCALHOST:" + port + "/", kPermissionRequest,
       "terminal event endpoint was not loopback"},
      {"claude-code", "http://user@127.0.0.1:" + port + "/", kPermissionRequest,
       "terminal event endpoint was invalid"},
      {"claude-code", "https://127.0.0.1:" + port + "/", kPermissionRequest,
       "terminal event endpoint must use HTTP loopback"},
      {"claude-code", "http://127.0.0.1:" + port + "/", "[]", "provider event was not an object"},
      {"claude-code", "http://127.0.0.1:" + port + "/", R"({"hook_event_name":"PreToolUse"})",
       "provider event is not supported"},
      // Claude Code answers URL questions in its own browser flow.
      {"claude-code", "http://127.0.0.1:" + port + "/",
       R"({"hook_event_name":"Elicitation","mode":"url","url":"https://x.example"})", ""},
  };
  for (const auto& c : cases) {
    auto result = run_hook(c.provider, "blocking", hook_options(c.url, c.payload));
    EXPECT_EQ(result.exit_code, 0) << c.url;
    EXPECT_EQ(result.out, "") << c.url;
    EXPECT_EQ(result.err, c.err.empty() ? "" : "[corvanta terminal events] " + c.err + "\n")
        << c.url;
    EXPECT_FALSE(listener.was_connected()) << c.url << " " << c.payload;
  }
}

TEST(HookBridgeProcess, BlockingPermissionRequestPrintsTheDecision) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"allow","message":null,"content":null})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {R"({"action":"deny","message":"Not on main","content":null})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Not on main"},"hookEventName":"PermissionRequest"}})"},
  };
  for (const auto& [answer, printed] : cases) {
    EventServer server(http_response(200, answer));
    auto result = run_hook("claude-code", "blocking", hook_options(server.url(), kPermissionRequest));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, printed + "\n");
    EXPECT_EQ(result.err, "");
    auto request = server.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(HookJson::parse(split_request(*request).second)["blocking"], true);
  }
}

TEST(HookBridgeProcess, AnswersThatAreNotDecisionsPrintNothing) {
  const struct {
    std::string delivery;
    std::string response;
    std::string err;
  } cases[] = {
      // Only blocking calls print.
      {"async", http_response(200, R"({"action":"allow"})"), ""},
      {"blocking", http_response(204), ""},
      {"blocking", http_response(429), ""},
      {"blocking", http_response(200, "not json"), "desktop answer was not JSON: "},
      {"blocking", "garbage", "desktop returned an invalid HTTP response"},
      {"blocking", http_response(200, std::string(65537, ' ')),
       "desktop answer exceeded size limit"},
  };
  for (const auto& c : cases) {
    EventServer server(c.response);
    auto result = run_hook("claude-code", c.delivery, hook_options(server.url(), kPermissionRequest));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "") << c.response.substr(0, 40);
    std::string expected = c.err.empty() ? "" : "[corvanta terminal events] " + c.err;
    EXPECT_EQ(result.err.substr(0, expected.size()), expected) << c.response.substr(0, 40);
    EXPECT_EQ(result.err.empty(), expected.empty());
  }
}

TEST(HookBridgeProcess, AsyncRequestGivesUpOnAHeldAnswerAfterTwoSeconds) {
  EventServer server(std::nullopt);
  auto started = std::chrono::steady_clock::now();
  auto result = run_hook("codex", "async", hook_options(server.url(), kPermissionRequest));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "[corvanta terminal events] could not read desktop answer: "
            "Resource temporarily unavailable (os error 11)\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(testing::wait_until([&] { return server.client_closed(); }));
}

TEST(HookBridgeProcess, FailuresReachStandardErrorOnlyInDebugMode) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"0", false}, {"true", false}, {" 1", false},
      {"1 ", false},         {"11", false}, {"1", true},
  };
  for (const auto& [debug, reported] : cases) {
    auto result = run_hook("cursor", "async",
                           hook_options("http://127.0.0.1:1/", "{}", debug));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              reported ? "[corvanta terminal events] provider event name was missing\n" : "")
        << debug.value_or("(unset)");
  }

  ProcessOptions missing = hook_options("http://127.0.0.1:1/", "{}");
  missing.env["CORVANTA_TERMINAL_ID"] = " \t";
  auto result = run_hook("cursor", "async", missing);
  EXPECT_EQ(result.err, "[corvanta terminal events] CORVANTA_TERMINAL_ID was missing\n");
}

}  // namespace
}  // namespace corvanta
