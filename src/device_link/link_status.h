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

/// Where the link stands. The controller sets disabled and signed_out, a
/// link run the others; unauthorized, revoked, superseded and unsupported
/// end the run until the user acts.
enum class LinkState {
  disabled,
  signed_out,
  unauthorized,
  registering,
  connecting,
  online,
  offline,  // waiting to try again
  revoked,
  superseded,
  unsupported,
};

/// As the status record shows it: "disabled", "signedOut", "unauthorized",
/// "registering", "connecting", "online", "offline", "revoked",
/// "superseded", "unsupported".
std::string_view link_state_text(LinkState state);

struct DeviceLinkStatus {
  bool enabled = false;
  LinkState state = LinkState::signed_out;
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
