// Who a process is: its ID alone is not enough, since IDs are reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvanta {

struct ProcessIdentity {
  std::uint32_t process_id = 0;
  std::uint32_t process_group_id = 0;
  std::uint64_t started_at = 0;  // microseconds since the Unix epoch
  std::string executable;        // absolute path reported by the kernel
  // What else proves a process is the terminal's, where the launch knew it:
  // the session the supervisor leads, and the terminal's control group.
  // Neither is read by read_process_identity nor compared by
  // identity_is_live.
  std::optional<std::uint32_t> session_id = std::nullopt;
  std::optional<std::string> cgroup = std::nullopt;

  bool operator==(const ProcessIdentity&) const = default;
};

/// {"processId","processGroupId","startedAt","executable"} in that order,
/// then "sessionId" and "cgroup" where known.
Json identity_to_json(const ProcessIdentity& identity);

/// The first four fields required, the others optional; throws
/// json_decode::DecodeError.
ProcessIdentity identity_from_json(const Json& value);

/// Process ID and group above 1, a start time, and an executable of 1 to
/// 16,384 bytes without NUL.
bool identity_is_complete(const ProcessIdentity& identity);

/// One reading from /proc: group and start time from /proc/{pid}/stat,
/// executable from /proc/{pid}/exe.
Result<ProcessIdentity> read_process_identity(std::uint32_t pid);

/// Retries read_process_identity every 10 ms for up to 2 seconds; fails with
/// "terminal process identity was incomplete" for an incomplete reading.
Result<ProcessIdentity> capture_process_identity(std::uint32_t pid);

/// True when the process still has the same group, start time and executable.
bool identity_is_live(const ProcessIdentity& identity);

}  // namespace corvanta
