/*
 * Keeps the fixed facts about each terminal kind in one constant table. The accessors go from enum
 * value to row by index, while parse_provider goes the other way by comparing identifiers.
 */
#include "terminals/providers/provider.h"

#include <array>

namespace corvanta {
namespace {

struct ProviderRow {
  TerminalProvider provider;
  std::string_view id;
  std::string_view label;
  std::string_view executable;
};

// Rows must stand in the order of the TerminalProvider enum, because row() uses the enum value as
// an index without a check. A new provider needs its row at the same position and a larger array
// size.
constexpr std::array<ProviderRow, 5> kProviders{{
    {TerminalProvider::shell, "shell", "Terminal", ""},
    {TerminalProvider::claude_code, "claude-code", "Claude Code", "claude"},
    {TerminalProvider::codex, "codex", "Codex", "codex"},
    {TerminalProvider::cursor, "cursor", "Cursor", "cursor-agent"},
    {TerminalProvider::kimi_code, "kimi-code", "Kimi Code", "kimi"},
}};

const ProviderRow& row(TerminalProvider provider) {
  return kProviders[static_cast<std::size_t>(provider)];
}

}  // namespace

std::string_view provider_id(TerminalProvider provider) { return row(provider).id; }
std::string_view provider_label(TerminalProvider provider) { return row(provider).label; }
std::string_view provider_executable(TerminalProvider provider) {
  return row(provider).executable;
}

std::optional<TerminalProvider> parse_provider(std::string_view id) {
  for (const auto& r : kProviders) {
    if (r.id == id) return r.provider;
  }
  return std::nullopt;
}

}  // namespace corvanta
