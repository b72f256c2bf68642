/*
 * Asks the backend who an access token belongs to and turns the answer into the identity used for
 * terminals. verify_terminal_principal runs the whole chain: normalise the origin, check the
 * token, query the session endpoint, then build the scope ID from origin and user ID. The first
 * failure ends the chain, so no request is sent unless both inputs pass.
 */
#include "account/session_verifier.h"

#include "account/backend_origin.h"
#include "common/json.h"
#include "common/json_error_text.h"
#include "common/text.h"
#include "net/http_client.h"

namespace corvanta {
namespace {

constexpr std::size_t kMaxAccessTokenChars = 32768;
constexpr std::size_t kMaxUserIdChars = 512;
constexpr std::chrono::seconds kSessionTimeout{10};

// The user ID of a session reply, nullopt when signed out.
Result<std::optional<std::string>> decode_session(const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::move(parsed).take_error();
  // There are two levels of outcome: a reply of the wrong shape is an error, while
  // {"session":null} is a valid reply that yields nullopt. {"session":{"userId":"u1"}} yields
  // "u1".
  return json_decode::decode([&]() -> std::optional<std::string> {
    const Json& reply = json_decode::expect_object(*parsed, "struct PrincipalSessionResponse");
    const Json& session = json_decode::member(reply, "session");
    if (session.is_null()) return std::nullopt;
    json_decode::expect_object(session, "struct PrincipalSession");
    return json_decode::string_field(session, "userId");
  });
}

}  // namespace

Result<std::string> verify_backend_session(std::string_view origin, std::string_view access_token,
                                           std::string_view user_agent, const TlsTestTrust& test) {
  auto url = join_backend_path(origin, "api/auth/session");
  if (!url) return fail("could not build the session verification URL");
  auto client = HttpClient::create(
      {.user_agent = std::string(user_agent), .timeout = kSessionTimeout, .test = test});
  if (!client) return fail("could not prepare session verification: " + client.error());
  HttpRequest request;
  request.url = *url;
  request.bearer_token = std::string(access_token);
  auto response = client->send(request);
  if (!response) return fail("could not verify the desktop session: " + response.error());
  // Anything outside 200 to 299, a redirect status included, counts as a rejection, and its body
  // is not decoded.
  if (response->status < 200 || response->status > 299) {
    return fail("the backend rejected the desktop session (HTTP " +
                std::to_string(response->status) + ")");
  }
  auto user_id = decode_session(response->body);
  if (!user_id) return fail("the backend returned an invalid session: " + user_id.error());
  // The outer Result was checked just above; this tests the inner optional, which must hold a
  // value before the double dereference below.
  if (!*user_id) return fail("the backend session is signed out");
  return required_text(**user_id, "authenticated user ID", kMaxUserIdChars);
}

Result<TerminalPrincipal> verify_terminal_principal(std::string_view api_base_url,
                                                    std::string_view access_token,
                                                    const TlsTestTrust& test) {
  auto origin = normalize_backend_origin(api_base_url);
  if (!origin) return std::move(origin).take_error();
  auto token = required_text(access_token, "access token", kMaxAccessTokenChars);
  if (!token) return std::move(token).take_error();
  // The values returned by the checks are used from here on, not the raw arguments.
  auto user_id = verify_backend_session(*origin, *token, kTerminalPrincipalUserAgent, test);
  if (!user_id) return std::move(user_id).take_error();
  auto scope_id = principal_scope_id(*origin, *user_id);
  if (!scope_id) return std::move(scope_id).take_error();
  return TerminalPrincipal{std::move(*scope_id), std::move(*user_id)};
}

Result<std::string> principal_scope_id(std::string_view origin, std::string_view user_id) {
  try {
    return Json::array({std::string(origin), std::string(user_id)}).dump();
  } catch (const Json::exception& e) {
    return fail("could not encode terminal principal: " + json_error_text(e));
  }
}

}  // namespace corvanta
