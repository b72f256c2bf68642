#include "terminals/providers/provider_session_id.h"

#include "common/uuid.h"

namespace corvanta {
namespace {

bool ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool token_syntax(std::string_view id) {
  if (!ascii_alphanumeric(id.front())) return false;
  for (char c : id) {
    if (!ascii_alphanumeric(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool valid_provider_session_id(TerminalProvider provider, std::string_view id) {
  // The ID becomes a command-line argument: one that looked like an option
  // would be read as one.
  if (id.empty() || id.size() > 200 || id.front() == '-') return false;
  switch (provider) {
    case TerminalProvider::claude_code:
      return parse_uuid(id).has_value();
    case TerminalProvider::codex:
    case TerminalProvider::cursor:
      return token_syntax(id);
    case TerminalProvider::kimi_code:
    case TerminalProvider::shell:
      return false;
  }
  return false;
}

}  // namespace corvanta
