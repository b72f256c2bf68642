// The sign-in callback listener over raw TCP: exact responses, which
// targets count as the callback, the events, and connection handling.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/oauth_loopback.h"
#include "common/unique_fd.h"
#include "test_support.h"

namespace corvanta::testing {
namespace {

// Drives the loopback listener with hand-written HTTP requests and compares its answers byte for
// byte. The fixture installs an emitter, starts the listener and keeps its port; each request then
// leads to an answer on the socket and, for a callback target, to an event collected under a lock.
// Answer and event travel separately, so tests read the answer first and then poll for the event.
// The last test looks through /proc for the listener's thread and sockets.
const std::string kSignedInPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvanta</title>"
    "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:"
    "center;background:#14161D;color:#fff;font:15px system-ui,sans-serif}main{text-align:"
    "center}p{color:rgba(255,255,255,.6)}</style></head><body><main><h1>Signed in</h1><p>You "
    "can close this tab and return to Corvanta.</p></main><script>setTimeout(function(){"
    "window.close()},800)</script></body></html>";

// 466 is the byte length of kSignedInPage, so any edit to the page must change it too. This
// constant has to stay below the page: globals in one source file are initialised from top to
// bottom.
const std::string kOkResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 466\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n" + kSignedInPage;
const std::string kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 50\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
    "<!doctype html><html><body>Not found</body></html>";

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means that the listener closed the connection, which marks the end of the answer. An
    // error also ends the loop, and the bytes received so far are returned.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends `request` on a fresh connection and returns everything answered.
std::string round_trip(std::uint16_t port, const std::string& request) {
  UniqueFd fd = testing::connect_loopback(port);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. MSG_NOSIGNAL turns a closed peer into an error instead of a
  // SIGPIPE that would end the test program.
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return read_to_end(fd.get());
}

class OauthLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<LoopbackState>();
    // Installed before the start, so no event can precede it. It can run on the listener's thread
    // while the test reads, hence the lock.
    state->set_emitter([this](std::string_view event, const Json& payload) {
      std::lock_guard lock(events_lock);
      events.push_back({std::string(event), payload});
    });
    auto started = oauth_loopback_start(state);
    ASSERT_TRUE(started.ok()) << started.error();
    port = *started;
  }

  // The listener outlives the test; its events must not reach this fixture.
  void TearDown() override { state->set_emitter({}); }

  // Returns a copy made under the lock, so callers can index it while more events arrive.
  std::vector<std::pair<std::string, Json>> taken_events() {
    std::lock_guard lock(events_lock);
    return events;
  }

  std::string callback_url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

  std::shared_ptr<LoopbackState> state;
  std::uint16_t port = 0;
  // Guards events; the emitter and taken_events() both take it.
  std::mutex events_lock;
  std::vector<std::pair<std::string, Json>> events;
};

// A second start on the same state hands back the running listener's port instead of opening
// another.
TEST_F(OauthLoopback, StartsOnceAndReusesThePort) {
  EXPECT_NE(port, 0);
  EXPECT_EQ(state->port(), port);
  auto again = oauth_loopback_start(state);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, port);
}

TEST_F(OauthLoopback, AnswersTheCallbackAndAnnouncesItsFullAddress) {
  // The escapes must reach the event undecoded: a decoded %2F would turn into a plain slash in the
  // state value.
  const std::string target = "/auth/callback?code=a%20b&state=x%2Fy";
  EXPECT_EQ(round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kOkResponse);
  // The answer may arrive before the event is recorded, so the event is polled for.
  ASSERT_TRUE(wait_until([&] { return taken_events().size() == 1; }));
  auto event = taken_events()[0];
  EXPECT_EQ(event.first, "oauth://callback");
  EXPECT_EQ(event.second, (Json{{"url", callback_url(target)}}));
}

TEST_F(OauthLoopback, JudgesOnlyTheTargetOfTheRequestLine) {
  struct Case {
    std::string request;
    bool callback;
  };
  // The target is the second word of the first line, split at any white space, even a tab or the
  // wide space U+3000. The method does not matter. The part before a question mark must equal
  // /auth/callback exactly, in case too, and a # is not cut off. In the last case the first line
  // is empty, so the path on the second line does not count.
  const std::vector<Case> cases = {
      {"GET /auth/callback HTTP/1.1\r\n\r\n", true},
      {"POST /auth/callback?code=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"BREW\t/auth/callback?x\u3000HTTP/1.1\r\n\r\n", true},
      {"GET /auth/callbackx HTTP/1.1\r\n\r\n", false},
      {"GET /auth/callback/ HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET /auth/Callback HTTP/1.1\r\n\r\n", false},
      {"GET /auth/callback#x HTTP/1.1\r\n\r\n", false},
      {"GET\r\n\r\n", false},
      {"GET", false},
      {"\r\n/auth/callback\r\n", false},
  };
  std::size_t expected_events = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(port, c.request), c.callback ? kOkResponse : kNotFoundResponse) << c.request;
    if (c.callback) ++expected_events;
  }
  // Three of the cases are callbacks, so exactly three events must have been recorded.
  ASSERT_TRUE(wait_until([&] { return taken_events().size() == expected_events; }));
  auto taken = taken_events();
  EXPECT_EQ(taken[0].second["url"], callback_url("/auth/callback"));
  EXPECT_EQ(taken[1].second["url"], callback_url("/auth/callback?code=1"));
  EXPECT_EQ(taken[2].second["url"], callback_url("/auth/callback?x"));
}

TEST_F(OauthLoopback, ReplacesInvalidUtf8InTheAnnouncedTarget) {
  // The byte FF is invalid by itself, and E2 82 is the start of a three-byte character that never
  // ends. Each yields one replacement character, EF BF BD, so two are expected.
  EXPECT_EQ(round_trip(port, "GET /auth/callback?c=\xff\xe2\x82 HTTP/1.1\r\n\r\n"), kOkResponse);
  ASSERT_TRUE(wait_until([&] { return taken_events().size() == 1; }));
  EXPECT_EQ(taken_events()[0].second["url"],
            callback_url("/auth/callback?c=\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST_F(OauthLoopback, JudgesALongRequestByItsFirstRead) {
  std::string request = "GET /auth/callback?code=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n";
  UniqueFd fd = testing::connect_loopback(port);
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The listener may close with part of the request unread, which can reset the connection and cut
  // the answer short. Only the 15 bytes of the status line are compared for that reason.
  std::string answer = read_to_end(fd.get());
  // The target was cut by the read, so the listener still answers the callback.
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_until([&] { return taken_events().size() == 1; }));
  std::string url = taken_events()[0].second["url"];
  // A read of 8192 bytes leaves at most 8188 for the target after "GET ", and the address in front
  // adds at most 22, giving 8210. The uncut URL would exceed 9000, so this bound proves the cut.
  EXPECT_LT(url.size(), 8192u + 30u);
  EXPECT_EQ(url.rfind(callback_url("/auth/callback?code=aaa"), 0), 0u);
}

TEST_F(OauthLoopback, ServesTheNextConnectionAfterOneThatSendsNothing) {
  { UniqueFd silent = testing::connect_loopback(port); }
  // The silent connection is already closed here. It must neither stop the listener nor add an
  // event, so the wait below expects two.
  EXPECT_EQ(round_trip(port, "GET /auth/callback?n=1 HTTP/1.1\r\n\r\n"), kOkResponse);
  EXPECT_EQ(round_trip(port, "GET /auth/callback?n=2 HTTP/1.1\r\n\r\n"), kOkResponse);
  ASSERT_TRUE(wait_until([&] { return taken_events().size() == 2; }));
  EXPECT_EQ(taken_events()[0].second["url"], callback_url("/auth/callback?n=1"));
  EXPECT_EQ(taken_events()[1].second["url"], callback_url("/auth/callback?n=2"));
}

TEST_F(OauthLoopback, AnAbsentEmitterDropsTheEventButNotTheAnswer) {
  state->set_emitter({});
  EXPECT_EQ(round_trip(port, "GET /auth/callback HTTP/1.1\r\n\r\n"), kOkResponse);
  // No wait is needed: the emitter was removed before the request was sent, so nothing can add to
  // the list.
  EXPECT_TRUE(taken_events().empty());
}

// Descriptors of this process whose local address is 127.0.0.1:`port`.
std::vector<std::pair<int, bool>> sockets_on_port(std::uint16_t port) {
  std::vector<std::pair<int, bool>> found;  // fd, listening
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Entries . and .. convert to 0 and are skipped along with the standard streams. getsockname
    // fails on anything that is not a socket. The test's own client socket is left out because its
    // local port differs; the listener's port is only its remote one.
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
      continue;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    found.emplace_back(fd, listening != 0);
  }
  ::closedir(dir);
  return found;
}

// With this flag set, a program started through exec does not inherit the socket.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(OauthLoopback, RunsOnANamedThreadWithCloseOnExecSockets) {
  // The thread names itself once it runs.
  auto named = [] {
    bool found = false;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string comm = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
      // Reading comm adds a newline to the thread name. The scan runs to the end even after a
      // match, so the directory is closed in one place.
      found = found || comm == "oauth-loopback\n";
    }
    ::closedir(tasks);
    return found;
  };
  EXPECT_TRUE(corvanta::testing::wait_until(named, std::chrono::seconds(5)));

  // A connection that has not sent anything yet stays open on the listener's side.
  UniqueFd waiting = testing::connect_loopback(port);
  std::vector<std::pair<int, bool>> sockets;
  ASSERT_TRUE(wait_until([&] {
    sockets = sockets_on_port(port);
    // One is the listening socket and the other the accepted connection, which gets its descriptor
    // only once the listener's thread accepts it.
    return sockets.size() == 2;
  }));
  for (const auto& [fd, listening] : sockets) {
    EXPECT_TRUE(close_on_exec(fd)) << (listening ? "listener" : "connection");
  }
}

}  // namespace
}  // namespace corvanta::testing
