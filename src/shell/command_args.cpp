/*
 * Reads typed fields out of a command's arguments and turns decoder failures into one error text
 * that names the command and key. The readers pass their work to read(), which catches a decode
 * error and rethrows it through fail_key() as an ArgumentError. That exception carries the
 * finished text up to decode_args.
 */
#include "shell/command_args.h"

namespace corvanta::shell {

namespace jd = json_decode;

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string text = "invalid args ";
  if (!key.empty()) text += "`" + std::string(key) + "` ";
  text += "for command `" + std::string(command) + "`: " + std::string(reason);
  return text;
}

void ArgReader::fail_key(const char* key, std::string_view reason) const {
  throw ArgumentError(argument_error(context_.command(), key, reason));
}

// The deduced return type means this must be defined before the readers that use it, and it keeps
// a reference a reference.
template <class F>
decltype(auto) ArgReader::read(const char* key, F&& reader) const {
  try {
    return reader();
  } catch (const ArgumentError&) {
    // ArgumentError derives from DecodeError, so it must be caught first; otherwise the finished
    // text would be wrapped in a second prefix.
    throw;
  } catch (const jd::DecodeError& e) {
    fail_key(key, e.what());
  }
}

const Json& ArgReader::value(const char* key) const {
  // The lambda spells out its reference return; without it a copy would be returned and the
  // caller's reference would dangle.
  return read(key, [&]() -> const Json& { return jd::member(args_, key); });
}

std::string ArgReader::string(const char* key) const {
  return read(key, [&] { return jd::string_field(args_, key); });
}

std::optional<std::string> ArgReader::optional_string(const char* key) const {
  return read(key, [&] { return jd::optional_string(args_, key); });
}

std::uint16_t ArgReader::u16(const char* key) const {
  return read(key, [&] {
    return static_cast<std::uint16_t>(jd::as_unsigned(jd::member(args_, key), UINT16_MAX, "u16"));
  });
}

std::optional<std::uint16_t> ArgReader::optional_u16(const char* key) const {
  return read(key, [&]() -> std::optional<std::uint16_t> {
    const Json* found = jd::optional_member(args_, key);
    // A missing key and an explicit null both read as nullopt, but a value of the wrong type is
    // still an error.
    if (found == nullptr || found->is_null()) return std::nullopt;
    return static_cast<std::uint16_t>(jd::as_unsigned(*found, UINT16_MAX, "u16"));
  });
}

bool ArgReader::boolean(const char* key) const {
  return read(key, [&] { return jd::bool_field(args_, key); });
}

std::string ArgReader::one_of(const char* key,
                              std::initializer_list<std::string_view> variants) const {
  return read(key, [&] { return jd::as_variant(jd::member(args_, key), variants); });
}

Channel ArgReader::channel(const char* key) const {
  const Json& found = value(key);
  auto channel = context_.channel(found);
  if (!channel) fail_key(key, "invalid type: " + jd::describe(found) + ", expected a channel");
  return *channel;
}

}  // namespace corvanta::shell
