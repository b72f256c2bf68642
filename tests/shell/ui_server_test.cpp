// The UI server over real loopback HTTP: who gets in, and what they get.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell_test_client.h"

namespace corvanta::testing {
namespace {

TEST(UiServer, WritesTheTokenAddressOwnerOnly) {
  RunningShell running;
  running.run();
  auto path = running.data_dir() + "/ui-address";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto address = running.shell().address();
  EXPECT_EQ(read_file(path), address + "\n");
  auto prefix = running.origin() + "/?token=";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  auto token = address.substr(prefix.size());
  EXPECT_EQ(token.size(), 43u);  // 32 bytes, URL-safe base64 without padding
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  RunningShell second(running.data_dir());
  EXPECT_NE(second.shell().address(), address);
  EXPECT_EQ(read_file(path), second.shell().address() + "\n");
}

TEST(UiServer, TokenBecomesACookieAndLeavesTheAddress) {
  RunningShell running;
  running.run();
  auto address = running.shell().address();
  auto token = address.substr(address.find("token=") + 6);

  auto redirect = http_request(running.port(), "GET", "/?view=terminals&token=" + token);
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.headers["location"], "/?view=terminals");
  auto set_cookie = redirect.headers["set-cookie"];
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.find(token), std::string::npos);
  EXPECT_EQ(http_request(running.port(), "GET", "/?token=" + token).headers["location"], "/");

  auto page = http_request(running.port(), "GET", "/", {{"Cookie", session_cookie(running)}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><p>bridge</p>");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  auto policy = page.headers["content-security-policy"];
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' " + running.origin() + " ws://" + running.host()),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("https://*.corvanta.example"), std::string::npos) << policy;
}

TEST(UiServer, RefusesRequestsWithoutTheRightCredentials) {
  RunningShell running;
  running.run();
  const auto cookie = session_cookie(running);
  const auto port = std::to_string(running.port());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"no cookie", "GET", "/", {}, 403},
      {"no cookie on an asset", "GET", "/app.js", {}, 403},
      {"wrong token", "GET", "/?token=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, 403},
      {"wrong cookie value", "GET", "/", {{"Cookie", cookie.substr(0, cookie.find('=') + 1) + "x"}}, 403},
      {"foreign host", "GET", "/", {{"Cookie", cookie}, {"Host", "rebind.example:" + port}}, 403},
      {"host without port", "GET", "/", {{"Cookie", cookie}, {"Host", "127.0.0.1"}}, 403},
      {"unknown path", "GET", "/missing.js", {{"Cookie", cookie}}, 404},
      {"post", "POST", "/", {{"Cookie", cookie}}, 405},
      {"localhost host", "GET", "/app.js", {{"Cookie", "other=1; " + cookie}, {"Host", "localhost:" + port}}, 200},
  };
  for (const auto& c : cases) {
    auto reply = http_request(running.port(), c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(reply.body.empty()) << c.name;
      EXPECT_EQ(reply.headers.count("set-cookie"), 0u) << c.name;
      EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff") << c.name;
    }
  }
}

TEST(UiServer, BridgeUpgradeNeedsTheCookieAndTheUisOwnOrigin) {
  RunningShell running;
  running.run();
  const auto cookie = session_cookie(running);
  const auto port = std::to_string(running.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"foreign origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"other loopback port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"no origin", {{"Cookie", cookie}}, 403},
      {"no cookie", {{"Origin", running.origin()}}, 403},
      {"own origin", {{"Cookie", cookie}, {"Origin", running.origin()}}, 101},
      {"own origin by name", {{"Cookie", cookie}, {"Origin", "http://localhost:" + port}}, 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_upgrade_status(running.port(), c.headers), c.status) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::testing
