/*
 * Turns the event URL into a socket address in two steps. The text is first split and checked
 * without any network access, then the host is resolved and the addresses found are checked again.
 * The second check is needed because the name "localhost" means whatever the system resolver says
 * it means.
 */
#include "terminals/hook_bridge/event_endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace corvanta {

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // The limit is tested after each digit, so the value before the test is at most 655359 and
  // cannot overflow 32 bits. Leading zeros are accepted: "00080" gives 80.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<EventEndpoint> parse_event_endpoint(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) {
    return fail("terminal event endpoint must use HTTP loopback");
  }
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  EventEndpoint endpoint;
  endpoint.authority = std::string(rest.substr(0, slash));
  endpoint.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // CR or LF in the authority needs no test here: the digit check on the port and the exact host
  // comparison below refuse it.
  if (endpoint.authority.find('@') != std::string::npos ||
      endpoint.path.find_first_of("\r\n") != std::string::npos) {
    return fail("terminal event endpoint was invalid");
  }
  // The last colon is the one before the port, as an IPv6 literal has its own: "[::1]:8080" splits
  // at index 5. "[::1]" alone splits inside the literal and fails as an invalid port, not a
  // missing one.
  std::size_t colon = endpoint.authority.rfind(':');
  if (colon == std::string::npos) return fail("terminal event endpoint port was missing");
  auto port = parse_decimal_u16(std::string_view(endpoint.authority).substr(colon + 1));
  if (!port) return fail("terminal event endpoint port was invalid");
  endpoint.port = *port;
  endpoint.host = endpoint.authority.substr(0, colon);
  if (endpoint.host != "127.0.0.1" && endpoint.host != "[::1]" && endpoint.host != "localhost") {
    return fail("terminal event endpoint was not loopback");
  }
  return endpoint;
}

Result<loopback::SocketAddress> resolve_event_endpoint(const EventEndpoint& endpoint) {
  // The resolver takes an IPv6 literal without its brackets.
  std::string host = endpoint.host == "[::1]" ? "::1" : endpoint.host;
  std::string service = std::to_string(endpoint.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM means the cause is in errno, so it is read before any other call can change it.
    std::string error = status == EAI_SYSTEM ? last_os_error() : ::gai_strerror(status);
    return fail("could not resolve terminal event endpoint: " + error);
  }
  std::optional<loopback::SocketAddress> chosen;
  for (addrinfo* entry = found; entry != nullptr && !chosen; entry = entry->ai_next) {
    // The length is checked before the address is inspected or copied, so the memcpy below cannot
    // read or write more than a sockaddr_storage.
    if (entry->ai_addrlen > sizeof(sockaddr_storage) ||
        !loopback::is_loopback(entry->ai_addr, entry->ai_addrlen)) {
      continue;
    }
    loopback::SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    // This is a copy, so it outlives the list that freeaddrinfo releases.
    chosen = address;
  }
  ::freeaddrinfo(found);
  if (!chosen) return fail("terminal event endpoint did not resolve to loopback");
  return *chosen;
}

}  // namespace corvanta
