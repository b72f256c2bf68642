#include "terminals/event_receiver/event_admission.h"

#include "common/text.h"
#include "terminals/event_receiver/provider_event_envelope.h"

namespace corvanta {
namespace {

constexpr unsigned kBadRequest = 400;
constexpr unsigned kUnauthorized = 401;
constexpr unsigned kConflict = 409;
constexpr unsigned kUnprocessable = 422;

// Deeper bodies are refused as malformed: copying and writing a value
// recurse once per level, and a body of brackets alone is 1 MiB deep.
constexpr std::size_t kMaxNesting = 128;

Admission refuse(unsigned status) { return Admission{status, std::nullopt}; }

// Checks the syntax and the nesting depth without building the value.
class SyntaxCheck final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxNesting; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxNesting; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

bool well_formed(std::string_view body) {
  SyntaxCheck check;
  return Json::sax_parse(body, &check);
}

bool token_matches(TerminalRuntime& runtime, const std::string& terminal_id,
                   std::string_view authorization) {
  auto token = bearer_token(authorization);
  return token && runtime.events_token_matches(terminal_id, *token);
}

// The trimmed text in place, or false when it fails the shared check.
bool trim_checked(std::string& text, std::string_view label, std::size_t max_chars) {
  auto checked = required_text(text, label, max_chars);
  if (!checked) return false;
  text = std::move(checked).value();
  return true;
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  for (char c : authorization) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  return authorization.substr(kScheme.size());
}

Admission admit_provider_event(TerminalRuntime& runtime, ReceivedIdRing& received,
                               std::string_view authorization, std::string_view body) {
  // Syntax first, so that a repeated member is told apart from bad JSON.
  if (!well_formed(body)) return refuse(kBadRequest);
  auto parsed = parse_json_strict(body);
  if (!parsed) return refuse(kUnprocessable);
  auto decoded = json_decode::decode([&] { return envelope_from_json(*parsed); });
  if (!decoded) return refuse(kUnprocessable);
  ProviderEventEnvelope& envelope = *decoded;

  // Only this schema.
  if (envelope.schema != kEnvelopeSchema) return refuse(kBadRequest);

  // The bearer token of the terminal the envelope names.
  if (!token_matches(runtime, envelope.terminal.id, authorization)) return refuse(kUnauthorized);

  // A terminal of this device, live in this run.
  auto record = runtime.record(envelope.terminal.id);
  if (!record || record->device_id != runtime.device_id()) return refuse(kBadRequest);
  if (!runtime.is_live(record->id)) return refuse(kBadRequest);

  // Identifiers, time and kind in their limits, from the terminal's own provider.
  if (!trim_checked(envelope.id, "event ID", 200) ||
      !trim_checked(envelope.occurred_at, "event timestamp", 100) ||
      !trim_checked(envelope.kind, "event kind", 100) ||
      !is_provider_event_kind(envelope.kind) ||
      envelope.provider != provider_id(record->provider) || !envelope.session.is_object() ||
      !envelope.event.is_object()) {
    return refuse(kBadRequest);
  }
  if (envelope.kind == "input.elicitation-requested") {
    // The agent answers these in its own browser flow.
    auto mode = envelope.event.find("mode");
    if (mode != envelope.event.end() && mode->is_string() && mode->get_ref<const std::string&>() == "url") {
      return refuse(kBadRequest);
    }
  }

  // Normalised, and never accepted twice.
  normalize_envelope(envelope, *record);
  if (!received.insert(envelope.id, record->id)) return refuse(kConflict);
  return Admission{0, AdmittedEvent{std::move(envelope), std::move(*record)}};
}

}  // namespace corvanta
