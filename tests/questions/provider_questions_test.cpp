/*
 * Feeds provider events straight into the question tables and checks what comes out: the events
 * emitted for the UI, the listing, the answer slots and the error texts. A test usually adds
 * terminals, adjusts their records with put_record, passes events through accept, then resolves,
 * answers, forgets or prunes them. What was emitted adds up during a test, so expected lists of
 * settled ids grow from step to step, in the order of settling. Where a request waits for an
 * answer, the test keeps the slot that accept returned and plays the waiting side with on_ready,
 * send and close.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "receiver_fixture.h"
#include "terminals/event_receiver/provider_event_envelope.h"
#include "terminals/questions/question_commands.h"

namespace corvanta::testing {
namespace {

// These names must match the emitted ones letter for letter. With a misspelt name, a check that
// nothing was settled would pass for the wrong reason.
constexpr const char* kSettled = "corvanta-terminal-provider-event-settled";
constexpr const char* kProviderEvent = "corvanta-terminal-provider-event";
constexpr const char* kChanged = "corvanta-terminal-changed";

// The tables driven directly, as the receiver would after admitting events.
class ProviderQuestionsTest : public ReceiverTest {
 protected:
  // Goes through JSON, the decoder and normalize_envelope instead of filling in the struct, so the
  // tables get what those steps produce. Tests that need a special time or session overwrite the
  // field afterwards.
  ProviderEventEnvelope normalised(const TerminalRecord& record, const std::string& kind,
                                   const Json& event, const std::string& id = "") {
    Json sent = envelope(record, kind, id);
    // A null event keeps whatever envelope() put there, while an empty object replaces it.
    if (!event.is_null()) sent["event"] = event;
    ProviderEventEnvelope decoded = envelope_from_json(sent);
    normalize_envelope(decoded, record);
    return decoded;
  }

  // The result matters for requests that wait, since it carries the slot; for other events the
  // tests drop it.
  EventAcceptance accept(const TerminalRecord& record, const std::string& kind,
                         const Json& event = nullptr, const std::string& id = "") {
    return questions_->accept_provider_event(*terminal_runtime_,
                                             normalised(record, kind, event, id), record);
  }

  // Uses the command rather than the table, so its checks apply too: it fails while terminals are
  // disabled and reports an event of a foreign scope as not found.
  Status resolve(const std::string& event_id, std::string_view resolution) {
    return terminal_resolve_provider_event(*terminal_runtime_, *questions_, event_id, resolution);
  }

  // Repeats are kept, so an event settled twice would show up as an extra id.
  std::vector<std::string> settled_ids() {
    std::vector<std::string> ids;
    for (const Json& settled : emitted(kSettled)) ids.push_back(settled["eventId"]);
    return ids;
  }

  // ASSERT macros work only in functions returning void, so a failed listing is reported with
  // EXPECT and the result is tested again before it is read. On failure the list is empty.
  std::vector<std::string> listed_ids() {
    auto listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    if (listed) {
      for (const Json& event : *listed) ids.push_back(event["id"]);
    }
    return ids;
  }
};

// The tool use id is the key that pairs a resolution with its request. Without one, a resolution
// counts only if its own terminal has exactly one candidate.
TEST_F(ProviderQuestionsTest, AResolutionWithoutKeySettlesOnlyAnUnambiguousRequest) {
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  const TerminalRecord other = add_terminal(TerminalProvider::cursor);
  accept(cursor, "input.permission-requested", Json{{"tool_use_id", "a"}}, "req-a");
  accept(cursor, "input.permission-requested", Json{{"tool_use_id", "b"}}, "req-b");
  accept(other, "input.permission-requested", Json::object(), "req-other");

  // Both req-a and req-b could be meant, so neither is settled.
  accept(cursor, "input.permission-resolved", Json::object());
  EXPECT_TRUE(settled_ids().empty());

  // The key is spelt differently here and padded with spaces, yet it has to match the request's
  // tool_use_id "b".
  accept(cursor, "input.permission-resolved", Json{{"toolUseId", " b "}});
  EXPECT_EQ(settled_ids(), std::vector<std::string>{"req-b"});

  // One candidate is left, so a resolution without key is unambiguous now.
  accept(cursor, "input.permission-resolved", Json::object());
  // req-other is still open at this point, so requests of other terminals do not make a resolution
  // ambiguous.
  EXPECT_EQ(settled_ids(), (std::vector<std::string>{"req-b", "req-a"}));

  // A key that matches nothing settles nothing.
  accept(other, "input.permission-resolved", Json{{"tool_use_id", "zzz"}});
  // This terminal has a single open request, which a resolution without key would settle. An
  // unmatched key must not fall back to that rule.
  EXPECT_EQ(settled_ids().size(), 2u);
  // The open request is for a permission, so a resolution of the elicitation kind leaves it alone
  // even though it is the only one.
  accept(other, "input.elicitation-resolved", Json::object());
  EXPECT_EQ(settled_ids().size(), 2u);
  EXPECT_EQ(emitted(kSettled)[0]["resolution"], "answered");
  EXPECT_EQ(emitted(kSettled)[0]["terminalId"], cursor.id);
}

TEST_F(ProviderQuestionsTest, APromptSettlesOnlyTheNewestEndOfTurnQuestion) {
  // Both terminals use the same provider, so only the terminal's id can keep q-other out of the
  // result.
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  const TerminalRecord other = add_terminal(TerminalProvider::codex);
  accept(codex, "turn.completed", Json{{"last_assistant_message", "Shall I go on?"}}, "q1");
  accept(codex, "turn.completed", Json{{"last_assistant_message", "And then?"}}, "q2");
  // The newest event, but its message asks nothing. The first prompt must pass over it and settle
  // q2.
  accept(codex, "turn.completed", Json{{"last_assistant_message", "Done."}}, "plain");
  accept(other, "turn.completed", Json{{"last_assistant_message", "Other?"}}, "q-other");

  accept(codex, "turn.prompt-submitted", Json::object());
  EXPECT_EQ(settled_ids(), std::vector<std::string>{"q2"});
  accept(codex, "turn.prompt-submitted", Json::object());
  EXPECT_EQ(settled_ids(), (std::vector<std::string>{"q2", "q1"}));
  // With q2 and q1 gone, a third prompt finds no question on this terminal and touches neither
  // "plain" nor q-other.
  accept(codex, "turn.prompt-submitted", Json::object());
  EXPECT_EQ(settled_ids().size(), 2u);
}

TEST_F(ProviderQuestionsTest, EventsAreSettledOnce) {
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  accept(cursor, "input.permission-requested", Json::object(), "req");
  ASSERT_TRUE(resolve("req", "dismissed"));
  // Resolving again succeeds but changes nothing: the first resolution, "dismissed", stands and no
  // second event goes out.
  ASSERT_TRUE(resolve("req", "answered"));
  accept(cursor, "input.permission-resolved", Json::object());
  auto settled = emitted(kSettled);
  ASSERT_EQ(settled.size(), 1u);
  // Compared as text, so the order of the fields is checked along with their values.
  EXPECT_EQ(json_compact(settled[0]),
            R"({"eventId":"req","terminalId":")" + cursor.id + R"(","resolution":"dismissed"})");
}

TEST_F(ProviderQuestionsTest, RecordingAnnouncesTheEventAndTellsTheObserver) {
  struct Observer : TerminalObserver {
    void record_changed(const TerminalRecord&) override {}
    // Keeps the ids of both arguments, so the test can tell that the observer got the right
    // terminal with the event.
    void provider_event(const TerminalRecord& record,
                        const ProviderEventEnvelope& envelope) override {
      seen.emplace_back(record.id, envelope.id);
    }
    void prompt_sent(const TerminalRecord&, const std::string&, const std::string&) override {}
    std::vector<std::pair<std::string, std::string>> seen;
  };
  auto observer = std::make_shared<Observer>();
  terminal_runtime_->set_observer(observer);
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  accept(codex, "turn.completed", Json::object(), "e1");
  ASSERT_EQ(emitted(kProviderEvent).size(), 1u);
  EXPECT_EQ(emitted(kProviderEvent)[0]["id"], "e1");
  EXPECT_EQ(observer->seen, (std::vector<std::pair<std::string, std::string>>{{codex.id, "e1"}}));
  // Detaches the observer before the fixture is torn down, so that nothing sent during teardown
  // reaches it.
  terminal_runtime_->set_observer(nullptr);
}

TEST_F(ProviderQuestionsTest, ASessionStartAdoptsTheIdOnlyWhenTheTerminalMayResumeIt) {
  const std::string uuid = "0b7e3d5a-3c1f-4a57-9a53-2d0f3c9e8b11";
  const std::string other_uuid = "5d1c7f0e-8a2b-4c3d-9e4f-1a2b3c4d5e6f";
  // The booleans, the purpose and `saved` describe the record before the event; the expected
  // fields describe it afterwards. session_id is Json so that a row can send something other than
  // a string.
  struct Case {
    const char* name;
    TerminalProvider provider;
    TerminalPurpose purpose;
    bool verified;
    bool established;
    std::optional<std::string> saved;
    Json session_id;
    std::optional<std::string> expected;
    bool expected_established;
  };
  // The Claude Code rows differ from the others in having a saved id. Until the session is
  // established, only that same id is accepted: other_uuid leaves uuid saved and unestablished,
  // while uuid itself establishes it. Once established, the terminal follows a change to
  // other_uuid but still refuses "not-a-uuid". For Codex, " thread-1 " is trimmed before it is
  // saved, and an id with a leading dash is refused.
  const std::vector<Case> cases = {
      {"codex adopts", TerminalProvider::codex, TerminalPurpose::work, true, false, std::nullopt,
       " thread-1 ", "thread-1", true},
      {"cursor adopts", TerminalProvider::cursor, TerminalPurpose::work, true, false, std::nullopt,
       "chat-1", "chat-1", true},
      {"claude fresh id", TerminalProvider::claude_code, TerminalPurpose::work, true, false, uuid,
       other_uuid, uuid, false},
      {"claude launched id", TerminalProvider::claude_code, TerminalPurpose::work, true, false,
       uuid, uuid, uuid, true},
      {"claude established", TerminalProvider::claude_code, TerminalPurpose::work, true, true,
       uuid, other_uuid, other_uuid, true},
      {"claude invalid id", TerminalProvider::claude_code, TerminalPurpose::work, true, true, uuid,
       "not-a-uuid", uuid, true},
      {"resume unverified", TerminalProvider::codex, TerminalPurpose::work, false, false,
       std::nullopt, "thread-1", std::nullopt, false},
      {"setup terminal", TerminalProvider::codex, TerminalPurpose::plugin_setup, true, false,
       std::nullopt, "thread-1", std::nullopt, false},
      {"kimi never", TerminalProvider::kimi_code, TerminalPurpose::work, true, false,
       std::nullopt, "session-1", std::nullopt, false},
      {"codex invalid id", TerminalProvider::codex, TerminalPurpose::work, true, false,
       std::nullopt, "-starts-with-dash", std::nullopt, false},
      {"not a string", TerminalProvider::codex, TerminalPurpose::work, true, false, std::nullopt,
       42, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRecord record = add_terminal(c.provider);
    record.purpose = c.purpose;
    record.resume_capability_verified = c.verified;
    record.provider_session_established = c.established;
    record.provider_session_id = c.saved;
    put_record(record);
    // Counted after put_record, because emitted events add up over the cases and only those caused
    // by the session start matter below.
    const std::size_t announced = emitted(kChanged).size();

    ProviderEventEnvelope sent = normalised(record, "session.started", Json::object());
    // Set after normalising, so the padded id and the number 42 reach the tables exactly as
    // written in the row.
    sent.session = Json{{"id", c.session_id}};
    questions_->accept_provider_event(*terminal_runtime_, sent, record);

    // Read again from the runtime, since the local `record` still holds the state from before the
    // event.
    TerminalRecord now = *terminal_runtime_->record(record.id);
    EXPECT_EQ(now.provider_session_id, c.expected);
    EXPECT_EQ(now.provider_session_established, c.expected_established);
    // A string id touches the record even when it is refused. The "kimi never" row keeps no id,
    // yet its updated_at changes and one change is announced; 42 does neither.
    const bool touched = c.session_id.is_string();
    EXPECT_EQ(now.updated_at != record.updated_at, touched);
    EXPECT_EQ(emitted(kChanged).size(), announced + (touched ? 1 : 0));
    if (touched) {
      EXPECT_EQ(emitted(kChanged).back()["id"], record.id);
      // The history file must name the terminal by the time the call has returned.
      EXPECT_NE(read_file(host_->history_path()).find(record.id), std::string::npos);
    }
  }
}

TEST_F(ProviderQuestionsTest, TheLogKeeps128EventsAndForgetsSettledIdsWithThem) {
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  accept(cursor, "input.permission-requested", Json::object(), "first");
  ASSERT_TRUE(resolve("first", "answered"));
  // "first" and these 127 fill the log to 128. The listing shows 127, because "first" is settled
  // but still takes up a place.
  for (int i = 0; i < 127; ++i) accept(cursor, "turn.completed", Json::object());
  EXPECT_EQ(listed_ids().size(), 127u);
  // The 129th event pushes out "first", so all 128 left are unsettled. Its settled id goes too:
  // resolving it again now fails, where a settled event still in the log would have succeeded.
  accept(cursor, "turn.completed", Json::object());
  EXPECT_EQ(listed_ids().size(), 128u);
  auto missing = resolve("first", "answered");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "terminal event not found");
}

TEST_F(ProviderQuestionsTest, ListingKeepsTheOwnersUnsettledEventsInTimeOrder) {
  const TerminalRecord mine = add_terminal(TerminalProvider::cursor);
  // The next three terminals each differ from `mine` in one respect: workspace, scope or device.
  // Each of these filters is thus tested by itself.
  TerminalRecord elsewhere = add_terminal(TerminalProvider::cursor);
  elsewhere.workspace_id = "workspace-2";
  put_record(elsewhere);
  TerminalRecord foreign = add_terminal(TerminalProvider::cursor);
  foreign.scope_id = "[\"https://corvanta.example\",\"user-2\"]";
  put_record(foreign);
  TerminalRecord other_device = add_terminal(TerminalProvider::cursor);
  other_device.device_id = "another-installation";
  put_record(other_device);

  // Sets the time after normalising, so the order of the listing does not depend on the clock.
  auto at = [&](const TerminalRecord& record, const char* id, const char* occurred) {
    ProviderEventEnvelope e = normalised(record, "turn.completed", Json::object(), id);
    e.occurred_at = occurred;
    questions_->accept_provider_event(*terminal_runtime_, e, record);
  };
  // Sent out of time order on purpose. same-1 and same-2 share a time and must keep the order in
  // which they arrived.
  at(mine, "late", "2024-05-01T10:00:03+00:00");
  at(mine, "early", "2024-05-01T10:00:01+00:00");
  at(mine, "same-1", "2024-05-01T10:00:02+00:00");
  at(mine, "same-2", "2024-05-01T10:00:02+00:00");
  at(mine, "resolved", "2024-05-01T10:00:00+00:00");
  // These carry the earliest time used here, so one that slipped through a filter would appear
  // ahead of "early".
  at(elsewhere, "other-workspace", "2024-05-01T10:00:00+00:00");
  at(foreign, "other-scope", "2024-05-01T10:00:00+00:00");
  at(other_device, "other-device", "2024-05-01T10:00:00+00:00");
  ASSERT_TRUE(resolve("resolved", "dismissed"));

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"early", "same-1", "same-2", "late"}));

  auto missing = terminal_provider_events(*terminal_runtime_, *questions_, "  ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "workspace ID is required");
  // The event exists, but the error is the same as for an unknown id, so the caller does not learn
  // of it.
  auto foreign_event = resolve("other-scope", "answered");
  ASSERT_FALSE(foreign_event);
  EXPECT_EQ(foreign_event.error(), "terminal event not found");
}

// The UI reads an event in the same form whether it was announced or listed
// later, a waiting question (kept among the open ones) included.
TEST_F(ProviderQuestionsTest, ListingGivesEachEventAsItWasAnnounced) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  accept(codex, "turn.completed", Json{{"last_assistant_message", "Go on?"}, {"n", 1.5}}, "plain");
  auto held = accept(codex, "input.permission-requested",
                     Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}, "held");
  ASSERT_EQ(held.outcome, EventAcceptance::Outcome::waiting);

  auto announced = emitted(kProviderEvent);
  ASSERT_EQ(announced.size(), 2u);
  auto listed = terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json_compact((*listed)[i]), json_compact(announced[i]));
  }
  // The scope id contains quotes, so it is dumped through Json to get the same escaping as in the
  // announced text. The time is taken from the event itself because it varies from run to run.
  EXPECT_EQ(json_compact(announced[1]),
            R"({"schema":"corvanta.terminal-event.v1","id":"held","occurredAt":")" +
                announced[1]["occurredAt"].get<std::string>() +
                R"(","provider":"codex","kind":"input.permission-requested","blocking":true,)"
                R"("terminal":{"id":")" +
                codex.id + R"(","scopeId":)" + Json(codex.scope_id).dump() +
                R"(,"channelId":"channel-1","workspaceId":"workspace-1"},"session":{},)"
                R"("event":{"tool_name":"Bash","tool_input":{"command":"ls"}}})");
  // "held" is still waiting; this ends its wait before the fixture goes away.
  questions_->forget_terminal_questions({codex.id});
}

TEST_F(ProviderQuestionsTest, AnswersFailWithTheMessageOfTheirFault) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  // Content defaults to null, which is enough for the cases that fail for some other reason.
  auto answer = [&](const std::string& id, const char* action, Json content = nullptr) {
    return terminal_answer_event(*terminal_runtime_, *questions_, id,
                                 ProviderDecision{action, std::nullopt, std::move(content)});
  };

  auto permission = accept(codex, "input.permission-requested", Json::object(), "perm");
  auto elicitation = accept(claude, "input.elicitation-requested", Json::object(), "elic");
  ASSERT_EQ(permission.outcome, EventAcceptance::Outcome::waiting);
  ASSERT_EQ(elicitation.outcome, EventAcceptance::Outcome::waiting);

  EXPECT_EQ(answer("unknown", "allow").error(),
            "this terminal question is no longer waiting for an answer");
  // "accept" is valid only for an elicitation, so the action is checked against the kind of the
  // question.
  EXPECT_EQ(answer("perm", "accept").error(), "permission answers must be allow or deny");
  EXPECT_EQ(answer("elic", "accept", Json::array()).error(),
            "accepted elicitation answers require object content");
  EXPECT_EQ(answer("elic", "maybe").error(),
            "elicitation answers must be accept, decline, or cancel");
  // The question is still waiting, but its terminal belongs to a scope that is no longer current,
  // so it is reported as not found.
  host_->set_access("[\"https://corvanta.example\",\"user-2\"]", true);
  EXPECT_EQ(answer("perm", "allow").error(), "terminal not found");
  host_->set_access(std::string(kScope), false);
  EXPECT_EQ(answer("perm", "allow").error(),
            "terminal access is paused during the account transition");
  host_->set_access(std::string(kScope), true);
  // None of the refused answers settled an event. Both questions must still be open for the two
  // late answers that follow.
  EXPECT_TRUE(emitted(kSettled).empty());

  // The request stopped waiting before the answer came.
  EXPECT_EQ(elicitation.slot->close(), std::nullopt);
  // This failure, unlike those above, also settles the event: "elic" comes first among the settled
  // events below, as dismissed.
  EXPECT_EQ(answer("elic", "cancel").error(), "the provider stopped waiting for this answer");

  // The terminal's session ended before the answer came.
  host_->end_session(codex.id);
  int ended = 0;
  // Stands for the side that waits for the answer. After the failed answer it must have been woken
  // exactly once, and closing the slot then yields no answer.
  permission.slot->on_ready([&] { ++ended; });
  EXPECT_EQ(answer("perm", "allow").error(), "the terminal is no longer running");
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(permission.slot->close(), std::nullopt);

  auto settled = emitted(kSettled);
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0]["eventId"], "elic");
  EXPECT_EQ(settled[0]["resolution"], "dismissed");
  EXPECT_EQ(settled[1]["eventId"], "perm");
  EXPECT_EQ(settled[1]["resolution"], "dismissed");
  // The failed answer removed the question, so a second try gets the message for an unknown id
  // instead of the one about the terminal.
  EXPECT_EQ(answer("perm", "allow").error(),
            "this terminal question is no longer waiting for an answer");

  // "perm" is no longer waiting, yet the answer below fails with the message about disabled
  // terminals, so that check comes first.
  host_->set_enabled(false);
  EXPECT_EQ(answer("perm", "allow").error(),
            "desktop terminals are disabled for this build; enable the internal terminal "
            "prototype explicitly");
  EXPECT_FALSE(terminal_provider_events(*terminal_runtime_, *questions_, kWorkspace));
  EXPECT_FALSE(resolve("perm", "answered"));
}

TEST_F(ProviderQuestionsTest, ForgettingATerminalEndsItsWaitsQuietly) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  const TerminalRecord kept = add_terminal(TerminalProvider::codex);
  auto waiting = accept(codex, "input.permission-requested", Json::object(), "perm");
  accept(codex, "turn.completed", Json{{"text", "Next?"}}, "asked");
  auto other = accept(kept, "input.permission-requested", Json::object(), "kept");
  int ended = 0;
  // Counts how often the waiter is woken; forgetting the terminal must do so once, with no answer
  // in the slot.
  waiting.slot->on_ready([&] { ++ended; });
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"perm", "asked", "kept"}));

  questions_->forget_terminal_questions({codex.id});
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(waiting.slot->close(), std::nullopt);
  // The waiting side may report its end after the terminal was forgotten. That late call must not
  // announce a settlement for a question that is gone.
  questions_->end_wait(*terminal_runtime_, "perm", codex.id, waiting.slot, false);
  EXPECT_TRUE(emitted(kSettled).empty());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"kept"});
  // The other terminal's wait was left alone: its slot still takes an answer.
  EXPECT_EQ(other.slot->send(Json("still waiting")), AnswerSlot::Delivery::delivered);
}

TEST_F(ProviderQuestionsTest, PruningRemovesAScopesEntriesOrEverything) {
  const TerminalRecord mine = add_terminal(TerminalProvider::cursor);
  TerminalRecord foreign = add_terminal(TerminalProvider::cursor);
  foreign.scope_id = "[\"https://corvanta.example\",\"user-2\"]";
  put_record(foreign);
  accept(mine, "turn.completed", Json::object(), "mine");
  accept(foreign, "turn.completed", Json::object(), "theirs");
  // Filled by hand so that pruning has a received id to remove, or to keep, for both terminals.
  questions_->received_ids().insert("mine", mine.id);
  questions_->received_ids().insert("theirs", foreign.id);

  questions_->prune_provider_events(foreign.scope_id, {foreign.id});
  EXPECT_TRUE(questions_->find_event("mine"));
  EXPECT_FALSE(questions_->find_event("theirs"));
  // insert serves as a probe here: false means the id was still known, true that pruning had
  // removed it. The second probe puts "theirs" back, so the last prune has both ids to clear.
  EXPECT_FALSE(questions_->received_ids().insert("mine", mine.id));
  EXPECT_TRUE(questions_->received_ids().insert("theirs", foreign.id));

  // Without a scope everything goes, although the list of terminals is empty.
  questions_->prune_provider_events(std::nullopt, {});
  EXPECT_FALSE(questions_->find_event("mine"));
  EXPECT_EQ(questions_->received_ids().size(), 0u);
}

}  // namespace
}  // namespace corvanta::testing
