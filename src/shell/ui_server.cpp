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

namespace corvanta::shell::detail {
namespace {

using tcp = net::ip::tcp;

constexpr auto request_timeout = std::chrono::seconds(30);
constexpr auto accept_backoff = std::chrono::milliseconds(100);

void log_failure(std::string_view what, std::string_view error) {
  diag::line("[desktop shell] ", "UI server " + std::string(what) + " failed: " + std::string(error));
}

template <class Body>
void add_policy_headers(http::response<Body>& response, const ServerContext& context) {
  response.set("Content-Security-Policy", context.content_security_policy);
  response.set("X-Content-Type-Options", "nosniff");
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
      response.body() = {asset.bytes.data(), asset.bytes.size()};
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
    case UiDecision::Kind::refuse:
    case UiDecision::Kind::open_bridge:
      break;
  }
  return empty_response(http::status::forbidden, context, version, keep_alive);
}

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
  HttpSession(tcp::socket&& socket, std::shared_ptr<const ServerContext> context)
      : stream_(std::move(socket)), context_(std::move(context)) {}

  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    parser_.emplace();
    parser_->header_limit(request_header_limit);
    parser_->body_limit(request_body_limit);
    stream_.expires_after(request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return do_close();
    if (ec) return;  // time-outs, resets and oversized requests just end the connection
    auto request = parser_->release();
    const std::string cookies = joined_cookies(request);
    UiRequest view;
    view.method = request.method_string();
    view.target = request.target();
    view.host = request[http::field::host];
    view.cookie = cookies;
    view.origin = request[http::field::origin];
    view.websocket_upgrade = beast::websocket::is_upgrade(request);
    auto decision = context_->access.decide(view, context_->assets);
    if (decision.kind == UiDecision::Kind::open_bridge) {
      stream_.expires_never();
      start_ipc_session(std::move(stream_), std::move(request), context_);
      return;
    }
    send(respond(decision, request, *context_));
  }

  void send(http::message_generator message) {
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

  void do_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const ServerContext> context_;
};

// Accepts with accept4 so every connection is close-on-exec from the start:
// a terminal launched on another thread must never inherit one.
class UiListener : public std::enable_shared_from_this<UiListener> {
 public:
  UiListener(net::io_context& ioc, int fd, std::shared_ptr<const ServerContext> context)
      : ioc_(ioc), acceptor_(ioc), backoff_(ioc), context_(std::move(context)) {
    beast::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      log_failure("listener", ec.message());
    }
  }

  void run() { do_accept(); }

 private:
  void do_accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         beast::bind_front_handler(&UiListener::on_ready, shared_from_this()));
  }

  void on_ready(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      log_failure("accept", ec.message());
      return back_off();
    }
    while (true) {
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        log_failure("accept", os_error_text(err));
        // Out of descriptors or memory: wait before trying again.
        return back_off();
      }
      tcp::socket socket(net::make_strand(ioc_));
      beast::error_code assign_error;
      socket.assign(tcp::v4(), fd, assign_error);
      if (assign_error) {
        ::close(fd);
        continue;
      }
      std::make_shared<HttpSession>(std::move(socket), context_)->run();
    }
    do_accept();
  }

  void back_off() {
    backoff_.expires_after(accept_backoff);
    backoff_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->do_accept();
    });
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  std::shared_ptr<const ServerContext> context_;
};

}  // namespace

Result<int> bind_loopback_listener(std::uint16_t* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(last_os_error());
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(last_os_error());
  }
  *port = ntohs(address.sin_port);
  return fd.release();
}

void serve_ui(net::io_context& ioc, int listener_fd, std::shared_ptr<const ServerContext> context) {
  std::make_shared<UiListener>(ioc, listener_fd, std::move(context))->run();
}

}  // namespace corvanta::shell::detail
