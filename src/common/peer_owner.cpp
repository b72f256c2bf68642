/*
 * Finds the user id that owns the far end of a connected TCP socket. ends_of reads both addresses
 * of the descriptor, and the lookups then swap them, because the peer's socket has our remote
 * address as its local one. peer_owner asks the kernel over netlink and turns to the text table
 * only when that interface is unusable, not when it answers that no socket matches. Both paths
 * drop sockets in unconnected states or with inode 0, and peer_is_same_user treats a missing owner
 * as a mismatch.
 */
#include "common/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "common/file_write.h"
#include "common/unique_fd.h"

namespace corvanta {
namespace {

// Only a socket with an open file in a live connection has a meaningful
// owner: time-wait and request sockets report uid 0 or the listener's.
bool connected_state(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

bool same_endpoint(const TcpEndpoint& a, const TcpEndpoint& b) {
  // An IPv4 address fills only the first 4 of the 16 bytes. The family test comes first in the
  // condition, so addresses of different families are never compared byte by byte.
  const std::size_t length = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.address.data(), b.address.data(), length) == 0;
}

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& storage) {
  TcpEndpoint endpoint;
  endpoint.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    // The address stays in network byte order, but the port is converted to host order, the form
    // parse_proc_endpoint also produces, so same_endpoint can compare the two.
    std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
    return endpoint;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

// Our end and the peer's end of a connected socket.
bool ends_of(int fd, TcpEndpoint* ours, TcpEndpoint* theirs) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof local;
  socklen_t remote_length = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    return false;
  }
  auto a = endpoint_of(local);
  auto b = endpoint_of(remote);
  // The outputs are written only when both ends are IPv4 or IPv6; a Unix socket, for example,
  // gives false.
  if (!a || !b) return false;
  *ours = *a;
  *theirs = *b;
  return true;
}

// The whole text must be one number: an empty field, trailing characters or a value too large for
// Number all fail. "1F90" gives 8080.
template <class Number>
bool parse_hex(std::string_view text, Number* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

template <class Number>
bool parse_decimal(std::string_view text, Number* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits ":" port (IPv6). The kernel
// prints each 32-bit word of the address as a number in host order.
std::optional<TcpEndpoint> parse_proc_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  TcpEndpoint endpoint;
  if (address.size() == 8) {
    endpoint.family = AF_INET;
  } else if (address.size() == 32) {
    endpoint.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    std::uint32_t value = 0;
    if (!parse_hex(address.substr(word * 8, 8), &value)) return std::nullopt;
    // Copying the number's own bytes undoes the kernel's host-order print: on a little-endian
    // machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(endpoint.address.data() + word * 4, &value, 4);
  }
  if (!parse_hex(text.substr(colon + 1), &endpoint.port)) return std::nullopt;
  return endpoint;
}

// Skips leading spaces, returns the next word and moves line past it. An exhausted line gives
// empty fields, which the endpoint and number parsers reject.
std::string_view next_field(std::string_view* line) {
  auto start = line->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *line = {};
    return {};
  }
  line->remove_prefix(start);
  auto end = line->find(' ');
  std::string_view field = line->substr(0, end);
  line->remove_prefix(end == std::string_view::npos ? line->size() : end);
  return field;
}

}  // namespace

std::optional<uid_t> owner_in_proc_table(std::string_view table, const TcpEndpoint& self,
                                         const TcpEndpoint& other) {
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."; the first line is a heading.
  std::size_t start = table.find('\n');
  // start is the newline before the line to read, so the first pass skips the heading. After the
  // last line it becomes npos or the final newline; the latter yields one empty line that is
  // skipped because its endpoints do not parse.
  while (start != std::string_view::npos && start < table.size()) {
    auto end = table.find('\n', start + 1);
    std::string_view line = table.substr(start + 1, end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : end - start - 1);
    start = end;
    // Pairs such as tx:rx hold no space and count as one field, which puts the state at 3, the uid
    // at 7 and the inode at 9.
    std::string_view fields[10];
    for (auto& field : fields) field = next_field(&line);
    auto local = parse_proc_endpoint(fields[1]);
    auto remote = parse_proc_endpoint(fields[2]);
    if (!local || !remote || !same_endpoint(*local, self) || !same_endpoint(*remote, other)) {
      continue;
    }
    unsigned state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
    if (!parse_hex(fields[3], &state) || !parse_decimal(fields[7], &uid) ||
        !parse_decimal(fields[9], &inode)) {
      return std::nullopt;
    }
    // The endpoints have matched, so the search ends here even without a usable owner.
    if (!connected_state(state) || inode == 0) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> peer_owner_by_proc_table(int fd) {
  TcpEndpoint ours;
  TcpEndpoint theirs;
  if (!ends_of(fd, &ours, &theirs)) return std::nullopt;
  std::string table;
  if (read_file(ours.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", &table) != 0) {
    return std::nullopt;
  }
  // The peer's socket: its own end is our remote one.
  return owner_in_proc_table(table, theirs, ours);
}

std::optional<uid_t> peer_owner_by_sock_diag(int fd, bool* available) {
  // Failing to read the socket's own ends leaves this true, so peer_owner returns without trying
  // the table, which needs the same ends.
  if (available != nullptr) *available = true;
  TcpEndpoint ours;
  TcpEndpoint theirs;
  if (!ends_of(fd, &ours, &theirs)) return std::nullopt;

  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) {
    if (available != nullptr) *available = false;
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<std::uint8_t>(ours.family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Asks for every state and leaves the choice to connected_state below.
  query.request.idiag_states = ~0U;
  // The peer's socket: source is its end, destination ours.
  query.request.id.idiag_sport = htons(theirs.port);
  query.request.id.idiag_dport = htons(ours.port);
  // All 16 bytes are copied for both families; TcpEndpoint starts zeroed, so the 12 bytes after an
  // IPv4 address are 0.
  std::memcpy(query.request.id.idiag_src, theirs.address.data(), 16);
  std::memcpy(query.request.id.idiag_dst, ours.address.data(), 16);
  // No cookie is known for the peer's socket, so the lookup goes by addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    if (available != nullptr) *available = false;
    return std::nullopt;
  }
  // The buffer is read through nlmsghdr pointers below and needs that type's alignment.
  alignas(nlmsghdr) char reply[8192];
  ssize_t length;
  do {
    length = ::recv(netlink.get(), reply, sizeof reply, 0);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    if (available != nullptr) *available = false;
    return std::nullopt;
  }
  int remaining = static_cast<int>(length);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, remaining);
       message = NLMSG_NEXT(message, remaining)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // Not found is an answer; anything else means the interface is unusable here.
      if (available != nullptr && error->error != -ENOENT) *available = false;
      return std::nullopt;
    }
    // A message too short to hold inet_diag_msg is skipped before its fields are read.
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (!connected_state(found->idiag_state) || found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

std::optional<uid_t> peer_owner(int fd) {
  bool available = true;
  auto owner = peer_owner_by_sock_diag(fd, &available);
  if (available) return owner;
  return peer_owner_by_proc_table(fd);
}

bool peer_is_same_user(int fd) {
  auto owner = peer_owner(fd);
  return owner && *owner == ::geteuid();
}

}  // namespace corvanta
