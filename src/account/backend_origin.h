// The single gate for backend base URLs: a bare origin on the desktop
// allowlist, returned in one normal form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

/// The build's production backend domain; it and its subdomains are
/// allowed over https.
std::string_view production_domain();

/// The build's preview deployment domain; only its subdomains are allowed,
/// over https.
std::string_view preview_domain();

/// Checks `base_url` and returns its normal form "scheme://host[:port]/".
/// Failures: "backend URL is required", "backend URL is invalid", "backend
/// URL must be an origin without credentials, path, query, or fragment",
/// "backend URL host is missing", "backend URL is outside the desktop
/// allowlist".
Result<std::string> normalize_backend_origin(std::string_view base_url);

/// `relative` (for example "api/auth/session") resolved against an origin
/// in normal form; nullopt when either does not parse.
std::optional<std::string> join_backend_path(std::string_view origin, std::string_view relative);

}  // namespace corvanta
