/*
 * Prepares the state that the lifecycle tests share and gives them ways to observe what the
 * runtime did. SetUp connects callbacks that append to two lists under one mutex, and the
 * accessors return copies taken under that mutex, so a test can inspect them while the runtime is
 * still working. Agent starts take another path: the fake agents write JSON lines to a file in the
 * test's home, which is read anew on every query. Records are planted and edited through the host,
 * without launching anything. TearDown disconnects the question hooks and restores SHELL.
 */
#include "lifecycle_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clock.h"
#include "common/uuid.h"

namespace corvanta::testing {

void LifecycleTest::SetUp() {
  LaunchTest::SetUp();
  std::filesystem::create_directories(home_.file("project"));
  // canonical() throws for a path that doesn't exist, so the folder has to be created first.
  project_ = std::filesystem::canonical(home_.file("project")).string();
  home_dir_ = std::filesystem::canonical(home_.path()).string();
  set_env("FAKE_AGENT_RECORD", home_.file("agent-starts.jsonl"));
  terminal_runtime_->set_event_emitter([this](std::string_view event, const Json& payload) {
    if (event != "corvanta-terminal-changed") return;
    std::lock_guard lock(lock_);
    announced_.push_back(payload);
  });
  QuestionHooks hooks;
  hooks.forget_questions = [this](const std::string& id) {
    std::lock_guard lock(lock_);
    forgotten_.push_back(id);
  };
  terminal_runtime_->set_question_hooks(std::move(hooks));
}

void LifecycleTest::TearDown() {
  LaunchTest::TearDown();
  // The hook captures this fixture, so it must not stay in the runtime after the test. It is
  // removed after the base teardown, which can therefore still report forgotten questions.
  terminal_runtime_->set_question_hooks({});
  if (shell_changed_) {
    if (saved_shell_) {
      setenv("SHELL", saved_shell_->c_str(), 1);
    } else {
      unsetenv("SHELL");
    }
  }
}

CreateTerminalInput LifecycleTest::create_input(TerminalProvider provider) {
  CreateTerminalInput input;
  input.workspace_id = "workspace-1";
  input.provider = provider;
  input.cwd = project_;
  return input;
}

TerminalRecord LifecycleTest::put_record(TerminalRecord record) {
  host_->put_record(record);
  return record;
}

// Starts from exited with launch guard version 1, the state the tests then bend with edit_record
// or their own changes. Version 0 would make a record that looks alive a legacy one.
TerminalRecord LifecycleTest::stopped_record(TerminalProvider provider) {
  TerminalRecord record = make_record(provider);
  record.cwd = project_;
  record.status = TerminalStatus::exited;
  record.launch_guard_version = 1;
  record.exit_code = 0;
  return put_record(std::move(record));
}

void LifecycleTest::edit_record(const std::string& id,
                                const std::function<void(TerminalRecord&)>& change) {
  host_->edit_record(id, change);
}

std::vector<Json> LifecycleTest::announced() {
  std::lock_guard lock(lock_);
  return announced_;
}

void LifecycleTest::clear_announced() {
  std::lock_guard lock(lock_);
  announced_.clear();
}

std::vector<std::string> LifecycleTest::forgotten() {
  std::lock_guard lock(lock_);
  return forgotten_;
}

std::vector<Json> LifecycleTest::agent_starts() {
  std::vector<Json> starts;
  std::ifstream in(home_.file("agent-starts.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that isn't complete JSON yet is skipped, and a later poll
    // reads it again.
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) starts.push_back(parsed);
  }
  return starts;
}

bool LifecycleTest::wait_for_agent_starts(std::size_t count) {
  return wait_until([&] { return agent_starts().size() >= count; });
}

std::string LifecycleTest::live_output(const std::string& terminal_id) {
  return host_->live_output(terminal_id);
}

void LifecycleTest::use_shell(const std::string& shell) {
  // Only the first call saves the old value. Saving on a second call would record the test's own
  // shell as the one to restore.
  if (!shell_changed_) {
    const char* old = std::getenv("SHELL");
    if (old != nullptr) saved_shell_ = old;
    shell_changed_ = true;
  }
  setenv("SHELL", shell.c_str(), 1);
}

std::uint32_t LifecycleTest::vanished_group() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  // This value stays in place if the file can't be opened, which gives 4194305 as the result.
  std::uint32_t pid_max = 4194304;
  in >> pid_max;
  return pid_max + 1;
}

}  // namespace corvanta::testing
