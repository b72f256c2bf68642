/*
 * Connects three provider-event requests from the user interface to the question functions that
 * carry them out. Each registration pairs a decoder, which turns the arguments into one typed
 * value, with a handler that receives this value and calls a single function on the runtime and
 * the questions. The handlers hold their own shared_ptr copies, so both objects stay alive after
 * the registering call returns.
 */
#include "terminals/commands/provider_event_commands.h"

#include "shell/command_args.h"
#include "terminals/commands/gated_command.h"
#include "terminals/questions/provider_decision.h"
#include "terminals/questions/question_commands.h"

namespace corvanta {
namespace {

using shell::ArgReader;
using shell::CallContext;

}  // namespace

void register_provider_event_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime,
                                      std::shared_ptr<ProviderQuestions> questions) {
  add_gated_command(
      shell, runtime, "terminal_provider_events",
      [](const ArgReader& a) { return a.string("workspaceId"); },
      [runtime, questions](std::string workspace_id, const CallContext&) {
        return terminal_provider_events(*runtime, *questions, workspace_id);
      });

  struct AnswerArgs {
    std::string event_id;
    ProviderDecision decision;
  };
  add_gated_command(
      shell, runtime, "terminal_answer_event",
      [](const ArgReader& a) {
        return AnswerArgs{a.string("eventId"), a.field("decision", provider_decision_from_json)};
      },
      [runtime, questions](AnswerArgs args, const CallContext&) {
        return null_result(terminal_answer_event(*runtime, *questions, args.event_id, args.decision));
      });

  struct ResolveArgs {
    std::string event_id;
    std::string resolution;
  };
  add_gated_command(
      shell, runtime, "terminal_resolve_provider_event",
      [](const ArgReader& a) {
        // The resolution is held to these two words while decoding, so the handler can pass it on
        // as plain text without checking it again.
        return ResolveArgs{a.string("eventId"), a.one_of("resolution", {"answered", "dismissed"})};
      },
      [runtime, questions](ResolveArgs args, const CallContext&) {
        return null_result(
            terminal_resolve_provider_event(*runtime, *questions, args.event_id, args.resolution));
      });
}

}  // namespace corvanta
