/*
 * Decodes the JSON arguments for creating terminals into plain structs. Each decoder gives
 * read_members a table from key to a small function that fills one field, and names the keys that
 * must be present. Errors travel as exceptions through the from_json functions, and the decode_
 * wrappers turn them into a Result. Only types and ranges are checked here; empty or overlong
 * texts pass and are left to later checks.
 */
#include "terminals/runtime/terminal_inputs.h"

#include <functional>
#include <map>
#include <string_view>

namespace corvanta {
namespace {

using namespace json_decode;

// Null and a missing key end up the same, because the field starts out empty.
std::optional<std::string> nullable_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return as_string(value);
}

// as_unsigned enforces the upper bound first, so the cast cannot drop bits: 65535 passes and 65536
// is an error.
std::optional<std::uint16_t> nullable_u16(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return static_cast<std::uint16_t>(as_unsigned(value, UINT16_MAX, "u16"));
}

// The dereference relies on parse_provider knowing every name in this list. A name added here must
// be added there too.
TerminalProvider provider_from_json(const Json& value) {
  auto id = as_variant(value, {"shell", "claude-code", "codex", "cursor", "kimi-code"});
  return *parse_provider(id);
}

// Reads the members in document order, as a streaming decoder would, so a
// bad value is reported before a missing field; then the required ones.
void read_members(const Json& obj,
                  const std::map<std::string_view, std::function<void(const Json&)>>& readers,
                  std::initializer_list<const char*> required) {
  // Keys without a reader are skipped, which lets callers send extra members.
  for (const auto& [key, value] : obj.items()) {
    auto reader = readers.find(key);
    if (reader != readers.end()) reader->second(value);
  }
  // Called just for its error on a missing key; the value was already stored by its reader.
  for (const char* key : required) (void)member(obj, key);
}

}  // namespace

// Starts from the struct's defaults. The provider default never reaches a caller, since "provider"
// is a required key.
CreateTerminalInput create_terminal_input_from_json(const Json& value) {
  const Json& obj = expect_object(value, "struct CreateTerminalInput");
  CreateTerminalInput input;
  // The readers capture input by reference and run before read_members returns, so the references
  // stay valid.
  read_members(obj,
               {
                   {"workspaceId", [&](const Json& v) { input.workspace_id = as_string(v); }},
                   {"channelId", [&](const Json& v) { input.channel_id = nullable_string(v); }},
                   {"title", [&](const Json& v) { input.title = nullable_string(v); }},
                   {"provider", [&](const Json& v) { input.provider = provider_from_json(v); }},
                   {"cwd", [&](const Json& v) { input.cwd = nullable_string(v); }},
                   {"rows", [&](const Json& v) { input.rows = nullable_u16(v); }},
                   {"cols", [&](const Json& v) { input.cols = nullable_u16(v); }},
               },
               {"workspaceId", "provider"});
  return input;
}

// The non-throwing form, for callers that work with Result.
Result<CreateTerminalInput> decode_create_terminal_input(const Json& value) {
  return decode([&] { return create_terminal_input_from_json(value); });
}

// Has no title reader, so a "title" key is ignored here like an unknown one.
CreateSetupTerminalInput create_setup_terminal_input_from_json(const Json& value) {
  const Json& obj = expect_object(value, "struct CreateSetupTerminalInput");
  CreateSetupTerminalInput input;
  read_members(obj,
               {
                   {"workspaceId", [&](const Json& v) { input.workspace_id = as_string(v); }},
                   {"channelId", [&](const Json& v) { input.channel_id = nullable_string(v); }},
                   {"provider", [&](const Json& v) { input.provider = provider_from_json(v); }},
                   {"cwd", [&](const Json& v) { input.cwd = nullable_string(v); }},
                   {"rows", [&](const Json& v) { input.rows = nullable_u16(v); }},
                   {"cols", [&](const Json& v) { input.cols = nullable_u16(v); }},
               },
               {"workspaceId", "provider"});
  return input;
}

Result<CreateSetupTerminalInput> decode_create_setup_terminal_input(const Json& value) {
  return decode([&] { return create_setup_terminal_input_from_json(value); });
}

}  // namespace corvanta
