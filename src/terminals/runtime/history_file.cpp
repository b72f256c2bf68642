/*
 * Converts the terminal history between JSON text and `StoredTerminals`. Parsing checks the shape
 * of the document only: the supported version, unique IDs, matching owners and valid base64 are
 * checked by `load_history` and its helpers. The field readers return plain values, so they run
 * inside `json_decode::decode`, which gives the caller a `Result`.
 */
#include "terminals/runtime/history_file.h"

namespace corvanta {
namespace {

StoredTerminalOutput output_from_json(const Json& value) {
  using namespace json_decode;
  const Json& obj = expect_object(value, "struct StoredTerminalOutput");
  StoredTerminalOutput output;
  output.terminal_id = string_field(obj, "terminalId");
  output.scope_id = string_field(obj, "scopeId");
  output.device_id = string_field(obj, "deviceId");
  output.sequence = u64_field(obj, "sequence");
  output.output_base64 = string_field(obj, "outputBase64");
  return output;
}

Json output_to_json(const StoredTerminalOutput& output) {
  Json out = Json::object();
  out["terminalId"] = output.terminal_id;
  out["scopeId"] = output.scope_id;
  out["deviceId"] = output.device_id;
  out["sequence"] = output.sequence;
  out["outputBase64"] = output.output_base64;
  return out;
}

StoredTerminals history_from_json(const Json& value) {
  using namespace json_decode;
  const Json& obj = expect_object(value, "struct StoredTerminals");
  StoredTerminals history;
  history.version = u8_field(obj, "version");
  for (const Json& record : array_field(obj, "terminals")) {
    history.terminals.push_back(record_from_json(record));
  }
  // A document without "outputs" loads with no scrollback; when the member is present it has to be
  // an array.
  if (optional_member(obj, "outputs") != nullptr) {
    for (const Json& output : array_field(obj, "outputs")) {
      history.outputs.push_back(output_from_json(output));
    }
  }
  return history;
}

}  // namespace

Result<StoredTerminals> parse_stored_terminals(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  return json_decode::decode([&] { return history_from_json(*parsed); });
}

// Keeps the order of both lists as given, so sorting is up to the caller. "outputs" is written
// even when empty, as [].
std::string encode_stored_terminals(const StoredTerminals& history) {
  Json out = Json::object();
  out["version"] = history.version;
  Json terminals = Json::array();
  for (const auto& record : history.terminals) terminals.push_back(record_to_json(record));
  out["terminals"] = std::move(terminals);
  Json outputs = Json::array();
  for (const auto& output : history.outputs) outputs.push_back(output_to_json(output));
  out["outputs"] = std::move(outputs);
  return json_pretty(out);
}

}  // namespace corvanta
