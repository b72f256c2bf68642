/*
 * Builds the common part of a new record after checking the caller's texts. Nothing is registered,
 * saved or launched here, so a failed check leaves nothing to undo. The record is returned by
 * value for the caller to complete.
 */
#include "terminals/runtime/terminal_draft.h"

#include "common/clock.h"
#include "common/text.h"
#include "common/uuid.h"

namespace corvanta {

Result<TerminalRecord> draft_terminal_record(const std::string& scope,
                                             const std::string& device_id,
                                             TerminalProvider provider,
                                             std::string_view workspace_id,
                                             const std::optional<std::string>& channel_id) {
  auto workspace = required_text(workspace_id, "workspace ID", 200);
  if (!workspace) return std::move(workspace).take_error();

  TerminalRecord record;
  record.id = new_uuid();
  // The ID has to be set before this, since a terminal without a channel is named after it: ID
  // "abc" gives "terminal:abc".
  if (channel_id) {
    auto channel = required_text(*channel_id, "channel ID", 200);
    if (!channel) return std::move(channel).take_error();
    record.channel_id = std::move(*channel);
  } else {
    record.channel_id = "terminal:" + record.id;
  }
  record.scope_id = scope;
  record.device_id = device_id;
  record.workspace_id = std::move(*workspace);
  record.provider = provider;
  record.status = TerminalStatus::starting;
  record.launch_guard_version = kLaunchGuardVersion;
  // One clock reading fills both stamps, so they start out exactly equal.
  record.created_at = record.updated_at = now_millis();
  return record;
}

}  // namespace corvanta
