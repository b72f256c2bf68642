// Who may load the UI and open the command bridge.
//
// The page-side protocol (what a UI served by this server must do):
//
//  1. It is opened at a one-time address "http://127.0.0.1:{port}/?token={T}".
//     The server spends T on first use and answers 303 with
//       Set-Cookie: corvanta_ui_{port}={C}; HttpOnly; SameSite=Strict; Path=/
//       Location:   {the same path and query without token}#ui-key={K}
//     A token presented a second time is refused (403), so an address seen
//     later (history, a log, another user's `ps`) opens nothing.
//  2. On load, before anything else, the page moves K out of the address:
//       const m = /(?:^#|&)ui-key=([^&]*)/.exec(location.hash);
//       if (m) { sessionStorage.setItem("corvanta.uiKey", decodeURIComponent(m[1]));
//                history.replaceState(null, "", location.pathname + location.search); }
//     sessionStorage is scoped to the page's own origin (scheme, host and
//     port), unlike cookies, which every port of 127.0.0.1 shares.
//  3. Every asset request carries the cookie (the browser does that).
//  4. The bridge is opened with the key in the query:
//       new WebSocket(`ws://${location.host}/ipc?key=${encodeURIComponent(key)}`)
//     It needs the cookie, the key and an Origin of the UI's own origin;
//     anything missing or wrong is refused with 403 before the upgrade.
//  5. A page without a stored key (a new tab, a cleared session) cannot open
//     the bridge; it asks the user to open Corvanta again (a second start of
//     the app opens a fresh one-time address in the browser).
//  6. A page left open across a restart of the app gets back in when the new
//     start listens on the same port (it tries the previous one first):
//       POST /reenter?key-id={I}&nonce={N}   with the UI's own Origin
//     where I is base64url(SHA-256(old key)) and N a fresh random text of
//     16 to 128 characters. The new start knows the previous start's key;
//     when I names it (or this start's own key: a page whose bridge merely
//     dropped), it answers 200 with
//       {"address": "<a fresh one-time address>",
//        "proof": base64url(HMAC-SHA-256(key = old key, N + "\n" + address))}
//     The page follows the address only when the proof holds, so a stranger
//     that took the port meanwhile cannot lure it elsewhere, and the old key
//     itself never travels.
//
// The Host must name the loopback listener (against DNS rebinding). Every
// response forbids framing (frame-ancestors 'none', X-Frame-Options: DENY).
//
// Thread safety: decide() and issue_address() may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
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
  enum class Kind { refuse, redirect, asset, not_found, method_not_allowed, open_bridge, reentry };
  Kind kind = Kind::refuse;
  std::string location;    // redirect
  std::string set_cookie;  // redirect
  std::string body;        // reentry: the JSON answer
  const EmbeddedAsset* asset = nullptr;
};

class UiAccess {
 public:
  /// Draws the session cookie value and the page key for this start.
  explicit UiAccess(std::uint16_t port);

  std::uint16_t port() const { return port_; }
  /// This start's page key; kept so that the next start can let this
  /// start's pages back in.
  const std::string& page_key() const { return page_key_; }
  /// The page key of the previous start on the same port. Call before serving.
  void set_previous_key(std::string key) { previous_key_ = std::move(key); }
  /// A fresh one-time address "http://127.0.0.1:{port}/?token={secret}".
  /// At most `max_unspent_tokens` stay valid; issuing more retires the oldest.
  std::string issue_address();
  /// "http://127.0.0.1:{port}".
  std::string origin() const;

  /// Decides one request; spends the token it presents.
  UiDecision decide(const UiRequest& request, std::span<const EmbeddedAsset> assets);

  static constexpr std::size_t max_unspent_tokens = 8;

 private:
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
  bool has_cookie(std::string_view cookie_header) const;
  bool spend_token(std::string_view token);
  UiDecision reentry(std::string_view key_id, std::string_view nonce);

  std::uint16_t port_;
  std::string cookie_name_;
  std::string cookie_value_;
  std::string page_key_;
  std::string previous_key_;
  std::mutex tokens_lock_;
  std::deque<std::string> unspent_tokens_;  // guarded by tokens_lock_
};

}  // namespace corvanta::shell
