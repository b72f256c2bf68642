#include "terminals/history/history_file.h"

#include <algorithm>
#include <array>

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
  output.output_base64 = std::make_shared<const std::string>(string_field(obj, "outputBase64"));
  return output;
}

Json output_to_json(const StoredTerminalOutput& output, bool with_scrollback) {
  Json out = Json::object();
  out["terminalId"] = output.terminal_id;
  out["scopeId"] = output.scope_id;
  out["deviceId"] = output.device_id;
  out["sequence"] = output.sequence;
  out["outputBase64"] = with_scrollback ? *output.output_base64 : std::string();
  return out;
}

// Text the JSON writer would copy unchanged between its quotes.
bool needs_no_escaping(std::string_view base64) {
  static const auto alphabet = [] {
    std::array<bool, 256> table{};
    for (unsigned char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
      table[c] = true;
    }
    return table;
  }();
  return std::all_of(base64.begin(), base64.end(), [](unsigned char c) { return alphabet[c]; });
}

StoredTerminals history_from_json(const Json& value) {
  using namespace json_decode;
  const Json& obj = expect_object(value, "struct StoredTerminals");
  StoredTerminals history;
  history.version = u8_field(obj, "version");
  for (const Json& record : array_field(obj, "terminals")) {
    history.terminals.push_back(record_from_json(record));
  }
  if (optional_member(obj, "outputs") != nullptr) {
    for (const Json& output : array_field(obj, "outputs")) {
      history.outputs.push_back(output_from_json(output));
    }
  }
  return history;
}

Json history_to_json(const StoredTerminals& history, bool with_scrollback) {
  Json out = Json::object();
  out["version"] = history.version;
  Json terminals = Json::array();
  for (const auto& record : history.terminals) terminals.push_back(record_to_json(record));
  out["terminals"] = std::move(terminals);
  Json outputs = Json::array();
  for (const auto& output : history.outputs) {
    outputs.push_back(output_to_json(output, with_scrollback));
  }
  out["outputs"] = std::move(outputs);
  return out;
}

}  // namespace

Result<StoredTerminals> parse_stored_terminals(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  return json_decode::decode([&] { return history_from_json(*parsed); });
}

std::vector<std::string_view> encode_stored_terminals(const StoredTerminals& history,
                                                      std::string& document) {
  // The scrollback is almost all of the file, and escaping it character by
  // character through the JSON writer made every save many times slower
  // than writing it. Base64 text never needs escaping, so the document is
  // written with empty placeholders and the scrollback goes in their place.
  const auto through_writer = [&]() -> std::vector<std::string_view> {
    document = json_pretty(history_to_json(history, true));
    return {document};
  };
  for (const auto& output : history.outputs) {
    if (!output.known_base64 && !needs_no_escaping(*output.output_base64)) {
      return through_writer();
    }
  }
  document = json_pretty(history_to_json(history, false));

  // A raw line break followed by two spaces starts a top-level member: no
  // string holds a raw line break, and "outputs" is the last member.
  constexpr std::string_view kOutputsMember = "\n  \"outputs\": ";
  constexpr std::string_view kPlaceholder = "\"outputBase64\": \"";
  const std::string_view text = document;
  std::vector<std::string_view> pieces;
  std::size_t at = text.rfind(kOutputsMember);
  std::size_t copied = 0;
  for (const auto& output : history.outputs) {
    // Quotes inside strings are escaped, so this finds the member itself.
    at = text.find(kPlaceholder, at);
    if (at == std::string_view::npos) return through_writer();  // never expected
    at += kPlaceholder.size();
    pieces.push_back(text.substr(copied, at - copied));
    pieces.push_back(*output.output_base64);
    copied = at;
  }
  pieces.push_back(text.substr(copied));
  return pieces;
}

std::string encode_stored_terminals(const StoredTerminals& history) {
  std::string document;
  std::string text;
  for (std::string_view piece : encode_stored_terminals(history, document)) text.append(piece);
  return text;
}

}  // namespace corvanta
