/*
 * Runs the real executable in hook mode against a live receiver and checks both ends: the event
 * the receiver emits and what the hook prints for its agent. The connection details go in through
 * the environment and the agent's payload through standard input. One test answers a blocking hook
 * while it waits; the other lets an asynchronous hook finish by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "receiver_fixture.h"
#include "terminals/questions/question_commands.h"

namespace corvanta::testing {
namespace {

constexpr const char* kProviderEvent = "corvanta-terminal-provider-event";

// The real hook bridge posting to the receiver, as an agent's hook runs it.
class HookRoundTripTest : public ReceiverTest {
 protected:
  // The hook learns from these variables where to post, with which token and for which terminal.
  // No scope ID is among them.
  ProcessOptions hook_options(const TerminalRecord& record, const Json& payload) {
    ProcessOptions options;
    options.env["CORVANTA_TERMINAL_EVENTS_URL"] =
        "http://127.0.0.1:" + std::to_string(port_) + "/v1/terminal-events";
    options.env["CORVANTA_TERMINAL_EVENTS_TOKEN"] = token_of(record);
    options.env["CORVANTA_TERMINAL_ID"] = record.id;
    options.env["CORVANTA_CHANNEL_ID"] = record.channel_id;
    options.env["CORVANTA_WORKSPACE_ID"] = record.workspace_id;
    options.env["CORVANTA_TERMINAL_EVENTS_DEBUG"] = "1";
    options.stdin_data = json_compact(payload);
    return options;
  }

  static std::vector<std::string> hook_argv(const char* provider, const char* delivery) {
    return {corvanta_executable(), "--terminal-hook", "--provider", provider, "--delivery",
            delivery};
  }
};

TEST_F(HookRoundTripTest, APermissionAnswerReachesTheAgentsHook) {
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  // Runs in the background because a blocking hook ends only after its answer; waiting for its
  // exit here would leave nobody to give one.
  BackgroundProcess hook(hook_argv("claude-code", "blocking"),
                         hook_options(claude, Json{{"hook_event_name", "PermissionRequest"},
                                                   {"session_id", "s-1"},
                                                   {"transcript_path", "/tmp/t.jsonl"},
                                                   {"tool_name", "Bash"}}));
  // The answer needs the event's ID, so the event must have arrived first.
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 1)) << hook.err();
  const Json event = emitted(kProviderEvent)[0];
  EXPECT_EQ(event["kind"], "input.permission-requested");
  EXPECT_EQ(event["blocking"], true);
  EXPECT_EQ(event["event"]["tool_name"], "Bash");

  ASSERT_TRUE(terminal_answer_event(*terminal_runtime_, *questions_, event["id"],
                                    ProviderDecision{"deny", "not that", nullptr}));
  auto done = hook.wait(std::chrono::seconds(20));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0);
  // The agent reads this text, so the whole output is compared, including the line break at its
  // end.
  EXPECT_EQ(hook.out(),
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not that"},)"
            R"("hookEventName":"PermissionRequest"}})"
            "\n");
  EXPECT_EQ(hook.err(), "");
}

TEST_F(HookRoundTripTest, AnAsynchronousHookIsAcceptedWithoutWaiting) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  // Returns when the hook has exited, so the event is looked up below without waiting for it.
  auto done = run_process(hook_argv("codex", "async"),
                          hook_options(codex, Json{{"hook_event_name", "Stop"},
                                                   {"last_assistant_message", "Shall I?"}}));
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "");
  auto events = emitted(kProviderEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "turn.completed");
  // The hook was given no scope ID, so this value comes from the terminal's record.
  EXPECT_EQ(events[0]["terminal"]["scopeId"], codex.scope_id);
}

}  // namespace
}  // namespace corvanta::testing
