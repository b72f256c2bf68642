/*
 * Opens loopback listeners and accepts or connects TCP streams on bare descriptors. A listener
 * takes a free port and carries its address as text; the connecting side parses such text into a
 * SocketAddress and connects under a time limit. accept_first_line drains the non-blocking
 * listener, keeps peers that are still sending as candidates, and polls them all together until
 * one delivers the expected line. Connections stay non-blocking while they are awaited and are
 * made blocking before they are returned.
 */
#include "terminals/watchdog/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/peer_owner.h"
#include "common/secrets_equal.h"
#include "common/system_error.h"

namespace corvanta::loopback {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // At most five characters keep the value far from overflow; "65536" gets past this and fails the
  // range check below. The end check there refuses trailing text such as "80x".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A peer that connected and has not yet sent its whole first line.
struct Candidate {
  UniqueFd fd;
  std::string line;
  // Set once at accept and not renewed by later bytes, so a peer that trickles its line still runs
  // into kLineWait.
  std::chrono::steady_clock::time_point since;
};

constexpr std::size_t kMaxCandidates = 16;
constexpr auto kLineWait = std::chrono::seconds(2);
constexpr auto kRetryInterval = std::chrono::milliseconds(10);

enum class LineState { pending, complete, broken };

// Reads one byte at a time, so nothing after the line is consumed.
LineState read_line(Candidate& candidate, std::size_t limit) {
  // Bytes read so far stay in the candidate, so after a pending result the next call resumes in
  // mid-line.
  for (;;) {
    char byte = 0;
    ssize_t got = ::recv(candidate.fd.get(), &byte, 1, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? LineState::pending : LineState::broken;
    }
    if (got == 0) return LineState::broken;
    if (byte == '\n') return LineState::complete;
    if (candidate.line.size() == limit) return LineState::broken;
    candidate.line.push_back(byte);
  }
}

// Sleeps until `wake`, a peer sends something, or (when `listen`) another connects.
void wait_for_activity(int listener, const std::vector<Candidate>& candidates, bool listen,
                       std::chrono::steady_clock::time_point wake) {
  std::vector<pollfd> watched;
  // poll ignores a negative descriptor. Without that, a connection that cannot be accepted for
  // lack of descriptors would keep waking poll at once.
  watched.push_back(pollfd{listen ? listener : -1, POLLIN, 0});
  for (const auto& c : candidates) watched.push_back(pollfd{c.fd.get(), POLLIN, 0});
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      wake - std::chrono::steady_clock::now());
  // The cast drops fractions of a millisecond, so 1 is added: 1.7 ms left waits 2 ms instead of
  // waking early and looping. A wake time well past clamps to 0, and a wait cut off at 60 s is
  // simply started again by the caller's loop.
  const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 60'000));
  ::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeout);
}

int set_flag(int fd, int flag, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  int wanted = on ? (flags | flag) : (flags & ~flag);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  // The last colon splits off the port: "[::1]:8080" gives host "[::1]" and port 8080. An
  // unbracketed "::1:80" leaves "::1", which the IPv4 parse refuses.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // A zone suffix as in "fe80::1%eth0" is refused; sin6_scope_id is left at zero here.
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) {
      return std::nullopt;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  std::string v4_text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, v4_text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

bool is_loopback(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

Result<Listener> open_listener(std::string_view what) {
  const std::string name(what);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail("could not bind the " + name + ": " + last_os_error());
  sockaddr_in bind_address{};
  bind_address.sin_family = AF_INET;
  bind_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for the address
  // text.
  bind_address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&bind_address), sizeof bind_address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail("could not bind the " + name + ": " + last_os_error());
  }
  // accept_first_line relies on this: its accept loop ends on EAGAIN and would otherwise block
  // past the deadline.
  if (int err = set_flag(socket.get(), O_NONBLOCK, true); err != 0) {
    return fail("could not configure the " + name + ": " + os_error_text(err));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail("could not address the " + name + ": " + last_os_error());
  }
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  Listener listener;
  listener.address = std::string(host) + ":" + std::to_string(ntohs(bound.sin_port));
  listener.socket = std::move(socket);
  return listener;
}

Result<std::optional<UniqueFd>> accept_first_line(int listener,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::string_view expected, std::size_t line_limit,
                                                  std::string_view accept_prefix,
                                                  std::string_view configure_prefix) {
  using Clock = std::chrono::steady_clock;
  std::vector<Candidate> candidates;
  while (Clock::now() < deadline) {
    // Take every pending peer.
    bool out_of_descriptors = false;
    for (;;) {
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      UniqueFd connection(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                    SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) {
        const int err = errno;
        // These concern one call or one peer that already left, so the listener is still usable.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // The peer stays queued. Leaving the loop lets the held candidates be read and expired,
        // which can free descriptors for the retry.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          out_of_descriptors = true;
          break;
        }
        return fail(std::string(accept_prefix) + os_error_text(err));
      }
      if (!is_loopback(reinterpret_cast<sockaddr*>(&peer), peer_length) ||
          !peer_is_same_user(connection.get())) {
        continue;
      }
      // New peers are appended, so the front is the oldest. A 17th peer displaces it rather than
      // being turned away.
      if (candidates.size() == kMaxCandidates) candidates.erase(candidates.begin());
      candidates.push_back(Candidate{std::move(connection), {}, Clock::now()});
    }

    // Read what the peers sent; the right line ends the wait.
    for (auto it = candidates.begin(); it != candidates.end();) {
      switch (read_line(*it, line_limit)) {
        case LineState::pending:
          ++it;
          continue;
        case LineState::broken:
          it = candidates.erase(it);
          continue;
        case LineState::complete:
          // Leaves only the switch; the finished line is compared just below.
          break;
      }
      if (!secrets_equal(it->line, expected)) {
        it = candidates.erase(it);
        continue;
      }
      UniqueFd chosen = std::move(it->fd);
      if (int err = set_blocking(chosen.get()); err != 0) {
        return fail(std::string(configure_prefix) + os_error_text(err));
      }
      return std::optional<UniqueFd>(std::move(chosen));
    }

    // A peer gets as long to speak as a blocking read would have given it.
    const auto now = Clock::now();
    // Runs after the reads, so a full line that has already arrived still counts even if its two
    // seconds are up.
    std::erase_if(candidates, [&](const Candidate& c) { return now - c.since >= kLineWait; });
    // Sleep ends at the earliest of the deadline, the next candidate's expiry and the accept
    // retry. A sole candidate accepted 0.5 s ago gives a wake in 1.5 s.
    auto wake = deadline;
    for (const auto& c : candidates) wake = std::min(wake, c.since + kLineWait);
    if (out_of_descriptors) wake = std::min(wake, now + kRetryInterval);
    wait_for_activity(listener, candidates, !out_of_descriptors, wake);
  }
  // Running out of time is a success without a connection, distinct from a failed accept. A
  // deadline already past on entry gets here without one accept.
  return std::optional<UniqueFd>();
}

Result<UniqueFd> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns EINPROGRESS and the poll below can enforce the limit.
  UniqueFd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(last_os_error());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return fail(last_os_error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is recomputed on each pass, so interrupted polls do not extend the limit.
      // Less than 1 ms left counts as timed out.
      if (left.count() <= 0) return fail(os_error_text(ETIMEDOUT));
      pollfd waiting{socket.get(), POLLOUT, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      if (ready > 0) break;
    }
    // poll also reports a refused connection as ready; SO_ERROR tells whether the connect
    // succeeded.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) return fail(os_error_text(err));
  }
  if (int err = set_blocking(socket.get()); err != 0) return fail(os_error_text(err));
  // Small writes go out without waiting to be merged. The result is ignored, since the connection
  // works without the option.
  int one = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

int set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 ? 0 : errno;
}

int set_blocking(int fd) { return set_flag(fd, O_NONBLOCK, false); }

int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes; the rest goes in the next pass. On an error some bytes may
    // already have been sent. A non-blocking socket with a full buffer ends this with EAGAIN.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

}  // namespace corvanta::loopback
