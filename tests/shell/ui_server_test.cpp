// The UI server over real loopback HTTP: who gets in, and what they get.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sodium.h>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json.h"
#include "common/unique_fd.h"

#include "shell/ui_access.h"
#include "other_user.h"
#include "shell_test_client.h"
#include "test_support.h"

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

TEST(UiServer, TokenIsSpentOnceForACookieAndAPageKey) {
  RunningShell running;
  running.run();
  auto address = running.shell().address();
  auto token = address.substr(address.find("token=") + 6);

  auto redirect = http_request(running.port(), "GET", "/?view=terminals&token=" + token);
  EXPECT_EQ(redirect.status, 303);
  auto location = redirect.headers["location"];
  ASSERT_EQ(location.rfind("/?view=terminals#ui-key=", 0), 0u) << location;
  const auto key = location.substr(location.find('=', 10) + 1);
  EXPECT_EQ(key.size(), 43u);
  auto set_cookie = redirect.headers["set-cookie"];
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.find(token), std::string::npos);
  EXPECT_EQ(set_cookie.find(key), std::string::npos);
  const auto cookie = set_cookie.substr(0, set_cookie.find(';'));

  // Whoever reads the address later (history, a log, `ps`) gets nothing from it.
  auto again = http_request(running.port(), "GET", "/?token=" + token);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.headers.count("set-cookie"), 0u);
  // A freshly issued address works once, and hands out the same session.
  auto fresh = running.shell().issue_address();
  auto other = spend_address(running.port(), fresh.substr(fresh.find("/?token=")));
  EXPECT_EQ(other.cookie, cookie);
  EXPECT_EQ(other.key, key);
  EXPECT_EQ(spend_address(running.port(), fresh.substr(fresh.find("/?token="))).cookie, "");

  auto page = http_request(running.port(), "GET", "/", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><p>bridge</p>");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
}

// The policy of every page, directive by directive: the page connects only
// to its own bridge and to the backends an environment may name, and a
// stray <base>, <form> or <object> cannot send it or its data elsewhere.
TEST(UiServer, ThePagesPolicyAllowsOnlyWhatTheUiUses) {
  RunningShell running;
  running.run();
  auto page = http_request(running.port(), "GET", "/", {{"Cookie", ui_credentials(running).cookie}});
  ASSERT_EQ(page.status, 200);
  std::map<std::string, std::string> directives;
  std::istringstream policy(page.headers["content-security-policy"]);
  for (std::string directive; std::getline(policy, directive, ';');) {
    directive.erase(0, directive.find_first_not_of(' '));
    const auto space = directive.find(' ');
    EXPECT_TRUE(directives.emplace(directive.substr(0, space), directive.substr(space + 1)).second)
        << directive;
  }
  const auto port = std::to_string(running.port());
  const std::map<std::string, std::string> expected = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: https: http://localhost:* http://127.0.0.1:*"},
      {"font-src", "'self' data:"},
      {"connect-src", "'self' ws://127.0.0.1:" + port + " ws://localhost:" + port +
                          " https://corvanta.example https://*.corvanta.example"
                          " https://*.corvanta-preview.example http://localhost:* http://127.0.0.1:*"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
  };
  EXPECT_EQ(directives, expected);
  // Refusals carry it too.
  EXPECT_EQ(http_request(running.port(), "GET", "/")
                .headers["content-security-policy"],
            page.headers["content-security-policy"]);
}

TEST(UiServer, OnlyTheNewestUnspentAddressesStayValid) {
  RunningShell running;
  running.run();
  std::vector<std::string> issued;
  for (std::size_t i = 0; i <= shell::UiAccess::max_unspent_tokens; ++i) {
    auto address = running.shell().issue_address();
    issued.push_back(address.substr(address.find("/?token=")));
  }
  EXPECT_EQ(http_request(running.port(), "GET", issued.front()).status, 403);
  EXPECT_EQ(http_request(running.port(), "GET", issued.back()).status, 303);
}

TEST(UiServer, RefusesRequestsWithoutTheRightCredentials) {
  RunningShell running;
  running.run();
  const auto cookie = ui_credentials(running).cookie;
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

// Cookies reach every port of 127.0.0.1, so a page on another port (or the
// server behind it) can hold ours: the cookie alone must not open the bridge.
TEST(UiServer, BridgeUpgradeNeedsTheCookieThePageKeyAndTheUisOwnOrigin) {
  RunningShell running;
  running.run();
  const auto [cookie, key] = ui_credentials(running);
  const auto port = std::to_string(running.port());
  const auto own = ipc_target(key);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"leaked cookie without the key", {{"Cookie", cookie}, {"Origin", running.origin()}}, "/ipc", 403},
      {"wrong key", {{"Cookie", cookie}, {"Origin", running.origin()}}, ipc_target("x" + key.substr(1)), 403},
      {"empty key", {{"Cookie", cookie}, {"Origin", running.origin()}}, ipc_target(""), 403},
      {"foreign origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, own, 403},
      {"other loopback port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, own, 403},
      {"no origin", {{"Cookie", cookie}}, own, 403},
      {"key without the cookie", {{"Origin", running.origin()}}, own, 403},
      {"own origin", {{"Cookie", cookie}, {"Origin", running.origin()}}, own, 101},
      {"own origin by name", {{"Cookie", cookie}, {"Origin", "http://localhost:" + port}}, own, 101},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_upgrade_status(running.port(), c.headers, c.target), c.status) << c.name;
  }
}

std::string key_id(const std::string& key) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

// Starts the app in `data_dir` once and stops it: its port and credentials,
// as a page left open across a restart remembers them.
std::pair<std::uint16_t, UiCredentials> previous_start(const std::string& data_dir) {
  RunningShell first(data_dir);
  first.run();
  return {first.port(), ui_credentials(first)};
}

// A page left open across a restart asks the new start, on the same port,
// for a fresh address; the answer proves the new start knew the old key.
TEST(UiServer, APageOfThePreviousStartGetsAFreshAddressOnTheSamePort) {
  TempDir dir;
  const auto [port, old] = previous_start(dir.path());
  RunningShell second(dir.path());
  second.run();
  ASSERT_EQ(second.port(), port);
  const std::string nonce = "0123456789abcdef-nonce";
  const std::string target = "/reenter?key-id=" + key_id(old.key) + "&nonce=" + nonce;

  // The old credentials open nothing by themselves.
  EXPECT_EQ(ipc_upgrade_status(port, {{"Cookie", old.cookie}, {"Origin", second.origin()}},
                               ipc_target(old.key)),
            403);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string origin;
  };
  const Case refused[] = {
      {"another site", "POST", target, "http://evil.example"},
      {"another loopback port", "POST", target, "http://127.0.0.1:1"},
      {"no origin", "POST", target, ""},
      {"get", "GET", target, second.origin()},
      {"unknown key", "POST", "/reenter?key-id=" + key_id("x" + old.key) + "&nonce=" + nonce, second.origin()},
      {"short nonce", "POST", "/reenter?key-id=" + key_id(old.key) + "&nonce=short", second.origin()},
      {"no nonce", "POST", "/reenter?key-id=" + key_id(old.key), second.origin()},
  };
  for (const auto& c : refused) {
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    auto reply = http_request(port, c.method, c.target, headers);
    EXPECT_EQ(reply.status, 403) << c.name;
    EXPECT_TRUE(reply.body.empty()) << c.name;
  }

  auto reply = http_request(port, "POST", target, {{"Origin", second.origin()}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  auto answer = parse_json_strict(reply.body);
  ASSERT_TRUE(answer) << reply.body;
  const std::string address = (*answer)["address"];
  const std::string message = nonce + "\n" + address;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(old.key.data()),
                              old.key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  EXPECT_EQ((*answer)["proof"], base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac)));
  EXPECT_EQ(reply.body.find(old.key), std::string::npos);
  // The address is a one-time address of the new start, with its own key.
  ASSERT_EQ(address.rfind(second.origin() + "/?token=", 0), 0u) << address;
  auto fresh = spend_address(port, address.substr(address.find("/?token=")));
  EXPECT_EQ(fresh.key, ui_credentials(second).key);
  EXPECT_NE(fresh.key, old.key);
}

// Another user who took the port while the app was down answers the pages
// left open there. The page follows only an address proven with its old
// key (ui/src/desktop/reentry.ts), which the stranger does not have, and it
// cannot get one from the app to hand on: the new start, on another port,
// does not let the old key in, and closes the stranger's connections unread.
TEST(UiServer, AStrangerOnThePreviousPortGetsNoAddressToHandToItsPages) {
  if (!OtherUser::available()) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  const auto [port, old] = previous_start(dir.path());
  OtherUser holder([port] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    return ::listen(fd, 8) == 0 ? 0 : 1;  // held until the test ends
  });
  ASSERT_EQ(holder.result(), 0) << "the stranger could not take the port";
  RunningShell second(dir.path());
  second.run();
  ASSERT_NE(second.port(), port);

  const std::string target = "/reenter?key-id=" + key_id(old.key) + "&nonce=0123456789abcdef-nonce";
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(port);
  for (const auto& origin : {page_origin, second.origin()}) {
    OtherUser relay([&] {
      try {
        http_request(second.port(), "POST", target, {{"Origin", origin}});
        return 1;  // answered
      } catch (const std::exception&) {
        return 0;  // the connection was closed
      }
    });
    EXPECT_EQ(relay.result(), 0) << origin;
    EXPECT_EQ(http_request(second.port(), "POST", target, {{"Origin", origin}}).status, 403) << origin;
  }
}

// Any user can reach a loopback port. Another user's connection is closed
// before a byte of it is read, so even a stolen address gives nothing.
TEST(UiServer, AnotherUsersConnectionsAreClosedUnread) {
  if (!OtherUser::available()) GTEST_SKIP() << "needs root to act as another user";
  RunningShell running;
  running.run();
  const auto address = running.shell().address();
  const auto target = address.substr(address.find("/?token="));
  const auto port = running.port();
  OtherUser stranger([&] {
    try {
      http_request(port, "GET", target);
      return 1;  // answered
    } catch (const std::exception&) {
      return 0;  // the connection was closed
    }
  });
  EXPECT_EQ(stranger.result(), 0);
  // The address is still unspent: the owner's own browser gets in with it.
  EXPECT_EQ(http_request(running.port(), "GET", target).status, 303);
}

// True once the server has closed the connection; false when the read
// timed out with the connection still open.
bool closed_by_server(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Sends one keep-alive GET with `cookie`.
void send_get(int fd, std::uint16_t port, const std::string& cookie) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: " + cookie + "\r\n\r\n";
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
}

// Reads one answer; its status, or 0 when the connection ended first.
int read_status(int fd) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length = reply.find("Content-Length: ");
      const std::size_t body = length == std::string::npos ? 0 : std::stoul(reply.substr(length + 16));
      if (reply.size() >= end + 4 + body) return std::stoi(reply.substr(9, 3));
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

// Connections to `port` that the server has accepted: established entries
// of the kernel's table whose server end belongs to a socket file. Those
// still waiting in the listen backlog have none yet.
int accepted_connections(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, self, peer, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> self >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (self == local && state == "01" && inode != "0") ++count;
  }
  return count;
}

// Idle connections from anyone may fill the cap, but only until their short
// deadline: beyond the cap they wait unaccepted, and the owner's browser
// gets in once a stranger's slot is given back.
TEST(UiServer, IdleStrangersWaitBeyondTheCapAndLeaveAtTheirDeadline) {
  using namespace std::chrono_literals;
  shell::UiServerLimits limits;
  limits.max_connections = 3;
  limits.unauthenticated_timeout = 400ms;
  RunningShell running({}, limits);
  running.run();
  const auto port = running.port();
  const auto cookie = ui_credentials(running).cookie;

  // The owner's page, on a keep-alive connection: one slot.
  UniqueFd page = testing::connect_loopback(port);
  send_get(page.get(), port, cookie);
  ASSERT_EQ(read_status(page.get()), 200);

  const auto start = std::chrono::steady_clock::now();
  std::vector<UniqueFd> strangers;
  for (int i = 0; i < 5; ++i) strangers.push_back(testing::connect_loopback(port));
  // Another page asks behind the strangers, in the backlog.
  UniqueFd late_page = testing::connect_loopback(port);
  send_get(late_page.get(), port, cookie);
  ASSERT_TRUE(wait_until([&] { return accepted_connections(port) == 3; }));

  // The first stranger was served at once and is dropped at its deadline,
  // long before the 30 s an authenticated connection gets.
  ASSERT_TRUE(closed_by_server(strangers[0].get()));
  const auto first_closed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(first_closed, 400ms);
  EXPECT_LT(first_closed, 5s);

  // The rest are served two at a time as slots come back, never more.
  for (std::size_t i = 1; i < strangers.size(); ++i) {
    EXPECT_LE(accepted_connections(port), 3) << i;
    EXPECT_TRUE(closed_by_server(strangers[i].get())) << i;
  }
  EXPECT_EQ(read_status(late_page.get()), 200);
  // The first page, idle far beyond a stranger's deadline, is still served.
  send_get(page.get(), port, cookie);
  EXPECT_EQ(read_status(page.get()), 200);
}

}  // namespace
}  // namespace corvanta::testing
