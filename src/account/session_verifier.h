// Verifying an access token against the backend's session endpoint, and the
// terminal principal that a verified session names.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "net/tls_test_trust.h"

namespace corvanta {

inline constexpr std::string_view kTerminalPrincipalUserAgent =
    "Corvanta Desktop terminal principal verifier";

/// A verified signed-in user as the terminal runtime names it.
struct TerminalPrincipal {
  std::string scope_id;  // compact JSON ["{origin}","{userId}"]
  std::string user_id;
};

/// GET "api/auth/session" on `origin` (a normal form from
/// normalize_backend_origin) with the bearer `access_token` (already
/// checked); returns the checked user ID. Failures: "could not build the
/// session verification URL", "could not prepare session verification: ",
/// "could not verify the desktop session: ", "the backend rejected the
/// desktop session (HTTP {status})", "the backend returned an invalid
/// session: ", "the backend session is signed out", "authenticated user ID
/// is required" / "is invalid". `test` is for tests only.
Result<std::string> verify_backend_session(std::string_view origin, std::string_view access_token,
                                           std::string_view user_agent,
                                           const TlsTestTrust& test = {});

/// Checks the base URL and the token, verifies the session (10 seconds, the
/// terminal principal verifier's user agent) and builds the scope ID. The
/// token is sent only to the checked origin and kept nowhere.
Result<TerminalPrincipal> verify_terminal_principal(std::string_view api_base_url,
                                                    std::string_view access_token,
                                                    const TlsTestTrust& test = {});

/// The compact JSON text of [origin, user_id]; fails with "could not encode
/// terminal principal: {reason}" for text that is not UTF-8.
Result<std::string> principal_scope_id(std::string_view origin, std::string_view user_id);

}  // namespace corvanta
