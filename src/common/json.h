// Strict JSON reading and typed field decoding with decoder-style messages
// ("missing field `x`", "duplicate field `x`", "unknown variant `x`, ...").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvanta {

/// JSON value that keeps members in insertion order.
using Json = nlohmann::ordered_json;

/// How deep arrays and objects may nest in a parsed document. Copying,
/// comparing and writing a value recurse once per level, so a deeper
/// document from outside (a few hundred kilobytes of brackets) would end
/// the process on its first copy.
inline constexpr std::size_t kJsonMaxDepth = 128;

/// Parses one JSON document; refuses an object that gives a key twice
/// ("duplicate field `key`"), nesting deeper than `max_depth` ("JSON nests
/// deeper than 128 levels") and anything after the value.
Result<Json> parse_json_strict(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

/// Compact text (no white space), UTF-8 kept as is.
std::string json_compact(const Json& value);

/// Pretty text: two spaces per level, ": " between key and value.
std::string json_pretty(const Json& value);

namespace json_decode {

/// Thrown by the field readers below; caught by `decode`.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Runs `decoder` and turns a DecodeError into an Error.
template <class F>
auto decode(F&& decoder) -> Result<decltype(decoder())> {
  try {
    return decoder();
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
}

/// The value must be a JSON object; `what` names the expected type.
const Json& expect_object(const Json& value, std::string_view what);

/// "invalid type: string \"x\", expected a string"-style text for `value`.
std::string describe(const Json& value);

// Required members: missing gives "missing field `key`".
std::string string_field(const Json& obj, const char* key);
std::uint64_t u64_field(const Json& obj, const char* key);
std::uint32_t u32_field(const Json& obj, const char* key);
std::uint8_t u8_field(const Json& obj, const char* key);
bool bool_field(const Json& obj, const char* key);
const Json& array_field(const Json& obj, const char* key);
const Json& member(const Json& obj, const char* key);

// Optional members: absent or null gives nullopt.
std::optional<std::string> optional_string(const Json& obj, const char* key);
std::optional<std::uint64_t> optional_u64(const Json& obj, const char* key);
std::optional<std::uint32_t> optional_u32(const Json& obj, const char* key);
std::optional<std::uint8_t> optional_u8(const Json& obj, const char* key);
std::optional<bool> optional_bool(const Json& obj, const char* key);
const Json* optional_member(const Json& obj, const char* key);

// Conversions of a present value.
std::string as_string(const Json& value);
std::uint64_t as_unsigned(const Json& value, std::uint64_t max, const char* type_name);
bool as_bool(const Json& value);

/// The value must be one of `variants` (strings); otherwise
/// "unknown variant `x`, expected one of `a`, `b`".
std::string as_variant(const Json& value, std::initializer_list<std::string_view> variants);

}  // namespace json_decode
}  // namespace corvanta
