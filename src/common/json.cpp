/*
 * Parses JSON text under rules stricter than the library's own, writes values back as text, and
 * reads typed fields out of parsed values. A callback tracks nesting and keys during the parse,
 * and parse errors come back as a Result. The field readers work differently: they throw
 * DecodeError, which decode in the header turns into a Result, so they belong inside a decoder
 * passed to it. They are layered: member or present finds the value, an as_ function checks its
 * type, and invalid_type words a mismatch.
 */
#include "common/json.h"

#include <set>
#include <vector>

#include "common/json_error_text.h"

namespace corvanta {
namespace {

// Thrown from the parser's callback to end the parse with its message.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The callback sees each event while the parser runs, so a document is refused at the first
// offending bracket or key, before the rest is read. Refused carries the message out through the
// library's parser, and the catch below turns it into an error.
Result<Json> parse_json_strict(std::string_view text, std::size_t max_depth) {
  std::vector<std::set<std::string>> open_objects;
  std::size_t depth = 0;
  auto enter = [&] {
    // With max_depth 128 the 128th open bracket passes and the 129th is refused; arrays and
    // objects share the count.
    if (++depth > max_depth) {
      throw Refused("JSON nests deeper than " + std::to_string(max_depth) + " levels");
    }
  };
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        enter();
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        enter();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Only objects push a set, so back() belongs to the innermost open object, even inside an
        // array: {"a":[{"a":1}]} is accepted because the two keys land in different sets.
        if (!open_objects.back().insert(key).second) {
          throw Refused("duplicate field `" + key + "`");
        }
        break;
      }
      case Json::parse_event_t::object_end:
        --depth;
        open_objects.pop_back();
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      default:
        break;
    }
    // True keeps the value; false would make the parser drop it from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const Refused& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(json_error_text(e));
  }
}

std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  // Cuts at the first "] ", so brackets later in the message stay; text without a leading "[" is
  // returned whole.
  auto end = text.find("] ");
  if (text.starts_with("[") && end != std::string_view::npos) text.remove_prefix(end + 2);
  return std::string(text);
}

std::string json_compact(const Json& value) {
  // Indent -1 selects the one-line form. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace json_decode {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // dump adds the quotes and escapes the content, so a line break in the value cannot split
      // the message.
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

[[noreturn]] void invalid_type(const Json& value, std::string_view expected) {
  throw DecodeError("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

}  // namespace

const Json& expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) invalid_type(value, what);
  return value;
}

// The pointer refers into obj and must not outlive it. find on a value that is not an object
// yields end(), so that case reads as an absent key.
const Json* optional_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& member(const Json& obj, const char* key) {
  const Json* found = optional_member(obj, key);
  if (found == nullptr) throw DecodeError(std::string("missing field `") + key + "`");
  return *found;
}

std::string as_string(const Json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

std::uint64_t as_unsigned(const Json& value, std::uint64_t max, const char* type_name) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) {
      throw DecodeError("invalid value: integer `" + value.dump() + "`, expected " + type_name);
    }
    return n;
  }
  if (value.is_number_integer()) {
    // Parsed text stores only negative numbers as signed; values built in
    // code may hold any integer as signed.
    auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, since -1 as std::uint64_t would be 18446744073709551615
    // and pass a check against UINT64_MAX.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    throw DecodeError("invalid value: integer `" + value.dump() + "`, expected " + type_name);
  }
  invalid_type(value, type_name);
}

bool as_bool(const Json& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::string as_variant(const Json& value, std::initializer_list<std::string_view> variants) {
  std::string text = as_string(value);
  for (auto v : variants) {
    if (v == text) return text;
  }
  std::string expected;
  for (auto v : variants) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(v) + "`";
  }
  throw DecodeError("unknown variant `" + text + "`, expected one of " + expected);
}

std::string string_field(const Json& obj, const char* key) { return as_string(member(obj, key)); }

std::uint64_t u64_field(const Json& obj, const char* key) {
  return as_unsigned(member(obj, key), UINT64_MAX, "u64");
}

std::uint32_t u32_field(const Json& obj, const char* key) {
  return static_cast<std::uint32_t>(as_unsigned(member(obj, key), UINT32_MAX, "u32"));
}

std::uint8_t u8_field(const Json& obj, const char* key) {
  // The limit is checked before the cast, so nothing is truncated: 300 throws "invalid value:
  // integer `300`, expected u8" instead of becoming 44.
  return static_cast<std::uint8_t>(as_unsigned(member(obj, key), UINT8_MAX, "u8"));
}

bool bool_field(const Json& obj, const char* key) { return as_bool(member(obj, key)); }

const Json& array_field(const Json& obj, const char* key) {
  const Json& value = member(obj, key);
  if (!value.is_array()) invalid_type(value, "a sequence");
  return value;
}

namespace {

// Folds an explicit null into absence for the optional readers. A value of the wrong type is still
// an error there, not nullopt.
const Json* present(const Json& obj, const char* key) {
  const Json* value = optional_member(obj, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

std::optional<std::string> optional_string(const Json& obj, const char* key) {
  const Json* value = present(obj, key);
  if (value == nullptr) return std::nullopt;
  return as_string(*value);
}

std::optional<std::uint64_t> optional_u64(const Json& obj, const char* key) {
  const Json* value = present(obj, key);
  if (value == nullptr) return std::nullopt;
  return as_unsigned(*value, UINT64_MAX, "u64");
}

std::optional<std::uint32_t> optional_u32(const Json& obj, const char* key) {
  const Json* value = present(obj, key);
  if (value == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(as_unsigned(*value, UINT32_MAX, "u32"));
}

std::optional<std::uint8_t> optional_u8(const Json& obj, const char* key) {
  const Json* value = present(obj, key);
  if (value == nullptr) return std::nullopt;
  return static_cast<std::uint8_t>(as_unsigned(*value, UINT8_MAX, "u8"));
}

std::optional<bool> optional_bool(const Json& obj, const char* key) {
  const Json* value = present(obj, key);
  if (value == nullptr) return std::nullopt;
  return as_bool(*value);
}

}  // namespace json_decode
}  // namespace corvanta
