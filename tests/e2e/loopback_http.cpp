/*
 * Talks to loopback servers at two levels. http_request builds a well-formed request and parses
 * the answer with Beast, while raw_exchange sends the given bytes over a plain socket and returns
 * the answer unparsed. masked_text_frame builds bytes that can serve as its follow-up once a
 * WebSocket upgrade is answered. Each exchange opens its own connection and shares no state with
 * others.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvanta::e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using namespace std::chrono_literals;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(net::ip::make_address("127.0.0.1"), port);
}

}  // namespace

Json HttpReply::json() const {
  auto parsed = parse_json_strict(body);
  return parsed ? *parsed : Json();
}

// Connect, write and read are chained handlers; an error starts no further step, so run() returns.
// Status stays 0 unless a whole header arrived, but a body cut short is still returned with its
// status.
HttpReply http_request(std::uint16_t port, const HttpRequest& request) {
  http::request<http::string_body> message{http::string_to_verb(request.method), request.target,
                                           11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.set(http::field::connection, "close");
  if (request.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = json_compact(*request.json_body);
  }
  // Set after the defaults, so a caller's header replaces one of the same name.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  // Must follow the body, from which it works out Content-Length.
  message.prepare_payload();

  // Asynchronous steps, so that the stream's deadline covers every one of them.
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD reply may announce a length but carries no body; without this the parser would wait for
  // one.
  parser.skip(request.method == "HEAD");
  parser.body_limit(16 * 1024 * 1024);
  stream.expires_after(15s);
  stream.async_connect(loopback(port), [&](beast::error_code connect_error) {
    if (connect_error) return;
    http::async_write(stream, message, [&](beast::error_code write_error, std::size_t) {
      if (write_error) return;
      http::async_read(stream, buffer, parser, [](beast::error_code, std::size_t) {});
    });
  });
  ioc.run();

  HttpReply reply;
  if (!parser.is_header_done()) return reply;
  const auto& response = parser.get();
  reply.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated name keeps its last value: of two Set-Cookie lines only the second remains.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

std::string raw_exchange(std::uint16_t port, const std::string& request,
                         const std::string& follow_up) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error instead of a SIGPIPE that would kill the test process.
  auto send_all = [fd](const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  std::string received;
  // With no follow-up there is nothing left to send, so it counts as done.
  bool followed = follow_up.empty();
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send_all(request)) {
    char chunk[4096];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      // The two seconds start again after every chunk, so a server that keeps sending is read to
      // its end.
      if (poll(&ready, 1, 2000) <= 0) break;  // quiet for two seconds
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
      // Searches everything received, since the blank line may be split between two reads.
      if (!followed && received.find("\r\n\r\n") != std::string::npos) {
        followed = true;
        send_all(follow_up);  // the server may have closed already
      }
    }
  }
  close(fd);
  return received;
}

// The length takes one byte below 126 and otherwise a marker and two bytes, high byte first: 5
// gives 0x85, 300 gives 0xFE 0x01 0x2C. Text must be shorter than 65536 bytes.
std::string masked_text_frame(const std::string& text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));  // FIN, text
  const std::size_t size = text.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((size >> 8) & 0xFF));
    frame.push_back(static_cast<char>(size & 0xFF));
  }
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < size; ++i) {
    // The mask repeats every four bytes, so byte 4 uses mask[0] again: 'H' (0x48) at index 0
    // becomes 0x59.
    frame.push_back(static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i % 4]));
  }
  return frame;
}

}  // namespace corvanta::e2e
