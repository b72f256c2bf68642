// One HTTP/1.1 exchange with the desktop's event receiver over a plain
// loopback TCP connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/hook_bridge/event_endpoint.h"
#include "terminals/hook_bridge/hook_json.h"
#include "terminals/watchdog/loopback_socket.h"

namespace corvanta {

/// Largest accepted desktop answer, head included, in bytes.
inline constexpr std::size_t kDesktopAnswerMaxBytes = 65536;

/// The request head and body, byte for byte as sent.
std::string format_event_request(const EventEndpoint& endpoint, std::string_view token,
                                 std::string_view body);

/// The answer in a complete response: the JSON body of a 200 with a
/// non-empty body, nullopt for any other status or an empty body. Fails with
/// "desktop returned an invalid HTTP response", "desktop returned invalid
/// HTTP headers" or "desktop answer was not JSON: {error}".
Result<std::optional<HookJson>> parse_desktop_response(std::string_view response);

/// Connects (2 s), sends the request (2 s per write) and reads the response
/// until the peer closes (540 s per read when `blocking`, else 2 s). Fails
/// with "could not connect to desktop: {error}", "could not configure
/// desktop connection: {error}", "could not send terminal event: {error}",
/// "could not read desktop answer: {error}", "desktop answer exceeded size
/// limit" or a parse_desktop_response message.
Result<std::optional<HookJson>> post_terminal_event(const loopback::SocketAddress& address,
                                                    const EventEndpoint& endpoint,
                                                    std::string_view token, std::string_view body,
                                                    bool blocking);

}  // namespace corvanta
