// The account commands through the command bridge, as the UI calls them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "account/oauth_commands.h"
#include "common/unique_fd.h"
#include "shell_test_client.h"
#include "terminals/commands/principal_commands.h"
#include "test_backend_server.h"

namespace corvanta::testing {
namespace {

Json ok_reply(std::uint64_t id, Json result) {
  return Json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

Json error_reply(std::uint64_t id, const std::string& text) {
  return Json{{"id", id}, {"ok", false}, {"error", text}};
}

TEST(AccountCommands, BindAndClearThePrincipalOverTheBridge) {
  TestBackendServer backend(
      [](const RecordedRequest&) { return json_reply(200, R"({"session":{"userId":"u1"}})"); });
  const std::string base = "http://127.0.0.1:" + std::to_string(backend.port());
  TempDir data;
  auto runtime = make_terminal_runtime(true, data.path());
  // Atomic, so the count holds whichever thread runs the callback. It is declared before the shell
  // and so is destroyed after it.
  std::atomic<int> link_stops{0};
  RunningShell running;
  register_principal_commands(running.shell(), runtime, [&] { ++link_stops; });
  running.run();
  IpcClient client(running, ui_credentials(running));

  EXPECT_EQ(client.call(1, "terminal_bind_principal", {{"apiBaseUrl", base}, {"accessToken", "t"}}),
            ok_reply(1, {{"scopeId", "[\"" + base + "/\",\"u1\"]"}, {"userId", "u1"}}));
  EXPECT_EQ(client.call(2, "terminal_bind_principal", {{"apiBaseUrl", "https://evil.example"},
                                                       {"accessToken", "t"}}),
            error_reply(2, "backend URL is outside the desktop allowlist"));
  auto missing = client.call(3, "terminal_bind_principal", {{"apiBaseUrl", base}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(client.call(4, "terminal_clear_principal"), ok_reply(4, nullptr));
  // The argument error stopped nothing; every other call stopped the link first.
  EXPECT_EQ(link_stops.load(), 3);
  // Call 1 alone reached the backend: call 2 failed the allowlist, call 3 lacked its token and
  // clearing verifies nothing.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(AccountCommands, PrincipalWorkerFailuresNameTheTransitionTask) {
  TempDir data;
  RunningShell running;
  register_principal_commands(running.shell(), make_terminal_runtime(true, data.path()),
                              [] { throw std::runtime_error("link gone"); });
  running.run();
  IpcClient client(running, ui_credentials(running));
  // The exception does not cost the caller its reply: what() comes back behind a fixed prefix.
  EXPECT_EQ(client.call(1, "terminal_clear_principal"),
            error_reply(1, "terminal principal transition task failed: link gone"));
}

TEST(AccountCommands, OauthLoopbackStartAnnouncesCallbacksToTheUi) {
  auto state = std::make_shared<LoopbackState>();
  RunningShell running;
  register_oauth_commands(running.shell(), state);
  running.run();
  IpcClient client(running, ui_credentials(running));

  auto started = client.call(1, "oauth_loopback_start");
  // An error reply has no result, so stop here before the port is read from it.
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::uint16_t port = started["result"];
  EXPECT_EQ(client.call(2, "oauth_loopback_start"), ok_reply(2, port));

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /auth/callback?code=c1 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  EXPECT_EQ(client.next(),
            (Json{{"event", "oauth://callback"},
                  {"payload", {{"url", "http://127.0.0.1:" + std::to_string(port) +
                                           "/auth/callback?code=c1"}}}}));
  // The listener works on this shared state, so the emitter is detached while the shell it
  // announces to still exists.
  state->set_emitter({});
}

}  // namespace
}  // namespace corvanta::testing
