// A backend that misbehaves on the Device Link (or was taken over) against
// the real app with an agent running: a frame nested a hundred thousand
// levels deep, a welcome with absurd heartbeat figures, and a flood of large
// invokes while it stops reading. The app, its agent and its memory hold.
#include <gtest/gtest.h>

#include <fstream>

#include "common/clock.h"
#include "signed_in_app.h"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;

// The link's own texts, as the status shows them.
const char* const kRejected = "the backend rejected a frame from this device";
const char* const kStoppedReading = "the backend stopped reading what this device sends";

// The peak resident memory of a process, in bytes; 0 when unknown.
std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class HostileBackendE2E : public SignedInApp {
 protected:
  void SetUp() override {
    SignedInApp::SetUp();
    ui->ok("device_link_set_enabled", {{"enabled", true}});
    ui->ok("device_link_bind_principal",
           {{"apiBaseUrl", backend.base_url()}, {"accessToken", user.access_token}});
    ASSERT_TRUE(online_since(0));
    device = ui->ok("device_link_status")["deviceId"].get<std::string>();
  }

  /// Waits for a "device-link://status" event offline with `last_error`.
  bool left_with(const std::string& last_error, std::chrono::milliseconds timeout = 30s) {
    return ui
        ->take_event("device-link://status",
                     [&](const Json& s) {
                       return s.value("state", "") == "offline" && s["lastError"].is_string() &&
                              s["lastError"] == last_error;
                     },
                     timeout)
        .has_value();
  }

  /// Waits for the link to be online on a connection made at `since` or later.
  bool online_since(std::uint64_t since) {
    return testing::wait_until(
        [&] {
          Json s = ui->ok("device_link_status");
          return s["state"] == "online" && s["connectedAt"].is_number() &&
                 s["connectedAt"].get<std::uint64_t>() >= since;
        },
        30s);
  }

  Json connections() {
    return backend.request("GET", "/__test/link/connections?deviceId=" + device).json()["connections"];
  }

  /// Pings the app over the link and returns whether it answered.
  bool pings() {
    auto reply = backend.request("POST", "/__test/link/invoke",
                                 Json{{"deviceId", device}, {"method", "ping"}, {"waitMs", 10000}});
    return reply.status == 200 && reply.json()["result"].value("ok", false);
  }

  /// Starts the fake agent in a terminal attached on channel 1.
  std::string start_agent() {
    Json record = create(*ui, "Agent");
    const std::string id = record["id"];
    ui->ok("terminal_attach", attach_args(id, 1));
    return id;
  }

  bool echoes(const std::string& id, const std::string& line) {
    auto reply = ui->call("terminal_write", write_args(id, line + "\n"));
    return reply.value("ok", false) && ui->wait_for_output(1, "got: " + line);
  }

  std::string device;
};

TEST_F(HostileBackendE2E, AppAndAgentOutliveDeepFramesHugeHeartbeatsAndAFloodUnread) {
  const std::string terminal = start_agent();
  ASSERT_TRUE(echoes(terminal, "before"));
  std::vector<pid_t> agents = app.agent_pids();
  ASSERT_EQ(agents.size(), 1u);

  // 1. An invoke whose params nest 100,000 levels (200 KB): refused as a
  //    protocol error; the link comes back.
  std::uint64_t since = now_millis();
  backend.request("POST", "/__test/link/send", Json{{"deviceId", device}, {"deepInvoke", 100000}});
  ASSERT_TRUE(left_with(kRejected));
  ASSERT_TRUE(online_since(since));
  EXPECT_EQ(connections()[0]["closeCode"], 4004);

  // 2. A welcome whose figures would overflow a duration: no heartbeat
  //    storm. A restart close brings the next welcome at once.
  backend.request("POST", "/__test/link/config",
                  Json{{"heartbeatSeconds", 647941885589048}, {"staleAfterSeconds", 1943825656767144}});
  since = now_millis();
  backend.request("POST", "/__test/link/close", Json{{"deviceId", device}, {"code", 4005}});
  ASSERT_TRUE(online_since(since));
  const std::string connection = connections().back()["connectionId"];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pings());
  // Counted in the raw text: during a storm the list is too long to parse.
  const std::string frames =
      backend.request("GET", "/__test/link/frames?direction=in&type=heartbeat").body;
  const std::string mark = "\"connectionId\":\"" + connection + "\",\"type\":\"heartbeat\"";
  std::size_t heartbeats = 0;
  for (auto at = frames.find(mark); at != std::string::npos; at = frames.find(mark, at + 1)) {
    ++heartbeats;
  }
  EXPECT_EQ(heartbeats, 0u);
  const Json status = ui->ok("device_link_status");
  EXPECT_TRUE(status["lastHeartbeatAt"].is_null() || status["lastHeartbeatAt"].get<std::uint64_t>() < since)
      << status.dump();

  // 3. 300 invokes of a 900 KB method name while the backend reads nothing:
  //    the session is left with its memory bounded, and the next one works.
  const std::size_t before = peak_resident_bytes(app.pid());
  backend.request("POST", "/__test/link/flood",
                  Json{{"deviceId", device}, {"count", 300}, {"methodBytes", 900 * 1024}});
  since = now_millis();
  ASSERT_TRUE(left_with(kStoppedReading, 60s));
  const std::size_t growth = peak_resident_bytes(app.pid()) - before;
  std::printf("the app's peak resident memory grew by %zu MiB while the backend did not read\n",
              growth >> 20);
  EXPECT_LT(growth, 128u << 20);
  ASSERT_TRUE(online_since(since));
  EXPECT_TRUE(pings());

  // The app and its agent lived through all of it.
  EXPECT_TRUE(process_alive(app.pid()));
  EXPECT_TRUE(process_alive(agents[0]));
  EXPECT_TRUE(echoes(terminal, "after"));
}

}  // namespace
}  // namespace corvanta::e2e
