// The link against the development backend over real WebSockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>

#include "device_link/link_commands.h"
#include "device_link/link_settings.h"
#include "device_link/outbound_channel.h"
#include "device_link/registration_client.h"
#include "link_fixture.h"
#include "shell_test_client.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;
using device_link::registration_key;

// Gives each created user a different address, since the tests share one backend and must not meet
// each other's accounts.
std::atomic<int> next_user{0};

// One backend serves the whole suite, so tests keep apart by creating new users and by filtering
// connections and frames by device ID. Settings changed on the backend are put back after each
// test.
struct Link : ::testing::Test {
  static inline std::unique_ptr<LinkBackend> backend;
  static void SetUpTestSuite() { backend = std::make_unique<LinkBackend>(); }
  static void TearDownTestSuite() { backend.reset(); }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a test that stops halfway cannot leave, for example,
    // sendWelcome off for the next one.
    backend->request(HttpMethod::post, "/__test/link/config",
                     Json{{"sendWelcome", true}, {"heartbeatSeconds", 25}, {"staleAfterSeconds", 75},
                          {"welcomeUserId", nullptr}, {"autoAck", true}, {"dropRate", 0}});
  }

  TestUser user() { return backend->create_user("u" + std::to_string(next_user++) + "@example.com"); }

  // Has the backend send an invoke to the device and returns the backend's answer. Its "result" is
  // the device's reply frame, so a method's own result is found at ["result"]["result"]. A waitMs
  // of 0 returns without waiting for the reply.
  Json invoke(const std::string& device_id, Json body) {
    body["deviceId"] = device_id;
    if (!body.contains("waitMs")) body["waitMs"] = 5000;
    return backend->post("/__test/link/invoke", body);
  }

  std::vector<Json> connections(const std::string& device_id) {
    std::vector<Json> out;
    // Held in a named value because the loop below refers to a part of it; a temporary could be
    // gone before the first step.
    const Json reply = backend->get("/__test/link/connections?deviceId=" + device_id);
    for (auto& c : reply["connections"]) out.push_back(c);
    return out;
  }

  // Direction "in" means received by the backend, that is, sent by the device. Frames come back in
  // the order of the backend's log.
  std::vector<Json> frames_of(const std::string& device_id, const std::string& direction,
                              const std::string& type) {
    std::vector<Json> out;
    for (auto& f : backend->frames(direction, type)) {
      // The log holds frames of other tests' devices as well.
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
  // The whole path from construction to online. An extra state, such as a short "offline", would
  // fail the comparison.
  EXPECT_EQ(link.states(), (std::vector<std::string>{"disabled", "signedOut", "registering",
                                                     "connecting", "online"}));
  auto settings = link.settings_on_disk();
  // The entry is keyed by origin and user, and its device ID must be the one the running link
  // reports.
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
  // The status goes to the UI, so the access token must not appear anywhere in its text.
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

  // With repeat 2 the same invoke, with the same ID, is delivered twice. Both deliveries must be
  // answered alike while the channel is changed once.
  Json set = invoke(device, {{"method", "terminal.set_channel"}, {"id", "set-1"}, {"repeat", 2},
                             {"params", {{"terminalId", "t-1"}, {"channelId", "c-2"}}}});
  EXPECT_EQ(set["result"]["ok"], true);
  // invoke() may return after the first reply, so the second one is waited for here.
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    // The comparison adds 1 for each reply to "set-1" and 0 for any other.
    for (auto& r : frames_of(device, "in", "result")) n += r["id"] == "set-1";
    return n == 2;
  }));
  std::vector<Json> replies;
  for (auto& r : frames_of(device, "in", "result")) {
    if (r["id"] == "set-1") replies.push_back(r);
  }
  EXPECT_EQ(replies[0], replies[1]);
  // Counted by the fixture's stub: a second run of the operation would make it 2.
  EXPECT_EQ(link.channel_changes.load(), 1);

  struct Refusal {
    Json body;
    const char* message;
  };
  // The first row is refused by the fixture's stub, which knows "t-1" only. Both ping rows use a
  // method that succeeded above, so it is the foreign actor or the grant that is refused. The last
  // names a method this device does not support.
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

// An invoke's terminal operation runs apart from the reader: while one is
// stuck, acknowledgements, other invokes and a revocation still go through.
TEST_F(Link, ASlowInvokeHoldsUpNeitherAcknowledgementsNorOtherInvokesNorARevoke) {
  LinkUnderTest link(*backend);
  // Opened at the latest when the test ends, before the link is destroyed.
  struct Gate {
    std::promise<void> promise;
    // Shared because the hook is stored in a std::function, which must be copyable, and a plain
    // std::future is not.
    std::shared_future<void> opened = promise.get_future().share();
    bool open = false;
    void release() {
      // The test releases the gate itself and the destructor does so again; setting a promise
      // twice would throw, so the second call does nothing.
      if (!std::exchange(open, true)) promise.set_value();
    }
    ~Gate() { release(); }
  } gate;
  std::atomic<int> entered{0};
  // Takes its own copy of the future, so the wait does not depend on the gate object itself.
  link.before_channel_change = [&entered, opened = gate.opened](const std::string&) {
    ++entered;
    opened.wait();
  };
  auto u = user();
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  const std::string scope = link.record(u, "t-1").scope_id;
  // waitMs 0 is needed because no reply can come while the gate is shut, and the fixed ID makes
  // the later delivery a repeat of this one.
  const Json slow = {{"method", "terminal.set_channel"},
                     {"id", "slow"},
                     {"waitMs", 0},
                     {"params", {{"terminalId", "t-1"}, {"channelId", "c-2"}}}};

  invoke(device, slow);
  // Goes on only when the operation is known to be stuck; otherwise the checks below might run
  // before it has begun and prove nothing.
  ASSERT_TRUE(wait_until([&] { return entered.load() == 1; }));
  link.controller->observer()->record_changed(link.record(u, "t-1"));
  // The event leaving shows that the writer works, and the emptied queue shows that the reader
  // still handles acknowledgements.
  EXPECT_TRUE(wait_until([&] {
    return frames_of(device, "in", "event").size() == 1 &&
           link.controller->event_queues().queued_ids(scope).empty();
  }));
  EXPECT_EQ(invoke(device, {{"method", "ping"}})["result"]["ok"], true);
  // Delivered again, the invoke waits for the first delivery's answer.
  invoke(device, slow);
  backend->post("/__test/link/revoke", Json{{"deviceId", device}});
  EXPECT_TRUE(link.wait_state("revoked"));
  // Still 0, as the hook blocks before the count: the revocation got through while the operation
  // was stuck and did not wait for it.
  EXPECT_EQ(link.channel_changes.load(), 0);

  gate.release();
  // The operation that had begun is finished even though its session has ended.
  EXPECT_TRUE(wait_until([&] { return link.channel_changes.load() == 1; }));
  // The repeated delivery never entered the operation, neither while it was stuck nor after the
  // release.
  EXPECT_EQ(entered.load(), 1);
}

TEST_F(Link, EventsAreAcknowledgedOrReplayedAfterAReconnect) {
  LinkUnderTest link(*backend);
  auto u = user();
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  const std::string scope = link.record(u, "t-1").scope_id;
  auto observer = link.controller->observer();

  // A first event, acknowledged as usual, that must not come back in the replay. It becomes ids[0]
  // below.
  observer->record_changed(link.record(u, "t-1"));
  ASSERT_TRUE(wait_until([&] { return link.controller->event_queues().queued_ids(scope).empty() &&
                                      frames_of(device, "in", "event").size() == 1; }));

  // From here the backend receives events but does not acknowledge them, so they stay in the
  // device's queue.
  backend->request(HttpMethod::post, "/__test/link/config", Json{{"autoAck", false}});
  for (int i = 0; i < 3; ++i) observer->prompt_sent(link.record(u, "t-1"), "m-" + std::to_string(i), "hi");
  // One acknowledged event and three new ones make 4 frames. Waiting for them ensures that each
  // was sent once before the link is closed.
  ASSERT_TRUE(wait_until([&] { return frames_of(device, "in", "event").size() == 4; }));
  const auto unacked = link.controller->event_queues().queued_ids(scope);
  ASSERT_EQ(unacked.size(), 3u);

  // Turned on before the close, so the next session's replay is acknowledged and the queue can
  // empty.
  backend->request(HttpMethod::post, "/__test/link/config", Json{{"autoAck", true}});
  backend->post("/__test/link/close", Json{{"deviceId", device}, {"code", 4002}});
  // Two connections show that the link really was replaced; the state alone might still be the old
  // "online".
  ASSERT_TRUE(wait_until([&] { return connections(device).size() == 2 && link.state() == "online" &&
                                      link.controller->event_queues().queued_ids(scope).empty(); }));
  std::vector<std::string> ids;
  for (auto& e : frames_of(device, "in", "event")) ids.push_back(e["id"]);
  // 1 acknowledged event + 3 sent without an answer + 3 replayed = 7.
  ASSERT_EQ(ids.size(), 7u);
  // Places 1 to 3 are the first sending and 4 to 6 the replay: the same IDs in the same order,
  // which lets a receiver recognise repeats.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.begin() + 4), unacked);
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 4, ids.end()), unacked);
  // Index 0 is the earlier connection; closed ones remain in the backend's list.
  EXPECT_EQ(connections(device)[0]["closeCode"], 4002);
}

// Codes 4001 and 4003 end the run in a state of their own, while the other codes lead to a
// reconnect. Each case has its own link and user, so a revoked registration does not carry over.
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
      // The history ends with offline, connecting, online, so the third entry from the end is the
      // drop. It is read from the history because the state itself may pass too quickly to be
      // polled.
      EXPECT_EQ(states[states.size() - 3], "offline") << c.code;
      // A restart of the backend is not counted as a failed attempt; the other reconnecting codes
      // count as one.
      EXPECT_EQ(link.status()["attempt"], c.code == 4005 ? 0 : 1) << c.code;
    } else {
      ASSERT_TRUE(link.wait_state(c.state)) << c.code << " " << link.status().dump();
      EXPECT_EQ(link.status()["lastError"], c.last_error);
    }
    const bool revoked = link.settings_on_disk()
                             .registrations.at(registration_key(backend->origin(), u.user_id))
                             .revoked;
    // Of these codes only 4003 may set the lasting mark; setting it for a passing fault would keep
    // the device off after a restart.
    EXPECT_EQ(revoked, c.code == 4003) << c.code;
  }
}

TEST_F(Link, HandshakeStatuses) {
  struct Case {
    int status;
    const char* state;
    const char* last_error;
  };
  // A refused upgrade is told apart by its status: 401 concerns the session, 403 the device, and
  // another status such as 503 is a failure to retry later.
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
    // Placed before the account is bound, because binding is what makes the link connect.
    backend->post("/__test/responses", Json{{"path", "/api/devices/ws"}, {"status", c.status}});
    link.enable_and_bind(u);
    ASSERT_TRUE(link.wait_state(c.state)) << c.status << " " << link.status().dump();
    EXPECT_EQ(link.status()["lastError"], c.last_error);
    const bool revoked = link.settings_on_disk()
                             .registrations.at(registration_key(backend->origin(), u.user_id))
                             .revoked;
    // A 403 on the upgrade is stored as a revocation just like close code 4003; a 401 leaves the
    // registration usable after a new sign-in.
    EXPECT_EQ(revoked, c.status == 403);
  }
}

TEST_F(Link, RegistrationRefusals) {
  struct Case {
    int status;
    const char* state;
  };
  // Here the refusal meets the registration request and not the upgrade, so a 403 means
  // "unauthorized" and not "revoked". The 500 case gets online because the link tries again and
  // the canned answer does not meet that retry.
  for (const Case& c : {Case{404, "unsupported"}, Case{403, "unauthorized"}, Case{500, "online"}}) {
    LinkUnderTest link(*backend);
    backend->post("/__test/responses",
                  Json{{"path", "/api/devices"}, {"method", "POST"}, {"status", c.status}, {"body", "<html>down</html>"}});
    link.enable_and_bind(user());
    ASSERT_TRUE(link.wait_state(c.state)) << c.status << " " << link.status().dump();
    if (c.status == 500) {
      // The link is already online again, so the failure in between can be found in the recorded
      // history only.
      auto states = link.states();
      EXPECT_NE(std::find(states.begin(), states.end(), "offline"), states.end());
    }
  }
}

// What each answer of the backend to a registration or a rename tells the user.
TEST_F(Link, RegistrationAndRenameErrorsNameTheirCause) {
  using device_link::RegistrationErrorKind;
  const auto u = user();
  const auto descriptor = device_link::build_descriptor("com.corvanta.desktop.beta", "0.1.0-test");
  device_link::RegistrationClientOptions options;
  // Shorter than the 5000 ms delay of the "no answer in time" case, which must run into it.
  options.timeout = 500ms;
  options.test = backend->trust();
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\u00e9";  // two bytes, one character each
  // 150 + 250 = 400 characters in 550 bytes. The quote expected below is 300 characters: all the
  // accents and 150 of the x. A cut at 300 bytes would keep the accents alone, so the two ways of
  // counting give different results.
  const std::string long_body = accents + std::string(250, 'x');

  struct Case {
    const char* name;
    Json answer;  // the backend's canned answer
    std::optional<RegistrationErrorKind> kind;  // nullopt: success
    std::string message;  // the device ID on success
    bool prefix = false;  // the message goes on with the transport's own text
  };
  // Builds the message for a refusal; with an empty body it ends right after the colon and the
  // space.
  const auto refused = [](int status, const std::string& quoted) {
    return "the backend refused the device (HTTP " + std::to_string(status) + "): " + quoted;
  };
  // Both 404 and 401/403 have fixed messages that leave out the body, while other refusals quote
  // it. A redirect is reported and not followed. A success status is not enough: the body must be
  // JSON with a textual deviceId. A closed connection or a timeout counts as unreachable.
  const Case registrations[] = {
      {"registered", {{"status", 201}, {"json", {{"deviceId", "d-1"}, {"extra", 1}}}}, std::nullopt, "d-1"},
      {"not offered", {{"status", 404}, {"body", "no route"}}, RegistrationErrorKind::not_offered,
       "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)"},
      {"401", {{"status", 401}}, RegistrationErrorKind::unauthorized,
       "the backend rejected this desktop session; sign in again"},
      {"403", {{"status", 403}, {"body", "revoked"}}, RegistrationErrorKind::unauthorized,
       "the backend rejected this desktop session; sign in again"},
      {"long body", {{"status", 500}, {"body", long_body}}, RegistrationErrorKind::refused,
       refused(500, accents + std::string(150, 'x'))},
      {"empty body", {{"status", 409}}, RegistrationErrorKind::refused, refused(409, "")},
      {"redirect", {{"status", 302}, {"body", "moved"}}, RegistrationErrorKind::refused, refused(302, "moved")},
      {"not JSON", {{"status", 200}, {"body", "<html>ok</html>"}}, RegistrationErrorKind::refused,
       "invalid registration reply: ", true},
      {"no device ID", {{"status", 201}, {"json", Json::object()}}, RegistrationErrorKind::refused,
       "invalid registration reply: missing field `deviceId`"},
      {"device ID not text", {{"status", 201}, {"json", {{"deviceId", 7}}}}, RegistrationErrorKind::refused,
       "invalid registration reply: invalid type: integer `7`, expected a string"},
      {"connection closed", {{"close", true}}, RegistrationErrorKind::unreachable,
       "could not reach the backend: ", true},
      {"no answer in time", {{"delayMs", 5000}}, RegistrationErrorKind::unreachable,
       "could not reach the backend: ", true},
  };
  // A rename succeeds with an empty 204, so there is no body to parse and the expected message of
  // that row stays unused.
  const Case renames[] = {
      {"renamed", {{"status", 204}}, std::nullopt, ""},
      {"not offered", {{"status", 404}}, RegistrationErrorKind::not_offered,
       "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)"},
      {"403", {{"status", 403}}, RegistrationErrorKind::unauthorized,
       "the backend rejected this desktop session; sign in again"},
      {"long body", {{"status", 500}, {"body", long_body}}, RegistrationErrorKind::refused,
       refused(500, accents + std::string(150, 'x'))},
      {"connection closed", {{"close", true}}, RegistrationErrorKind::unreachable,
       "could not reach the backend: ", true},
  };
  // Needs a case with a kind, as it reads *c.kind; both loops call it for expected errors only.
  const auto check = [](const Case& c, const device_link::RegistrationError& error) {
    EXPECT_EQ(error.kind, *c.kind) << c.name;
    if (c.prefix) {
      EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << c.name << ": " << error.message;
      // The transport must have added its reason, so the prefix alone is not enough.
      EXPECT_GT(error.message.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(error.message, c.message) << c.name;
    }
  };

  for (const auto& c : registrations) {
    // The case's answer becomes a rule of the backend once the path and the method it applies to
    // are added.
    Json rule = c.answer;
    rule["path"] = "/api/devices";
    rule["method"] = "POST";
    backend->post("/__test/responses", rule);
    auto outcome = device_link::register_device(backend->origin(), u.access_token, "install-1",
                                                descriptor, options);
    // Registration returns either the device ID or an error, so each branch first asserts which
    // one is held before std::get reads it.
    if (!c.kind) {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.name;
      EXPECT_EQ(std::get<std::string>(outcome), c.message) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<device_link::RegistrationError>(outcome)) << c.name;
      check(c, std::get<device_link::RegistrationError>(outcome));
    }
  }
  for (const auto& c : renames) {
    Json rule = c.answer;
    rule["path"] = "/api/devices/d-1";
    rule["method"] = "PATCH";
    backend->post("/__test/responses", rule);
    auto error = device_link::rename_device(backend->origin(), u.access_token, "d-1", "Desk", options);
    // A rename returns an error or nothing. Once both sides agree here, check() can rely on the
    // case having a kind.
    ASSERT_EQ(error.has_value(), c.kind.has_value()) << c.name;
    if (error) check(c, *error);
  }
}

TEST_F(Link, ABackendThatNeverWelcomesIsLeftAfterTheDeadline) {
  backend->request(HttpMethod::post, "/__test/link/config", Json{{"sendWelcome", false}});
  auto timings = LinkUnderTest::short_timings();
  // Short, as this deadline must pass in full; the long backoff below then keeps the link
  // "offline" while it is examined.
  timings.welcome_deadline = 300ms;
  timings.backoff = [](std::uint32_t) { return 60000ms; };
  LinkUnderTest link(*backend, "", timings);
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("offline"));
  EXPECT_EQ(link.status()["lastError"], "the backend accepted the link but never sent `welcome`");
  const std::string device = link.status()["deviceId"];
  // The backend notices the close a little after the device has changed its state, so the record
  // is polled.
  ASSERT_TRUE(wait_until([&] { return !connections(device)[0]["closedAt"].is_null(); }));
  EXPECT_EQ(connections(device)[0]["closedBy"], "client");
  link.controller->observer()->record_changed(link.record(user(), "t-1"));
  // Until it is welcomed, a device may send its hello and nothing else, so neither events nor
  // heartbeats may show up here.
  for (auto& f : backend->frames("in")) {
    if (f["deviceId"] == device) {
      EXPECT_EQ(f["type"], "hello");
    }
  }
}

// A backend that takes the connection but never answers the upgrade is left
// at the handshake deadline, and the link waits to try again.
TEST_F(Link, AnUpgradeNeverAnsweredIsLeftAtTheHandshakeDeadline) {
  auto timings = LinkUnderTest::short_timings();
  // The only short deadline in this test, so leaving within 4 s can be put down to it.
  timings.handshake_timeout = 300ms;
  timings.backoff = [](std::uint32_t) { return 60000ms; };
  LinkUnderTest link(*backend, "", timings);
  // The answer is held back for 60 s, far beyond the deadline, so the link never sees the 503.
  backend->post("/__test/responses", Json{{"path", "/api/devices/ws"}, {"status", 503}, {"delayMs", 60000}});
  link.enable_and_bind(user());
  ASSERT_TRUE(wait_until([&] { return link.state() == "connecting"; }));
  // Measured from "connecting", which leaves the time spent on registering out of the result.
  const auto connecting = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.wait_state("offline")) << link.status().dump();
  const auto waited = std::chrono::steady_clock::now() - connecting;
  EXPECT_LT(waited, 4s);  // the 5 s of the other waits never came into it

  const Json status = link.status();
  EXPECT_EQ(status["lastError"], "could not open the link: The socket was closed due to a timeout");
  // The failure counts as the first attempt and a next one is planned; the 60 s backoff keeps it
  // from starting during these checks.
  EXPECT_EQ(status["attempt"], 1);
  EXPECT_FALSE(status["nextAttemptAt"].is_null());
  EXPECT_TRUE(status["connectedAt"].is_null());
  EXPECT_TRUE(connections(status["deviceId"]).empty());  // no link was ever opened
}

// A backend that stops reading and answering (its process stopped, its
// sockets still open) holds nothing up: events are queued at once while the
// link's writes are stuck, the session is left at the idle deadline, and
// once the backend runs again every event reaches it.
TEST_F(Link, ABackendThatStopsReadingIsLeftAndGetsEveryEventWhenItRunsAgain) {
  auto timings = LinkUnderTest::short_timings();
  // Brings the end of the silent session within the 10 s that are waited for below.
  timings.idle_timeout = 1s;
  LinkUnderTest link(*backend, "", timings);
  auto u = user();
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  const TerminalRecord record = link.record(u, "t-1");
  auto observer = link.controller->observer();

  backend->pause();
  // About 16 MB: more than the loopback connection's buffers hold, so the
  // link's writes stop while the runtime's notifications go on.
  const std::string prompt(32000, 'p');
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) {
    observer->prompt_sent(record, "m-" + std::to_string(i), prompt);
  }
  // 500 * 32000 bytes were handed over and each event is still queued: an event leaves the queue
  // on acknowledgement, and a paused backend sends none. That the loop got here shows that the
  // observer does not wait for the socket.
  EXPECT_EQ(link.controller->event_queues().queued_ids(record.scope_id).size(),
            static_cast<std::size_t>(kEvents));
  // Keeps the very status that showed the link gone; a second call could already report a later
  // attempt with another error.
  Json left;
  EXPECT_TRUE(wait_until(
      [&] {
        left = link.status();
        return left["state"] != "online";
      },
      10s));
  // The reader and the stuck writer reach the idle deadline together; either
  // may report it first.
  const auto error = left["lastError"].get<std::string>();
  EXPECT_TRUE(error == "link read failed: The socket was closed due to a timeout" ||
              error.starts_with("could not push a frame: "))
      << error;

  // The events are still queued, so the next session has to deliver all of them.
  backend->resume();
  EXPECT_TRUE(wait_until(
      [&] {
        // An empty queue means that every event was acknowledged, not merely written.
        return link.state() == "online" &&
               link.controller->event_queues().queued_ids(record.scope_id).empty();
      },
      60s))
      << link.status().dump();
}

TEST_F(Link, HugeHeartbeatFiguresDoNotMakeTheLinkSpin) {
  // Figures near 2^49 and 2^51: before they were limited, the period in
  // nanoseconds overflowed into a negative duration and heartbeats went out
  // without pause. Real seconds here, as the overflow depends on the unit.
  backend->request(HttpMethod::post, "/__test/link/config",
                   Json{{"heartbeatSeconds", 647941885589048}, {"staleAfterSeconds", 1943825656767144}});
  auto timings = LinkUnderTest::short_timings();
  // In nanoseconds, 647941885589048 s is about 6.5e23, far above the 9.2e18 that a signed 64-bit
  // count can hold. With the usual 20 ms unit the product would be fifty times smaller.
  timings.heartbeat_second = 1s;
  LinkUnderTest link(*backend, "", timings);
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  const std::size_t published = link.published().size();
  // Five full round trips give a spinning writer time to show itself and prove that the link still
  // answers.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(invoke(device, {{"method", "ping"}})["result"]["ok"], true);
  }
  // The period is 20 minutes, so none is due yet.
  EXPECT_TRUE(frames_of(device, "in", "heartbeat").empty());
  EXPECT_TRUE(link.status()["lastHeartbeatAt"].is_null());
  // Statuses are published as heartbeats go out, so a flood of them would show here; one late
  // status is allowed.
  EXPECT_LE(link.published().size(), published + 1);
  EXPECT_EQ(link.state(), "online");
}

// The peak resident memory of this process, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:  20480 kB". substr(6) drops the label, stoul skips the blanks
    // and stops before the unit, and 20480 * 1024 gives the bytes. Without such a line the result
    // is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(Link, ABackendThatStopsReadingWhileInvokingIsLeftWithMemoryBounded) {
  LinkUnderTest link(*backend);
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  // Taken once the link is online, so the cost of starting up is not counted as growth.
  const std::size_t before = peak_resident_bytes();

  // 300 invokes of a 900 KB method name, each refused with the name quoted:
  // 270 MB of replies that the backend never reads.
  backend->post("/__test/link/flood",
                Json{{"deviceId", device}, {"count", 300}, {"methodBytes", 900 * 1024}});
  auto left = [&] {
    // Searches the history, because the link reconnects by itself and the current status may no
    // longer show this error.
    for (const Json& status : link.published()) {
      if (status["lastError"] == device_link::kStoppedReadingMessage) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(left, 60s)) << link.status().dump();
  // The peak never falls, so the difference cannot wrap below zero. The 128 MiB allowed leaves
  // room above the two buffers, yet is less than half of the replies produced.
  const std::size_t growth = peak_resident_bytes() - before;
  std::printf("peak resident memory grew by %zu MiB while the backend did not read\n",
              growth >> 20);
  // The unwritten replies (16 MiB) and the reply cache (8 MiB) bound it.
  EXPECT_LT(growth, 128u << 20);

  // The next session works as before.
  ASSERT_TRUE(wait_until([&] { return link.state() == "online" && link.device_id() == device; }, 30s))
      << link.status().dump();
  // A plain ping shows that the reply backlog of the old session does not block the new one.
  EXPECT_EQ(invoke(device, {{"method", "ping"}})["result"]["ok"], true);
}

TEST_F(Link, MalformedFramesEndTheSession) {
  struct Case {
    Json send;  // frame or text
    const char* last_error;
    int desktop_close;  // 0: no close code expected from the desktop
  };
  // An unknown type, broken JSON, a negative serverTime and too deep nesting are all rejected with
  // close code 4004, sent by the desktop. The 2 MiB message already fails in the read, so no frame
  // is judged and no close code is expected.
  const Case cases[] = {
      {{{"frame", {{"type", "gossip"}}}}, "the backend rejected a frame from this device", 4004},
      {{{"text", "{not json"}}, "the backend rejected a frame from this device", 4004},
      {{{"frame", {{"type", "welcome"}, {"userId", "x"}, {"serverTime", -1}, {"deviceId", "d"},
                   {"heartbeatSeconds", 1}, {"staleAfterSeconds", 1}}}},
       "the backend rejected a frame from this device", 4004},
      {{{"filler", 2 * 1024 * 1024}}, "link read failed", 0},
      // 200 KB of brackets: refused before any copy could recurse that deep.
      {{{"deepInvoke", 100000}}, "the backend rejected a frame from this device", 4004},
  };
  for (const auto& c : cases) {
    LinkUnderTest link(*backend, "", [] {
      auto timings = LinkUnderTest::short_timings();
      // Without the long wait the link would soon be online again and "offline" could be missed.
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
    // Compared as a prefix, since a failed read adds the transport's reason.
    EXPECT_EQ(link.status()["lastError"].get<std::string>().rfind(c.last_error, 0), 0u)
        << link.status()["lastError"];
    if (c.desktop_close != 0) {
      ASSERT_TRUE(wait_until([&] { return !connections(device)[0]["closedAt"].is_null(); }));
      EXPECT_EQ(connections(device)[0]["closeCode"], c.desktop_close);
      // The code alone could have come from either side; this shows that the desktop ended the
      // link.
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
      // Set before binding, because the backend sends its welcome as soon as the link is up.
      backend->request(HttpMethod::post, "/__test/link/config", Json{{"welcomeUserId", "someone-else"}});
    }
    link.enable_and_bind(user());
    if (std::string(which) == "second") {
      // The first welcome must have been handled, or the one sent next would count as the first.
      ASSERT_TRUE(link.wait_state("online"));
      backend->post("/__test/link/welcome", Json{{"deviceId", link.device_id()}});
    }
    ASSERT_TRUE(link.wait_state("offline"));
    EXPECT_EQ(link.status()["lastError"], std::string(which) == "second"
                                              ? "the backend sent a second `welcome` on one link"
                                              : "the backend linked this device to a different account");
    // The next round shares this backend; TearDown covers the case where an ASSERT leaves early.
    backend->request(HttpMethod::post, "/__test/link/config", Json{{"welcomeUserId", nullptr}});
  }
}

TEST_F(Link, RevocationSurvivesARestartAndIsClearedByTurningRemoteControlOn) {
  // Outlives both links, so the second one starts from the settings the first one stored. The
  // inner block ends the first link before that.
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
  // Binds directly, as enable_and_bind() would turn remote control on again and so clear the mark
  // under test.
  auto bound = again.controller->bind_principal(backend->base_url(), u.access_token, std::nullopt);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(again.wait_state("revoked"));
  EXPECT_EQ(connections(device).size(), before);  // never contacted the backend

  // With the account bound, turning remote control on clears the mark.
  ASSERT_TRUE(again.controller->set_enabled(true));
  ASSERT_TRUE(again.wait_state("online"));
  // One account on one backend has a single registration, so begin() is the right one.
  EXPECT_FALSE(again.settings_on_disk().registrations.begin()->second.revoked);
}

TEST_F(Link, TurningRemoteControlOffAnnouncesItAndDisconnects) {
  LinkUnderTest link(*backend);
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  auto off = link.controller->set_enabled(false);
  ASSERT_TRUE(off);
  // The returned status already says "disabled", without waiting for the connection to close.
  EXPECT_EQ((*off)["state"], "disabled");
  // After the close no more frames can arrive, so the count below is final.
  ASSERT_TRUE(wait_until([&] { return !connections(device)[0]["closedAt"].is_null(); }));
  auto capabilities = frames_of(device, "in", "capabilities");
  ASSERT_EQ(capabilities.size(), 1u);
  // The device announces the change before it leaves, so the backend learns that it was switched
  // off and did not just drop out.
  EXPECT_EQ(capabilities[0]["capabilities"]["remoteControl"], false);
  auto on = link.controller->set_enabled(true);
  // Turning it off also dropped the account: switching on again leads to "signedOut" until an
  // account is bound.
  EXPECT_EQ((*on)["state"], "signedOut");
}

TEST_F(Link, RenameReachesTheBackendAndTheSettings) {
  LinkUnderTest link(*backend);
  auto u = user();
  // No account is bound yet, so there is no registration to rename.
  EXPECT_EQ(link.controller->rename_device("Desk").error(), "sign in before renaming this device");
  link.enable_and_bind(u);
  ASSERT_TRUE(link.wait_state("online"));
  // 121 characters are refused, not cut, whereas the blanks around "Desk" below are simply
  // removed.
  EXPECT_EQ(link.controller->rename_device(std::string(121, 'n')).error(), "device name is invalid");
  auto renamed = link.controller->rename_device("  Desk  ");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["deviceName"], "Desk");
  bool named = false;
  const Json devices = backend->get("/__test/link/devices");
  // Matches ID and name together, because devices of other tests are in the same list and may
  // carry the same name.
  for (auto& d : devices["devices"]) named |= d["id"] == link.device_id() && d["name"] == "Desk";
  EXPECT_TRUE(named);
  EXPECT_EQ(link.settings_on_disk().registrations.begin()->second.name, "Desk");
}

TEST_F(Link, ReleaseChannelIsTrimmedAndCutTo60Characters) {
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\u00e9";  // two bytes, one character each
  struct Case {
    std::optional<std::string> given;
    Json sent;
  };
  // Trimming comes before cutting: cut first, the leading space and tab would take two of the 60
  // places and leave 58 letters. 60 accented letters are 120 bytes. A blank channel is sent as
  // null, just like an absent one.
  const Case cases[] = {
      {" \t" + std::string(100, 'c') + " ", std::string(60, 'c')},
      {accents, accents.substr(0, 120)},
      {" pr-12\n", "pr-12"},
      {"  ", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    LinkUnderTest link(*backend);
    ASSERT_TRUE(link.controller->set_enabled(true));
    // Binds directly because enable_and_bind() always passes "beta".
    auto bound = link.controller->bind_principal(backend->base_url(), user().access_token, c.given);
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_TRUE(link.wait_state("online"));
    auto hellos = frames_of(link.device_id(), "in", "hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["device"]["channel"], c.sent) << c.given.value_or("(none)");
  }
}

// Refreshing the capabilities through its command, as the UI does.
TEST_F(Link, RefreshingCapabilitiesAnnouncesOnlyChanges) {
  using device_link::ProviderCapability;
  // The detector does not run on the test's thread, so what it returns is changed and read under
  // this lock.
  std::mutex lock;
  Result<std::vector<ProviderCapability>> detected = std::vector<ProviderCapability>{};
  bool worker_dies = false;
  RunningShell shell;  // outlives the link, which publishes to it
  LinkUnderTest link(*backend, "", LinkUnderTest::short_timings(),
                     [&]() -> Result<std::vector<ProviderCapability>> {
                       std::lock_guard guard(lock);
                       // Stands for a detector that dies, as opposed to one that returns an error;
                       // the two are reported differently below.
                       if (worker_dies) throw std::runtime_error("worker lost");
                       return detected;
                     });
  // The commands are registered before the shell starts to run and answer calls.
  device_link::register_device_link_commands(shell.shell(), link.controller);
  shell.run();
  IpcClient ui(shell, ui_credentials(shell));
  link.enable_and_bind(user());
  ASSERT_TRUE(link.wait_state("online"));
  const std::string device = link.device_id();
  // Sets what the following refreshes will detect; with `dies` set the detector throws and `next`
  // is not returned.
  const auto detect = [&](Result<std::vector<ProviderCapability>> next, bool dies = false) {
    std::lock_guard guard(lock);
    detected = std::move(next);
    worker_dies = dies;
  };
  std::uint64_t id = 0;
  const auto refresh = [&] { return ui.call(++id, "device_link_refresh_capabilities"); };

  // The flags are installed, eventBridgeReady and transcriptSupported, in the order of the JSON
  // compared at the end.
  detect(std::vector<ProviderCapability>{{"codex", true, true, false}, {"kimi-code", false, false, false}});
  Json reply = refresh();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["state"], "online");
  EXPECT_EQ(reply["result"]["terminals"], true);
  EXPECT_EQ(refresh()["ok"], true);  // the same providers: nothing to announce
  detect(fail("no PATH"));          // detection failing is not the command failing
  EXPECT_EQ(refresh()["ok"], true);
  detect(fail("no PATH"), true);
  reply = refresh();
  EXPECT_EQ(reply["ok"], false);
  // An exception fails the command and its text is passed on; the providers announced last stay in
  // force.
  EXPECT_EQ(reply["error"], "provider detection failed: worker lost");

  ASSERT_TRUE(wait_until([&] { return frames_of(device, "in", "capabilities").size() >= 2; }));
  const auto frames = frames_of(device, "in", "capabilities");
  // Four refreshes give two announcements: the new list, and the empty one after the failed
  // detection. The repeated list and the thrown error send nothing. The hello carries capabilities
  // too, but is a frame of another type and is not counted.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["capabilities"]["providers"],
            Json::parse(R"([{"provider":"codex","installed":true,"eventBridgeReady":true,"transcriptSupported":false},
                           {"provider":"kimi-code","installed":false,"eventBridgeReady":false,"transcriptSupported":false}])"));
  // A detection error is announced as having no providers, so the earlier list does not linger at
  // the backend.
  EXPECT_EQ(frames[1]["capabilities"]["providers"], Json::array());
  EXPECT_EQ(link.state(), "online");
}

TEST(LinkOverTls, ConnectsWithTheTestAuthority) {
  // Uses a backend of its own, since this one needs other options than the one shared by the
  // suite. The fixture hands its trust settings to the controller, which is how the test authority
  // is accepted.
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
