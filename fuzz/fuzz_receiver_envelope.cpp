// The body of a terminal event posted to the event receiver: it is refused
// with a decoder message, or it decodes to an envelope whose normal form is
// tied to the terminal's record and encodes to JSON that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_support.h"
#include "terminals/event_receiver/event_admission.h"
#include "terminals/event_receiver/provider_event_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)bearer_token(body);

  auto parsed = parse_json_strict(body);
  if (!parsed) return 0;
  auto decoded = json_decode::decode([&] { return envelope_from_json(*parsed); });
  if (!decoded) return 0;

  TerminalRecord record;
  record.id = "9a1f3c2e-5b7d-4e8f-a0b1-c2d3e4f5a6b7";
  record.scope_id = "scope";
  record.workspace_id = "workspace";
  record.channel_id = "channel";
  record.provider = TerminalProvider::codex;
  ProviderEventEnvelope envelope = std::move(*decoded);
  (void)is_provider_event_kind(envelope.kind);
  normalize_envelope(envelope, record);
  fuzz::require(envelope.terminal.id == record.id && envelope.provider == "codex",
                "the normal form names the record's terminal and provider");
  fuzz::require(!envelope.event.is_object() || !envelope.event.contains("transcript_path"),
                "the normal form drops the transcript path");

  const Json normal = envelope_to_json(envelope);
  auto again = parse_json_strict(json_compact(normal));
  fuzz::require(again.ok(), "the normal form is strict JSON");
  auto redecoded = json_decode::decode([&] { return envelope_from_json(*again); });
  fuzz::require(redecoded.ok() && envelope_to_json(*redecoded) == normal,
                "the normal form decodes to itself");
  return 0;
}
