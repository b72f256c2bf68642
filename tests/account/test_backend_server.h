// A small HTTP or HTTPS server on 127.0.0.1 that answers with a handler and
// records what it was sent, and a throw-away certificate authority made
// with the openssl command for HTTPS tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace corvanta::testing {

/// A CA and a server certificate for `server_host` signed by it, written
/// into a temporary directory.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& server_host);
  const std::string& ca_file() const { return ca_file_; }
  const std::string& certificate_file() const { return certificate_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::string ca_file_, certificate_file_, key_file_;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // never answer; the connection stays open until the server stops
};

class TestBackendServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  /// Plain HTTP, or HTTPS with the server certificate of `tls`.
  explicit TestBackendServer(Handler handler, const TestCertificates* tls = nullptr);
  ~TestBackendServer();
  TestBackendServer(const TestBackendServer&) = delete;
  TestBackendServer& operator=(const TestBackendServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  /// Connections whose TLS handshake failed.
  int failed_handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

/// A JSON reply.
CannedResponse json_reply(int status, const std::string& body);

}  // namespace corvanta::testing
