// The terminal event an agent's hook posts: its wire form, decoding and the
// normal form the rest of the application sees. It stays typed from the
// receiver to the question tables and the Device Link; JSON is written only
// where it leaves for the windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "terminals/history/terminal_record.h"

namespace corvanta {

inline constexpr std::string_view kEnvelopeSchema = "corvanta.terminal-event.v1";

struct ProviderEventTarget {
  std::string id;
  std::optional<std::string> scope_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> workspace_id;
};

struct ProviderEventEnvelope {
  std::string schema;
  std::string id;
  std::string occurred_at;
  std::string provider;
  std::string kind;
  bool blocking = false;
  ProviderEventTarget terminal;
  Json session;  // null when absent
  Json event;    // null when absent
};

/// Decodes an envelope; unknown members are ignored. Throws
/// json_decode::DecodeError for a missing member or a wrong type.
ProviderEventEnvelope envelope_from_json(const Json& value);

/// The nine members in their fixed order; the target's optional members are
/// written as null when absent. The windows get the announced and the
/// listed events in exactly this form.
Json envelope_to_json(const ProviderEventEnvelope& envelope);

/// One of the ten event kinds.
bool is_provider_event_kind(std::string_view kind);

/// Whether an event of `kind` from `provider` holds its agent for an answer.
bool holds_for_answer(std::string_view kind, TerminalProvider provider);

/// Ties the envelope to the terminal's record: drops the transcript path
/// from `event`, takes provider and target from the record and decides
/// `blocking` from kind and provider alone.
void normalize_envelope(ProviderEventEnvelope& envelope, const TerminalRecord& record);

}  // namespace corvanta
