/*
 * Carries one event to the desktop over a fresh socket and brings back its answer, if there is
 * one. post_terminal_event drives the exchange: connect, set both timeouts, send the text from
 * format_event_request, collect the reply with read_response and hand it to
 * parse_desktop_response. Timeouts must be set before the first send, or a stalled peer could
 * block it. The request asks the peer to close the connection, and that close is what marks the
 * end of the reply.
 */
#include "terminals/hook_bridge/hook_request.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "common/system_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace corvanta {
namespace {

using std::chrono::seconds;

constexpr seconds kConnectTimeout{2};
constexpr seconds kWriteTimeout{2};
constexpr seconds kQuickReadTimeout{2};
// Five seconds longer than the desktop holds a question for the user.
constexpr seconds kBlockingReadTimeout{540};

// Returns 0 or the errno value, so the caller can check it together with the result of
// set_read_timeout. The timeout bounds a single blocked write, not the whole request.
int set_write_timeout(int fd, seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0 ? 0 : errno;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The second white-space-separated word of `text`: the status code of a
// status line.
std::string_view second_word(std::string_view text) {
  // For "HTTP/1.1 200 OK", word 0 is "HTTP/1.1" and is cut off, then word 1 gives "200". Text with
  // fewer than two words gives an empty view.
  for (int word = 0;; ++word) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    if (text.empty()) return {};
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (word == 1) return text.substr(0, end);
    text.remove_prefix(end);
  }
}

// Reads until the peer closes, keeping one byte past the limit at most.
Result<std::string> read_response(int fd) {
  // One byte above the maximum, so that an answer of exactly 65536 bytes passes and a longer one
  // is noticed at 65537.
  constexpr std::size_t limit = kDesktopAnswerMaxBytes + 1;
  std::string data(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    ssize_t got = ::recv(fd, data.data() + used, limit - used, 0);
    if (got < 0) {
      // A signal merely restarts the read. An expired read timeout arrives as a different errno
      // and ends the exchange with an error, even if part of the answer has come in.
      if (errno == EINTR) continue;
      return fail("could not read desktop answer: " + last_os_error());
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used >= limit) return fail("desktop answer exceeded size limit");
  // Cuts off the unused tail of the zero-filled buffer, which would otherwise be parsed as part of
  // the body.
  data.resize(used);
  return data;
}

}  // namespace

std::string format_event_request(const EventEndpoint& endpoint, std::string_view token,
                                 std::string_view body) {
  std::string request;
  // 256 is a rough allowance for the fixed header text; a longer request still works, at the cost
  // of another allocation.
  request.reserve(256 + endpoint.path.size() + token.size() + body.size());
  request.append("POST ").append(endpoint.path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(endpoint.authority).append("\r\n");
  request.append("Authorization: Bearer ").append(token).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // read_response waits for the peer to close, so without this header a peer that keeps
  // connections open would hold it until the read timeout. The second line break ends the head.
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  return request;
}

Result<std::optional<HookJson>> parse_desktop_response(std::string_view response) {
  std::size_t head_end = response.find("\r\n\r\n");
  if (response.size() < 4 || head_end == std::string_view::npos) {
    return fail("desktop returned an invalid HTTP response");
  }
  std::string_view head = response.substr(0, head_end);
  if (!valid_utf8(head)) return fail("desktop returned invalid HTTP headers");
  auto status = parse_decimal_u16(second_word(head));
  if (!status) return fail("desktop returned an invalid HTTP response");
  std::string_view body = response.substr(head_end + 4);
  // Tested before the JSON parse, so a 404 with a plain-text body counts as no answer and not as
  // an error.
  if (*status != 200 || body.empty()) return std::optional<HookJson>();
  auto answer = parse_hook_json(body);
  if (!answer) return fail("desktop answer was not JSON: " + answer.error());
  return std::optional<HookJson>(std::move(*answer));
}

Result<std::optional<HookJson>> post_terminal_event(const loopback::SocketAddress& address,
                                                    const EventEndpoint& endpoint,
                                                    std::string_view token, std::string_view body,
                                                    bool blocking) {
  auto connected = loopback::connect_with_timeout(address, kConnectTimeout);
  if (!connected) return fail("could not connect to desktop: " + connected.error());
  UniqueFd socket = std::move(*connected);
  int err = loopback::set_read_timeout(socket.get(), blocking ? kBlockingReadTimeout
                                                              : kQuickReadTimeout);
  // Skipped when the read timeout failed, so that err keeps the first error for the message.
  if (err == 0) err = set_write_timeout(socket.get(), kWriteTimeout);
  if (err != 0) return fail("could not configure desktop connection: " + os_error_text(err));
  if (int sent = loopback::send_all(socket.get(), format_event_request(endpoint, token, body));
      sent != 0) {
    return fail("could not send terminal event: " + os_error_text(sent));
  }
  auto response = read_response(socket.get());
  // The whole reply is in memory by now, so the connection is released before parsing.
  socket.reset();
  if (!response) return std::move(response).take_error();
  return parse_desktop_response(*response);
}

}  // namespace corvanta
