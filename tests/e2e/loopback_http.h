// Plain HTTP/1.1 requests to servers on 127.0.0.1, one connection each,
// with a read time-out so that a stalled server fails the test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace corvanta::e2e {

struct HttpReply {
  int status = 0;  // 0 when the server closed without answering
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  /// The body as JSON; null when it is not JSON.
  Json json() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::map<std::string, std::string> headers;  // may replace Host
  std::optional<Json> json_body;
};

/// Sends `request` to 127.0.0.1:`port` and reads the whole reply.
HttpReply http_request(std::uint16_t port, const HttpRequest& request);

/// Writes `request` as it is on a fresh connection, and `follow_up` once
/// the answer's header block has arrived; returns everything the server
/// sends back until it closes or goes quiet for two seconds.
std::string raw_exchange(std::uint16_t port, const std::string& request,
                         const std::string& follow_up = {});

/// One client-to-server WebSocket text frame, masked as a client must.
std::string masked_text_frame(const std::string& text);

}  // namespace corvanta::e2e
