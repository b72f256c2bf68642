// The request bytes and the reading of the desktop's response.
#include "terminals/hook_bridge/hook_request.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(HookRequest, HeadIsWrittenExactly) {
  auto endpoint = parse_event_endpoint("http://localhost:+4100/v1/terminal-events?x=1");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(format_event_request(*endpoint, "tok-1", R"({"a":"\u00e9"})"),
            "POST /v1/terminal-events?x=1 HTTP/1.1\r\n"
            "Host: localhost:+4100\r\n"
            "Authorization: Bearer tok-1\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 14\r\n"
            "Connection: close\r\n"
            "\r\n"
            R"({"a":"\u00e9"})");
}

// Status is judged before the body: the 401 row carries text that is not JSON and still gives no
// answer rather than an error. The status number may have a plus sign or extra spaces before it,
// but 70000 is refused.
TEST(HookRequest, ResponsesGiveAnAnswerOnlyForA200WithABody) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"action\":\"deny\"}",
       R"({"action":"deny"})"},
      {"HTTP/1.1 200 OK\r\n\r\n[1]", "[1]"},
      {"HTTP/1.1 200 OK\r\n\r\n", "(none)"},
      {"HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n", "(none)"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "(none)"},
      {"HTTP/1.1 401 Unauthorized\r\n\r\nnot json", "(none)"},
      {"HTTP/1.1 +200 OK\r\n\r\n{}", "{}"},
      {"HTTP/1.1   200\r\n\r\n{}", "{}"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", "!desktop answer was not JSON: "},
      {"", "!desktop returned an invalid HTTP response"},
      {"\r\n\r", "!desktop returned an invalid HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", "!desktop returned an invalid HTTP response"},
      {"HTTP/1.1\r\n\r\n{}", "!desktop returned an invalid HTTP response"},
      {"HTTP/1.1 OK 200\r\n\r\n{}", "!desktop returned an invalid HTTP response"},
      {"HTTP/1.1 70000 OK\r\n\r\n{}", "!desktop returned an invalid HTTP response"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n{}", "!desktop returned invalid HTTP headers"},
      {"\r\n\r\n", "!desktop returned an invalid HTTP response"},
  };
  // The three outcomes are folded into one string: `!` plus the error, `(none)` for a success
  // without an answer, or the dumped JSON. Compact JSON starts with neither mark, so they cannot
  // be confused. An expected value ending in a space is compared as a prefix.
  for (const auto& [response, expected] : cases) {
    auto parsed = parse_desktop_response(response);
    std::string seen = !parsed ? "!" + parsed.error() : *parsed ? (*parsed)->dump() : "(none)";
    // The parser's own text after "not JSON: " is not pinned down.
    if (expected.back() == ' ') seen = seen.substr(0, expected.size());
    EXPECT_EQ(seen, expected) << response;
  }
}

}  // namespace
}  // namespace corvanta
