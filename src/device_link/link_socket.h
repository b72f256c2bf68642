// One Device Link WebSocket over TCP or TLS (server name indication, peer
// and host name verification), as coroutines on the link thread. Internal
// to the Device Link; only its .cpp files include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "device_link/link_close.h"
#include "net/tls_test_trust.h"

namespace corvanta::device_link {

/// Where the link connects, built from the backend origin and device ID.
struct LinkUrl {
  bool tls = false;
  std::string host;  // name or address, without brackets
  bool address_literal = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;  // "/api/devices/ws?deviceId=..."
};

/// "api/devices/ws" on `origin` with ws/wss and the `deviceId` query.
/// Failures: "could not build the Device Link URL", "`{scheme}` is not a
/// Device Link scheme".
Result<LinkUrl> build_link_url(std::string_view origin, std::string_view device_id);

struct LinkSocketOptions {
  std::chrono::milliseconds handshake_timeout{20000};  // connect, TLS and upgrade, each
  std::chrono::milliseconds idle_timeout{90000};       // silence before the socket is dropped
  TlsTestTrust test;                                   // tests only
};

/// Why opening the link failed.
struct ConnectFailure {
  enum class Kind { http_status, unreachable, handshake, token };
  Kind kind = Kind::handshake;
  int status = 0;       // for http_status
  std::string message;  // the session's failure text
};

/// One message read, or how the reading ended.
struct ReadResult {
  enum class Kind { text, binary, closed, failed };
  Kind kind = Kind::failed;
  std::string text;                     // text, or the error for failed
  std::optional<CloseCode> code;        // for closed: the peer's code, when the protocol names it
};

class LinkSocket {
 public:
  virtual ~LinkSocket() = default;

  /// Connects, sets up TLS when needed and performs the upgrade with the
  /// bearer header; nullopt on success.
  virtual boost::asio::awaitable<std::optional<ConnectFailure>> connect(
      std::string access_token) = 0;

  /// Writes one text message; an error text on failure.
  virtual boost::asio::awaitable<std::optional<std::string>> write(std::string text) = 0;

  /// Reads one message (at most kMaxCloudMessageBytes).
  virtual boost::asio::awaitable<ReadResult> read() = 0;

  /// Sends a close message and waits (bounded) for the peer's.
  virtual boost::asio::awaitable<void> close(CloseCode code, std::string_view reason) = 0;

  /// Drops the connection at once; pending operations end with errors.
  virtual void abort() = 0;
};

/// A socket for `url` on `executor`; `tls` is used for wss.
std::unique_ptr<LinkSocket> make_link_socket(boost::asio::any_io_executor executor,
                                             boost::asio::ssl::context& tls, LinkUrl url,
                                             LinkSocketOptions options);

}  // namespace corvanta::device_link
