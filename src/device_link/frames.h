// The Device Link wire protocol, version 1: every frame the desktop sends,
// built with its members in their fixed order, and the four frames the
// backend sends, decoded field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "device_link/device_descriptor.h"

namespace corvanta::device_link {

inline constexpr std::uint64_t kProtocolVersion = 1;

/// The largest message the desktop reads from the backend.
inline constexpr std::size_t kMaxCloudMessageBytes = 1024 * 1024;

struct ProviderCapability {
  std::string provider;  // provider ID
  bool installed = false;
  bool event_bridge_ready = false;
  bool transcript_supported = false;

  bool operator==(const ProviderCapability&) const = default;
};

struct DeviceCapabilities {
  bool terminals = false;
  bool remote_control = false;
  std::vector<ProviderCapability> providers;
};

/// terminals, remoteControl, providers, grants (always null).
Json capabilities_json(const DeviceCapabilities& capabilities);

// Frames from the desktop; `type` first, then the members in order.
Json hello_frame(std::string_view installation_id, const DeviceDescriptor& descriptor,
                 const DeviceCapabilities& capabilities);
Json event_frame(std::string_view id, std::string_view jam_id, std::string_view terminal_id,
                 std::string_view kind, Json payload, std::uint64_t at);
Json capabilities_frame(const DeviceCapabilities& capabilities);
Json result_ok_frame(std::string_view id, Json result);
Json result_error_frame(std::string_view id, std::string_view code, std::string_view message,
                        bool retryable);
Json heartbeat_frame(std::uint64_t at);
Json confirm_pending_frame(std::string_view id, std::string_view request_id);
/// `decision` is "approved", "declined" or "timeout".
Json confirm_resolved_frame(std::string_view id, std::string_view request_id,
                            std::string_view decision);

// Frames from the backend.
struct WelcomeFrame {
  std::string user_id;
  std::uint64_t server_time = 0;
  std::string device_id;
  std::uint64_t heartbeat_seconds = 0;
  std::uint64_t stale_after_seconds = 0;
};

struct InvokeActor {
  std::string user_id;
  std::string origin;  // "web", "mobile", "desktop", "mcp" or "agent"
  std::string jam_id;
  std::optional<std::string> room_id, turn_id, grant_id;
  std::string surface_label;
};

struct InvokeAuth {
  std::uint32_t v = 0;
  std::string kind;
};

struct InvokeFrame {
  std::string id;
  InvokeActor actor;
  InvokeAuth auth;
  std::string method;
  Json params;
  std::uint64_t deadline_at = 0;
};

struct EventAckFrame {
  std::string id;
};

struct RevokedFrame {
  std::string reason;
};

using CloudFrame = std::variant<WelcomeFrame, InvokeFrame, EventAckFrame, RevokedFrame>;

/// Decodes one text message. Unknown members are ignored; an unknown
/// `type`, a missing member or one of the wrong type fails with the
/// decoder's message.
Result<CloudFrame> decode_cloud_frame(std::string_view text);

/// The most either heartbeat figure of a welcome counts for: the backend
/// sends unsigned 64-bit numbers, and one beyond this would overflow once
/// it became a duration (a negative period sends heartbeats without pause).
inline constexpr std::uint64_t kMaxHeartbeatFigureSeconds = 3600;

/// The heartbeat period in seconds after a welcome, from its two figures,
/// each taken as at most kMaxHeartbeatFigureSeconds.
std::uint64_t heartbeat_period_seconds(std::uint64_t heartbeat_seconds,
                                       std::uint64_t stale_after_seconds);

}  // namespace corvanta::device_link
