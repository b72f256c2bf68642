// The one HTTP client the desktop uses to talk to the backend: plain HTTP
// for loopback development backends, HTTPS with the system trust store and
// host name verification otherwise. Redirects are never followed.
#pragma once

#include <chrono>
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
  std::optional<Json> json_body;  // sent as application/json
};

struct BackendResponse {
  int status = 0;  // any status, 3xx included: redirects are not followed
  std::string body;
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

 private:
  struct Impl;
  explicit BackendClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace corvanta
