/*
 * Converts the in-memory status record to JSON: the state goes through a fixed table of texts, and
 * optional values pass through one helper that writes null when they are absent. Nothing here
 * locks, so the caller must pass a record that no other thread is changing.
 */
#include "device_link/link_status.h"

namespace corvanta::device_link {
namespace {

template <class T>
Json nullable(const std::optional<T>& value) {
  // An absent value keeps its key with null, so a reader finds the same keys in every record. Both
  // branches are wrapped in Json because the conditional operator needs one common type.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view link_state_text(LinkState state) {
  switch (state) {
    case LinkState::disabled:
      return "disabled";
    case LinkState::signed_out:
      return "signedOut";
    case LinkState::unauthorized:
      return "unauthorized";
    case LinkState::registering:
      return "registering";
    case LinkState::connecting:
      return "connecting";
    case LinkState::online:
      return "online";
    case LinkState::offline:
      return "offline";
    case LinkState::revoked:
      return "revoked";
    case LinkState::superseded:
      return "superseded";
    case LinkState::unsupported:
      return "unsupported";
  }
  // No listed enumerator gets here; one added without its own case would, and would be shown as
  // signed out.
  return "signedOut";
}

Json status_json(const DeviceLinkStatus& status) {
  return Json{{"enabled", status.enabled},
              {"state", link_state_text(status.state)},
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
