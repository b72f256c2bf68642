#include "device_link/link_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/backend_origin.h"
#include "device_link/frames.h"

namespace corvanta::device_link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

ConnectFailure unreachable(const std::string& error) {
  return ConnectFailure{ConnectFailure::Kind::unreachable, 0,
                        "could not reach the backend: " + error};
}

template <class Next>
class Socket final : public LinkSocket {
 public:
  using Stream = websocket::stream<Next>;

  Socket(asio::any_io_executor executor, ssl::context& tls, LinkUrl url,
         LinkSocketOptions options)
      : url_(std::move(url)), options_(std::move(options)), resolver_(executor),
        ws_(make_next(executor, tls)) {}

  asio::awaitable<std::optional<ConnectFailure>> connect(std::string access_token) override {
    if (!valid_header_value(access_token)) {
      co_return ConnectFailure{ConnectFailure::Kind::token, 0,
                               "the desktop session token is unusable"};
    }
    std::vector<tcp::endpoint> endpoints;
    if (auto failure = co_await resolve(endpoints)) co_return failure;
    auto& lowest = beast::get_lowest_layer(ws_);
    error_code ec;
    lowest.expires_after(options_.handshake_timeout);
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unreachable(ec.message());
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      if (auto failure = co_await secure()) co_return failure;
    }
    lowest.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshake_timeout;
    timeouts.idle_timeout = options_.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxCloudMessageBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [token = std::move(access_token)](websocket::request_type& request) {
          request.set(beast::http::field::user_agent, "Corvanta Desktop Device Link");
          request.set(beast::http::field::authorization, "Bearer " + token);
        }));
    websocket::response_type response;
    co_await ws_.async_handshake(response, url_.host_header, url_.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      co_return ConnectFailure{ConnectFailure::Kind::http_status,
                               static_cast<int>(response.result_int()), ""};
    }
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == asio::error::connection_refused) {
      co_return unreachable(ec.message());
    }
    if (ec) {
      co_return ConnectFailure{ConnectFailure::Kind::handshake, 0,
                               "could not open the link: " + ec.message()};
    }
    ws_.text(true);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> write(std::string text) override {
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<ReadResult> read() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    ReadResult result;
    if (ec == websocket::error::closed) {
      result.kind = ReadResult::Kind::closed;
      if (ws_.reason().code != websocket::close_code::none) {
        result.code = close_code_from_wire(static_cast<std::uint16_t>(ws_.reason().code));
      }
      co_return result;
    }
    if (ec) {
      result.kind = ReadResult::Kind::failed;
      result.text = ec.message();
      co_return result;
    }
    result.kind = ws_.got_text() ? ReadResult::Kind::text : ReadResult::Kind::binary;
    result.text = beast::buffers_to_string(buffer.data());
    co_return result;
  }

  asio::awaitable<void> close(CloseCode code, std::string_view reason) override {
    if (!ws_.is_open()) co_return;
    error_code ec;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
  }

  void abort() override {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static Next make_next(asio::any_io_executor executor, ssl::context& tls) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      (void)tls;
      return Next(executor);
    } else {
      return Next(executor, tls);
    }
  }

  asio::awaitable<std::optional<ConnectFailure>> resolve(std::vector<tcp::endpoint>& endpoints) {
    std::string address = url_.host;
    if (auto found = options_.test.host_addresses.find(url_.host);
        found != options_.test.host_addresses.end()) {
      address = found->second;
    }
    error_code ec;
    auto literal = asio::ip::make_address(address, ec);
    if (!ec) {
      endpoints.emplace_back(literal, url_.port);
      co_return std::nullopt;
    }
    auto results = co_await resolver_.async_resolve(address, std::to_string(url_.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unreachable("could not resolve " + url_.host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<ConnectFailure>> secure() {
    auto& stream = ws_.next_layer();
    if (!url_.address_literal &&
        !SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str())) {
      co_return unreachable("could not set the TLS server name for " + url_.host);
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url_.host));
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::nullopt;
    std::string detail;
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify == X509_V_ERR_UNSPECIFIED) {
      detail = " (the certificate is not valid for " + url_.host + ")";
    } else if (verify != X509_V_OK) {
      detail = std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    co_return unreachable("TLS handshake with " + url_.host + " failed: " + ec.message() + detail);
  }

  LinkUrl url_;
  LinkSocketOptions options_;
  tcp::resolver resolver_;
  Stream ws_;
};

}  // namespace

Result<LinkUrl> build_link_url(std::string_view origin, std::string_view device_id) {
  auto joined = join_backend_path(origin, "api/devices/ws");
  if (!joined) return fail("could not build the Device Link URL");
  auto parsed = boost::urls::parse_uri(*joined);
  if (!parsed) return fail("could not build the Device Link URL");
  boost::urls::url url = *parsed;
  LinkUrl link;
  const std::string scheme(url.scheme());
  if (scheme == "https") {
    link.tls = true;
  } else if (scheme != "http") {
    return fail("`" + scheme + "` is not a Device Link scheme");
  }
  url.set_scheme(link.tls ? "wss" : "ws");
  url.params().set("deviceId", device_id);
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      link.host = url.host_address();
      link.address_literal = true;
      break;
    case boost::urls::host_type::name:
      link.host = url.host();
      break;
    default:
      return fail("could not build the Device Link URL");
  }
  const std::uint16_t default_port = link.tls ? 443 : 80;
  link.port = url.has_port() && !url.port().empty() ? url.port_number() : default_port;
  if (link.port == 0) return fail("could not build the Device Link URL");
  link.host_header = url.host_type() == boost::urls::host_type::ipv6 ? "[" + link.host + "]"
                                                                      : link.host;
  if (link.port != default_port) link.host_header += ":" + std::to_string(link.port);
  link.target = std::string(url.encoded_path());
  if (link.target.empty()) link.target = "/";
  link.target += "?" + std::string(url.encoded_query());
  return link;
}

std::unique_ptr<LinkSocket> make_link_socket(asio::any_io_executor executor, ssl::context& tls,
                                             LinkUrl url, LinkSocketOptions options) {
  if (url.tls) {
    return std::make_unique<Socket<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(executor), tls, std::move(url), std::move(options));
  }
  return std::make_unique<Socket<beast::tcp_stream>>(std::move(executor), tls, std::move(url),
                                                     std::move(options));
}

}  // namespace corvanta::device_link
