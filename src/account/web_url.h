// Absolute URLs read the way browsers read them, for the parts that decide
// whether a URL names a backend origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

/// A parsed absolute URL. Text members keep their percent-encoding.
struct WebUrl {
  std::string scheme;                 // lower case
  std::string username;               // empty when absent
  std::optional<std::string> password;
  std::optional<std::string> host;    // serialised: lower-case domain, dotted IPv4, "[v6]"
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // "/" at least for http, https, ws, wss, ftp
  std::optional<std::string> query;   // present even when empty ("?")
  std::optional<std::string> fragment;
};

/// Parses `text` as an absolute URL with the leniency of web browsers for
/// the http-like schemes (back slashes, missing or extra slashes, numeric
/// IPv4 forms, dot segments); nullopt when a browser would refuse it.
/// Hosts outside ASCII are refused rather than converted to Punycode.
std::optional<WebUrl> parse_web_url(std::string_view text);

/// The port a scheme implies: 80 for http and ws, 443 for https and wss, 21
/// for ftp; nullopt for others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace corvanta
