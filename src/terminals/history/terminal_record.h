// The terminal data model: one record per terminal ever started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminals/providers/provider.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta {

enum class TerminalStatus { starting, running, stopped, exited, archived, failed, unknown };
enum class StopReason { stopped_by_context_change, stopped_by_app_quit, stopped_after_app_crash };
enum class TerminalPurpose { work, plugin_setup };

std::string_view status_text(TerminalStatus status);
std::string_view stop_reason_text(StopReason reason);
std::string_view purpose_text(TerminalPurpose purpose);

/// The version of the launch guard that launches of this build write.
inline constexpr std::uint8_t kLaunchGuardVersion = 1;

struct TerminalRecord {
  std::string id;
  std::string scope_id;
  std::string device_id;
  std::string workspace_id;
  std::string channel_id;
  std::string title;
  TerminalProvider provider = TerminalProvider::shell;
  TerminalPurpose purpose = TerminalPurpose::work;
  std::string cwd;
  TerminalStatus status = TerminalStatus::starting;
  std::optional<StopReason> stop_reason;
  std::optional<std::string> provider_session_id;
  bool provider_session_established = false;
  bool resume_capability_verified = false;
  std::optional<std::uint32_t> process_id;
  std::optional<ProcessIdentity> process_identity;
  std::optional<std::string> run_nonce;
  std::uint8_t launch_guard_version = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> archived_at;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> last_error;

  bool operator==(const TerminalRecord&) const = default;
};

/// Ends the run the record describes: `status`, `updatedAt` now, no process
/// ID, process identity or run nonce, and a provider session ID that was
/// never established dropped. The one way every stop, exit and archive
/// settles a record.
void end_run(TerminalRecord& record, TerminalStatus status, std::uint64_t now);

/// The 23 keys in their fixed order; processId, processIdentity and runNonce
/// are left out when absent, the other optional keys written as null.
Json record_to_json(const TerminalRecord& record);

/// Decodes a record; unknown keys are ignored, nullable keys accept null.
/// Throws json_decode::DecodeError with a decoder-style message.
TerminalRecord record_from_json(const Json& value);

/// record_from_json with the error returned as a value.
Result<TerminalRecord> decode_record(const Json& value);

}  // namespace corvanta
