/*
 * Checks how a closing message is judged to be a question, which key ties a request to its answer,
 * and how one answer is taken and checked. The inputs are literals held in memory, so no server or
 * terminal runs here. An AnswerSlot takes a single outcome: an answer, a close or the loss of its
 * sender. A ProviderDecision is read from JSON, checked against the kind of event and written back
 * as a reply body.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminals/questions/answer_slot.h"
#include "terminals/questions/provider_decision.h"
#include "terminals/questions/question_rules.h"

namespace corvanta {
namespace {

TEST(EndOfTurnQuestion, AsksWhenTheLastParagraphWithAQuestionMarkEndsInOne) {
  struct Case {
    const char* text;
    bool asks;
  };
  // A question mark counts only outside closed code fences, and it need not end the text, as "Why?
  // Because." shows. Very short texts are refused: "a?" has two characters, while " ab? " has
  // three once trimmed and passes.
  const Case cases[] = {
      {"Shall I run the tests?", true},
      {"Done.", false},
      {"", false},
      {"?", false},
      {"a?", false},
      {" ab? ", true},
      {"OK?!", true},
      {"Why? Because.", true},
      {"I changed it.\n\nShould I commit it?\n\nLet me know.", true},
      {"First?\n\n  \nSecond paragraph\nwith two lines?", true},
      {"Here it is:\n```\nif (x?) y\n```\nAll done.", false},
      {"Run this?\n```\ncode\n```", true},
      {"```\nwhat?\n``` and ```\nhow?\n```", false},
      // An unclosed fence stays part of the text.
      {"Look:\n```\nwhere?", true},
      {"\n\n  ? \n\n", false},
      {"Mm\n?", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_asks_question(c.text), c.asks);
  }
}

TEST(EndOfTurnQuestion, ReadsTheLastMessageOrElseTheText) {
  EXPECT_TRUE(is_end_of_turn_question(Json{{"last_assistant_message", "  Continue?  "}}));
  EXPECT_TRUE(is_end_of_turn_question(Json{{"last_assistant_message", "  "}, {"text", "Go on?"}}));
  EXPECT_TRUE(is_end_of_turn_question(Json{{"last_assistant_message", 3}, {"text", "Go on?"}}));
  // "Done." is not blank, so it decides alone. "Go?" has three characters and would count as a
  // question if the text were consulted as well.
  EXPECT_FALSE(is_end_of_turn_question(Json{{"last_assistant_message", "Done."}, {"text", "Go?"}}));
  EXPECT_FALSE(is_end_of_turn_question(Json::object()));
  EXPECT_FALSE(is_end_of_turn_question(Json(nullptr)));
  // Only the first 16,000 characters count.
  EXPECT_TRUE(is_end_of_turn_question(Json{{"text", std::string(15997, 'a') + "ok?"}}));
  // Above, 15,997 + 3 = 16,000 characters, so the question mark is the last one kept. Here 15,998
  // + 3 = 16,001, and the cut drops it.
  EXPECT_FALSE(is_end_of_turn_question(Json{{"text", std::string(15998, 'a') + "ok?"}}));
}

TEST(CorrelationKey, TakesTheFirstNonEmptyRequestIdentifier) {
  // tool_use_id wins although requestId is listed first, so the key's name sets the precedence.
  // The value is trimmed.
  EXPECT_EQ(question_correlation_key(Json{{"requestId", "r"}, {"tool_use_id", " t "}}), "t");
  // Blank and non-string values are passed over; they do not end the search.
  EXPECT_EQ(question_correlation_key(Json{{"tool_use_id", "  "}, {"toolUseId", 5},
                                          {"elicitationId", "e"}}),
            "e");
  EXPECT_EQ(question_correlation_key(Json{{"permission_request_id", std::string(250, 'p')}}),
            std::string(200, 'p'));
  EXPECT_EQ(question_correlation_key(Json{{"id", "x"}}), std::nullopt);
}

TEST(AnswerSlot, TakesExactlyOneOutcome) {
  {
    AnswerSlot slot;
    int ready = 0;
    slot.on_ready([&] { ++ready; });
    EXPECT_EQ(slot.send(Json("yes")), AnswerSlot::Delivery::delivered);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(slot.send(Json("again")), AnswerSlot::Delivery::gone);
    EXPECT_EQ(slot.close(), Json("yes"));
  }
  {
    AnswerSlot slot;
    EXPECT_EQ(slot.close(), std::nullopt);
    EXPECT_EQ(slot.send(Json("late")), AnswerSlot::Delivery::gone);
  }
  {
    auto slot = std::make_shared<AnswerSlot>();
    int ready = 0;
    { AnswerSender sender(slot); }
    // The sender died unused before this callback was set, so on_ready has to run it at once.
    // Otherwise a waiter that registers late would never wake.
    slot->on_ready([&] { ++ready; });
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(slot->close(), std::nullopt);
  }
}

TEST(ProviderDecision, IsCheckedAgainstTheKindOfQuestion) {
  // Without a second argument the content is JSON null, which is fine for decline and cancel but
  // not for accept.
  auto decision = [](const char* action, Json content = nullptr) {
    return ProviderDecision{action, std::nullopt, std::move(content)};
  };
  struct Case {
    const char* kind;
    ProviderDecision decision;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {"input.permission-requested", decision("allow"), nullptr},
      {"input.permission-requested", decision("deny"), nullptr},
      {"input.permission-requested", decision("accept"), "permission answers must be allow or deny"},
      {"input.elicitation-requested", decision("accept", Json::object()), nullptr},
      {"input.elicitation-requested", decision("decline"), nullptr},
      {"input.elicitation-requested", decision("cancel"), nullptr},
      {"input.elicitation-requested", decision("allow"),
       "elicitation answers must be accept, decline, or cancel"},
      {"input.elicitation-requested", decision("accept", Json::array()),
       "accepted elicitation answers require object content"},
      {"input.elicitation-requested", decision("accept"),
       "accepted elicitation answers require object content"},
      {"turn.completed", decision("allow"), "this terminal event does not accept a structured answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.decision.action);
    Status checked = check_provider_decision(c.kind, c.decision);
    if (c.error) {
      // The fatal form leaves the test here, so error() is not read from a successful status.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }

  // The unknown key is ignored, and the absent content comes back as null in the body.
  ProviderDecision read = provider_decision_from_json(
      Json{{"action", "deny"}, {"message", "no"}, {"other", 1}});
  EXPECT_EQ(json_compact(provider_decision_body(read)),
            R"({"action":"deny","message":"no","content":null})");
  // The action is required, and a message of the wrong type is refused, not dropped.
  EXPECT_THROW(provider_decision_from_json(Json{{"message", "x"}}), json_decode::DecodeError);
  EXPECT_THROW(provider_decision_from_json(Json{{"action", "allow"}, {"message", 3}}),
               json_decode::DecodeError);
}

}  // namespace
}  // namespace corvanta
