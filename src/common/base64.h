// Base64: the standard alphabet with padding for terminal bytes, the URL-safe
// alphabet without padding for helper command-line arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

std::string base64_encode(std::string_view bytes);

/// Standard alphabet; padding must be present and canonical.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);

/// URL-safe alphabet; no padding allowed.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvanta
