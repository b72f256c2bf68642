// An agent's hook payload on the hook bridge's standard input: it is either
// refused with a message or becomes an event envelope that encodes to JSON
// the event receiver decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_support.h"
#include "terminals/event_receiver/provider_event_envelope.h"
#include "terminals/hook_bridge/hook_envelope.h"
#include "terminals/hook_bridge/hook_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  auto hook = parse_hook_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hook) return 0;
  for (std::string_view provider : {"claude-code", "codex", "cursor", "kimi"}) {
    (void)is_browser_elicitation(provider, *hook);
  }

  HookEnvelopeFields fields;
  fields.id = "0b7d8f4e-8f5c-4d8e-9c1a-2f1e3d4c5b6a";
  fields.occurred_at = format_occurred_at(1765800000, 123000000);
  fields.provider = "claude-code";
  fields.kind = hook->kind;
  fields.blocking = hook->hook_name == "PermissionRequest";
  fields.terminal_id = "9a1f3c2e-5b7d-4e8f-a0b1-c2d3e4f5a6b7";
  fields.channel_id = "channel";
  auto body = encode_hook_json(build_hook_envelope(fields, hook->payload));
  // Text that is not UTF-8 cannot be written as JSON; the bridge reports it.
  if (!body) return 0;

  auto parsed = parse_json_strict(*body);
  fuzz::require(parsed.ok(), "the posted envelope is strict JSON");
  auto envelope = json_decode::decode([&] { return envelope_from_json(*parsed); });
  fuzz::require(envelope.ok(), "the receiver decodes the posted envelope");
  fuzz::require(envelope->kind == hook->kind && envelope->event.is_object() &&
                    !envelope->event.contains("transcript_path"),
                "the envelope carries the event without its transcript path");
  return 0;
}
