// The backend origin gate: which base URLs pass, their normal form, and the
// message each refusal gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/backend_origin.h"
#include "account/web_url.h"

namespace corvanta {
namespace {

// Runs tables of base URLs through normalize_backend_origin and compares either the normal form or
// the exact refusal message. Further tests pin the length limit, show that a normal form maps to
// itself, and join request paths onto it. The WebUrl tests go one layer down and check the parsed
// host, path, query and fragment directly. The allowlisted domains come from production_domain()
// and preview_domain(), so the cases follow those values instead of repeating them.
const std::string kProduction(production_domain());
const std::string kPreview(preview_domain());

// The five messages stand in the order in which the checks run. An input with several faults gets
// the message of the earliest one.
constexpr const char* kRequired = "backend URL is required";
constexpr const char* kInvalid = "backend URL is invalid";
constexpr const char* kNotOrigin =
    "backend URL must be an origin without credentials, path, query, or fragment";
constexpr const char* kHostMissing = "backend URL host is missing";
constexpr const char* kOutside = "backend URL is outside the desktop allowlist";

struct Case {
  std::string input;
  std::string expected;  // the normal form, or the message
  bool ok;
};

Case accepts(std::string input, std::string normal) { return {std::move(input), std::move(normal), true}; }
Case refuses(std::string input, std::string message) {
  return {std::move(input), std::move(message), false};
}

// The normal form has a lower-case scheme and host, no default port and exactly one slash at the
// end. Production passes both bare and with subdomains over https, preview hosts pass as
// subdomains, and plain http passes for loopback names and addresses.
TEST(BackendOrigin, AcceptsAllowlistedOriginsInNormalForm) {
  const std::vector<Case> cases = {
      accepts("https://" + kProduction, "https://" + kProduction + "/"),
      accepts("https://" + kProduction + "/", "https://" + kProduction + "/"),
      accepts("  \thttps://" + kProduction + "\t ", "https://" + kProduction + "/"),
      accepts("\u00a0https://" + kProduction + "\u3000", "https://" + kProduction + "/"),
      accepts("HTTPS://API." + kProduction, "https://api." + kProduction + "/"),
      accepts("https://" + kProduction + ":8443", "https://" + kProduction + ":8443/"),
      accepts("https://" + kProduction + ":443", "https://" + kProduction + "/"),
      accepts("https://" + kProduction + ":0443/", "https://" + kProduction + "/"),
      accepts("https://" + kProduction + ":", "https://" + kProduction + "/"),
      accepts("https://a.b." + kProduction, "https://a.b." + kProduction + "/"),
      accepts("https://pr-12." + kPreview, "https://pr-12." + kPreview + "/"),
      accepts("http://localhost:8787", "http://localhost:8787/"),
      accepts("http://LOCALHOST:8787/", "http://localhost:8787/"),
      accepts("http://localhost:80", "http://localhost/"),
      accepts("http://127.0.0.1:8787/", "http://127.0.0.1:8787/"),
      accepts("http://[::1]:8787/", "http://[::1]:8787/"),
      accepts("http://[0:0:0:0:0:0:0:1]", "http://[::1]/"),
      // Browsers read these the same way.
      accepts("http://127.1:8787", "http://127.0.0.1:8787/"),
      accepts("http://0x7f.0.0.1:8787", "http://127.0.0.1:8787/"),
      accepts("http://2130706433/", "http://127.0.0.1/"),
      accepts("http://127.0.0.1.:8787", "http://127.0.0.1:8787/"),
      accepts("https:" + kProduction, "https://" + kProduction + "/"),
      accepts("https:///" + kProduction, "https://" + kProduction + "/"),
      accepts("https:\\\\" + kProduction + "\\", "https://" + kProduction + "/"),
      accepts("https://" + kProduction + "/./", "https://" + kProduction + "/"),
      accepts("https://" + kProduction + "/a/..", "https://" + kProduction + "/"),
      accepts("https://@" + kProduction, "https://" + kProduction + "/"),
      accepts("https://corv%61nta." + kProduction, "https://corvanta." + kProduction + "/"),
      accepts("https://" + kProduction.substr(0, 3) + "\t" + kProduction.substr(3),
              "https://" + kProduction + "/"),
  };
  for (const auto& c : cases) {
    auto result = normalize_backend_origin(c.input);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(result.ok()) << c.input << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.input;
  }
}

TEST(BackendOrigin, RefusesWithTheFirstFailingCheck) {
  // Values just past a limit: port 65536 is one above the highest port, and 0x100000000 is one
  // above the largest IPv4 address. The NUL case starts from a std::string because the byte has to
  // be appended as a character; inside a plain C string it would end the text. The literal before
  // "cher" is split because c is a hex digit and would join the \xBC escape. Prefixing evil to a
  // domain shows that a suffix match must begin at a dot.
  const std::vector<Case> cases = {
      refuses("", kRequired),
      refuses(" \t\n ", kRequired),
      refuses("https://" + kProduction.substr(0, 2) + "\n" + kProduction.substr(2), kInvalid),
      refuses("https://" + kProduction + "\r/", kInvalid),
      refuses(std::string("https://") + '\0' + kProduction, kInvalid),
      refuses("not a url", kInvalid),
      refuses(kProduction, kInvalid),
      refuses("://" + kProduction, kInvalid),
      refuses("https://", kInvalid),
      refuses("https://:443", kInvalid),
      refuses("https://user@", kInvalid),
      refuses("https://" + kProduction + ":65536", kInvalid),
      refuses("https://" + kProduction + ":12ab", kInvalid),
      refuses("http://[::1", kInvalid),
      refuses("http://[v1.x]/", kInvalid),
      refuses("http://256.0.0.1.2/", kInvalid),
      refuses("http://0x100000000/", kInvalid),
      refuses("https://a%2Fb." + kProduction, kInvalid),
      refuses("https://b\xC3\xBC" "cher." + kProduction, kInvalid),
      refuses("https://" + kProduction + "/api", kNotOrigin),
      refuses("https://" + kProduction + "/?", kNotOrigin),
      refuses("https://" + kProduction + "?", kNotOrigin),
      refuses("https://" + kProduction + "/#", kNotOrigin),
      refuses("https://" + kProduction + "#", kNotOrigin),
      refuses("https://user@" + kProduction, kNotOrigin),
      refuses("https://:pw@" + kProduction, kNotOrigin),
      refuses("https://user:@" + kProduction, kNotOrigin),
      refuses("https://a@b@" + kProduction, kNotOrigin),
      refuses("https://" + kProduction + "//", kNotOrigin),
      refuses("https://" + kProduction + "/a/", kNotOrigin),
      refuses("https://evil.example/api", kNotOrigin),       // path before host
      refuses("ftp://" + kProduction + "/?x", kNotOrigin),    // query before scheme
      refuses("localhost:8787", kNotOrigin),                  // scheme "localhost"
      refuses("mailto:someone@" + kProduction, kNotOrigin),
      refuses("file:///", kHostMissing),
      refuses("file://localhost/", kHostMissing),
      refuses("foo:", kHostMissing),
      refuses("https://localhost:8787", kOutside),
      refuses("https://127.0.0.1", kOutside),
      refuses("http://" + kProduction, kOutside),
      refuses("http://api." + kPreview, kOutside),
      refuses("https://" + kPreview, kOutside),
      refuses("https://evil" + kProduction, kOutside),
      refuses("https://evil" + kPreview, kOutside),
      refuses("https://" + kProduction + ".evil.example", kOutside),
      refuses("https://" + kProduction + ".", kOutside),
      refuses("http://localhost.:8787", kOutside),
      refuses("http://foo.localhost:8787", kOutside),
      refuses("http://127.0.0.2:8787", kOutside),
      refuses("http://[::2]:8787", kOutside),
      refuses("http://[::ffff:127.0.0.1]:8787", kOutside),
      refuses("ws://localhost:8787", kOutside),
      refuses("wss://" + kProduction, kOutside),
      refuses("file://" + kProduction + "/", kOutside),
      refuses("ftp://" + kProduction, kOutside),
  };
  for (const auto& c : cases) {
    auto result = normalize_backend_origin(c.input);
    // The dereference in the message runs only when the assertion fails, and then there is a value
    // to print.
    ASSERT_FALSE(result.ok()) << c.input << " gave " << *result;
    EXPECT_EQ(result.error(), c.expected) << c.input;
  }
}

TEST(BackendOrigin, CountsTheLengthLimitInCharacters) {
  // Ends in a colon, so whatever with_length appends is read as the port.
  const std::string base = "https://" + kProduction + ":";
  // Leading zeros keep the port 443 at any length.
  auto with_length = [&](std::size_t chars) {
    // The base, the zeros and the three digits of 443 add up to exactly chars. The argument must
    // be at least base.size() + 3, or the unsigned subtraction wraps around.
    return base + std::string(chars - base.size() - 3, '0') + "443";
  };
  EXPECT_EQ(*normalize_backend_origin(with_length(2048)), "https://" + kProduction + "/");
  // Apart from its length this URL is as valid as the one above, so the one extra zero alone
  // causes the refusal.
  EXPECT_EQ(normalize_backend_origin(with_length(2049)).error(), kInvalid);
  // White space around the limit does not count.
  EXPECT_TRUE(normalize_backend_origin("  " + with_length(2048) + "  ").ok());
}

// Callers may normalise a stored origin again without changing it, including one with a port other
// than the default or an IPv6 host.
TEST(BackendOrigin, ANormalFormPassesAgainUnchanged) {
  // The explicit std::string gives all elements of the braced list one type, which the range-for
  // needs to deduce it.
  for (std::string url : {"https://" + kProduction + ":8443/", std::string("http://[::1]/"),
                          std::string("http://localhost:8787/")}) {
    EXPECT_EQ(*normalize_backend_origin(url), url);
  }
}

// The request path comes without a leading slash because the normal form already ends in one. A
// base that does not parse yields nullopt, not a broken address.
TEST(BackendOrigin, JoinsRequestPathsOntoTheRoot) {
  EXPECT_EQ(join_backend_path("http://127.0.0.1:8787/", "api/auth/session"),
            "http://127.0.0.1:8787/api/auth/session");
  EXPECT_EQ(join_backend_path("https://" + kProduction + "/", "api/devices/ws"),
            "https://" + kProduction + "/api/devices/ws");
  EXPECT_EQ(join_backend_path("http://[::1]:8787/", "api/devices"), "http://[::1]:8787/api/devices");
  EXPECT_EQ(join_backend_path("not a url", "api/devices"), std::nullopt);
}

TEST(WebUrl, SerialisesIpv6TheWayBrowsersDo) {
  EXPECT_EQ(parse_web_url("http://[0:0:0:0:0:0:0:1]/")->host, "[::1]");
  // Two runs of two zero groups tie, and the first is the one shortened to a double colon. Hex
  // digits come out in lower case.
  EXPECT_EQ(parse_web_url("http://[2001:DB8:0:0:1:0:0:1]/")->host, "[2001:db8::1:0:0:1]");
  // A single zero group is written out, since only runs of two or more are shortened.
  EXPECT_EQ(parse_web_url("http://[1:0:2:3:4:5:6:7]/")->host, "[1:0:2:3:4:5:6:7]");
  // The dotted tail turns into two hex groups: 127 and 0 give 7f00, 0 and 1 give 1.
  EXPECT_EQ(parse_web_url("http://[::ffff:127.0.0.1]/")->host, "[::ffff:7f00:1]");
  EXPECT_EQ(parse_web_url("http://[::]/")->host, "[::]");
}

// An empty query and a missing one must stay distinct, because the origin gate refuses a URL that
// ends in a bare ? or #.
TEST(WebUrl, KeepsEmptyQueryAndFragmentApartFromNone) {
  auto bare = parse_web_url("https://h.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
  // Both marks are present with nothing after them, so both members hold an empty string instead
  // of being unset.
  auto empty = parse_web_url("https://h.example?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  // Escaping happens during parsing: the space becomes %20, and the angle brackets become %3C and
  // %3E.
  auto odd = parse_web_url("https://h.example/a b?<x>#{y}");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->path, "/a%20b");
  EXPECT_EQ(odd->query, "%3Cx%3E");
}

}  // namespace
}  // namespace corvanta
