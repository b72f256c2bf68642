// Typed reading of a command's argument object. Every failure becomes the
// shell's argument error, before the handler does any work:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where reason is the decoder's text, for example "missing field `rows`",
// "invalid value: integer `70000`, expected u16", "invalid type: string
// \"x\", expected a boolean" or "unknown variant `x`, expected one of `a`, `b`".
// A non-object argument value gives "invalid args for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "shell/command.h"

namespace corvanta::shell {

/// "invalid args `{key}` for command `{command}`: {reason}"; an empty key
/// leaves out the "`{key}` " part.
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason);

/// Thrown by ArgReader with the full argument error text; caught by decode_args.
class ArgumentError : public json_decode::DecodeError {
 public:
  using json_decode::DecodeError::DecodeError;
};

/// Field readers over one argument object. Use only inside decode_args.
class ArgReader {
 public:
  ArgReader(const Json& args, const CallContext& context) : args_(args), context_(context) {}

  std::string string(const char* key) const;
  std::optional<std::string> optional_string(const char* key) const;  // absent or null
  std::uint16_t u16(const char* key) const;
  std::optional<std::uint16_t> optional_u16(const char* key) const;
  bool boolean(const char* key) const;
  /// One of `variants`.
  std::string one_of(const char* key, std::initializer_list<std::string_view> variants) const;
  /// Any JSON value, which must be present (null counts as present).
  const Json& value(const char* key) const;
  /// A `{"__channel":K}` value.
  Channel channel(const char* key) const;

  /// A record decoded by `decoder(const Json&)`, which reports with
  /// json_decode's readers; its failures are told against `key`.
  template <class F>
  auto field(const char* key, F&& decoder) const -> decltype(decoder(std::declval<const Json&>())) {
    const Json& found = value(key);
    try {
      return decoder(found);
    } catch (const ArgumentError&) {
      throw;
    } catch (const json_decode::DecodeError& e) {
      throw ArgumentError(argument_error(context_.command(), key, e.what()));
    }
  }

  const Json& args() const { return args_; }
  const CallContext& context() const { return context_; }

 private:
  [[noreturn]] void fail_key(const char* key, std::string_view reason) const;
  template <class F>
  decltype(auto) read(const char* key, F&& reader) const;

  const Json& args_;
  const CallContext& context_;
};

/// Runs `decoder(const ArgReader&)` over `args` and returns what it built,
/// or the argument error. Absent or null args count as an empty object.
template <class F>
auto decode_args(const Json& args, const CallContext& context, F&& decoder)
    -> Result<decltype(decoder(std::declval<const ArgReader&>()))> {
  static const Json empty = Json::object();
  const Json& object = args.is_null() ? empty : args;
  if (!object.is_object()) {
    return fail(argument_error(context.command(), "",
                               "invalid type: " + json_decode::describe(object) + ", expected a map"));
  }
  try {
    return decoder(ArgReader(object, context));
  } catch (const ArgumentError& e) {
    return fail(e.what());
  } catch (const json_decode::DecodeError& e) {
    return fail(argument_error(context.command(), "", e.what()));
  }
}

/// A CommandFn that decodes its arguments first and calls
/// `handler(Args, const CallContext&)` only when they are valid.
template <class Decode, class Handler>
CommandFn with_args(Decode decode, Handler handler) {
  return [decode = std::move(decode), handler = std::move(handler)](
             const Json& args, const CallContext& context) -> Result<Json> {
    auto decoded = decode_args(args, context, decode);
    if (!decoded) return std::move(decoded).take_error();
    return handler(std::move(*decoded), context);
  };
}

}  // namespace corvanta::shell
