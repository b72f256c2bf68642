// The six commands of the Device Link and its status event, as the user
// interface ("Devices & remote control") uses them.
//
// Every command answers the current status record, DeviceLinkStatus:
//   {"enabled": bool,            remote control allowed on this machine
//    "state": "disabled" | "signedOut" | "unauthorized" | "registering" |
//             "connecting" | "online" | "offline" | "revoked" |
//             "superseded" | "unsupported",
//    "installationId": string, "deviceId": string|null, "deviceName": string,
//    "apiBaseUrl": string|null, "userId": string|null, "platform": string,
//    "appLine": "beta"|"stable", "appVersion": string, "terminals": bool,
//    "lastError": string|null, "connectedAt": ms|null,
//    "lastHeartbeatAt": ms|null, "nextAttemptAt": ms|null, "attempt": int}
// or one error text, shown as it is.
//
//   device_link_status                 {}                      direct
//   device_link_set_enabled            {"enabled": bool}       turning it off also forgets the
//                                                              bound account; bind again after on
//   device_link_bind_principal         {"apiBaseUrl", "accessToken", "channel"?}
//                                      verifies the session, then connects when enabled
//   device_link_clear_principal        {}
//   device_link_rename_device          {"name"}                at most 120 characters; needs the
//                                      device registered with the bound backend
//   device_link_refresh_capabilities   {}                      detects providers again
//
// Event "device-link://status": the same record after every change (state
// changes, heartbeats, enable, bind, clear, rename, capability refresh).
// Without a Device Link (its installation ID could not be prepared) every
// command fails with "the Device Link is unavailable on this desktop".
#pragma once

#include <memory>

#include "device_link/link_controller.h"
#include "shell/shell.h"

namespace corvanta::device_link {

inline constexpr std::string_view kUnavailableMessage =
    "the Device Link is unavailable on this desktop";

/// Registers the six commands; `controller` may be null (unavailable).
void register_device_link_commands(shell::Shell& shell,
                                   std::shared_ptr<DeviceLinkController> controller);

}  // namespace corvanta::device_link
