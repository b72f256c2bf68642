/*
 * Carries one agent hook call from standard input to the local event receiver and, for a blocking
 * call, the receiver's answer back to standard output. The steps run in a fixed order: arguments,
 * environment, endpoint, input, envelope, post, answer. Each step returns early with its error,
 * and run_hook_bridge alone decides what is printed. An empty optional means success with nothing
 * to print.
 */
#include "terminals/hook_bridge/hook_bridge.h"

#include <unistd.h>

#include "common/diagnostics.h"
#include "common/file_write.h"
#include "common/uuid.h"
#include "terminals/hook_bridge/event_endpoint.h"
#include "terminals/hook_bridge/hook_answer.h"
#include "terminals/hook_bridge/hook_arguments.h"
#include "terminals/hook_bridge/hook_envelope.h"
#include "terminals/hook_bridge/hook_environment.h"
#include "terminals/hook_bridge/hook_payload.h"
#include "terminals/hook_bridge/hook_request.h"

namespace corvanta {
namespace {

// The whole hook call; its value is the line to print, if any.
Result<std::optional<std::string>> bridge_hook_call(const std::vector<std::string>& args) {
  auto arguments = parse_hook_arguments(args);
  if (!arguments) return std::move(arguments).take_error();

  auto url = required_environment_value("CORVANTA_TERMINAL_EVENTS_URL", kEventsUrlMaxChars);
  if (!url) return std::move(url).take_error();
  auto token = read_events_token();
  if (!token) return std::move(token).take_error();
  auto terminal_id = required_environment_value("CORVANTA_TERMINAL_ID", kTargetIdMaxChars);
  if (!terminal_id) return std::move(terminal_id).take_error();

  // Nothing is sent anywhere unless the endpoint is loopback.
  auto endpoint = parse_event_endpoint(*url);
  if (!endpoint) return std::move(endpoint).take_error();
  auto address = resolve_event_endpoint(*endpoint);
  if (!address) return std::move(address).take_error();

  // These two IDs are optional: when absent, their keys are left out of the envelope and the call
  // goes on.
  HookEnvelopeFields fields;
  fields.channel_id = optional_environment_value("CORVANTA_CHANNEL_ID", kTargetIdMaxChars);
  fields.workspace_id = optional_environment_value("CORVANTA_WORKSPACE_ID", kTargetIdMaxChars);

  // Standard input is read only after the settings and the endpoint have passed their checks.
  auto input = read_provider_event(STDIN_FILENO);
  if (!input) return std::move(input).take_error();
  auto hook = parse_hook_payload(*input);
  if (!hook) return std::move(hook).take_error();
  input->clear();
  // Such a call ends here as a success, with nothing posted and nothing printed.
  if (is_browser_elicitation(arguments->provider, *hook)) return std::optional<std::string>();

  // The option alone is not enough: "--delivery blocking" on any other hook is posted with
  // blocking false, and no answer is printed.
  const bool blocking = arguments->blocking && (hook->hook_name == "Elicitation" ||
                                                hook->hook_name == "PermissionRequest");
  fields.id = new_uuid();
  fields.occurred_at = current_occurred_at();
  fields.provider = arguments->provider;
  fields.kind = hook->kind;
  fields.blocking = blocking;
  fields.terminal_id = std::move(*terminal_id);
  // Only the payload is moved out of hook; hook_name must stay intact, because hook_answer needs
  // it below.
  auto body = encode_hook_json(build_hook_envelope(fields, std::move(hook->payload)));
  if (!body) return fail("could not encode terminal event: " + body.error());

  auto answer = post_terminal_event(*address, *endpoint, *token, *body, blocking);
  if (!answer) return std::move(answer).take_error();
  if (!blocking || !answer->has_value()) return std::optional<std::string>();

  auto output = hook_answer(arguments->provider, hook->hook_name, **answer);
  // An answer that does not fit the hook is treated like no answer, not as a failure.
  if (!output) return std::optional<std::string>();
  auto line = encode_hook_json(*output);
  if (!line) return fail("could not encode hook answer: " + line.error());
  return std::optional<std::string>(*line + "\n");
}

}  // namespace

void run_hook_bridge(const std::vector<std::string>& args) {
  auto printed = bridge_hook_call(args);
  if (!printed) {
    if (hook_debug_enabled()) diag::hook_bridge(printed.error());
    return;
  }
  // The result of the write is dropped, so a failed write is not reported even in debug mode.
  if (*printed) (void)write_all(STDOUT_FILENO, **printed);
}

}  // namespace corvanta
