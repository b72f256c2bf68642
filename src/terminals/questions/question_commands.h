// The user interface's side of provider questions: listing a workspace's
// open events, answering a waiting question and resolving an event.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminals/questions/provider_decision.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// The unsettled events of the principal's terminals on this device in
/// `workspace_id`, as an array of envelopes in order of occurredAt.
Result<Json> terminal_provider_events(TerminalRuntime& runtime, ProviderQuestions& questions,
                                      std::string_view workspace_id);

/// Hands the user's decision to the agent waiting on `event_id`.
Status terminal_answer_event(TerminalRuntime& runtime, ProviderQuestions& questions,
                             const std::string& event_id, const ProviderDecision& decision);

/// Settles an event as "answered" or "dismissed" without releasing a
/// waiting agent, which keeps waiting to its deadline.
Status terminal_resolve_provider_event(TerminalRuntime& runtime, ProviderQuestions& questions,
                                       const std::string& event_id, std::string_view resolution);

}  // namespace corvanta
