// How a Device Link connection closes: the close codes either side sends,
// the reason the desktop gives with its own, and the last error the run
// shows after the backend closed. The numbers and texts are the wire's and
// the UI's; the rest of the link speaks of the enum.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::device_link {

enum class CloseCode : std::uint16_t {
  normal = 1000,             // the desktop leaves: stopped, restarted or done
  superseded = 4001,         // another window took this device's link
  heartbeat_missed = 4002,   // the backend saw no heartbeat
  revoked = 4003,            // the device was signed out of remote control
  protocol_error = 4004,     // a frame its receiver could not take
  backend_restarted = 4005,  // reconnect at once
};

/// The reason the desktop sends with CloseCode::protocol_error.
inline constexpr std::string_view kProtocolErrorReason = "protocol_error";

/// The last error of a revoked device, however the revocation came (a
/// "revoked" frame, close code 4003, a handshake answered 403, the mark).
inline constexpr std::string_view kRevokedMessage =
    "this device was signed out of remote control from the web";

/// The code as it came off the wire; nullopt for none or one this protocol
/// does not name.
std::optional<CloseCode> close_code_from_wire(std::optional<std::uint16_t> code);

/// The last error after the backend closed with `code`; "the link closed"
/// for none or one without a meaning of its own.
std::string_view close_message(std::optional<CloseCode> code);

}  // namespace corvanta::device_link
