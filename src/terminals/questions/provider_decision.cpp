/*
 * Converts a user's answer between JSON and a struct and tests whether it suits the question.
 * Decoding does not judge the action's value, so an unknown action passes until the check by kind
 * rejects it. The encoded body has the same three members for every answer.
 */
#include "terminals/questions/provider_decision.h"

#include "terminals/questions/question_rules.h"

namespace corvanta {

ProviderDecision provider_decision_from_json(const Json& value) {
  namespace jd = json_decode;
  const Json& object = jd::expect_object(value, "struct ProviderDecision");
  ProviderDecision decision;
  decision.action = jd::string_field(object, "action");
  decision.message = jd::optional_string(object, "message");
  // Kept whatever its JSON type; only an accepted elicitation later demands an object.
  if (const Json* content = jd::optional_member(object, "content")) decision.content = *content;
  return decision;
}

Json provider_decision_body(const ProviderDecision& decision) {
  Json body = Json::object();
  body["action"] = decision.action;
  body["message"] = decision.message ? Json(*decision.message) : Json(nullptr);
  body["content"] = decision.content;
  return body;
}

Status check_provider_decision(std::string_view kind, const ProviderDecision& decision) {
  const std::string& action = decision.action;
  // The kind selects the allowed words: "accept" fails here although an elicitation takes it.
  if (kind == kPermissionRequested) {
    if (action != "allow" && action != "deny") {
      return fail("permission answers must be allow or deny");
    }
    return {};
  }
  if (kind == kElicitationRequested) {
    if (action != "accept" && action != "decline" && action != "cancel") {
      return fail("elicitation answers must be accept, decline, or cancel");
    }
    // Decline and cancel pass with null content, while accept with null fails.
    if (action == "accept" && !decision.content.is_object()) {
      return fail("accepted elicitation answers require object content");
    }
    return {};
  }
  return fail("this terminal event does not accept a structured answer");
}

}  // namespace corvanta
