// Pointing a terminal at another conversation channel.
#pragma once

#include <string_view>

#include "common/result.h"
#include "terminals/history/terminal_record.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Sets the record's channelId (checked as "channel id", 512 characters),
/// saves and announces it; an unchanged channel returns the record without
/// saving. Fails with the disabled message, "channel id is required"/"...
/// is invalid", the access check's, "terminal not found" or the save's
/// message (the change then stays in memory).
Result<TerminalRecord> set_terminal_channel(RuntimeState& runtime, std::string_view terminal_id,
                                            std::string_view channel_id);

}  // namespace corvanta
