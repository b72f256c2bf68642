// The link against the development backend over real WebSockets.
#include <gtest/gtest.h>

#include <atomic>

#include "device_link/link_settings.h"
#include "link_fixture.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;
using device_link::registration_key;

std::atomic<int> next_user{0};

struct Link : ::testing::Test {
  static inline std::unique_ptr<LinkBackend> backend;
  static void SetUpTestSuite() { backend = std::make_unique<LinkBackend>(); }
  static void TearDownTestSuite() { backend.reset(); }
  void TearDown() override {
    backend->request(HttpMethod::post, "/__test/link/config",
                     Json{{"sendWelcome", true}, {"heartbeatSeconds", 25}, {"staleAfterSeconds", 75},
                          {"welcomeUserId", nullptr}, {"autoAck", true}, {"dropRate", 0}});
  }

  TestUser user() { return backend->create_user("u" + std::to_string(next_user++) + "@example.com"); }

  Json invoke(const std::string& device_id, Json body) {
    body["deviceId"] = device_id;
    if (!body.contains("waitMs")) body["waitMs"] = 5000;
    return backend->post("/__test/link/invoke", body);
  }

  std::vector<Json> connections(const std::string& device_id) {
    std::vector<Json> out;
    const Json reply = backend->get("/__test/link/connections?deviceId=" + device_id);
    for (auto& c : reply["connections"]) out.push_back(c);
    return out;
  }

  std::vector<Json> frames_of(const std::string& device_id, const std::string& direction,
                              const std::string& type) {
    std::vector<Json> out;
    for (auto& f : backend->frames(direction, type)) {
      if (f["deviceId"] == device_id) out.push_back(f["frame"]);
    }
    return out;
  }
};

TEST_F(Link, RegistersSaysHelloAndKeepsItsHeartbeat) {
  LinkUnderTest link(*backend);
  EXPECT_EQ(link.state(), "disabled");
  auto u = user();
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online")) << link.status().dump();
  const std::string device = link.device_id();
  EXPECT_EQ(link.states(), (std::vector<std::string>{"disabled", "signedOut", "registering",
                                                     "connecting", "online"}));
  auto settings = link.settings_on_disk();
  auto& registration = settings.registrations.at(registration_key(backend->origin(), u.user_id));
  EXPECT_EQ(registration.device_id, device);
  EXPECT_FALSE(registration.revoked);

  auto hellos = frames_of(device, "in", "hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["device"]["channel"], "beta");
  EXPECT_EQ(hellos[0]["capabilities"]["remoteControl"], true);
  // 25 s heartbeats with 75 s staleness: a 25 unit period, 20 ms each here.
  ASSERT_TRUE(wait_until([&] { return frames_of(device, "in", "heartbeat").size() >= 2; }, 5s));
  EXPECT_FALSE(link.status()["lastHeartbeatAt"].is_null());
  const std::string text = link.status().dump();
  EXPECT_EQ(text.find(u.access_token), std::string::npos);
}

TEST_F(Link, AnswersInvokesOnceAndRefusesWhatItMust) {
  LinkUnderTest link(*backend);
  auto u = user();
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();

  EXPECT_EQ(invoke(device, {{"method", "ping"}})["result"]["result"]["pong"], true);
  EXPECT_EQ(invoke(device, {{"method", "device.describe"}})["result"]["result"]["deviceId"], device);

  Json set = invoke(device, {{"method", "terminal.set_channel"}, {"id", "set-1"}, {"repeat", 2},
                             {"params", {{"terminalId", "t-1"}, {"channelId", "c-2"}}}});
  EXPECT_EQ(set["result"]["ok"], true);
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    for (auto& r : frames_of(device, "in", "result")) n += r["id"] == "set-1";
    return n == 2;
  }));
  std::vector<Json> replies;
  for (auto& r : frames_of(device, "in", "result")) {
    if (r["id"] == "set-1") replies.push_back(r);
  }
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(link.channel_changes.load(), 1);

  struct Refusal {
    Json body;
    const char* message;
  };
  const Refusal refusals[] = {
      {{{"method", "terminal.set_channel"}, {"params", {{"terminalId", "t-9"}, {"channelId", "c"}}}},
       "terminal not found"},
      {{{"method", "ping"}, {"actor", {{"userId", "other"}, {"origin", "web"}, {"jamId", "j"}, {"surfaceLabel", "s"}}}},
       "this device is signed in as a different Corvanta account"},
      {{{"method", "ping"}, {"auth", {{"v", 1}, {"kind", "grant"}}}},
       "this Corvanta Desktop only accepts session-authenticated requests; `ping` needs a newer app"},
      {{{"method", "terminal.run"}},
       "`terminal.run` is not supported by this device (Corvanta Desktop 0.1.0-test); terminal control arrives in a later release"},
  };
  for (const auto& r : refusals) {
    Json reply = invoke(device, r.body)["result"];
    EXPECT_EQ(reply["ok"], false) << r.body.dump();
    EXPECT_EQ(reply["error"]["message"], r.message);
  }
  EXPECT_EQ(link.state(), "online");  // refusals never end the session
}

TEST_F(Link, EventsAreAcknowledgedOrReplayedAfterAReconnect) {
  LinkUnderTest link(*backend);
  auto u = user();
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  const std::string scope = link.record(u, "t-1").scope_id;
  auto observer = link.controller->observer();

  observer->record_changed(link.record(u, "t-1"));
  ASSERT_TRUE(wait_until([&] { return link.controller->event_queues().queued_ids(scope).empty() &&
                                      frames_of(device, "in", "event").size() == 1; }));

  backend->request(HttpMethod::post, "/__test/link/config", Json{{"autoAck", false}});
  for (int i = 0; i < 3; ++i) observer->prompt_sent(link.record(u, "t-1"), "m-" + std::to_string(i), "hi");
  ASSERT_TRUE(wait_until([&] { return frames_of(device, "in", "event").size() == 4; }));
  const auto unacked = link.controller->event_queues().queued_ids(scope);
  ASSERT_EQ(unacked.size(), 3u);

  backend->request(HttpMethod::post, "/__test/link/config", Json{{"autoAck", true}});
  backend->post("/__test/link/close", Json{{"deviceId", device}, {"code", 4002}});
  ASSERT_TRUE(wait_until([&] { return connections(device).size() == 2 && link.state() == "online" &&
                                      link.controller->event_queues().queued_ids(scope).empty(); }));
  std::vector<std::string> ids;
  for (auto& e : frames_of(device, "in", "event")) ids.push_back(e["id"]);
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.begin() + 4), unacked);
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 4, ids.end()), unacked);
  EXPECT_EQ(connections(device)[0]["closeCode"], 4002);
}

TEST_F(Link, CloseCodesDecideWhatFollows) {
  struct Case {
    int code;
    const char* state;         // where the run stops or comes back to
    const char* last_error;
  };
  const Case cases[] = {
      {4001, "superseded", "another Corvanta window took this device's link"},
      {4003, "revoked", "this device was signed out of remote control from the web"},
      {4002, "online", "the backend saw no heartbeat and closed the link"},
      {4004, "online", "the backend rejected a frame from this device"},
      {4005, "online", "the Corvanta backend restarted; reconnecting"},
      {4100, "online", "the link closed"},
  };
  for (const auto& c : cases) {
    LinkUnderTest link(*backend);
    auto u = user();
    link.enable_and_bind(u);
    ASSERT_TRUE(link.wait_state("online"));
    const std::string device = link.device_id();
    backend->post("/__test/link/close", Json{{"deviceId", device}, {"code", c.code}});
    if (std::string(c.state) == "online") {
      ASSERT_TRUE(wait_until([&] { return connections(device).size() == 2 && link.state() == "online"; }))
          << c.code;
      auto states = link.states();
      EXPECT_EQ(states[states.size() - 3], "offline") << c.code;
      EXPECT_EQ(link.status()["attempt"], c.code == 4005 ? 0 : 1) << c.code;
    } else {
      ASSERT_TRUE(link.wait_state(c.state)) << c.code << " " << link.status().dump();
      EXPECT_EQ(link.status()["lastError"], c.last_error);
    }
    const bool revoked = link.settings_on_disk()
                             .registrations.at(registration_key(backend->origin(), u.user_id))
                             .revoked;
    EXPECT_EQ(revoked, c.code == 4003) << c.code;
  }
}

TEST_F(Link, HandshakeStatuses) {
  struct Case {
    int status;
    const char* state;
    const char* last_error;
  };
  const Case cases[] = {
      {401, "unauthorized", "the backend rejected this desktop session; sign in again"},
      {403, "revoked", "this device was signed out of remote control from the web"},
      {503, "offline", "the backend refused the link (HTTP 503)"},
  };
  for (const auto& c : cases) {
    LinkUnderTest link(*backend, "", [] {
      auto timings = LinkUnderTest::short_timings();
      timings.backoff = [](std::uint32_t) { return 60000ms; };  // hold "offline" for the check
      return timings;
    }());
    auto u = user();
    backend->post("/__test/responses", Json{{"path", "/api/devices/ws"}, {"status", c.status}});
    link.enable_and_bind(u);
    ASSERT_TRUE(link.wait_state(c.state)) << c.status << " " << link.status().dump();
    EXPECT_EQ(link.status()["lastError"], c.last_error);
    const bool revoked = link.settings_on_disk()
                             .registrations.at(registration_key(backend->origin(), u.user_id))
                             .revoked;
    EXPECT_EQ(revoked, c.status == 403);
  }
}

TEST_F(Link, RegistrationRefusals) {
  struct Case {
    int status;
    const char* state;
  };
  for (const Case& c : {Case{404, "unsupported"}, Case{403, "unauthorized"}, Case{500, "online"}}) {
    LinkUnderTest link(*backend);
    backend->post("/__test/responses",
                  Json{{"path", "/api/devices"}, {"method", "POST"}, {"status", c.status}, {"body", "<html>down</html>"}});
    link.enable_and_bind(user());
    ASSERT_TRUE(link.wait_state(c.state)) << c.status << " " << link.status().dump();
    if (c.status == 500) {
      auto states = link.states();
      EXPECT_NE(std::find(states.begin(), states.end(), "offline"), states.end());
    }
  }
}

TEST_F(Link, ABackendThatNeverWelcomesIsLeftAfterTheDeadline) {
  backend->request(HttpMethod::post, "/__test/link/config", Json{{"sendWelcome", false}});
  auto timings = LinkUnderTest::short_timings();
  timings.welcome_deadline = 300ms;
  timings.backoff = [](std::uint32_t) { return 60000ms; };
  LinkUnderTest link(*backend, "", timings);
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("offline"));
  EXPECT_EQ(link.status()["lastError"], "the backend accepted the link but never sent `welcome`");
  const std::string device = link.status()["deviceId"];
  ASSERT_TRUE(wait_until([&] { return !connections(device)[0]["closedAt"].is_null(); }));
  EXPECT_EQ(connections(device)[0]["closedBy"], "client");
  link.controller->observer()->record_changed(link.record(user(), "t-1"));
  for (auto& f : backend->frames("in")) {
    if (f["deviceId"] == device) {
      EXPECT_EQ(f["type"], "hello");
    }
  }
}

TEST_F(Link, MalformedFramesEndTheSession) {
  struct Case {
    Json send;  // frame or text
    const char* last_error;
    int desktop_close;  // 0: no close code expected from the desktop
  };
  const Case cases[] = {
      {{{"frame", {{"type", "gossip"}}}}, "the backend rejected a frame from this device", 4004},
      {{{"text", "{not json"}}, "the backend rejected a frame from this device", 4004},
      {{{"frame", {{"type", "welcome"}, {"userId", "x"}, {"serverTime", -1}, {"deviceId", "d"},
                   {"heartbeatSeconds", 1}, {"staleAfterSeconds", 1}}}},
       "the backend rejected a frame from this device", 4004},
      {{{"filler", 2 * 1024 * 1024}}, "link read failed", 0},
  };
  for (const auto& c : cases) {
    LinkUnderTest link(*backend, "", [] {
      auto timings = LinkUnderTest::short_timings();
      timings.backoff = [](std::uint32_t) { return 60000ms; };
      return timings;
    }());
    link.enable_and_bind(user());
    ASSERT_TRUE(link.wait_state("online"));
    const std::string device = link.device_id();
    Json body = c.send;
    body["deviceId"] = device;
    backend->post("/__test/link/send", body);
    ASSERT_TRUE(link.wait_state("offline")) << body.dump().substr(0, 80);
    EXPECT_EQ(link.status()["lastError"].get<std::string>().rfind(c.last_error, 0), 0u)
        << link.status()["lastError"];
    if (c.desktop_close != 0) {
      ASSERT_TRUE(wait_until([&] { return !connections(device)[0]["closedAt"].is_null(); }));
      EXPECT_EQ(connections(device)[0]["closeCode"], c.desktop_close);
      EXPECT_EQ(connections(device)[0]["closedBy"], "client");
    }
  }
}

TEST_F(Link, SecondWelcomeOrAnotherAccountEndsTheSession) {
  for (const char* which : {"second", "account"}) {
    auto timings = LinkUnderTest::short_timings();
    timings.backoff = [](std::uint32_t) { return 60000ms; };
    LinkUnderTest link(*backend, "", timings);
    if (std::string(which) == "account") {
      backend->request(HttpMethod::post, "/__test/link/config", Json{{"welcomeUserId", "someone-else"}});
    }
    link.enable_and_bind(user());
    if (std::string(which) == "second") {
      ASSERT_TRUE(link.wait_state("online"));
      backend->post("/__test/link/welcome", Json{{"deviceId", link.device_id()}});
    }
    ASSERT_TRUE(link.wait_state("offline"));
    EXPECT_EQ(link.status()["lastError"], std::string(which) == "second"
                                              ? "the backend sent a second `welcome` on one link"
                                              : "the backend linked this device to a different account");
    backend->request(HttpMethod::post, "/__test/link/config", Json{{"welcomeUserId", nullptr}});
  }
}

TEST_F(Link, RevocationSurvivesARestartAndIsClearedByTurningRemoteControlOn) {
  TempDir dir;
  auto u = user();
  std::string device;
  {
    LinkUnderTest link(*backend, dir.path());
    link.enable_and_bind(u);
    ASSERT_TRUE(link.wait_state("online"));
    device = link.device_id();
    backend->post("/__test/link/revoke", Json{{"deviceId", device}});
    ASSERT_TRUE(link.wait_state("revoked"));
  }
  const auto before = connections(device).size();
  LinkUnderTest again(*backend, dir.path());
  EXPECT_EQ(again.state(), "signedOut");  // remote control stayed on
  auto bound = again.controller->bind_principal(backend->base_url(), u.access_token, std::nullopt);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(again.wait_state("revoked"));
  EXPECT_EQ(connections(device).size(), before);  // never contacted the backend

  // With the account bound, turning remote control on clears the mark.
  ASSERT_TRUE(again.controller->set_enabled(true));
  ASSERT_TRUE(again.wait_state("online"));
  EXPECT_FALSE(again.settings_on_disk().registrations.begin()->second.revoked);
}

TEST_F(Link, TurningRemoteControlOffAnnouncesItAndDisconnects) {
  LinkUnderTest link(*backend);
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  auto off = link.controller->set_enabled(false);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["state"], "disabled");
  ASSERT_TRUE(wait_until([&] { return !connections(device)[0]["closedAt"].is_null(); }));
  auto capabilities = frames_of(device, "in", "capabilities");
  ASSERT_EQ(capabilities.size(), 1u);
  EXPECT_EQ(capabilities[0]["capabilities"]["remoteControl"], false);
  auto on = link.controller->set_enabled(true);
  EXPECT_EQ((*on)["state"], "signedOut");
}

TEST_F(Link, RenameReachesTheBackendAndTheSettings) {
  LinkUnderTest link(*backend);
  auto u = user();
  EXPECT_EQ(link.controller->rename_device("Desk").error(), "sign in before renaming this device");
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  EXPECT_EQ(link.controller->rename_device(std::string(121, 'n')).error(), "device name is invalid");
  auto renamed = link.controller->rename_device("  Desk  ");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["deviceName"], "Desk");
  bool named = false;
  const Json devices = backend->get("/__test/link/devices");
  for (auto& d : devices["devices"]) named |= d["id"] == link.device_id() && d["name"] == "Desk";
  EXPECT_TRUE(named);
  EXPECT_EQ(link.settings_on_disk().registrations.begin()->second.name, "Desk");
}

TEST(LinkOverTls, ConnectsWithTheTestAuthority) {
  LinkBackend backend(LinkBackendOptions{true, {}});
  auto u = backend.create_user("tls@example.com");
  {
    LinkUnderTest link(backend);
    link.enable_and_bind(u);
    ASSERT_TRUE(link.wait_state("online")) << link.status().dump();
  }
}

}  // namespace
}  // namespace corvanta::testing
