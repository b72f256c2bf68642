/*
 * Runs a DeviceLinkController against a test backend and records what it reports. The constructor
 * loads the link state from the data directory, passes in the backend's trust, the provider
 * detector and a terminal stub, and installs a publisher that appends statuses to a list behind a
 * mutex. Tests call enable_and_bind(), poll with wait_state(), and read the list through copies.
 * The controller's callbacks capture the fixture, so the destructor lets go of the controller
 * while the other members still exist.
 */
#include "link_fixture.h"

#include <gtest/gtest.h>

#include "account/session_verifier.h"

namespace corvanta::testing {

using namespace std::chrono_literals;

device_link::LinkTimings LinkUnderTest::short_timings() {
  device_link::LinkTimings timings;
  timings.welcome_deadline = 5s;
  timings.handshake_timeout = 5s;
  // Length of one backend second: a 25 s heartbeat interval passes in 25 * 20 ms = 500 ms.
  timings.heartbeat_second = 20ms;
  // Attempt 0 is retried at once; later attempts wait 50 ms, so a failing link does not spin.
  timings.backoff = [](std::uint32_t attempt) { return attempt == 0 ? 0ms : 50ms; };
  return timings;
}

LinkUnderTest::LinkUnderTest(
    const LinkBackend& backend_in, std::string dir, device_link::LinkTimings timings,
    std::function<Result<std::vector<device_link::ProviderCapability>>()> detect_providers)
    : backend(backend_in) {
  if (dir.empty()) {
    // Kept as a member so the directory lasts as long as the fixture that uses its path.
    own_dir = std::make_unique<TempDir>();
    dir = own_dir->path();
  }
  data_dir = dir;
  auto setup = device_link::load_device_link(data_dir, "com.corvanta.desktop.beta", "0.1.0-test");
  // Thrown because gtest's ASSERT macros cannot be used in a constructor.
  if (!setup) throw std::runtime_error(setup.error());
  device_link::DeviceLinkOptions options;
  options.data_dir = data_dir;
  options.app_version = "0.1.0-test";
  options.terminals_enabled = true;
  options.timings = std::move(timings);
  options.test = backend.trust();
  options.detect_providers = std::move(detect_providers);
  // Knows the terminal "t-1" only. The hook runs before the count, so while a hook blocks,
  // channel_changes still shows the old value.
  options.set_terminal_channel = [this](const std::string& terminal, const std::string&) -> Status {
    if (before_channel_change) before_channel_change(terminal);
    if (terminal != "t-1") return fail("terminal not found");
    ++channel_changes;
    return {};
  };
  auto created = device_link::DeviceLinkController::create(std::move(setup).value(), std::move(options));
  if (!created) throw std::runtime_error(created.error());
  controller = std::move(created).value();
  controller->set_publisher([this](const Json& status) {
    std::lock_guard lock(lock_);
    published_.push_back(status);
  });
}

LinkUnderTest::~LinkUnderTest() {
  // Both steps belong in the body: lock_ and published_ are declared after controller and would
  // otherwise be destroyed before it, while the publisher still refers to them.
  controller->restart_link(std::nullopt);
  controller.reset();
}

void LinkUnderTest::enable_and_bind(const TestUser& user) {
  auto enabled = controller->set_enabled(true);
  // A failed ASSERT leaves this method only, so callers go on and need their own asserted
  // wait_state().
  ASSERT_TRUE(enabled) << enabled.error();
  auto bound = controller->bind_principal(backend.base_url(), user.access_token, "beta");
  ASSERT_TRUE(bound) << bound.error();
}

bool LinkUnderTest::wait_state(const std::string& wanted, std::chrono::milliseconds timeout) {
  return wait_until([&] { return state() == wanted; }, timeout);
}

std::vector<std::string> LinkUnderTest::states() {
  std::lock_guard lock(lock_);
  std::vector<std::string> out;
  for (const auto& status : published_) {
    std::string state = status["state"].get<std::string>();
    // Drops repeats next to each other only: online, online, offline, online becomes online,
    // offline, online.
    if (out.empty() || out.back() != state) out.push_back(state);
  }
  return out;
}

std::vector<Json> LinkUnderTest::published() {
  std::lock_guard lock(lock_);
  return published_;
}

device_link::DeviceLinkSettings LinkUnderTest::settings_on_disk() {
  return device_link::load_device_link_settings(data_dir);
}

TerminalRecord LinkUnderTest::record(const TestUser& user, const std::string& id) {
  TerminalRecord record;
  record.id = id;
  // The scope comes from the backend's origin and the user ID; tests use the same value to look up
  // the account's event queue.
  record.scope_id = *principal_scope_id(backend.origin(), user.user_id);
  record.workspace_id = "ws-1";
  record.channel_id = "chan-1";
  record.title = "Work";
  record.provider = TerminalProvider::codex;
  record.cwd = "/tmp";
  record.status = TerminalStatus::running;
  return record;
}

}  // namespace corvanta::testing
