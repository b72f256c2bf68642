// Plain loopback TCP sockets for the helper processes and their owners. The
// helpers start often, so this stays on bare POSIX calls. Every descriptor is
// close-on-exec.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvanta::loopback {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

/// IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback(const sockaddr* address, socklen_t length);
inline bool is_loopback(const SocketAddress& address) {
  return is_loopback(reinterpret_cast<const sockaddr*>(&address.storage), address.length);
}

struct Listener {
  UniqueFd socket;
  std::string address;  // "127.0.0.1:{port}"
};

/// Binds 127.0.0.1 on a free port and makes it non-blocking. Fails with
/// "could not bind the {what}: {error}", "could not configure the {what}:
/// {error}" or "could not address the {what}: {error}".
Result<Listener> open_listener(std::string_view what);

/// Waits until `deadline` for the first peer whose first line (LF-ended,
/// at most `line_limit` bytes before the LF) equals `expected`, compared in
/// constant time, and returns that connection, blocking. Any other peer is
/// skipped and the wait goes on: one off loopback or run by another user is
/// closed unread; one that is silent for 2 seconds, closes early, or sends
/// another or an overlong line is closed. Peers are read side by side, so a
/// silent one delays nobody. A failing accept gives "{accept_prefix}{error}"
/// (running out of descriptors only pauses the wait); a connection that
/// cannot be made blocking gives "{configure_prefix}{error}". nullopt when
/// the deadline passed.
Result<std::optional<UniqueFd>> accept_first_line(int listener,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::string_view expected, std::size_t line_limit,
                                                  std::string_view accept_prefix,
                                                  std::string_view configure_prefix);

/// Connects with a time limit; the socket is left blocking. Fails with the
/// operating-system error text.
Result<UniqueFd> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout);

/// Read time limit for a blocking socket; zero clears it. 0 or errno.
int set_read_timeout(int fd, std::chrono::milliseconds timeout);

/// Clears O_NONBLOCK. 0 or errno.
int set_blocking(int fd);

/// Sends everything without raising SIGPIPE. 0 or errno.
int send_all(int fd, std::string_view bytes);

}  // namespace corvanta::loopback
