// The development backend (tools/devbackend) for Device Link tests: started
// on a free loopback port with its test controls, over HTTP or HTTPS with a
// certificate authority made for the test, restartable on the same port
// and state, and driven through the product's own HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/http_client.h"
#include "test_backend_server.h"
#include "test_support.h"

namespace corvanta::testing {

struct LinkBackendOptions {
  bool tls = false;                  // serve HTTPS for kTlsHost
  std::vector<std::string> extra_args;
};

struct TestUser {
  std::string user_id;
  std::string access_token;
};

class LinkBackend {
 public:
  static constexpr const char* kTlsHost = "api.corvanta.example";

  explicit LinkBackend(LinkBackendOptions options = {});
  ~LinkBackend();
  LinkBackend(const LinkBackend&) = delete;
  LinkBackend& operator=(const LinkBackend&) = delete;

  /// "http://127.0.0.1:{port}" or "https://api.corvanta.example:{port}".
  std::string base_url() const;
  /// The base URL in the desktop's normal form (with the final "/").
  std::string origin() const { return base_url() + "/"; }
  /// Trust and name resolution for the HTTPS backend (empty for HTTP).
  const TlsTestTrust& trust() const { return trust_; }
  std::uint16_t port() const { return port_; }
  const std::string& state_dir() const { return dir_.path(); }

  /// A JSON request; throws when the backend cannot be reached.
  HttpResponse request(HttpMethod method, const std::string& target,
                       const std::optional<Json>& body = std::nullopt) const;
  Json get(const std::string& target) const;
  Json post(const std::string& target, const Json& body) const;

  /// A new account with a token.
  TestUser create_user(const std::string& email) const;

  /// Frames the desktop sent (direction "in") or got ("out").
  std::vector<Json> frames(const std::string& direction, const std::string& type = "") const;

  /// Stops the server: SIGTERM (live links get 4005) or SIGKILL.
  void stop(bool graceful = true);
  /// Starts it again on the same port with the same state.
  void start();
  /// Stops the process where it stands (it reads, writes and answers
  /// nothing, its sockets stay open) and lets it go on.
  void pause();
  void resume();
  bool running() const { return process_ != nullptr; }

 private:
  void launch(std::uint16_t port);

  LinkBackendOptions options_;
  TempDir dir_;
  std::unique_ptr<TestCertificates> certificates_;
  TlsTestTrust trust_;
  std::unique_ptr<BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace corvanta::testing
