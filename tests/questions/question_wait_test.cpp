/*
 * Runs agents' requests against the real receiver and follows each from the held connection to its
 * end. A question is posted, the test waits for its provider event, and then an answer, a
 * forgotten terminal or the deadline ends the wait. The agent sees 200 with the decision or 204
 * without one, while the app side sees a settled event and the list of open questions. Tests wait
 * for the provider event before they act on a question, because the request is handled
 * concurrently.
 */
#include <gtest/gtest.h>

#include <string>

#include "receiver_fixture.h"
#include "terminals/questions/question_commands.h"

namespace corvanta::testing {
namespace {

// Emitted events are counted from the start of a test, so later waits in the same test ask for a
// higher number.
constexpr const char* kSettled = "corvanta-terminal-provider-event-settled";
constexpr const char* kProviderEvent = "corvanta-terminal-provider-event";

// Agents' requests held over loopback HTTP until an answer or the deadline.
class QuestionWaitTest : public ReceiverTest {
 protected:
  // Returns the status instead of asserting on it, so tests can also read why an answer was
  // refused.
  Status answer(const std::string& event_id, ProviderDecision decision) {
    return terminal_answer_event(*terminal_runtime_, *questions_, event_id, decision);
  }

  std::vector<Json> settled() { return emitted(kSettled); }
};

TEST_F(QuestionWaitTest, TheUsersDecisionReachesTheWaitingAgent) {
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  auto connection = send_event(claude, envelope(claude, "input.permission-requested", "perm"));
  // The question must have been registered before it is answered; without this wait the answer
  // could overtake the request.
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 1));

  ASSERT_TRUE(answer("perm", ProviderDecision{"deny", "not now", Json{{"k", 1}}}));
  HttpReply reply = connection->read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reply.body, R"({"action":"deny","message":"not now","content":{"k":1}})");

  auto events = settled();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventId"], "perm");
  EXPECT_EQ(events[0]["resolution"], "answered");

  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  auto plain = send_event(codex, envelope(codex, "input.permission-requested", "allowed"));
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 2));
  ASSERT_TRUE(answer("allowed", ProviderDecision{"allow", std::nullopt, nullptr}));
  // An absent message or content is still written, as null, so the agent gets the same three keys
  // each time.
  EXPECT_EQ(plain->read_reply().body, R"({"action":"allow","message":null,"content":null})");
}

// An agent may stop waiting on the connection yet still wait in its
// terminal (Codex posts and goes on): the question stays in the Inbox until
// it is decided, and only the answer learns that the agent has gone.
TEST_F(QuestionWaitTest, AQuestionOutlivesTheAgentsConnection) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  auto connection = send_event(codex, envelope(codex, "input.permission-requested", "perm"));
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 1));
  connection->close();
  // Half a second without a settled event shows that the hang-up alone does not end the question.
  // The wait in this fixture must be longer than that, or the deadline would settle it here.
  EXPECT_FALSE(wait_until([&] { return !settled().empty(); }, std::chrono::milliseconds(500)));
  auto listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // The failed delivery is what ends the question: the caller gets the error, and the question is
  // settled as dismissed and leaves the list.
  EXPECT_EQ(answer("perm", ProviderDecision{"allow", std::nullopt, nullptr}).error(),
            "the provider stopped waiting for this answer");
  ASSERT_TRUE(wait_for_emitted(kSettled, 1));
  EXPECT_EQ(settled()[0]["resolution"], "dismissed");
  listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Checked again after the listing, so that reading the list does not settle the question twice.
  EXPECT_EQ(settled().size(), 1u);
}

TEST_F(QuestionWaitTest, ForgettingTheTerminalReleasesTheAgentUnanswered) {
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  auto connection = send_event(claude, envelope(claude, "input.elicitation-requested", "elic"));
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 1));
  auto listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // What the runtime does as the terminal's session ends.
  questions_->forget_terminal_questions({claude.id});
  // The agent is let go with 204 and no decision. No settled event goes out either, unlike at a
  // deadline, yet the question still leaves the list.
  EXPECT_EQ(connection->read_reply().status, 204);
  EXPECT_TRUE(settled().empty());
  listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(QuestionWaitTest, The129thWaitingQuestionIsTurnedAwayUntilAPlaceIsFree) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  // Holds the connections open so that a reply can still be read from the first one later.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 128; ++i) {
    waiting.push_back(
        send_event(codex, envelope(codex, "input.permission-requested", "w" + std::to_string(i))));
  }
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 128));

  const Json extra = envelope(codex, "input.permission-requested", "extra");
  EXPECT_EQ(post_event(codex, extra).status, 429);
  // Non-blocking events still get through.
  EXPECT_EQ(post_event(codex, envelope(codex, "turn.completed")).status, 202);

  ASSERT_TRUE(answer("w0", ProviderDecision{"allow", std::nullopt, nullptr}));
  // Reading this reply first means the retry is sent only after the request for w0 has ended and
  // given up its place.
  EXPECT_EQ(waiting[0]->read_reply().status, 200);
  auto retry = send_event(codex, extra);
  // 130 is the 128 first questions, the turn.completed event and the retried question. The retry
  // carries the same event ID as the refused post, so a refusal must not leave that ID behind as
  // already seen.
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 130));
  ASSERT_TRUE(answer("extra", ProviderDecision{"deny", std::nullopt, nullptr}));
  EXPECT_EQ(retry->read_reply().status, 200);
}

class ShortWaitTest : public QuestionWaitTest {
 protected:
  // Long enough for a test to act on an open question, and short enough to wait out.
  std::chrono::milliseconds answer_wait() const override { return std::chrono::milliseconds(300); }
};

TEST_F(ShortWaitTest, AnUnansweredQuestionEndsAtItsDeadline) {
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  // Taken before the post, so the measured time cannot come out shorter than the hold itself.
  const auto started = std::chrono::steady_clock::now();
  HttpReply reply = post_event(claude, envelope(claude, "input.permission-requested", "perm"));
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  auto events = settled();
  // There is no wait here, so the settled event has to be out by the time the agent has read its
  // 204.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["resolution"], "dismissed");
  EXPECT_EQ(answer("perm", ProviderDecision{"allow", std::nullopt, nullptr}).error(),
            "this terminal question is no longer waiting for an answer");
  auto listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(ShortWaitTest, AQuestionWhoseAgentHungUpStillEndsAtItsDeadline) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  auto connection = send_event(codex, envelope(codex, "input.permission-requested", "perm"));
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 1));
  connection->close();
  // With the agent gone, the deadline alone settles the question. The later answer then gets the
  // "no longer waiting" error, not the one about a provider that stopped waiting.
  ASSERT_TRUE(wait_for_emitted(kSettled, 1));
  EXPECT_EQ(settled()[0]["resolution"], "dismissed");
  EXPECT_EQ(answer("perm", ProviderDecision{"allow", std::nullopt, nullptr}).error(),
            "this terminal question is no longer waiting for an answer");
}

TEST_F(ShortWaitTest, ResolvingDoesNotReleaseTheAgent) {
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  auto connection = send_event(claude, envelope(claude, "input.permission-requested", "perm"));
  ASSERT_TRUE(wait_for_emitted(kProviderEvent, 1));
  ASSERT_TRUE(terminal_resolve_provider_event(*terminal_runtime_, *questions_, "perm", "answered"));
  // Resolving records an outcome but carries no decision, so the agent's reply is 204 and not 200.
  EXPECT_EQ(connection->read_reply().status, 204);
  auto events = settled();
  // The deadline that follows must not add a dismissed event to a question already marked as
  // answered.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["resolution"], "answered");
}

}  // namespace
}  // namespace corvanta::testing
