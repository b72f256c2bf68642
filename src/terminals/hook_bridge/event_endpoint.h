// The receiver's address from CORVANTA_TERMINAL_EVENTS_URL: plain HTTP on
// loopback only, checked before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/watchdog/loopback_socket.h"

namespace corvanta {

struct EventEndpoint {
  std::string authority;  // as written in the URL; sent as the Host header
  std::string host;       // "127.0.0.1", "[::1]" or "localhost"
  std::uint16_t port = 0;
  std::string path;       // "/" and everything after the authority, query included
};

/// Checks the URL text, in this order: "terminal event endpoint must use
/// HTTP loopback" (no "http://" prefix), "terminal event endpoint was
/// invalid" ("@" in the authority, CR or LF in the path), "terminal event
/// endpoint port was missing", "terminal event endpoint port was invalid",
/// "terminal event endpoint was not loopback".
Result<EventEndpoint> parse_event_endpoint(std::string_view url);

/// Resolves with the system resolver and keeps the first loopback address.
/// Fails with "could not resolve terminal event endpoint: {error}" or
/// "terminal event endpoint did not resolve to loopback".
Result<loopback::SocketAddress> resolve_event_endpoint(const EventEndpoint& endpoint);

/// A decimal number from 0 to 65535, optionally with a leading "+".
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace corvanta
