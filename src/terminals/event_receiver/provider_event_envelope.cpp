/*
 * Turns posted JSON into a typed envelope and back, and ties an accepted envelope to the
 * terminal's record. Decoding checks only presence and type; admission then compares schema, kind
 * and provider, and calls normalize_envelope last. From there on, provider, target and blocking
 * come from the record and the kind, not from what the client sent.
 */
#include "terminals/event_receiver/provider_event_envelope.h"

#include <array>

namespace corvanta {
namespace {

namespace jd = json_decode;

// Matched whole and case-sensitively. The size must follow the list: with fewer entries than 10
// the rest would be empty strings, and an empty kind would pass.
constexpr std::array<std::string_view, 10> kKinds{
    "session.started",           "session.ended",
    "turn.prompt-submitted",     "turn.completed",
    "turn.stopped",              "input.attention-requested",
    "input.permission-requested", "input.permission-resolved",
    "input.elicitation-requested", "input.elicitation-resolved"};

// Absent and null both read as null.
Json any_member(const Json& object, const char* key) {
  const Json* found = jd::optional_member(object, key);
  return found != nullptr ? *found : Json(nullptr);
}

ProviderEventTarget target_from_json(const Json& value) {
  const Json& object = jd::expect_object(value, "struct ProviderEventTarget");
  ProviderEventTarget target;
  target.id = jd::string_field(object, "id");
  target.scope_id = jd::optional_string(object, "scopeId");
  target.channel_id = jd::optional_string(object, "channelId");
  target.workspace_id = jd::optional_string(object, "workspaceId");
  return target;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

ProviderEventEnvelope envelope_from_json(const Json& value) {
  const Json& object = jd::expect_object(value, "struct ProviderEventEnvelope");
  ProviderEventEnvelope envelope;
  envelope.schema = jd::string_field(object, "schema");
  envelope.id = jd::string_field(object, "id");
  envelope.occurred_at = jd::string_field(object, "occurredAt");
  envelope.provider = jd::string_field(object, "provider");
  envelope.kind = jd::string_field(object, "kind");
  // Absent leaves false. normalize_envelope replaces the value in any case, yet a wrong type still
  // fails the decoding.
  if (const Json* blocking = jd::optional_member(object, "blocking")) {
    envelope.blocking = jd::as_bool(*blocking);
  }
  envelope.terminal = target_from_json(jd::member(object, "terminal"));
  // Taken in whatever JSON type they have, even missing: "event": 5 decodes here and is refused by
  // admission's is_object check, with 400 instead of 422.
  envelope.session = any_member(object, "session");
  envelope.event = any_member(object, "event");
  return envelope;
}

Json envelope_to_json(const ProviderEventEnvelope& envelope) {
  Json terminal = Json::object();
  terminal["id"] = envelope.terminal.id;
  terminal["scopeId"] = optional_text(envelope.terminal.scope_id);
  terminal["channelId"] = optional_text(envelope.terminal.channel_id);
  terminal["workspaceId"] = optional_text(envelope.terminal.workspace_id);

  Json json = Json::object();
  json["schema"] = envelope.schema;
  json["id"] = envelope.id;
  json["occurredAt"] = envelope.occurred_at;
  json["provider"] = envelope.provider;
  json["kind"] = envelope.kind;
  json["blocking"] = envelope.blocking;
  json["terminal"] = std::move(terminal);
  // Copies the whole value, recursing once per level; admission's nesting limit bounds that depth
  // for posted events.
  json["session"] = envelope.session;
  json["event"] = envelope.event;
  return json;
}

bool is_provider_event_kind(std::string_view kind) {
  for (auto known : kKinds) {
    if (known == kind) return true;
  }
  return false;
}

// Codex is held for a permission request but not for an elicitation, while Claude Code is held for
// both; all other kinds go on without an answer.
bool holds_for_answer(std::string_view kind, TerminalProvider provider) {
  if (kind == "input.elicitation-requested") return provider == TerminalProvider::claude_code;
  if (kind == "input.permission-requested") {
    return provider == TerminalProvider::claude_code || provider == TerminalProvider::codex;
  }
  return false;
}

void normalize_envelope(ProviderEventEnvelope& envelope, const TerminalRecord& record) {
  // Erasing by key throws on a JSON value that is neither object nor null, hence the check. Only
  // top-level members go, in both spellings; an absent one is no error.
  if (envelope.event.is_object()) {
    envelope.event.erase("transcript_path");
    envelope.event.erase("transcriptPath");
  }
  envelope.provider = std::string(provider_id(record.provider));
  envelope.terminal.id = record.id;
  // Overwritten even where the record has no value, so a scope claimed by the client never
  // remains.
  envelope.terminal.scope_id = record.scope_id;
  envelope.terminal.channel_id = record.channel_id;
  envelope.terminal.workspace_id = record.workspace_id;
  // Compares the kind exactly, so it must already be trimmed: with a leading space, a permission
  // request would not be held.
  envelope.blocking = holds_for_answer(envelope.kind, record.provider);
}

}  // namespace corvanta
