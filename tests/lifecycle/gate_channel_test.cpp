// Every lifecycle operation opens with the access gate; changing a
// terminal's channel; provider detection behind the gate.
#include "lifecycle_fixture.h"

namespace corvanta::testing {
namespace {

// Each operation's error, or "" when it succeeded.
std::vector<std::pair<std::string, std::string>> run_every_operation(
    TerminalRuntime& runtime, const std::string& id, const CreateTerminalInput& input) {
  // Generic because the operations return different result types. Success becomes an empty string,
  // which can never equal one of the expected gate messages, so an operation that slips through
  // the gate fails its comparison.
  auto error = [](const auto& result) { return result ? std::string() : result.error(); };
  CreateSetupTerminalInput setup;
  setup.workspace_id = "workspace-1";
  setup.provider = TerminalProvider::codex;
  // The entries of a braced list are evaluated from first to last, so the operations run in the
  // order written here, all on the same record ID.
  return {
      {"create", error(runtime.create(input))},
      {"create setup", error(runtime.create_setup(setup))},
      {"list", error(runtime.list("workspace-1"))},
      {"reopen", error(runtime.reopen(id, std::nullopt, std::nullopt))},
      {"start new", error(runtime.start_new(id, std::nullopt, std::nullopt))},
      {"archive", error(runtime.archive(id))},
      {"discard", error(runtime.discard_unknown(id))},
      {"set channel", error(runtime.set_channel(id, "channel-2"))},
      {"detect", error(runtime.detect_providers())},
  };
}

// Closes the gate in three ways in turn: access paused, no principal bound, and terminals
// disabled. At the end the record must be equal to its first state, with nothing announced and no
// agent started.
TEST_F(LifecycleTest, EveryOperationPassesTheGate) {
  auto record = stopped_record();
  {
    // The inner scope releases the access lock before the operations run, as they consult this
    // same state.
    auto access = runtime_->access.lock();
    access->access_open = false;
  }
  // The record is merely stopped, so discarding it would draw an error of its own. Getting the
  // gate's message instead shows that the gate is checked first.
  for (const auto& [name, error] :
       run_every_operation(*terminal_runtime_, record.id, create_input())) {
    EXPECT_EQ(error, "terminal access is paused during the account transition") << name;
  }
  {
    auto access = runtime_->access.lock();
    access->access_open = true;
    access->principal_scope.reset();
  }
  for (const auto& [name, error] :
       run_every_operation(*terminal_runtime_, record.id, create_input())) {
    EXPECT_EQ(error, "no authenticated terminal principal is bound") << name;
  }
  // The principal is still missing here, yet the disabled message is expected, so the check for
  // disabled terminals must come before the one for a principal.
  runtime_->enabled = false;
  for (const auto& [name, error] :
       run_every_operation(*terminal_runtime_, record.id, create_input())) {
    EXPECT_EQ(error, kTerminalsDisabledMessage) << name;
  }
  EXPECT_EQ(terminal_runtime_->running().error(), kTerminalsDisabledMessage);
  EXPECT_EQ(*stored(record.id), record);
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(agent_starts().empty());
}

TEST_F(LifecycleTest, SetChannelSavesOnlyAChange) {
  auto record = stopped_record();
  // An update time of 1 makes the later "greater than" check certain, even if the change falls in
  // the same millisecond in which the record was made.
  edit_record(record.id, [](auto& r) { r.updated_at = 1; });
  record = *stored(record.id);

  // The padded ID equals the current channel once trimmed, so the call succeeds but neither writes
  // the history file nor announces anything.
  auto same = terminal_runtime_->set_channel(record.id, "  " + record.channel_id + " ");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, record);
  EXPECT_FALSE(file_exists(runtime_->history_path));
  EXPECT_TRUE(announced().empty());

  EXPECT_EQ(terminal_runtime_->set_channel(record.id, " \n ").error(), "channel id is required");
  // Together with the successful call below this pins the limit: 513 characters are refused and
  // 512 are accepted.
  EXPECT_EQ(terminal_runtime_->set_channel(record.id, std::string(513, 'c')).error(),
            "channel id is invalid");
  EXPECT_EQ(terminal_runtime_->set_channel("missing", "channel-2").error(), "terminal not found");

  auto moved = terminal_runtime_->set_channel(record.id, std::string(512, 'c'));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->channel_id, std::string(512, 'c'));
  EXPECT_GT(moved->updated_at, record.updated_at);
  EXPECT_EQ(*stored(record.id), *moved);
  // Exactly one announcement for the whole test: the unchanged channel and the three refused calls
  // added none.
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0], record_to_json(*moved));
  EXPECT_NE(read_file(runtime_->history_path).find(std::string(512, 'c')), std::string::npos);
}

// Checks the order of the results as well as their content. Kimi Code is the one agent without
// exact resume, which agrees with the unverified resume capability of a newly created Kimi Code
// terminal.
TEST_F(LifecycleTest, DetectionReportsTheFourAgents) {
  auto detected = terminal_runtime_->detect_providers();
  ASSERT_TRUE(detected) << detected.error();
  ASSERT_EQ(detected->size(), 4u);
  const TerminalProvider order[] = {TerminalProvider::claude_code, TerminalProvider::codex,
                                    TerminalProvider::cursor, TerminalProvider::kimi_code};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*detected)[i].provider, order[i]);
    EXPECT_TRUE((*detected)[i].installed);
    EXPECT_EQ((*detected)[i].supports_exact_resume, order[i] != TerminalProvider::kimi_code);
  }
}

}  // namespace
}  // namespace corvanta::testing
