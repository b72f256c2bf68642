// Session verification against local backends: replies and their messages,
// what is sent, and that nothing goes to a base outside the allowlist.
#include <gtest/gtest.h>

#include "account/backend_origin.h"
#include "account/session_verifier.h"
#include "test_backend_server.h"

namespace corvanta::testing {
namespace {

// Runs verify_terminal_principal against local servers and checks both the outcome and the request
// that was sent. A call checks the base URL and then the token, fetches the session, and turns the
// user ID into a principal or a message. One table varies the server's reply and another varies
// the input, and for the second the server must see no request. Later tests cover a closed port,
// TLS trust and the encoding of the scope id.
struct Case {
  const char* name;
  CannedResponse reply;
  std::string expected_error;  // empty: success with user "u1"
  // Set where the message ends in the JSON parser's own words, which these tests do not pin.
  bool error_is_prefix = false;
};

TEST(VerifyTerminalPrincipal, TurnsEachSessionReplyIntoAPrincipalOrItsMessage) {
  // A null session means signed out, whereas a missing one is an invalid reply. Any 2xx status is
  // accepted, and a redirect is reported as HTTP 302 instead of being followed. The duplicate case
  // repeats null, so a parser that kept one of the two would wrongly report signed out. The ID "
  // u1\t" is trimmed to u1, but a line break inside an ID or a length of 513 is refused.
  const std::vector<Case> cases = {
      {"signed in", json_reply(200, R"({"session":{"userId":"u1"}})"), ""},
      {"unknown fields", json_reply(200, R"({"session":{"userId":"u1","email":"a@b"},"x":1})"), ""},
      {"padded user", json_reply(200, R"({"session":{"userId":" u1\t"}})"), ""},
      {"other 2xx", json_reply(203, R"({"session":{"userId":"u1"}})"), ""},
      {"signed out", json_reply(200, R"({"session":null})"), "the backend session is signed out"},
      {"rejected", json_reply(401, R"({"error":"invalid_token"})"),
       "the backend rejected the desktop session (HTTP 401)"},
      {"server error", json_reply(500, ""), "the backend rejected the desktop session (HTTP 500)"},
      {"redirect", CannedResponse{302, {{"Location", "https://elsewhere.example/"}}, ""},
       "the backend rejected the desktop session (HTTP 302)"},
      {"not json", CannedResponse{200, {}, "<html>"}, "the backend returned an invalid session: ",
       true},
      {"no session member", json_reply(200, "{}"),
       "the backend returned an invalid session: missing field `session`"},
      {"no user ID", json_reply(200, R"({"session":{}})"),
       "the backend returned an invalid session: missing field `userId`"},
      {"numeric user ID", json_reply(200, R"({"session":{"userId":7}})"),
       "the backend returned an invalid session: ", true},
      {"duplicate member", json_reply(200, R"({"session":null,"session":null})"),
       "the backend returned an invalid session: duplicate field `session`"},
      {"blank user ID", json_reply(200, R"({"session":{"userId":"  "}})"),
       "authenticated user ID is required"},
      {"user ID with line break", json_reply(200, R"({"session":{"userId":"u\n1"}})"),
       "authenticated user ID is invalid"},
      {"long user ID", json_reply(200, R"({"session":{"userId":")" + std::string(513, 'x') + "\"}}"),
       "authenticated user ID is invalid"},
  };
  for (const auto& c : cases) {
    TestBackendServer server([&](const RecordedRequest&) { return c.reply; });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The leading space and the padded token check that both are trimmed before use: the scope
    // must hold the clean origin, and the header must read "Bearer token-1".
    auto principal = verify_terminal_principal(" http://127.0.0.1:" + std::to_string(server.port()),
                                               "  token-1  ");
    if (c.expected_error.empty()) {
      ASSERT_TRUE(principal.ok()) << c.name << ": " << principal.error();
      EXPECT_EQ(principal->user_id, "u1") << c.name;
      EXPECT_EQ(principal->scope_id, "[\"" + origin + "\",\"u1\"]") << c.name;
    } else {
      ASSERT_FALSE(principal.ok()) << c.name;
      if (c.error_is_prefix) {
        EXPECT_EQ(principal.error().rfind(c.expected_error, 0), 0u) << c.name << ": " << principal.error();
        // The parser's detail has to follow the prefix, so the prefix alone is not enough.
        EXPECT_GT(principal.error().size(), c.expected_error.size()) << c.name;
      } else {
        EXPECT_EQ(principal.error(), c.expected_error) << c.name;
      }
    }
    auto requests = server.requests();
    // One request even for the redirect case. The check also guards the indexing below.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/auth/session");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer token-1");
    EXPECT_EQ(requests[0].headers["user-agent"], "Corvanta Desktop terminal principal verifier");
  }
}

TEST(VerifyTerminalPrincipal, ChecksBaseAndTokenBeforeSendingAnything) {
  TestBackendServer server([](const RecordedRequest&) {
    return json_reply(200, R"({"session":{"userId":"u1"}})");
  });
  const std::string port = std::to_string(server.port());
  struct Refusal {
    std::string base, token, message;
  };
  // With both values empty the base is reported, so it is checked before the token. Loopback is
  // allowed over http only, which is why https on the same port is refused. The last token is one
  // character over the limit of 32768.
  const std::vector<Refusal> refusals = {
      {"https://127.0.0.1:" + port, "t", "backend URL is outside the desktop allowlist"},
      {"http://evil.example:" + port, "t", "backend URL is outside the desktop allowlist"},
      {"http://127.0.0.1:" + port + "/api", "t",
       "backend URL must be an origin without credentials, path, query, or fragment"},
      {"", "", "backend URL is required"},
      {"http://127.0.0.1:" + port, " \t ", "access token is required"},
      {"http://127.0.0.1:" + port, "a\nb", "access token is invalid"},
      {"http://127.0.0.1:" + port, std::string(32769, 't'), "access token is invalid"},
  };
  for (const auto& r : refusals) {
    auto principal = verify_terminal_principal(r.base, r.token);
    ASSERT_FALSE(principal.ok()) << r.base;
    EXPECT_EQ(principal.error(), r.message) << r.base;
  }
  // Must come before the next call, which uses a token of exactly the allowed length and does send
  // a request.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(verify_terminal_principal("http://127.0.0.1:" + port, std::string(32768, 't')).ok());
}

TEST(VerifyTerminalPrincipal, ReportsAnUnreachableBackend) {
  std::uint16_t closed_port;
  {
    // Lives only for this block. Once it is destroyed nothing listens on its port, so the
    // connection attempt fails.
    TestBackendServer gone([](const RecordedRequest&) { return CannedResponse{}; });
    closed_port = gone.port();
  }
  auto principal = verify_terminal_principal("http://127.0.0.1:" + std::to_string(closed_port), "t");
  ASSERT_FALSE(principal.ok());
  // Only the start is compared, because the rest of the text may vary with the cause.
  EXPECT_EQ(principal.error().rfind("could not verify the desktop session: could not connect", 0), 0u)
      << principal.error();
}

TEST(VerifyTerminalPrincipal, VerifiesOverHttpsOnAnAllowlistedHost) {
  const std::string host = "api." + std::string(production_domain());
  // The server is given a pointer to these certificates, so they are declared first and outlive
  // it.
  TestCertificates certificates(host);
  TestBackendServer server(
      [](const RecordedRequest&) { return json_reply(200, R"({"session":{"userId":"u\"1"}})"); },
      &certificates);
  TlsTestTrust trust;
  trust.extra_ca_file = certificates.ca_file();
  // Maps the host name to loopback, so the test reaches its own server without a DNS lookup, while
  // the certificate is still checked against the real name.
  trust.host_addresses = {{host, "127.0.0.1"}};
  const std::string origin = "https://" + host + ":" + std::to_string(server.port()) + "/";

  auto principal = verify_terminal_principal("HTTPS://" + host + ":" + std::to_string(server.port()),
                                             "tok", trust);
  ASSERT_TRUE(principal.ok()) << principal.error();
  // The quote in the user ID is decoded from the reply and escaped again in the scope id, while
  // user_id keeps it plain.
  EXPECT_EQ(principal->scope_id, "[\"" + origin + "\",\"u\\\"1\"]");
  EXPECT_EQ(principal->user_id, "u\"1");

  // Without the test authority the system trust store does not know the server.
  trust.extra_ca_file.clear();
  auto untrusted = verify_terminal_principal(origin, "tok", trust);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind("could not verify the desktop session: ", 0), 0u)
      << untrusted.error();

  // A certificate for another name is refused, even from the trusted authority.
  const std::string other = "other." + std::string(production_domain());
  trust.extra_ca_file = certificates.ca_file();
  trust.host_addresses = {{other, "127.0.0.1"}};
  auto wrong_name =
      verify_terminal_principal("https://" + other + ":" + std::to_string(server.port()), "tok", trust);
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(wrong_name.error().rfind("could not verify the desktop session: ", 0), 0u)
      << wrong_name.error();
  // The two failed handshakes ended before any HTTP request, so the token went out once, to the
  // verified server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PrincipalScopeId, IsTheCompactJsonPair) {
  EXPECT_EQ(*principal_scope_id("http://localhost:8787/", "user-\u00e9"),
            "[\"http://localhost:8787/\",\"user-\u00e9\"]");
  // A lone FF byte is not UTF-8 and cannot be encoded as JSON; the failure comes back as an error
  // result.
  auto bad = principal_scope_id("http://localhost:8787/", "\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("could not encode terminal principal: ", 0), 0u);
}

}  // namespace
}  // namespace corvanta::testing
