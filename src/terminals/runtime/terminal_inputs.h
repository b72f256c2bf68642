// The argument records of terminal_create and terminal_create_setup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "terminals/providers/provider.h"

namespace corvanta {

struct CreateTerminalInput {
  std::string workspace_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> title;
  TerminalProvider provider = TerminalProvider::claude_code;
  std::optional<std::string> cwd;  // creation fails without one
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
};

struct CreateSetupTerminalInput {
  std::string workspace_id;
  std::optional<std::string> channel_id;
  TerminalProvider provider = TerminalProvider::claude_code;
  std::optional<std::string> cwd;  // absent: the home directory
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
};

/// Decodes {"workspaceId", "channelId", "title", "provider", "cwd", "rows",
/// "cols"}; unknown keys are ignored and optional keys accept null. Throws
/// json_decode::DecodeError with the decoder's message ("missing field
/// `workspaceId`", "unknown variant `x`, ...", "invalid value: integer
/// `70000`, expected u16").
CreateTerminalInput create_terminal_input_from_json(const Json& value);
Result<CreateTerminalInput> decode_create_terminal_input(const Json& value);

/// The same for {"workspaceId", "channelId", "provider", "cwd", "rows", "cols"}.
CreateSetupTerminalInput create_setup_terminal_input_from_json(const Json& value);
Result<CreateSetupTerminalInput> decode_create_setup_terminal_input(const Json& value);

}  // namespace corvanta
