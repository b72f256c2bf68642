// JSON as the hook bridge reads and writes it: members of every object kept
// in ascending byte order of their keys, nesting bounded.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvanta {

/// std::map-backed, so every object is written with its keys in byte order.
using HookJson = nlohmann::json;

/// Containers may nest at most this deep; deeper documents are refused so
/// that writing them again can never exhaust the stack.
inline constexpr int kHookJsonMaxDepth = 128;

/// Parses one JSON document. The error is the parser's own text, e.g.
/// "parse error at line 1, column 2: ..." or "recursion limit exceeded".
Result<HookJson> parse_hook_json(std::string_view text);

/// Compact text of `value`; fails with the encoder's text (invalid UTF-8).
Result<std::string> encode_hook_json(const HookJson& value);

}  // namespace corvanta
