// The one HTTP client the desktop uses to talk to the backend and the
// release server: plain HTTP for loopback development backends, HTTPS with
// the system trust store and host name verification otherwise. Redirects
// are never followed. Each call runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "net/tls_test_trust.h"

namespace corvanta {

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{10000};  // for the whole exchange
  std::size_t body_limit = 4 * 1024 * 1024;  // response body bytes
  TlsTestTrust test;
};

enum class HttpMethod { get, post, patch };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;                // absolute http or https URL
  std::string bearer_token;       // sent as "Authorization: Bearer ..." when not empty
  std::string accept = "*/*";     // the Accept header
  std::optional<Json> json_body;  // sent as application/json
};

struct HttpResponse {
  int status = 0;      // any status, 3xx included: redirects are not followed
  std::string reason;  // the standard reason phrase of `status`, empty when it has none
  std::string body;
};

struct DownloadRequest {
  std::string url;  // absolute http or https URL, fetched with GET
  std::string accept = "application/octet-stream";
  /// Longest wait for the next bytes of the body; the head must arrive
  /// within the client's time-out.
  std::chrono::milliseconds idle_timeout{30000};
  /// When set, the whole download ends by then, however the bytes come.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct DownloadHead {
  int status = 0;
  std::string reason;  // the standard reason phrase of `status`, empty when it has none
  std::optional<std::uint64_t> content_length;
};

/// What a download does with the response as it arrives. Either callback
/// may stop the download by returning an error, which download() returns.
struct DownloadSink {
  std::function<Status(const DownloadHead&)> on_head;  // before any body byte
  std::function<Status(std::string_view chunk)> on_chunk;
};

class HttpClient {
 public:
  /// Prepares TLS: the system trust store, and the test authority when set.
  /// Fails with the TLS library's reason.
  static Result<HttpClient> create(HttpClientOptions options);

  /// Sends one request on a new connection and reads the whole response.
  /// Transport failures (resolve, connect, TLS, time-out, I/O) come back as
  /// an error text that never holds the bearer token.
  Result<HttpResponse> send(const HttpRequest& request) const;

  /// Streams one GET response into `sink` without holding the body. A
  /// status outside 200-299 is returned after on_head without reading the
  /// body. Fails with a transport message as send() does, with "the
  /// connection closed before the whole response arrived" when the body
  /// stops early, "could not read the response: {reason}" for other read
  /// failures, "the download timed out" when no bytes came for the idle
  /// time-out or the request's deadline passed, or with what a callback
  /// returned.
  Result<DownloadHead> download(const DownloadRequest& request, const DownloadSink& sink) const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace corvanta
