// The receiver URL checks and loopback resolution.
#include "terminals/hook_bridge/event_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace corvanta {
namespace {

struct EndpointCase {
  std::string url;
  std::string expected;  // "authority|host|port|path", or "!" and the error
};

std::string describe(const Result<EventEndpoint>& parsed) {
  if (!parsed) return "!" + parsed.error();
  return parsed->authority + "|" + parsed->host + "|" + std::to_string(parsed->port) + "|" +
         parsed->path;
}

TEST(EventEndpoint, ParsesLoopbackUrlsAndRefusesTheRest) {
  const EndpointCase cases[] = {
      {"http://127.0.0.1:5", "127.0.0.1:5|127.0.0.1|5|/"},
      {"http://127.0.0.1:5/", "127.0.0.1:5|127.0.0.1|5|/"},
      {"http://127.0.0.1:4100/v1/terminal-events",
       "127.0.0.1:4100|127.0.0.1|4100|/v1/terminal-events"},
      {"http://127.0.0.1:4100/v1/terminal-events?a=1&b=%20#frag",
       "127.0.0.1:4100|127.0.0.1|4100|/v1/terminal-events?a=1&b=%20#frag"},
      {"http://127.0.0.1:80?q=1", "!terminal event endpoint port was invalid"},
      {"http://localhost:65535/x", "localhost:65535|localhost|65535|/x"},
      {"http://[::1]:8080/x", "[::1]:8080|[::1]|8080|/x"},
      {"http://127.0.0.1:+80/", "127.0.0.1:+80|127.0.0.1|80|/"},
      {"http://127.0.0.1:0080/", "127.0.0.1:0080|127.0.0.1|80|/"},
      {"http://127.0.0.1:0/", "127.0.0.1:0|127.0.0.1|0|/"},
      {"https://127.0.0.1:5/", "!terminal event endpoint must use HTTP loopback"},
      {"HTTP://127.0.0.1:5/", "!terminal event endpoint must use HTTP loopback"},
      {" http://127.0.0.1:5/", "!terminal event endpoint must use HTTP loopback"},
      {"http://user@127.0.0.1:5/", "!terminal event endpoint was invalid"},
      {"http://user:secret@127.0.0.1:5/", "!terminal event endpoint was invalid"},
      {"http://127.0.0.1:5/a\r\nX-Injected: 1", "!terminal event endpoint was invalid"},
      {"http://127.0.0.1:5/a\nb", "!terminal event endpoint was invalid"},
      {"http://127.0.0.1/", "!terminal event endpoint port was missing"},
      {"http://localhost", "!terminal event endpoint port was missing"},
      {"http://127.0.0.1:/", "!terminal event endpoint port was invalid"},
      {"http://127.0.0.1:+/", "!terminal event endpoint port was invalid"},
      {"http://127.0.0.1:-1/", "!terminal event endpoint port was invalid"},
      {"http://127.0.0.1:65536/", "!terminal event endpoint port was invalid"},
      {"http://127.0.0.1:99999999999999999999/", "!terminal event endpoint port was invalid"},
      {"http://127.0.0.1:8o/", "!terminal event endpoint port was invalid"},
      {"http://[::1]/", "!terminal event endpoint port was invalid"},
      {"http://LOCALHOST:5/", "!terminal event endpoint was not loopback"},
      {"http://Localhost:5/", "!terminal event endpoint was not loopback"},
      {"http://127.0.0.2:5/", "!terminal event endpoint was not loopback"},
      {"http://::1:5/", "!terminal event endpoint was not loopback"},
      {"http://[0:0:0:0:0:0:0:1]:5/", "!terminal event endpoint was not loopback"},
      {"http://example.com:5/", "!terminal event endpoint was not loopback"},
      {"http://:5/", "!terminal event endpoint was not loopback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_event_endpoint(c.url)), c.expected) << c.url;
  }
}

TEST(EventEndpoint, ResolvesToALoopbackAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:4100/", "127.0.0.1"},
      {"http://[::1]:4100/", "::1"},
  };
  for (const auto& [url, expected] : cases) {
    auto endpoint = parse_event_endpoint(url);
    ASSERT_TRUE(endpoint) << url;
    auto address = resolve_event_endpoint(*endpoint);
    ASSERT_TRUE(address) << address.error();
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address->storage.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->storage);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->storage);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    EXPECT_EQ(text, expected) << url;
    EXPECT_EQ(port, 4100) << url;
  }

  auto localhost = parse_event_endpoint("http://localhost:4100/");
  ASSERT_TRUE(localhost);
  auto address = resolve_event_endpoint(*localhost);
  ASSERT_TRUE(address) << address.error();
  EXPECT_TRUE(loopback::is_loopback(*address));
}

}  // namespace
}  // namespace corvanta
