// Which local user is at the other end of a loopback TCP connection.
//
// Every loopback port is reachable by every user of the machine, so the
// app's listeners accept only peers that run as the app's own user. The
// kernel knows the owner of the peer's socket: it is looked up through the
// sock_diag netlink interface (one exact query by address and port), or,
// where that is unavailable, in /proc/net/tcp and /proc/net/tcp6.
//
// Plain system calls only; any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta {

/// One end of a TCP connection.
struct TcpEndpoint {
  int family = 0;                       // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;               // host order
};

/// The owner of the socket whose own end is `self` and whose other end is
/// `other`, found in the text of /proc/net/tcp or /proc/net/tcp6. Entries in
/// states that carry no owner (TIME_WAIT, SYN_RECV, listening) never match.
std::optional<uid_t> owner_in_proc_table(std::string_view table, const TcpEndpoint& self,
                                         const TcpEndpoint& other);

/// The owner of the peer's socket of the connected socket `fd` by sock_diag;
/// nullopt when it cannot be found. `available` is set to false when the
/// interface itself cannot be used.
std::optional<uid_t> peer_owner_by_sock_diag(int fd, bool* available = nullptr);

/// The same from /proc/net/tcp(6).
std::optional<uid_t> peer_owner_by_proc_table(int fd);

/// The owner of the peer of `fd`: sock_diag, else the /proc table.
std::optional<uid_t> peer_owner(int fd);

/// True when the peer of the connected loopback socket `fd` runs as this
/// process's effective user. An owner that cannot be found counts as a
/// stranger.
bool peer_is_same_user(int fd);

}  // namespace corvanta
