// The part of a new terminal record that creation and setup share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"

namespace corvanta {

/// A "starting" record with a new ID, owned by `scope` on `device_id`: the
/// workspace checked as "workspace ID" (200 characters), the channel as
/// "channel ID" (200) or "terminal:{id}" when absent, the current launch
/// guard version, createdAt and updatedAt now. Title, purpose, folder and
/// session fields are left to the caller.
Result<TerminalRecord> draft_terminal_record(const std::string& scope,
                                             const std::string& device_id,
                                             TerminalProvider provider,
                                             std::string_view workspace_id,
                                             const std::optional<std::string>& channel_id);

}  // namespace corvanta
