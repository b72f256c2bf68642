/*
 * Decides how the local listener answers each request for the user interface. A one-time token in
 * the address is exchanged for a cookie and a page key; the cookie then opens assets, and cookie
 * and key together open the bridge. A page that still holds a key can ask for a new address by
 * naming the key's digest, and gets a proof made with that key. Unspent tokens are shared between
 * calls under a lock, while the cookie value and page key are made once per object.
 */
#include "shell/ui_access.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/base64.h"
#include "common/json.h"
#include "common/secrets_equal.h"
#include "common/text.h"
#include "common/uuid.h"

namespace corvanta::shell {
namespace {

// 32 random bytes in base64url, whose characters can stand in a query, a fragment and a cookie
// without escaping.
std::string random_secret() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

UiDecision decided(UiDecision::Kind kind) {
  UiDecision decision;
  decision.kind = kind;
  return decision;
}

UiDecision refuse() { return decided(UiDecision::Kind::refuse); }

// Lets a page say which key it holds without sending the key.
std::string digest(std::string_view text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

// Uses the multi-part calls because libsodium's one-shot form takes a key of fixed size. The key
// is the secret's base64url text itself, not the bytes it encodes, and whoever checks the proof
// must do the same.
std::string hmac(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

}  // namespace

UiAccess::UiAccess(std::uint16_t port)
    : port_(port),
      // Cookies are shared by every port of a host, so each listener has its own name.
      cookie_name_("corvanta_ui_" + std::to_string(port)),
      cookie_value_(random_secret()),
      page_key_(random_secret()) {}

// At the limit the oldest token is dropped, so addresses that are never opened do not pile up, but
// an early one may stop working.
std::string UiAccess::issue_address() {
  std::string token = random_secret();
  std::lock_guard lock(tokens_lock_);
  if (unspent_tokens_.size() >= max_unspent_tokens) unspent_tokens_.pop_front();
  unspent_tokens_.push_back(token);
  return origin() + "/?token=" + token;
}

// Finding and erasing happen under one lock, so of two requests with the same token only one
// succeeds.
bool UiAccess::spend_token(std::string_view token) {
  std::lock_guard lock(tokens_lock_);
  auto spent = unspent_tokens_.end();
  // Every unspent token is compared, so timing says nothing about which one matched.
  for (auto it = unspent_tokens_.begin(); it != unspent_tokens_.end(); ++it) {
    if (secrets_equal(token, *it)) spent = it;
  }
  if (spent == unspent_tokens_.end()) return false;
  unspent_tokens_.erase(spent);
  return true;
}

// The proof is an HMAC over the nonce, a newline and the new address, so a page holding the key
// can tell that the answer belongs to its own request and that the address was not changed. Nonces
// must be 16 to 128 bytes long.
UiDecision UiAccess::reentry(std::string_view key_id, std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return refuse();
  // The previous start's pages, or this start's own after a dropped bridge.
  const bool previous = !previous_key_.empty() && secrets_equal(key_id, digest(previous_key_));
  const bool current = secrets_equal(key_id, digest(page_key_));
  if (!previous && !current) return refuse();
  // Issued only after the checks, so a refused request cannot push out an unspent token.
  const std::string address = issue_address();
  UiDecision decision = decided(UiDecision::Kind::reentry);
  std::string message(nonce);
  message += '\n';
  message += address;
  decision.body = json_compact(
      Json{{"address", address}, {"proof", hmac(current ? page_key_ : previous_key_, message)}});
  return decision;
}

std::string UiAccess::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool UiAccess::host_allowed(std::string_view host) const {
  auto port = ":" + std::to_string(port_);
  auto lower = ascii_lowercase(host);
  return lower == "127.0.0.1" + port || lower == "localhost" + port;
}

// An exact match, so a request without an Origin is refused wherever this is asked.
bool UiAccess::origin_allowed(std::string_view origin) const {
  auto port = ":" + std::to_string(port_);
  return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

bool UiAccess::has_cookie(std::string_view header) const {
  bool found = false;
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = trim_ascii(header.substr(0, end));
    // Moves on before the `continue` below, so skipped pairs cannot stall the loop. Without a
    // further semicolon the rest is empty and the loop ends.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != cookie_name_) continue;
    // Every candidate is compared, so timing says nothing about which one matched.
    found = secrets_equal(pair.substr(eq + 1), cookie_value_) || found;
  }
  return found;
}

// The order of the cases matters: re-entry and tokens come before the cookie check, since those
// callers may not have a current cookie yet.
UiDecision UiAccess::decide(const UiRequest& request, std::span<const EmbeddedAsset> assets) {
  if (!host_allowed(request.host)) return refuse();
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return refuse();
  const bool cookie = has_cookie(request.cookie);

  auto params = target->params();
  // Every upgrade request is settled in this block: it opens the bridge or is refused.
  if (request.websocket_upgrade) {
    // The cookie reaches every port of 127.0.0.1; the key only the UI's own page.
    auto key = params.find("key");
    if (target->path() == "/ipc" && cookie && origin_allowed(request.origin) &&
        key != params.end() && (*key).has_value && secrets_equal((*key).value, page_key_)) {
      return decided(UiDecision::Kind::open_bridge);
    }
    return refuse();
  }

  if (target->path() == "/reenter") {
    // Only the UI's own pages; another site's request carries its own Origin.
    auto key_id = params.find("key-id");
    auto nonce = params.find("nonce");
    if (request.method != "POST" || !origin_allowed(request.origin) || key_id == params.end() ||
        nonce == params.end()) {
      return refuse();
    }
    return reentry((*key_id).value, (*nonce).value);
  }

  auto token = params.find("token");
  // A token settles the request even when the cookie is good, so opening a spent address again is
  // refused.
  if (token != params.end()) {
    if (!(*token).has_value || !spend_token((*token).value)) return refuse();
    boost::urls::url without_token(*target);
    without_token.params().erase("token");
    if (without_token.params().empty()) without_token.remove_query();
    // "/?token=abc&x=1" redirects to "/?x=1#ui-key=...". Browsers do not send the fragment to the
    // server, so the key stays with the page.
    without_token.set_fragment("ui-key=" + page_key_);
    UiDecision decision = decided(UiDecision::Kind::redirect);
    decision.location = std::string(without_token.buffer());
    // HttpOnly keeps the value from page scripts, and SameSite=Strict keeps browsers from sending
    // it with requests that other sites start.
    decision.set_cookie = cookie_name_ + "=" + cookie_value_ + "; HttpOnly; SameSite=Strict; Path=/";
    return decision;
  }

  if (!cookie) return refuse();
  if (request.method != "GET" && request.method != "HEAD") {
    return decided(UiDecision::Kind::method_not_allowed);
  }
  const EmbeddedAsset* asset = find_asset(assets, std::string(target->path()));
  if (asset == nullptr) return decided(UiDecision::Kind::not_found);
  UiDecision decision = decided(UiDecision::Kind::asset);
  // The decision carries the pointer from find_asset, not a copy of the asset.
  decision.asset = asset;
  return decision;
}

}  // namespace corvanta::shell
