#include "device_link/link_status.h"

namespace corvanta::device_link {
namespace {

template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json status_json(const DeviceLinkStatus& status) {
  return Json{{"enabled", status.enabled},
              {"state", status.state},
              {"installationId", status.installation_id},
              {"deviceId", nullable(status.device_id)},
              {"deviceName", status.device_name},
              {"apiBaseUrl", nullable(status.api_base_url)},
              {"userId", nullable(status.user_id)},
              {"platform", status.platform},
              {"appLine", status.app_line},
              {"appVersion", status.app_version},
              {"terminals", status.terminals},
              {"lastError", nullable(status.last_error)},
              {"connectedAt", nullable(status.connected_at)},
              {"lastHeartbeatAt", nullable(status.last_heartbeat_at)},
              {"nextAttemptAt", nullable(status.next_attempt_at)},
              {"attempt", status.attempt}};
}

}  // namespace corvanta::device_link
