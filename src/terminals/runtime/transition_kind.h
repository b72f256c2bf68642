// The kinds of context transition and what beginning one reports: an
// account change, a restart or a quit reserves the terminals it will stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "terminals/history/terminal_record.h"

namespace corvanta {

enum class TransitionKind { context_change, app_restart, app_quit };

/// "context_change", "app_restart", "app_quit"; nullopt for anything else.
std::optional<TransitionKind> parse_transition_kind(std::string_view text);

struct TransitionBegun {
  std::string token;
  std::vector<TerminalRecord> terminals;  // oldest createdAt first
};

/// {"token","terminals"}.
Json transition_begun_json(const TransitionBegun& begun);

}  // namespace corvanta
