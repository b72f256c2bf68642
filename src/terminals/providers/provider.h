// The closed set of terminal kinds and what the runtime knows of each.
#pragma once

#include <optional>
#include <string_view>

namespace corvanta {

/// In detection order: shell first, Kimi Code last.
enum class TerminalProvider { shell, claude_code, codex, cursor, kimi_code };

/// "shell", "claude-code", "codex", "cursor", "kimi-code".
std::string_view provider_id(TerminalProvider provider);

/// The identifier back to the provider; nullopt for any other text.
std::optional<TerminalProvider> parse_provider(std::string_view id);

/// "Terminal", "Claude Code", "Codex", "Cursor", "Kimi Code".
std::string_view provider_label(TerminalProvider provider);

/// "claude", "codex", "cursor-agent", "kimi"; empty for shell (the login shell).
std::string_view provider_executable(TerminalProvider provider);

}  // namespace corvanta
