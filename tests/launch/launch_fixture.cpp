/*
 * Runs a terminal runtime inside the test process and records what it pushes to a channel. Setup
 * prepares the environment, creates the host, then installs the event endpoint and the principal
 * whose scope the test records share. The recording side keeps output and events in one list
 * behind a mutex, and its waits poll that list through locking accessors. Teardown ends the
 * sessions before it removes the fake agents' variables.
 */
#include "launch_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/base64.h"
#include "common/clock.h"
#include "common/uuid.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta::testing {

bool RecordingChannel::send_output(const std::string& terminal_id, std::uint64_t sequence,
                                   std::string_view chunk) {
  Json data = {
      {"terminalId", terminal_id}, {"sequence", sequence}, {"dataBase64", base64_encode(chunk)}};
  return send(Json{{"event", "output"}, {"data", std::move(data)}});
}

bool RecordingChannel::send_event(const Json& message) { return send(message); }

// After `close()` a message is dropped and the sender gets false; what was recorded before stays
// readable.
bool RecordingChannel::send(const Json& message) {
  {
    std::lock_guard lock(lock_);
    if (!open_) return false;
    messages_.push_back(message);
  }
  changed_.notify_all();
  return true;
}

// Joins the chunks in arrival order, so text split between two of them, such as `got: he` and
// `llo`, is still found by a search.
std::string RecordingChannel::output() {
  std::lock_guard lock(lock_);
  std::string out;
  for (const auto& m : messages_) {
    if (m["event"] == "output") out += base64_decode(m["data"]["dataBase64"].get<std::string>()).value();
  }
  return out;
}

std::vector<Json> RecordingChannel::messages() {
  std::lock_guard lock(lock_);
  return messages_;
}

// The predicate must not hold `lock_`: `output()` takes it, and a `std::mutex` cannot be locked
// twice by one thread.
bool RecordingChannel::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

// An exited event that arrived before the call counts too. If there are several, the last one
// wins; on timeout the result is empty.
std::optional<Json> RecordingChannel::wait_for_exit(std::chrono::milliseconds timeout) {
  std::optional<Json> found;
  wait_until(
      [&] {
        for (const auto& m : messages()) {
          if (m["event"] == "exited") found = m["data"];
        }
        return found.has_value();
      },
      timeout);
  return found;
}

void RecordingChannel::close() {
  std::lock_guard lock(lock_);
  open_ = false;
}

void LaunchTest::SetUp() {
  set_env("PATH", fake_agents_dir() + ":/usr/bin:/bin");
  set_env("HOME", home_.path());
  host_ = std::make_unique<RuntimeHost>(true, home_.file("data"));
  terminal_runtime_ = host_->runtime();
  runtime_ = host_->state();
  host_->set_helper_executable(helper_beside(corvanta_executable()));
  set_event_endpoint("");
  // Must match the `scope_id` set in `make_record`; a record of another scope is answered with
  // "terminal not found".
  ASSERT_TRUE(terminal_runtime_->set_principal(std::string("scope-1")));
}

void LaunchTest::TearDown() {
  host_->end_sessions();
  for (const auto& name : env_set_) unsetenv(name.c_str());
}

void LaunchTest::set_env(const std::string& name, const std::string& value) {
  // PATH and HOME are restored to nothing: the tests never rely on them after.
  setenv(name.c_str(), value.c_str(), 1);
  // A prefix test: only `FAKE_AGENT_` names are remembered for removal, so other variables keep
  // their value after the test.
  if (name.rfind("FAKE_AGENT_", 0) == 0) env_set_.push_back(name);
}

// Only builds the record; it is not in the registry until a test launches it or inserts it.
TerminalRecord LaunchTest::make_record(TerminalProvider provider) {
  TerminalRecord record;
  record.id = new_uuid();
  record.scope_id = "scope-1";
  record.device_id = "device-1";
  record.workspace_id = "workspace-1";
  record.channel_id = "terminal:" + record.id;
  record.title = "test";
  record.provider = provider;
  record.cwd = home_.path();
  record.status = TerminalStatus::starting;
  record.created_at = record.updated_at = now_millis();
  return record;
}

void LaunchTest::set_event_endpoint(const std::string& url) {
  // Start-up installs the endpoint with the history; the fixture's history is
  // empty apart from the device ID.
  LoadedHistory history;
  history.device_id = "device-1";
  terminal_runtime_->install_history(std::move(history),
                                     url.empty() ? std::nullopt : std::optional(url));
}

std::optional<TerminalRecord> LaunchTest::stored(const std::string& terminal_id) {
  return terminal_runtime_->record(terminal_id);
}

bool LaunchTest::is_live(const std::string& terminal_id) {
  return terminal_runtime_->is_live(terminal_id);
}

#ifdef CORVANTA_RUNTIME_INTERNALS
Result<TerminalRecord> LaunchTest::launch(const TerminalRecord& record,
                                          const LaunchOptions& options) {
  // The operation lock is held until the launch has returned.
  OperationLock operation(*runtime_);
  return launch_terminal(*runtime_, operation, record, options);
}

// The returned pointer shares ownership, so a test can go on using the session after the runtime
// has dropped it from the live table. Null means that the terminal is not live.
std::shared_ptr<LiveSession> LaunchTest::session(const std::string& terminal_id) {
  auto sessions = runtime_->sessions.lock();
  auto it = sessions->live.find(terminal_id);
  return it == sessions->live.end() ? nullptr : it->second;
}
#endif

}  // namespace corvanta::testing
