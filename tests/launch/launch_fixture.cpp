#include "launch_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/base64.h"
#include "common/clock.h"
#include "common/uuid.h"
#include "terminals/runtime/session_stop.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta::testing {

bool RecordingChannel::send_output(const std::string& terminal_id, std::uint64_t sequence,
                                   std::string_view chunk) {
  Json data = {
      {"terminalId", terminal_id}, {"sequence", sequence}, {"dataBase64", base64_encode(chunk)}};
  return send(Json{{"event", "output"}, {"data", std::move(data)}});
}

bool RecordingChannel::send_event(const Json& message) { return send(message); }

bool RecordingChannel::send(const Json& message) {
  {
    std::lock_guard lock(lock_);
    if (!open_) return false;
    messages_.push_back(message);
  }
  changed_.notify_all();
  return true;
}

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

bool RecordingChannel::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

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
  runtime_ = make_runtime_state(true, home_.file("data"));
  terminal_runtime_ = std::make_shared<TerminalRuntime>(runtime_);
  ASSERT_EQ(system(("mkdir -p '" + runtime_->scrollback_dir + "'").c_str()), 0);
  runtime_->device_id = "device-1";
  runtime_->helper_executable = helper_beside(corvanta_executable());
  runtime_->access.lock()->principal_scope = "scope-1";
  runtime_->access.lock()->access_open = true;
}

void LaunchTest::TearDown() {
  runtime_->set_event_emitter(nullptr);
  runtime_->set_observer(nullptr);
  std::vector<std::shared_ptr<LiveSession>> live;
  {
    auto sessions = runtime_->sessions.lock();
    for (auto& [id, s] : sessions->live) {
      if (s->supervisor_pid > 0) live.push_back(s);
    }
    sessions->live.clear();
  }
  for (auto& s : live) (void)stop_live_session(*runtime_, *s);
  for (const auto& name : env_set_) unsetenv(name.c_str());
}

void LaunchTest::set_env(const std::string& name, const std::string& value) {
  // PATH and HOME are restored to nothing: the tests never rely on them after.
  setenv(name.c_str(), value.c_str(), 1);
  if (name.rfind("FAKE_AGENT_", 0) == 0) env_set_.push_back(name);
}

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

Result<TerminalRecord> LaunchTest::launch(const TerminalRecord& record,
                                          const LaunchOptions& options) {
  OperationLock operation(*runtime_);
  return launch_terminal(*runtime_, operation, record, options);
}

std::shared_ptr<LiveSession> LaunchTest::session(const std::string& terminal_id) {
  auto sessions = runtime_->sessions.lock();
  auto it = sessions->live.find(terminal_id);
  return it == sessions->live.end() ? nullptr : it->second;
}

std::optional<TerminalRecord> LaunchTest::stored(const std::string& terminal_id) {
  auto registry = runtime_->registry.lock();
  auto it = registry->find(terminal_id);
  if (it == registry->end()) return std::nullopt;
  return it->second;
}

}  // namespace corvanta::testing
