// Who may load the UI and open the command bridge: a per-start secret in
// the address, exchanged once for an HttpOnly cookie; the Host must name
// the loopback listener (against DNS rebinding); the bridge also needs the
// UI's own Origin.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

namespace corvanta::shell {

/// The parts of an HTTP request the decision needs.
struct UiRequest {
  std::string_view method;  // "GET"
  std::string_view target;  // "/path?query"
  std::string_view host;
  std::string_view cookie;  // every Cookie header, joined with "; "
  std::string_view origin;
  bool websocket_upgrade = false;
};

struct UiDecision {
  enum class Kind { refuse, redirect, asset, not_found, method_not_allowed, open_bridge };
  Kind kind = Kind::refuse;
  std::string location;    // redirect
  std::string set_cookie;  // redirect
  const EmbeddedAsset* asset = nullptr;
};

class UiAccess {
 public:
  /// Draws a fresh address secret and cookie value.
  explicit UiAccess(std::uint16_t port);

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}/?token={secret}".
  std::string address() const;
  /// "http://127.0.0.1:{port}".
  std::string origin() const;

  UiDecision decide(const UiRequest& request, std::span<const EmbeddedAsset> assets) const;

 private:
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  bool has_cookie(std::string_view cookie_header) const;

  std::uint16_t port_;
  std::string secret_;
  std::string cookie_name_;
  std::string cookie_value_;
};

}  // namespace corvanta::shell
