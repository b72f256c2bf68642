/*
 * Serves the UI over HTTP on a loopback socket and turns an accepted upgrade into a bridge
 * session. bind_loopback_listener makes the socket, and serve_ui hands it to an accept loop that
 * starts an HttpSession for each connection. A session loops through do_read, on_read, send and
 * on_write, one request at a time; on_read has UiAccess decide the request, and respond turns the
 * decision into a message. Nothing else owns a session: the handler of its pending operation holds
 * the shared pointer, so the session and its socket go away once no operation is left.
 */
#include "shell/ui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/diagnostics.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "net/accept_loop.h"

namespace corvanta::shell::detail {
namespace {

using tcp = net::ip::tcp;

void log_failure(std::string_view what, std::string_view error) {
  diag::line("[desktop shell] ", "UI server " + std::string(what) + " failed: " + std::string(error));
}

// Needed on every answer, so each branch of respond applies it right after building its message; a
// new branch must do the same.
template <class Body>
void add_policy_headers(http::response<Body>& response, const ServerContext& context) {
  response.set("Content-Security-Policy", context.content_security_policy);
  response.set("X-Content-Type-Options", "nosniff");
  // No other page may frame the UI and click its buttons for the user.
  response.set("X-Frame-Options", "DENY");
  response.set(http::field::cache_control, "no-store");
}

http::message_generator empty_response(http::status status, const ServerContext& context,
                                       unsigned version, bool keep_alive) {
  http::response<http::empty_body> response{status, version};
  add_policy_headers(response, context);
  response.keep_alive(keep_alive);
  response.content_length(0);
  return response;
}

// The branches build messages with different body types; message_generator hides the type, so send
// can write them all the same way.
http::message_generator respond(const UiDecision& decision,
                                const http::request<http::string_body>& request,
                                const ServerContext& context) {
  const auto version = request.version();
  const bool keep_alive = request.keep_alive();
  switch (decision.kind) {
    case UiDecision::Kind::redirect: {
      http::response<http::empty_body> response{http::status::see_other, version};
      add_policy_headers(response, context);
      response.set(http::field::location, decision.location);
      response.set(http::field::set_cookie, decision.set_cookie);
      response.keep_alive(keep_alive);
      response.content_length(0);
      return response;
    }
    case UiDecision::Kind::asset: {
      const EmbeddedAsset& asset = *decision.asset;
      // HEAD gets the headers of the GET answer and no body: a 1200-byte asset is announced as
      // Content-Length 1200 with nothing after the headers.
      if (request.method() == http::verb::head) {
        http::response<http::empty_body> response{http::status::ok, version};
        add_policy_headers(response, context);
        response.set(http::field::content_type, asset.content_type);
        response.keep_alive(keep_alive);
        response.content_length(asset.bytes.size());
        return response;
      }
      http::response<http::span_body<const char>> response{http::status::ok, version};
      add_policy_headers(response, context);
      response.set(http::field::content_type, asset.content_type);
      // The body is a view, not a copy, so the asset's bytes must stay in place until the write
      // has finished.
      response.body() = {asset.bytes.data(), asset.bytes.size()};
      response.keep_alive(keep_alive);
      response.prepare_payload();
      return response;
    }
    case UiDecision::Kind::reentry: {
      http::response<http::string_body> response{http::status::ok, version};
      add_policy_headers(response, context);
      response.set(http::field::content_type, "application/json");
      response.body() = decision.body;
      response.keep_alive(keep_alive);
      response.prepare_payload();
      return response;
    }
    case UiDecision::Kind::not_found:
      return empty_response(http::status::not_found, context, version, keep_alive);
    case UiDecision::Kind::method_not_allowed: {
      http::response<http::empty_body> response{http::status::method_not_allowed, version};
      add_policy_headers(response, context);
      response.set(http::field::allow, "GET, HEAD");
      response.keep_alive(keep_alive);
      response.content_length(0);
      return response;
    }
    // on_read hands open_bridge to the bridge before it would call respond, so only refusals leave
    // the switch here.
    case UiDecision::Kind::refuse:
    case UiDecision::Kind::open_bridge:
      break;
  }
  // A refusal ends the connection: a stranger gets no second try on it.
  return empty_response(http::status::forbidden, context, version, false);
}

// Joins repeated Cookie headers into the single string UiRequest expects: "a=1" and "b=2" become
// "a=1; b=2", and no header gives an empty string.
std::string joined_cookies(const http::request<http::string_body>& request) {
  std::string cookies;
  auto [it, end] = request.equal_range(http::field::cookie);
  for (; it != end; ++it) {
    if (!cookies.empty()) cookies += "; ";
    cookies += it->value();
  }
  return cookies;
}

// One HTTP/1.1 connection: reads requests one at a time and answers each,
// or hands the connection to the command bridge on a valid upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<const ServerContext> context,
              std::shared_ptr<void> ticket)
      : ticket_(std::move(ticket)), stream_(std::move(socket)), context_(std::move(context)) {}

  // Starts the loop on the stream's executor. It calls shared_from_this, so the session must
  // already be held by a shared_ptr, as serve_ui does with make_shared.
  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    // A Beast parser handles one message only, so each request gets a new one with its limits set
    // again; buffer_ is kept because it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(request_header_limit);
    parser_->body_limit(request_body_limit);
    // An idle stranger's connection is dropped quickly.
    const UiServerLimits& limits = context_->limits;
    // The deadline also covers writing the answer, since send sets none of its own; the next
    // do_read sets it anew.
    stream_.expires_after(authenticated_ ? limits.request_timeout : limits.unauthenticated_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return do_close();
    if (ec) return;  // time-outs, resets and oversized requests just end the connection
    auto request = parser_->release();
    // The view below only points into request and cookies, so both must stay alive and unmoved
    // until decide returns.
    const std::string cookies = joined_cookies(request);
    UiRequest view;
    view.method = request.method_string();
    view.target = request.target();
    view.host = request[http::field::host];
    view.cookie = cookies;
    view.origin = request[http::field::origin];
    view.websocket_upgrade = beast::websocket::is_upgrade(request);
    auto decision = context_->access->decide(view, context_->assets);
    if (decision.kind == UiDecision::Kind::open_bridge) {
      // The deadline set in do_read would otherwise stay armed and cut the bridge off.
      stream_.expires_never();
      // The ticket goes along with the stream, so the bridge keeps occupying the connection's
      // slot. No new operation is started on this session, which ends when the handler returns.
      start_ipc_session(std::move(stream_), std::move(request), context_, std::move(ticket_));
      return;
    }
    // Anything but a refusal showed the cookie or a token.
    authenticated_ = authenticated_ || decision.kind != UiDecision::Kind::refuse;
    send(respond(decision, request, *context_));
  }

  void send(http::message_generator message) {
    // Read before the message is moved into async_write; on_write needs it to choose between
    // closing and reading again.
    const bool keep_alive = message.keep_alive();
    beast::async_write(stream_, std::move(message),
                       beast::bind_front_handler(&HttpSession::on_write, shared_from_this(),
                                                 keep_alive));
  }

  void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!keep_alive) return do_close();
    do_read();
  }

  // Sends the end of the stream but leaves closing to the socket's destructor, which runs when the
  // last handler lets go of the session.
  void do_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The listener's slot, declared first so that it is given back only after
  // the socket below is closed: never more open connections than the cap.
  std::shared_ptr<void> ticket_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const ServerContext> context_;
  bool authenticated_ = false;
};

}  // namespace

// Tries preferred first and falls back to port 0, where the system picks. With 5000 taken, the
// second bind may get 41873; getsockname reads that back and *port becomes 41873. On failure *port
// is left untouched and UniqueFd closes the socket.
Result<int> bind_loopback_listener(std::uint16_t preferred, std::uint16_t* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(last_os_error());
  // The previous start's connections may linger in TIME_WAIT on its port.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(last_os_error());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(preferred);
  bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound && preferred != 0) {
    address.sin_port = 0;
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (!bound || ::listen(fd.get(), SOMAXCONN) != 0) return fail(last_os_error());
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(last_os_error());
  }
  *port = ntohs(address.sin_port);
  return fd.release();
}

Status serve_ui(net::io_context& ioc, int listener_fd, std::shared_ptr<const ServerContext> context) {
  corvanta::AcceptOptions options;
  // Read here because context is moved into the handler below.
  options.max_connections = context->limits.max_connections;
  options.on_stopped = [](const std::string& error) { log_failure("accept", error); };
  auto loop = corvanta::AcceptLoop::start(
      ioc, listener_fd, std::move(options),
      [context = std::move(context)](tcp::socket socket, std::shared_ptr<void> ticket) {
        // A keystroke's reply and its echo go out as two small frames back
        // to back; with Nagle's algorithm the second waits for the page's
        // delayed acknowledgement of the first.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), context, std::move(ticket))->run();
      });
  if (!loop) return std::move(loop).take_error();
  return {};
}

}  // namespace corvanta::shell::detail
