/*
 * Maps raw close numbers to CloseCode and CloseCode to the text shown to the user.
 */
#include "device_link/link_close.h"

namespace corvanta::device_link {

std::optional<CloseCode> close_code_from_wire(std::optional<std::uint16_t> code) {
  if (!code) return std::nullopt;
  // The enum has a fixed underlying type, so casting an unlisted number is well defined; it
  // matches no case and ends as nullopt. 4003 comes back as revoked, 1006 as nullopt.
  switch (static_cast<CloseCode>(*code)) {
    case CloseCode::normal:
    case CloseCode::superseded:
    case CloseCode::heartbeat_missed:
    case CloseCode::revoked:
    case CloseCode::protocol_error:
    case CloseCode::backend_restarted:
      return static_cast<CloseCode>(*code);
  }
  return std::nullopt;
}

std::string_view close_message(std::optional<CloseCode> code) {
  // A missing code is treated like normal and gets the general text.
  switch (code.value_or(CloseCode::normal)) {
    case CloseCode::superseded:
      return "another Corvanta window took this device's link";
    case CloseCode::heartbeat_missed:
      return "the backend saw no heartbeat and closed the link";
    case CloseCode::revoked:
      return kRevokedMessage;
    case CloseCode::protocol_error:
      return "the backend rejected a frame from this device";
    case CloseCode::backend_restarted:
      return "the Corvanta backend restarted; reconnecting";
    case CloseCode::normal:
      break;
  }
  return "the link closed";
}

}  // namespace corvanta::device_link
