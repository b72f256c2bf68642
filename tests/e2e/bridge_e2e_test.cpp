// The command bridge of the real executable: argument and command errors,
// who may connect, events to every client and channels that end with their
// connection.
#include <gtest/gtest.h>

#include "loopback_http.h"
#include "signed_in_app.h"

namespace corvanta::e2e {
namespace {

TEST(BridgeE2E, ArgumentErrorsAndUnknownCommandsComeBeforeAnyWork) {
  AppUnderTest app;
  auto ui = app.connect();
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"terminal_list", Json::object(),
       "invalid args `workspaceId` for command `terminal_list`: missing field `workspaceId`"},
      {"terminal_list", {{"workspaceId", 5}},
       "invalid args `workspaceId` for command `terminal_list`: invalid type: integer `5`, "
       "expected a string"},
      {"terminal_begin_transition", {{"kind", "app_pause"}},
       "invalid args `kind` for command `terminal_begin_transition`: unknown variant "
       "`app_pause`, expected one of `context_change`, `app_restart`, `app_quit`"},
      {"terminal_resize", {{"terminalId", "t"}, {"rows", 70000}, {"cols", 80}},
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `70000`, "
       "expected u16"},
      {"terminal_create", {{"input", {{"workspaceId", "w"}, {"provider", "bash"}}}},
       "invalid args `input` for command `terminal_create`: unknown variant `bash`, expected one "
       "of `shell`, `claude-code`, `codex`, `cursor`, `kimi-code`"},
      {"terminal_attach", {{"terminalId", "t"}, {"onEvent", "x"}},
       "invalid args `onEvent` for command `terminal_attach`: invalid type: string \"x\", "
       "expected a channel"},
      {"terminal_bind_principal", {{"apiBaseUrl", "http://127.0.0.1:1"}},
       "invalid args `accessToken` for command `terminal_bind_principal`: missing field "
       "`accessToken`"},
      {"terminal_nope", Json::object(), "command terminal_nope not found"},
      {"", Json::object(), "command  not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui->error(c.cmd, c.args), c.error) << c.cmd << " " << json_compact(c.args);
  }
  // With valid arguments the call reaches the gate, closed until a user is bound.
  EXPECT_EQ(ui->error("terminal_list", {{"workspaceId", "w"}}),
            "terminal access is paused during the account transition");
  EXPECT_EQ(ui->ok("terminal_runtime_enabled"), true);
}

// An upgrade to /ipc, and a command frame once the answer is in, as a
// client that ignored a refusal would send it.
std::string intrusion(const AppUnderTest& app, const std::string& host, const std::string& origin,
                      const std::string& cookie, const std::string& key,
                      const std::string& marker) {
  std::string request = "GET /ipc" + (key.empty() ? "" : "?key=" + key) +
                        " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n";
  Json call = {{"id", 1},
               {"cmd", "shell:store_set"},
               {"args", {{"key", "intruder"}, {"value", marker}}}};
  return raw_exchange(app.port(), request, masked_text_frame(json_compact(call)));
}

TEST(BridgeE2E, StrangersAreServedNothingAndRunNoCommand) {
  AppUnderTest app;
  const std::string host = "127.0.0.1:" + std::to_string(app.port());
  const std::string origin = "http://" + host;
  const std::string wrong_cookie = app.cookie().substr(0, app.cookie().find('=') + 1) + "x";
  const std::string key = app.key();
  struct Case {
    std::string name, host, origin, cookie, key;
  };
  const Case cases[] = {
      {"no cookie", host, origin, "", key},
      {"wrong cookie", host, origin, wrong_cookie, key},
      // What a page on another loopback port receives: the cookie, never the key.
      {"leaked cookie without the page key", host, origin, app.cookie(), ""},
      {"wrong page key", host, origin, app.cookie(), "x" + key.substr(1)},
      {"another host", "rebind.example:" + std::to_string(app.port()), origin, app.cookie(), key},
      {"another origin", host, "http://evil.example", app.cookie(), key},
      {"no origin", host, "", app.cookie(), key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = intrusion(app, c.host, c.origin, c.cookie, c.key, c.name);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"ok\""), std::string::npos) << answer;  // no command reply

    // A refusal for any reason but the origin or the key holds for the page too.
    if (c.origin == origin && c.key == key) {
      HttpRequest page;
      page.headers = {{"Host", c.host}};
      if (!c.cookie.empty()) page.headers["Cookie"] = c.cookie;
      auto reply = http_request(app.port(), page);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "");
    }
  }
  // The address the app wrote was spent when the fixture opened it: read
  // again, it gives nothing.
  std::string address = testing::read_file(app.data_dir() + "/ui-address");
  ASSERT_NE(address.find("/?token="), std::string::npos);
  HttpRequest replay;
  replay.target = address.substr(address.find("/?token="));
  replay.target.pop_back();  // the line break
  auto replayed = http_request(app.port(), replay);
  EXPECT_EQ(replayed.status, 403);
  EXPECT_EQ(replayed.headers.count("set-cookie"), 0u);

  auto ui = app.connect();
  EXPECT_EQ(ui->ok("shell:store_get", {{"key", "intruder"}}), Json());

  // The same bytes with every credential right do run the command, so the
  // refusals above are not an artefact of the probe.
  std::string accepted = intrusion(app, host, origin, app.cookie(), key, "welcome");
  EXPECT_EQ(accepted.rfind("HTTP/1.1 101 ", 0), 0u) << accepted;
  EXPECT_TRUE(testing::wait_until(
      [&] { return ui->ok("shell:store_get", {{"key", "intruder"}}) == "welcome"; }));
}

class BridgeWithAccount : public SignedInApp {};

TEST_F(BridgeWithAccount, EventsReachEveryConnectedClient) {
  auto second = app.connect();
  Json record = create(*ui, "Events");
  const std::string id = record["id"];
  for (IpcClient* client : {ui.get(), second.get()}) {
    EXPECT_TRUE(client->take_event("corvanta-terminal-changed", record_with(id, "starting")));
    EXPECT_TRUE(client->take_event("corvanta-terminal-changed", record_with(id, "running")));
  }
}

TEST_F(BridgeWithAccount, ChannelOfADisconnectedClientIsDroppedAndOthersGoOn) {
  Json record = create(*ui, "Channels");
  const std::string id = record["id"];
  auto leaving = app.connect();
  ASSERT_TRUE(leaving->ok("terminal_attach", attach_args(id, 7)).is_object());
  ASSERT_TRUE(ui->ok("terminal_attach", attach_args(id, 8)).is_object());
  ui->ok("terminal_write", write_args(id, "before drop\n"));
  ASSERT_TRUE(leaving->wait_for_output(7, "got: before drop"));
  leaving->drop();

  // Output after the drop is pushed to the gone client, fails there, and
  // keeps reaching the one still connected.
  for (const std::string line : {"first after drop", "second after drop"}) {
    ui->ok("terminal_write", write_args(id, line + "\n"));
    EXPECT_TRUE(ui->wait_for_output(8, "got: " + line)) << ui->channel_output(8);
  }
  for (const auto& frame : ui->channel_frames()) EXPECT_EQ(frame["channel"], 8) << frame;

  // A new connection attaches and sees the whole history in its snapshot.
  auto later = app.connect();
  Json attached = later->ok("terminal_attach", attach_args(id, 9));
  EXPECT_NE(base64_decode(attached.value("outputBase64", "")).value_or("").find("got: second after drop"),
            std::string::npos);
  later->close();
}

}  // namespace
}  // namespace corvanta::e2e
