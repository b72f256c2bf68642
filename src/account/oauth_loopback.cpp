/*
 * Runs a loopback HTTP listener that answers the browser's sign-in redirect and passes the
 * callback address on as an event. Starting it binds a socket, hands it to a detached thread and
 * records the port in the shared state. That thread takes connections in turn: it reads once,
 * cleans the bytes to valid UTF-8, picks the target out of the request line, replies, and emits
 * when the path matches. The port and the emitter have separate locks, so a start in progress does
 * not hold up an event.
 */
#include "account/oauth_loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "common/system_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace corvanta {
namespace {

constexpr std::string_view kCallbackPath = "/auth/callback";
constexpr std::string_view kCallbackEvent = "oauth://callback";
constexpr std::size_t kRequestBytes = 8192;
constexpr time_t kReadTimeoutSeconds = 5;

constexpr std::string_view kSignedInPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvanta</title>"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:"
    "center;background:#14161D;color:#fff;font:15px system-ui,sans-serif}main{text-align:"
    "center}p{color:rgba(255,255,255,.6)}</style></head><body><main><h1>Signed in</h1><p>You "
    "can close this tab and return to Corvanta.</p></main><script>setTimeout(function(){"
    "window.close()},800)</script></body></html>";
constexpr std::string_view kNotFoundPage = "<!doctype html><html><body>Not found</body></html>";
// These sizes pin the page texts: an edit that changes a length fails to build until the number is
// changed too.
static_assert(kSignedInPage.size() == 466);
static_assert(kNotFoundPage.size() == 50);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Zero marks a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges refuse overlong forms (after E0 and F0), surrogates (after
      // ED) and values above U+10FFFF (after F4).
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    std::size_t good = 0;  // continuation bytes that fit
    while (len != 0 && good + 1 < len && i + good + 1 < bytes.size()) {
      auto b = static_cast<unsigned char>(bytes[i + good + 1]);
      bool fits = good == 0 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (len != 0 && good + 1 == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Only the lead byte and the continuation bytes that fit are consumed, so the byte that broke
    // the sequence is read again as a new start. E2 82 41 gives one U+FFFD and then "A".
    i += good + 1;
  }
  return out;
}

// Decodes one code point of valid UTF-8 at `pos` and returns its length.
std::size_t next_code_point(std::string_view text, std::size_t pos, char32_t* out) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. Nothing checks bounds here, so the text must have gone through utf8_lossy; cutting
  // it at a line feed cannot split a sequence.
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[pos + k] & 0x3F);
  *out = cp;
  return len;
}

// The second piece of the request line split at Unicode white space; "/"
// when there is none. The method and version are not examined.
std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  std::size_t pos = 0;
  // Advances over a run of white space (true) or of anything else (false) and returns that run,
  // which may be empty.
  auto skip = [&](bool whitespace) {
    std::size_t start = pos;
    while (pos < line.size()) {
      char32_t cp;
      std::size_t len = next_code_point(line, pos, &cp);
      if (is_unicode_whitespace(cp) != whitespace) break;
      pos += len;
    }
    return line.substr(start, pos - start);
  };
  // For "GET /auth/callback?code=1 HTTP/1.1" the first three calls pass over leading white space,
  // "GET" and the gap, and the fourth returns "/auth/callback?code=1".
  skip(true);
  skip(false);
  skip(true);
  std::string_view target = skip(false);
  return target.empty() ? std::string("/") : std::string(target);
}

// Requiring "?" straight after the path keeps "/auth/callbackx" and "/auth/callback/" out.
bool is_callback(std::string_view target) {
  return target == kCallbackPath ||
         (target.starts_with(kCallbackPath) && target.size() > kCallbackPath.size() &&
          target[kCallbackPath.size()] == '?');
}

std::string response_bytes(bool found) {
  std::string_view body = found ? kSignedInPage : kNotFoundPage;
  std::string out = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Writes everything it can; a peer that went away is not an error here.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would by
    // default end the process. A send may also take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void serve_connection(const LoopbackState& state, int fd, std::uint16_t port) {
  // Connections share one thread, so a client that connects and stays silent would block sign-in
  // without this limit. When it runs out, recv fails and the connection ends without a reply.
  timeval timeout{kReadTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[kRequestBytes] = {};
  ssize_t n;
  do {
    n = ::recv(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  std::string target = request_target(utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n))));
  bool found = is_callback(target);
  // The page goes out before the event, so the browser does not wait for the emitter.
  send_all(fd, response_bytes(found));
  if (found) {
    // With port 41000 and target "/auth/callback?code=1" the payload's address ends in
    // ":41000/auth/callback?code=1".
    state.emit(kCallbackEvent,
               Json{{"url", "http://127.0.0.1:" + std::to_string(port) + target}});
  }
}

// Serves one connection at a time for as long as the process lives.
void serve_forever(std::shared_ptr<LoopbackState> state, UniqueFd listener, std::uint16_t port) {
  pthread_setname_np(pthread_self(), "oauth-loopback");
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: back off instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    UniqueFd connection(fd);
    serve_connection(*state, connection.get(), port);
  }
}

}  // namespace

std::optional<std::uint16_t> LoopbackState::port() const {
  std::lock_guard lock(port_lock_);
  return port_;
}

void LoopbackState::set_emitter(LoopbackEmitter emitter) {
  std::lock_guard lock(emitter_lock_);
  emitter_ = std::move(emitter);
}

void LoopbackState::emit(std::string_view event, const Json& payload) const {
  LoopbackEmitter emitter;
  {
    // The emitter is copied under the lock and called after its release, so an emitter that itself
    // calls set_emitter does not deadlock.
    std::lock_guard lock(emitter_lock_);
    emitter = emitter_;
  }
  if (emitter) emitter(event, payload);
}

Result<std::uint16_t> oauth_loopback_start(const std::shared_ptr<LoopbackState>& state) {
  // Held for the whole start: a second caller waits, then gets the first one's port instead of
  // binding another listener.
  std::lock_guard lock(state->port_lock_);
  if (state->port_) return *state->port_;

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("bind 127.0.0.1: " + last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to loopback alone keeps other machines from connecting.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return fail("bind 127.0.0.1: " + last_os_error());
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("local_addr: " + last_os_error());
  }
  const std::uint16_t port = ntohs(address.sin_port);

  // The port is recorded only once the thread runs, so that a failed start
  // never hands out a port nobody listens on.
  try {
    // The socket is already listening, so a browser that connects before the thread reaches
    // accept4 waits in the backlog.
    std::thread(serve_forever, state, std::move(listener), port).detach();
  } catch (const std::system_error& e) {
    return fail("spawn: " + os_error_text(e.code().value()));
  }
  state->port_ = port;
  return port;
}

}  // namespace corvanta
