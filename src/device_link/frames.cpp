/*
 * Builds the JSON frames the desktop sends and turns the backend's text into a CloudFrame. The
 * builders are plain functions that keep no state between calls, and the two frames that carry
 * capabilities share capabilities_json. Incoming text goes through parse_json_strict, then
 * decode_frame, which picks a struct by the "type" member and reads its fields. The decoding
 * helpers return bare values, so they have to run inside jd::decode, which supplies the Result.
 * The heartbeat rule at the end works on the two figures of a decoded welcome.
 */
#include "device_link/frames.h"

#include <algorithm>

namespace corvanta::device_link {
namespace {

namespace jd = json_decode;

InvokeActor decode_actor(const Json& value) {
  jd::expect_object(value, "struct InvokeActor");
  InvokeActor actor;
  actor.user_id = jd::string_field(value, "userId");
  // An origin outside these five names fails the whole invoke, so a new kind of caller has to be
  // added here first.
  actor.origin = jd::as_variant(jd::member(value, "origin"),
                                {"web", "mobile", "desktop", "mcp", "agent"});
  actor.jam_id = jd::string_field(value, "jamId");
  actor.room_id = jd::optional_string(value, "roomId");
  actor.turn_id = jd::optional_string(value, "turnId");
  actor.grant_id = jd::optional_string(value, "grantId");
  actor.surface_label = jd::string_field(value, "surfaceLabel");
  return actor;
}

InvokeAuth decode_auth(const Json& value) {
  jd::expect_object(value, "struct InvokeAuth");
  return InvokeAuth{jd::u32_field(value, "v"), jd::string_field(value, "kind")};
}

CloudFrame decode_frame(const Json& root) {
  jd::expect_object(root, "internally tagged enum CloudFrame");
  // The tag is checked against all four names here, which is why the last return below needs no
  // test of its own. A name added to this list without a branch would be decoded as a
  // RevokedFrame.
  const std::string type =
      jd::as_variant(jd::member(root, "type"), {"welcome", "invoke", "event.ack", "revoked"});
  if (type == "welcome") {
    // The values follow the member order of WelcomeFrame. Four of them share two types, so
    // swapping the two heartbeat figures, for example, would still compile.
    return WelcomeFrame{jd::string_field(root, "userId"), jd::u64_field(root, "serverTime"),
                        jd::string_field(root, "deviceId"),
                        jd::u64_field(root, "heartbeatSeconds"),
                        jd::u64_field(root, "staleAfterSeconds")};
  }
  if (type == "invoke") {
    InvokeFrame invoke;
    invoke.id = jd::string_field(root, "id");
    invoke.actor = decode_actor(jd::member(root, "actor"));
    invoke.auth = decode_auth(jd::member(root, "auth"));
    // The method name and its params are passed on as they came: any string and any JSON value
    // decode here, so whoever runs the invoke has to check them.
    invoke.method = jd::string_field(root, "method");
    invoke.params = jd::member(root, "params");
    invoke.deadline_at = jd::u64_field(root, "deadlineAt");
    return invoke;
  }
  if (type == "event.ack") return EventAckFrame{jd::string_field(root, "id")};
  return RevokedFrame{jd::string_field(root, "reason")};
}

}  // namespace

Json capabilities_json(const DeviceCapabilities& capabilities) {
  // Starts as an array so that a device without providers sends [] and not null.
  Json providers = Json::array();
  for (const auto& entry : capabilities.providers) {
    providers.push_back(Json{{"provider", entry.provider},
                             {"installed", entry.installed},
                             {"eventBridgeReady", entry.event_bridge_ready},
                             {"transcriptSupported", entry.transcript_supported}});
  }
  return Json{{"terminals", capabilities.terminals},
              {"remoteControl", capabilities.remote_control},
              {"providers", std::move(providers)},
              {"grants", nullptr}};
}

Json hello_frame(std::string_view installation_id, const DeviceDescriptor& descriptor,
                 const DeviceCapabilities& capabilities) {
  return Json{{"type", "hello"},
              {"protocol", kProtocolVersion},
              {"installationId", installation_id},
              {"device", device_json(descriptor)},
              {"capabilities", capabilities_json(capabilities)},
              {"publicKey", nullptr}};
}

Json event_frame(std::string_view id, std::string_view jam_id, std::string_view terminal_id,
                 std::string_view kind, Json payload, std::uint64_t at) {
  Json frame = Json::object();
  // Members are assigned in wire order, so the place of a line here is the member's place in the
  // frame.
  frame["type"] = "event";
  frame["id"] = id;
  frame["jamId"] = jam_id;
  frame["terminalId"] = terminal_id;
  frame["kind"] = kind;
  frame["payload"] = std::move(payload);
  frame["at"] = at;
  return frame;
}

Json capabilities_frame(const DeviceCapabilities& capabilities) {
  return Json{{"type", "capabilities"}, {"capabilities", capabilities_json(capabilities)}};
}

Json result_ok_frame(std::string_view id, Json result) {
  Json frame = Json::object();
  frame["type"] = "result";
  frame["id"] = id;
  // "ok" tells the receiver which member follows: "result" when true, "error" when false, never
  // both.
  frame["ok"] = true;
  frame["result"] = std::move(result);
  return frame;
}

Json result_error_frame(std::string_view id, std::string_view code, std::string_view message,
                        bool retryable) {
  Json frame = Json::object();
  frame["type"] = "result";
  frame["id"] = id;
  frame["ok"] = false;
  frame["error"] = Json{{"code", code}, {"message", message}, {"retryable", retryable}};
  return frame;
}

Json heartbeat_frame(std::uint64_t at) { return Json{{"type", "heartbeat"}, {"at", at}}; }

Json confirm_pending_frame(std::string_view id, std::string_view request_id) {
  return Json{{"type", "confirm.pending"}, {"id", id}, {"requestId", request_id}};
}

Json confirm_resolved_frame(std::string_view id, std::string_view request_id,
                            std::string_view decision) {
  return Json{{"type", "confirm.resolved"},
              {"id", id},
              {"requestId", request_id},
              {"decision", decision}};
}

Result<CloudFrame> decode_cloud_frame(std::string_view text) {
  // Text that is not valid JSON ends here with the parser's error; decode_frame sees parsed values
  // only.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  return jd::decode([&] { return decode_frame(*parsed); });
}

std::uint64_t heartbeat_period_seconds(std::uint64_t heartbeat_seconds,
                                       std::uint64_t stale_after_seconds) {
  // Both figures are cut before any arithmetic, so the result lies between 5 and 1200 seconds
  // whatever the backend sent.
  heartbeat_seconds = std::min(heartbeat_seconds, kMaxHeartbeatFigureSeconds);
  stale_after_seconds = std::min(stale_after_seconds, kMaxHeartbeatFigureSeconds);
  if (heartbeat_seconds == 0) return 25;
  // A third of the stale time fits three periods into it. Figures 25 and 60 give a limit of 20 and
  // a period of 20; 20 and 90 give a limit of 30 and a period of 20. Under 15 the floor of 5
  // applies: a stale time of 9 gives 3, raised to 5.
  const std::uint64_t limit =
      stale_after_seconds == 0 ? 25 : std::max<std::uint64_t>(stale_after_seconds / 3, 5);
  if (heartbeat_seconds < 5) return 5;
  return std::min(heartbeat_seconds, limit);
}

}  // namespace corvanta::device_link
