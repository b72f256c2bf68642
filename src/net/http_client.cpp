/*
 * Sends one HTTP or HTTPS request per connection and returns either the whole response or a body
 * streamed into a sink. Both calls check the URL and header values, build the message and run a
 * coroutine on an io_context of their own, blocking the caller meanwhile. The coroutine resolves,
 * connects, does the handshake for https, writes the request and reads the response, leaving its
 * outcome in a field that the caller takes afterwards. On a time-out the pending operation is
 * ended and the context run again, so the coroutine finishes while the locals it refers to still
 * exist.
 */
#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "net/tls_client_context.h"

namespace corvanta {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Where a request goes, read from its URL.
struct Endpoint {
  bool tls = false;
  std::string host;  // name or address, without brackets
  bool address_literal = false;
  std::uint16_t port = 0;
  std::string host_header;  // host, brackets for IPv6, and a port other than the default
  std::string target;       // path and query
};

// Splits the URL into what connecting needs and what the request carries. An https URL with host
// example, port 8443, no path and the query a=1 gives the host header example:8443 and the target
// /?a=1; port 443 would be left out of the header.
Result<Endpoint> parse_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("the request URL is invalid");
  const auto& url = *parsed;
  Endpoint endpoint;
  if (url.scheme_id() == boost::urls::scheme::https) {
    endpoint.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    return fail("the request URL is not http or https");
  }
  const std::uint16_t default_port = endpoint.tls ? 443 : 80;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_address();
      endpoint.address_literal = true;
      break;
    case boost::urls::host_type::name:
      endpoint.host = url.host();
      break;
    // Other kinds of host leave the field empty, which the check below turns down.
    default:
      break;
  }
  if (endpoint.host.empty()) return fail("the request URL has no host");
  endpoint.port = default_port;
  if (url.has_port() && !url.port().empty()) {
    // Boost.URL also gives 0 for a number that does not fit 16 bits, so port 70000 is refused here
    // along with a written 0. An empty port after the colon keeps the default.
    if (url.port_number() == 0) return fail("the request URL has an invalid port");
    endpoint.port = url.port_number();
  }
  endpoint.host_header =
      url.host_type() == boost::urls::host_type::ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
  if (endpoint.port != default_port) endpoint.host_header += ":" + std::to_string(endpoint.port);
  // Path and query stay percent-encoded, so escapes reach the server as they were written.
  std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return fail("the request URL is invalid");
  endpoint.target = path.empty() ? "/" : std::string(path);
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  return endpoint;
}

// Field values may hold tabs and visible characters, never other controls.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed; without the cast a byte such as 0xE9 would be negative, count as
    // below 0x20 and be refused.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

http::verb verb_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::post:
      return http::verb::post;
    case HttpMethod::patch:
      return http::verb::patch;
    case HttpMethod::get:
      break;
  }
  return http::verb::get;
}

// The standard phrase of a status code; empty for codes without one.
std::string standard_reason(unsigned status) {
  auto known = http::int_to_status(status);
  if (known == http::status::unknown) return "";
  return std::string(http::obsolete_reason(known));
}

// What a download streams into, and how long it waits for each read.
struct DownloadPlan {
  // Only referenced, so a plan is usable no longer than the caller's sink lives.
  const DownloadSink& sink;
  std::chrono::milliseconds idle_timeout;
};

// One request and its response on one connection, run on a private
// io_context so that the caller's deadline bounds all of it.
class Exchange {
 public:
  Exchange(asio::io_context& ioc, ssl::context& tls, const HttpClientOptions& options,
           Endpoint endpoint, http::request<http::string_body> request)
      : tls_(tls),
        options_(options),
        endpoint_(std::move(endpoint)),
        request_(std::move(request)),
        resolver_(ioc),
        plain_(ioc) {}

  // Goes through the stages in order. A stage that fails has already stored its error, so the
  // coroutine only has to return.
  asio::awaitable<void> run() {
    auto endpoints = co_await resolve();
    if (!endpoints) co_return;
    error_code ec;
    // Tries the resolved endpoints in turn until one connects.
    co_await plain_.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result_ = fail("could not connect to " + endpoint_.host_header + ": " + ec.message());
      co_return;
    }
    if (!endpoint_.tls) {
      co_await exchange(plain_);
      co_return;
    }
    // The connected stream moves into the TLS stream, so from here on the socket must be reached
    // through secure_, as abort() does.
    secure_.emplace(std::move(plain_), tls_);
    // The server name extension carries host names, not IP addresses, so address literals go
    // without it. It lets a server that holds several certificates pick the matching one.
    if (!endpoint_.address_literal &&
        !SSL_set_tlsext_host_name(secure_->native_handle(), endpoint_.host.c_str())) {
      result_ = fail("could not set the TLS server name for " + endpoint_.host);
      co_return;
    }
    // Both settings must precede the handshake: the first makes an untrusted chain fail it, the
    // second ties the certificate to the URL's host, even when the test map sends the connection
    // to another address.
    secure_->set_verify_mode(ssl::verify_peer);
    secure_->set_verify_callback(ssl::host_name_verification(endpoint_.host));
    co_await secure_->async_handshake(ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string detail;
      // Adds why the certificate was refused. When the failure had another cause, such as a
      // dropped connection, the result can be X509_V_OK and the detail stays empty.
      long verify = SSL_get_verify_result(secure_->native_handle());
      if (verify == X509_V_ERR_UNSPECIFIED) {
        // What the host name check leaves behind when the name does not match.
        detail = " (the certificate is not valid for " + endpoint_.host + ")";
      } else if (verify != X509_V_OK) {
        detail = std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      result_ = fail("TLS handshake with " + endpoint_.host + " failed: " + ec.message() + detail);
      co_return;
    }
    co_await exchange(*secure_);
  }

  // Ends whatever is pending; the coroutine then finishes with errors.
  void abort() {
    // Either the lookup or a socket operation may be pending, so both are ended. Their handlers
    // still have to run, which is why callers run the context once more.
    resolver_.cancel();
    error_code ignored;
    if (secure_) {
      beast::get_lowest_layer(*secure_).socket().close(ignored);
    } else {
      plain_.socket().close(ignored);
    }
  }

  // Sets both results, because an exception can come from either kind of exchange; the message is
  // moved only at its last use.
  void fail_with(std::string message) {
    result_ = fail(message);
    download_result_ = fail(std::move(message));
  }
  Result<HttpResponse> take_result() { return std::move(result_); }

  // Streams the response body into `plan` instead of keeping it.
  void stream_into(const DownloadPlan* plan) { download_ = plan; }
  Result<DownloadHead> take_download_result() {
    // Before the response began, failures are the connection's.
    if (!download_started_ && !download_result_) return fail(result_.error());
    return std::move(download_result_);
  }
  // When the next read must have finished; moved on by each read.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void set_deadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }

 private:
  // Gives the endpoints to try, or nothing after storing the error in result_. An address from the
  // test map replaces the host for connecting only; the Host header and the certificate check keep
  // the URL's host.
  asio::awaitable<std::optional<std::vector<tcp::endpoint>>> resolve() {
    const std::string port = std::to_string(endpoint_.port);
    std::string address = endpoint_.host;
    if (auto found = options_.test.host_addresses.find(endpoint_.host);
        found != options_.test.host_addresses.end()) {
      address = found->second;
    }
    error_code ec;
    // An address needs no lookup. An error here only means that the text is a name, and the lookup
    // below overwrites it.
    auto literal = asio::ip::make_address(address, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, endpoint_.port)};
    auto results = co_await resolver_.async_resolve(address, port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result_ = fail("could not resolve " + endpoint_.host + ": " + ec.message());
      co_return std::nullopt;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    error_code ec;
    co_await http::async_write(stream, request_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result_ = fail("could not send the request: " + ec.message());
      co_return;
    }
    if (download_ != nullptr) {
      co_await stream_response(stream);
      co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A longer body ends the read with an error instead of filling memory; the default limit is 4
    // * 1024 * 1024 = 4194304 bytes.
    parser.body_limit(options_.body_limit);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result_ = fail("could not read the response: " + ec.message());
      co_return;
    }
    auto response = parser.release();
    // The reason is derived from the number, not from the server's own wording.
    result_ = HttpResponse{static_cast<int>(response.result_int()),
                           standard_reason(response.result_int()), std::move(response.body())};
  }

  template <class Stream>
  asio::awaitable<void> stream_response(Stream& stream) {
    // From here on failures go to download_result_, so take_download_result() no longer falls back
    // to result_.
    download_started_ = true;
    error_code ec;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the sink decides how much it takes
    // The buffer may already hold body bytes that came with the head, so the body reads below must
    // go on with the same buffer and parser.
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      download_result_ = fail("could not read the response: " + ec.message());
      co_return;
    }
    DownloadHead head;
    head.status = static_cast<int>(parser.get().result_int());
    head.reason = standard_reason(parser.get().result_int());
    // Stays empty when the response states no length, as with chunked encoding.
    if (auto length = parser.content_length()) head.content_length = *length;
    // The sink sees the head before the status is judged, so it can refuse a 404 or an excessive
    // length with an error of its own.
    if (auto accepted = download_->sink.on_head(head); !accepted) {
      download_result_ = std::move(accepted).take_error();
      co_return;
    }
    if (head.status < 200 || head.status > 299) {
      download_result_ = std::move(head);
      co_return;
    }
    // Reused for each read, so the sink must copy whatever it wants to keep after its callback
    // returns.
    std::vector<char> chunk(64 * 1024);
    while (!parser.is_done()) {
      // Counts from the start of this read, so time spent in the sink is not charged to the
      // server. With 30 seconds allowed, a long body may take far more in total as long as no
      // single read does.
      deadline_ = std::chrono::steady_clock::now() + download_->idle_timeout;
      // The parser advances the pointer and lowers the size as it writes, so both are reset to the
      // full chunk each time.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      co_await http::async_read_some(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      // This code only says that the chunk is full and more is to come; it is cleared so that the
      // bytes are handed on.
      if (ec == http::error::need_buffer) ec = {};
      // The first is a connection that ended inside the message, the second a TLS stream cut off
      // without its closing alert.
      if (ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
        download_result_ = fail("the connection closed before the whole response arrived");
        co_return;
      }
      if (ec) {
        download_result_ = fail("could not read the response: " + ec.message());
        co_return;
      }
      // The size now holds the room left: of 65536 bytes offered, 60000 left means that 5536
      // arrived.
      std::size_t received = chunk.size() - parser.get().body().size;
      // A read may take in only framing, such as a chunk header, and no body bytes.
      if (received == 0) continue;
      if (auto taken = download_->sink.on_chunk(std::string_view(chunk.data(), received)); !taken) {
        download_result_ = std::move(taken).take_error();
        co_return;
      }
    }
    download_result_ = std::move(head);
  }

  ssl::context& tls_;
  const HttpClientOptions& options_;
  Endpoint endpoint_;
  http::request<http::string_body> request_;
  tcp::resolver resolver_;
  beast::tcp_stream plain_;
  // Empty until a TLS connection is made; abort() uses this to tell which stream holds the socket.
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  // Starts as an error, so that an exchange that stored no outcome cannot pass for a success.
  Result<HttpResponse> result_ = fail("the request did not finish");
  const DownloadPlan* download_ = nullptr;
  bool download_started_ = false;
  Result<DownloadHead> download_result_ = fail("the request did not finish");
  // Used by download() alone; send() bounds its whole run with the client's time-out.
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// Copies of a client share one Impl through a pointer to const. The TLS context sits behind a
// pointer of its own, so const calls can still pass it on as non-const.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::unique_ptr<ssl::context> tls;
};

HttpClient::HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  auto impl = std::make_shared<Impl>();
  auto tls = make_tls_client_context(options.test);
  if (!tls) return std::move(tls).take_error();
  impl->tls = std::move(tls).value();
  // Checked once here, so send() and download() can set the header without testing it again.
  if (!valid_header_value(options.user_agent)) return fail("the user agent is invalid");
  impl->options = std::move(options);
  return HttpClient(std::move(impl));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto endpoint = parse_endpoint(request.url);
  if (!endpoint) return std::move(endpoint).take_error();
  // A line break in the token would end the header and start another, so it is refused before
  // connecting. The error text leaves the token out.
  if (!valid_header_value(request.bearer_token)) {
    return fail("the access token cannot be sent in a header");
  }

  http::request<http::string_body> message{verb_of(request.method), endpoint->target, 11};
  message.set(http::field::host, endpoint->host_header);
  message.set(http::field::user_agent, impl_->options.user_agent);
  if (!valid_header_value(request.accept)) return fail("the Accept header is invalid");
  message.set(http::field::accept, request.accept);
  if (!request.bearer_token.empty()) {
    message.set(http::field::authorization, "Bearer " + request.bearer_token);
  }
  if (request.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = json_compact(*request.json_body);
  }
  // Sets the Content-Length from the body, so it must come after the body is filled in.
  message.prepare_payload();

  // Declared before the exchange, whose resolver and socket use it, and therefore destroyed after
  // them.
  asio::io_context ioc;
  Exchange exchange(ioc, *impl_->tls, impl_->options, std::move(*endpoint), std::move(message));
  bool finished = false;
  // The completion handler refers to locals of this function, and an exception of the coroutine
  // arrives here instead of leaving the run call.
  asio::co_spawn(ioc, exchange.run(), [&](std::exception_ptr error) {
    finished = true;
    if (error) exchange.fail_with("the request failed unexpectedly");
  });
  ioc.run_for(impl_->options.timeout);
  if (!finished) {
    // Closing makes the pending operation complete with an error. The restart clears a stopped
    // state, in which run() would return at once, and run() then lets the coroutine finish.
    exchange.abort();
    ioc.restart();
    ioc.run();
    return fail("the request timed out");
  }
  return exchange.take_result();
}

Result<DownloadHead> HttpClient::download(const DownloadRequest& request,
                                          const DownloadSink& sink) const {
  auto endpoint = parse_endpoint(request.url);
  if (!endpoint) return std::move(endpoint).take_error();
  if (!valid_header_value(request.accept)) return fail("the Accept header is invalid");

  http::request<http::string_body> message{http::verb::get, endpoint->target, 11};
  message.set(http::field::host, endpoint->host_header);
  message.set(http::field::user_agent, impl_->options.user_agent);
  message.set(http::field::accept, request.accept);
  message.prepare_payload();

  asio::io_context ioc;
  Exchange exchange(ioc, *impl_->tls, impl_->options, std::move(*endpoint), std::move(message));
  // Must outlive the runs below, since the exchange keeps only its address.
  DownloadPlan plan{sink, request.idle_timeout};
  exchange.stream_into(&plan);
  // The head must come within the client's time-out, then every read
  // within the idle time-out, which the exchange moves on as it reads.
  exchange.set_deadline(std::chrono::steady_clock::now() + impl_->options.timeout);
  bool finished = false;
  asio::co_spawn(ioc, exchange.run(), [&](std::exception_ptr error) {
    finished = true;
    if (error) exchange.fail_with("the request failed unexpectedly");
  });
  // Worked out anew at each use, because the exchange moves its own deadline. With the next read
  // due in 30 seconds and the request's deadline in 10, the 10 seconds hold.
  auto until = [&] {
    return request.deadline ? std::min(exchange.deadline(), *request.deadline)
                            : exchange.deadline();
  };
  // One handler at a time, so that each read's own deadline counts from
  // the moment it starts.
  while (!finished) {
    ioc.run_one_until(until());
    // Also tested after a handler has run, so a request deadline that passed while the sink was
    // busy ends the download here. A download that has finished keeps its result even if it is
    // late.
    if (!finished && std::chrono::steady_clock::now() >= until()) {
      exchange.abort();
      ioc.restart();
      ioc.run();
      return fail("the download timed out");
    }
  }
  return exchange.take_download_result();
}

}  // namespace corvanta
