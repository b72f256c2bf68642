// The development backend (tools/devbackend, Node) on a free loopback port
// with its test controls, and sign-in through its email code flow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/json.h"
#include "loopback_http.h"
#include "test_support.h"

namespace corvanta::e2e {

struct SignedInUser {
  std::string access_token;
  std::string user_id;
  std::string email;
};

class DevBackend {
 public:
  /// Starts `node tools/devbackend/server.js --port 0 --state {tmp}/state.json
  /// --test-controls` and reads its port; throws when it does not come up.
  DevBackend();
  ~DevBackend();
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}", the apiBaseUrl the UI hands over.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The backend origin as the desktop writes it in scope IDs.
  std::string origin() const { return base_url() + "/"; }

  /// Signs `email` in as the UI does: asks for a code, reads it through the
  /// test controls and verifies it. Throws on any unexpected answer.
  SignedInUser sign_in(const std::string& email);

  /// A JSON request to the backend.
  HttpReply request(const std::string& method, const std::string& target,
                    const std::optional<Json>& body = std::nullopt);

 private:
  testing::TempDir state_dir_;
  std::unique_ptr<testing::BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

/// The scope ID the desktop gives a principal: ["{origin}","{userId}"].
std::string scope_id_of(const std::string& origin, const std::string& user_id);

}  // namespace corvanta::e2e
