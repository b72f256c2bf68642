// The hook mode's option pairs: --provider and --delivery.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace corvanta {

struct HookArguments {
  std::string provider;  // "claude-code", "codex", "cursor" or "kimi-code"
  bool blocking = false;  // --delivery blocking
};

/// Reads option pairs (the last value of a repeated option wins). Messages:
/// "invalid terminal hook arguments", "terminal hook provider was missing",
/// "terminal hook provider is unsupported", "terminal hook delivery is
/// unsupported"; the provider is checked before the delivery.
Result<HookArguments> parse_hook_arguments(const std::vector<std::string>& args);

}  // namespace corvanta
