// The link's status record, as the user interface reads it and receives it
// in the "device-link://status" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvanta::device_link {

inline constexpr std::string_view kStatusEvent = "device-link://status";

/// "disabled", "signedOut", "unauthorized", "registering", "connecting",
/// "online", "offline", "revoked", "superseded", "unsupported".
struct DeviceLinkStatus {
  bool enabled = false;
  std::string state = "signedOut";
  std::string installation_id;
  std::optional<std::string> device_id;
  std::string device_name;
  std::optional<std::string> api_base_url;
  std::optional<std::string> user_id;
  std::string platform;
  std::string app_line;
  std::string app_version;
  bool terminals = false;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> connected_at;
  std::optional<std::uint64_t> last_heartbeat_at;
  std::optional<std::uint64_t> next_attempt_at;
  std::uint32_t attempt = 0;
};

/// The members in their fixed order: enabled, state, installationId,
/// deviceId, deviceName, apiBaseUrl, userId, platform, appLine, appVersion,
/// terminals, lastError, connectedAt, lastHeartbeatAt, nextAttemptAt, attempt.
Json status_json(const DeviceLinkStatus& status);

}  // namespace corvanta::device_link
