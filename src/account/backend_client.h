// The one HTTP client the desktop uses to talk to the backend and the
// release server: plain HTTP for loopback development backends, HTTPS with
// the system trust store and host name verification otherwise. Redirects
// are never followed. Each call runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvanta {

/// Trust settings that only tests set, so that a test can serve HTTPS for an
/// allowlisted host name with its own certificate authority.
struct BackendTestTrust {
  std::string extra_ca_file;                         // PEM, trusted besides the system store
  std::map<std::string, std::string> host_addresses;  // host name -> IP address to connect to
};

struct BackendClientOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{10000};  // for the whole exchange
  std::size_t body_limit = 4 * 1024 * 1024;  // response body bytes
  BackendTestTrust test;
};

enum class HttpMethod { get, post, patch };

struct BackendRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;                 // absolute http or https URL
  std::string bearer_token;        // sent as "Authorization: Bearer ..." when not empty
  std::string accept = "*/*";      // the Accept header
  std::optional<Json> json_body;  // sent as application/json
};

struct BackendResponse {
  int status = 0;  // any status, 3xx included: redirects are not followed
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

class BackendClient {
 public:
  /// Prepares TLS: the system trust store, and the test authority when set.
  /// Fails with the TLS library's reason.
  static Result<BackendClient> create(BackendClientOptions options);

  /// Sends one request on a new connection and reads the whole response.
  /// Transport failures (resolve, connect, TLS, time-out, I/O) come back as
  /// an error text that never holds the bearer token.
  Result<BackendResponse> send(const BackendRequest& request) const;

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
  explicit BackendClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace corvanta
