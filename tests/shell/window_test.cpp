// The main window through its run-time module: unavailable without a display,
// the browser fallback, and a real window under Xvfb.
#include "shell/window_loader.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "test_support.h"
#include "xvfb.h"

namespace corvanta::shell {
namespace {

using corvanta::testing::TempDir;
using corvanta::testing::wait_until;
using corvanta::testing::Xvfb;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Copies the old value at once, because the pointer from getenv may no longer be valid after
  // setenv or unsetenv. An empty old_ means the variable was not set, so the destructor removes it
  // again instead of leaving it set to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopWindow, ReportsWhyNoWindowOpens) {
  struct Case {
    const char* what;
    std::optional<std::string> display;
    std::string module_path;
    std::string message_start;
  };
  const Case cases[] = {
      {"no display", std::nullopt, "",
       "window unavailable: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {"no module", ":99", "/nonexistent/corvanta-window.so",
       "window unavailable: /nonexistent/corvanta-window.so: cannot open shared object file"},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    // Cleared in both cases, so that a Wayland session on the machine running the test cannot
    // supply a display where DISPLAY is meant to decide alone.
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    WindowOptions options;
    options.url = "http://127.0.0.1:1/";
    options.module_path = c.module_path;
    auto window = DesktopWindow::open(options);
    ASSERT_FALSE(window.ok()) << c.what;
    // rfind with position 0 matches only at the very start, so the check is for a prefix and the
    // text that follows it may vary.
    EXPECT_EQ(window.error().rfind(c.message_start, 0), 0u) << c.what << ": " << window.error();
  }
}

// Helper processes start from the same executable, so it must not pull in
// the GUI libraries; only the window module may.
TEST(DesktopWindow, TheExecutableDoesNotLinkTheGuiLibraries) {
  // ldd also lists indirect dependencies, so a GUI library pulled in by some other library is
  // caught too. The exit code is checked first, since a failed run with empty output would pass
  // every search below.
  auto ldd = corvanta::testing::run_process({"/usr/bin/ldd", corvanta::testing::corvanta_executable()});
  ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
  for (const char* library : {"libwebkit2gtk", "libgtk-3", "libgdk-3", "libglib-2.0"}) {
    EXPECT_EQ(ldd.out.find(library), std::string::npos) << library;
  }
}

// A window test on a virtual display of its own; skipped where Xvfb or the
// window module is missing.
class DisplayedWindow : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT both return from here and keep the test body from running, so a
  // body can rely on a readable module and a display with a name.
  void SetUp() override {
    auto program = Xvfb::find();
    if (!program) GTEST_SKIP() << "Xvfb is not installed";
#ifndef CORVANTA_WINDOW_MODULE
    GTEST_SKIP() << "built without the window module";
#else
    module = CORVANTA_WINDOW_MODULE;
    if (access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "no window module at " << module;
    xvfb_.emplace(*program);
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    // Set only now, since the display name comes from the Xvfb object. Clearing WAYLAND_DISPLAY
    // leaves the virtual display as the only one on offer.
    display_.emplace("DISPLAY", xvfb_->display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
#endif
  }

  std::string module;

 private:
  // Members are destroyed in reverse order, so both variables get their old values back before the
  // Xvfb object goes away.
  std::optional<Xvfb> xvfb_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> wayland_;
};

// A loopback HTTP server that serves one page and records every request.
class PageServer {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client that connects right after
  // construction waits in the backlog instead of being refused.
  explicit PageServer(std::string page) : page_(std::move(page)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: shutdown wakes the blocked accept4, and the join then ends the last writer
  // of connections_, which may be walked without a lock afterwards. The listener is closed after
  // that join, so its number cannot be reused while the acceptor still holds it.
  ~PageServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    for (auto& t : connections_) t.join();
  }
  int port() const { return port_; }
  // Returns a copy, so callers can walk the list while connection threads keep adding to it.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Matches by prefix: "/loaded" finds a recorded "/loaded?size=1280x820".
  bool saw(const std::string& prefix) {
    for (const auto& r : requests()) {
      if (r.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the loop; this is how the shutdown in the destructor gets the thread
      // out.
      if (fd < 0) return;
      // Each connection has its own thread, so one that sends nothing does not hold up the next.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    // A client that stays silent for 2 seconds makes recv fail, which bounds how long the
    // destructor's join can wait for an idle connection.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char buffer[4096];
    // The request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it. A connection that closes or times out earlier is dropped without being recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        close(fd);
        return;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string target = request.substr(0, request.find("\r\n"));  // "GET /x HTTP/1.1"
    // "GET /loaded?size=1280x820 HTTP/1.1" loses everything through the first space, then
    // everything from the next one, which leaves "/loaded?size=1280x820".
    target = target.substr(target.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    {
      // Recorded before the answer is sent, so a page that has its response is already in the
      // list. The lock ends with this block and is not held during the send.
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
    }
    std::string status = "200 OK", body;
    // "/" and "/?token=abc" get the page, "/loaded?size=..." gets an empty 200, and something like
    // "/favicon.ico" gets a 404.
    if (target == "/" || target.rfind("/?", 0) == 0) {
      body = page_;
    } else if (target.rfind("/loaded", 0) != 0) {
      status = "404 Not Found";
    }
    std::string response = "HTTP/1.1 " + status +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection the browser has already dropped into an error return instead
    // of a SIGPIPE that would end the test process.
    send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    close(fd);
  }

  // Not changed after construction, so the connection threads read it without the mutex.
  std::string page_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's own until it ends
  // Guards requests_ alone.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The page reports its viewport, then tries to leave for another origin.
constexpr const char* kPage = R"(<!doctype html><html><head><title>t</title></head><body>
<p>window test</p><script>
fetch('/loaded?size=' + innerWidth + 'x' + innerHeight).then(function () {
  location.href = 'https://elsewhere.invalid/page?x=1';
});
</script></body></html>)";

TEST_F(DisplayedWindow, ShowsTheUiAndLeavesClosingToTheApplication) {
  PageServer server(kPage);

  // An atomic and a mutex, so the callbacks may run on another thread than the test's. These
  // locals are declared before the window, so they outlive it and the references the callbacks
  // capture stay valid.
  std::atomic<int> close_requests{0};
  std::mutex mutex;
  std::vector<std::string> external;
  auto opened = DesktopWindow::open({
      .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=abc",
      .on_close_requested = [&] { ++close_requests; },
      .on_external_link =
          [&](const std::string& url) {
            std::lock_guard lock(mutex);
            external.push_back(url);
          },
      .module_path = module,
  });
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& window = **opened;

  // Loaded at its inner size, and the other origin went to the callback.
  ASSERT_TRUE(wait_until([&] { return server.saw("/loaded"); }, std::chrono::seconds(60)))
      << "the page never loaded";
  // Separate from the wait above, so a wrong size shows the recorded targets instead of looking
  // like a page that never loaded.
  EXPECT_TRUE(server.saw("/loaded?size=1280x820")) << ::testing::PrintToString(server.requests());
  // The page navigates only after its fetch has resolved, so having seen "/loaded" does not mean
  // the link has been reported yet.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !external.empty();
  }));
  {
    std::lock_guard lock(mutex);
    // Comparing the whole vector also checks that the link was reported once, with its path and
    // query intact.
    EXPECT_EQ(external, std::vector<std::string>{"https://elsewhere.invalid/page?x=1"});
  }
  EXPECT_TRUE(window.is_open());

  // The close button only asks; the window stays until the app closes it.
  window.request_close();
  ASSERT_TRUE(wait_until([&] { return close_requests == 1; }));
  EXPECT_TRUE(window.is_open());
  window.present();
  EXPECT_TRUE(window.is_open());

  window.close();
  EXPECT_FALSE(window.is_open());
  // Still 1: closing from the application must not be reported as a request to close.
  EXPECT_EQ(close_requests, 1);

  // The same module path as before, so the refusal comes from the earlier window and not from a
  // missing module. It holds even though that window is closed.
  WindowOptions again;
  again.url = "http://127.0.0.1:1/";
  again.module_path = module;
  auto second = DesktopWindow::open(again);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "window unavailable: a window was already opened by this process");
}

// The page's side of getting in, run by the window against the real UI
// server: the window spends its one-time address, the page keeps the key
// from the redirect in its own storage, opens the bridge with it, and
// still gets in after a reload, when the address is long spent.
constexpr const char* kProbePage =
    R"(<!doctype html><html><head><script type="module" src="probe.js"></script></head></html>)";
// The page's steps are those of the UI's ipc_socket.ts, written out plainly.
constexpr const char* kProbeScript = R"((async () => {
  const match = /(?:^#|&)ui-key=([^&]*)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem("corvanta.uiKey", decodeURIComponent(match[1]));
    history.replaceState(null, "", location.pathname + location.search);
  }
  const key = sessionStorage.getItem("corvanta.uiKey");
  const socket = new WebSocket(`ws://${location.host}/ipc${key ? `?key=${encodeURIComponent(key)}` : ""}`);
  await new Promise((resolve) => socket.addEventListener("open", resolve));
  const reloaded = sessionStorage.getItem("probe.loaded") === "1";
  sessionStorage.setItem("probe.loaded", "1");
  const answered = new Promise((resolve) => socket.addEventListener("message", resolve));
  socket.send(JSON.stringify({ id: 1, cmd: "probe:connected", args: { reloaded, address: location.href } }));
  await answered;
  if (!reloaded) location.reload();
})();
)";

TEST_F(DisplayedWindow, ThePageGetsInWithItsKeyAndKeepsItAcrossAReload) {

  const EmbeddedAsset assets[] = {
      {"index.html", "text/html; charset=utf-8", kProbePage},
      {"probe.js", "text/javascript; charset=utf-8", kProbeScript},
  };
  TempDir data;
  auto started = Shell::start(ShellOptions{data.path(), 2, assets});
  ASSERT_TRUE(started.ok()) << started.error();
  Shell& shell = **started;
  std::mutex mutex;
  std::vector<Json> calls;
  // Registered before the loop runs and before the window opens, so the page's first call finds
  // it. The script waits for the answer before it reloads, so the empty result returned here is
  // what lets the second round begin.
  shell.add_command(make_command("probe:connected", RunMode::direct,
                                 [&](const Json& args, const CallContext&) -> Result<Json> {
                                   std::lock_guard lock(mutex);
                                   calls.push_back(args);
                                   return Json();
                                 }));
  // run() occupies its thread until stop() is called, so it gets one of its own.
  std::thread loop([&] { shell.run(); });

  WindowOptions options;
  options.url = shell.issue_address();
  options.module_path = module;
  auto opened = DesktopWindow::open(options);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Kept in a variable and asserted after the join, because returning while the thread is still
  // joinable would call std::terminate. Two calls are expected: the first load reports reloaded as
  // false and reloads, the second reports true and stops there.
  const bool both = wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return calls.size() >= 2;
      },
      std::chrono::seconds(90));
  (*opened)->close();
  shell.stop();
  loop.join();
  ASSERT_TRUE(both) << "the page got into the bridge " << calls.size() << " time(s)";
  // The script drops the fragment with replaceState once it has stored the key, so both calls must
  // report the bare origin and "/", with neither key nor query left.
  const std::string clean = shell.origin() + "/";
  EXPECT_EQ(calls[0], (Json{{"reloaded", false}, {"address", clean}}));
  EXPECT_EQ(calls[1], (Json{{"reloaded", true}, {"address", clean}}));
}

}  // namespace
}  // namespace corvanta::shell
