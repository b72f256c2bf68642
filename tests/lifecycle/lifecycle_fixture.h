// A hosted terminal runtime for the lifecycle operations: the launch
// fixture, plus a project folder, the announced records, the questions
// forgotten and the agent starts that the fake agents record.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launch_fixture.h"
#include "terminals/runtime/terminal_inputs.h"

namespace corvanta::testing {

class LifecycleTest : public LaunchTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// A complete creation input for `provider` in the project folder.
  CreateTerminalInput create_input(TerminalProvider provider = TerminalProvider::codex);

  /// A stopped record of an earlier run, put straight into the registry.
  TerminalRecord put_record(TerminalRecord record);
  TerminalRecord stopped_record(TerminalProvider provider = TerminalProvider::codex);
  void edit_record(const std::string& id, const std::function<void(TerminalRecord&)>& change);

  /// Payloads of "corvanta-terminal-changed", oldest first.
  std::vector<Json> announced();
  void clear_announced();
  std::vector<std::string> forgotten();

  /// {"name","args","cwd","pid"} per agent start, oldest first.
  std::vector<Json> agent_starts();
  bool wait_for_agent_starts(std::size_t count);

  /// The live session's scrollback.
  std::string live_output(const std::string& terminal_id);

  void use_shell(const std::string& shell);

  /// A process group ID that no process can have.
  static std::uint32_t vanished_group();

  std::string project_;  // canonical
  std::string home_dir_;  // canonical

 private:
  std::mutex lock_;
  std::vector<Json> announced_;
  std::vector<std::string> forgotten_;
  std::optional<std::string> saved_shell_;
  bool shell_changed_ = false;
};

}  // namespace corvanta::testing
