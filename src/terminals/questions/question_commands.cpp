/*
 * Serves the user interface's requests about provider questions. Each function first obtains a
 * gate ticket, keeps it until it returns and uses its scope to limit what the caller can reach.
 * Answering takes the waiter out, sends the decision and then settles the event, while resolving
 * only settles it.
 */
#include "terminals/questions/question_commands.h"

#include "common/text.h"
#include "terminals/event_receiver/provider_event_envelope.h"

namespace corvanta {

Result<Json> terminal_provider_events(TerminalRuntime& runtime, ProviderQuestions& questions,
                                      std::string_view workspace_id) {
  auto ticket = runtime.gate();
  if (!ticket) return std::move(ticket).take_error();
  auto workspace = required_text(workspace_id, "workspace ID", 200);
  if (!workspace) return std::move(workspace).take_error();

  auto terminals = runtime.workspace_terminal_ids(ticket->scope, *workspace);
  Json events = Json::array();
  for (const auto& event : questions.pending_events(terminals)) {
    events.push_back(envelope_to_json(*event));
  }
  return events;
}

Status terminal_answer_event(TerminalRuntime& runtime, ProviderQuestions& questions,
                             const std::string& event_id, const ProviderDecision& decision) {
  auto ticket = runtime.gate();
  if (!ticket) return std::move(ticket).take_error();
  // The decision is checked before the waiter is removed, so one that does not fit the kind of
  // question leaves it waiting for another try.
  auto taken = questions.take_waiter(event_id, ticket->scope, [&](std::string_view kind) {
    return check_provider_decision(kind, decision);
  });
  if (!taken) return std::move(taken).take_error();

  // The waiter has left the table by now and cannot be answered again, so both failures below
  // settle the event as dismissed before they return.
  if (!runtime.is_live(taken->terminal_id)) {
    questions.settle_provider_event(runtime, event_id, taken->terminal_id, true);
    return fail("the terminal is no longer running");
  }
  if (taken->sender.send(provider_decision_body(decision)) == AnswerSlot::Delivery::gone) {
    questions.settle_provider_event(runtime, event_id, taken->terminal_id, true);
    return fail("the provider stopped waiting for this answer");
  }
  questions.settle_provider_event(runtime, event_id, taken->terminal_id, false);
  return {};
}

Status terminal_resolve_provider_event(TerminalRuntime& runtime, ProviderQuestions& questions,
                                       const std::string& event_id,
                                       std::string_view resolution) {
  auto ticket = runtime.gate();
  if (!ticket) return std::move(ticket).take_error();
  auto event = questions.find_event(event_id);
  // An unknown event and one of another scope give the same message, so the caller cannot tell
  // them apart.
  if (!event || event->scope_id != ticket->scope) return fail("terminal event not found");
  // Any resolution other than "dismissed" is settled as answered.
  questions.settle_provider_event(runtime, event->id, event->terminal_id,
                                  resolution == "dismissed");
  return {};
}

}  // namespace corvanta
