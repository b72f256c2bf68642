// Plug-in setup terminals: the reviewed steps run by a login shell, or the
// first step typed into the agent.
#include "lifecycle_fixture.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// Adjacent literals are joined at compile time, so the host macro must expand to a string literal.
// The prompt agents are given this full address, while the command-line steps below use the short
// owner/name form.
const std::string kRepository = "https://" CORVANTA_PLUGIN_REPOSITORY_HOST "/corvanta-labs/plugin";

class SetupTerminalTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // An account whose login files do what Debian's /etc/profile does: PATH
    // set afresh to the system directories. The agents are only on the
    // desktop PATH (the test's own PATH), as with an npm global prefix or nvm.
    use_shell("/bin/sh");
    // This replaces PATH instead of adding to it. A chain that relied on the PATH handed to the
    // login shell would lose the agents here and no start would be recorded.
    write_file(home_.file(".profile"), "PATH=\"/usr/local/bin:/usr/bin:/bin\"\nexport PATH\n");
  }

  // The folder is left unset, which the runtime turns into the home directory. Tests that need
  // another folder set `cwd` themselves.
  CreateSetupTerminalInput setup_input(TerminalProvider provider) {
    CreateSetupTerminalInput input;
    input.workspace_id = "workspace-1";
    input.provider = provider;
    return input;
  }

  // Looks at the stored record, which is dereferenced unchecked, so `id` must belong to a terminal
  // that was created.
  bool wait_for_status(const std::string& id, TerminalStatus status) {
    return wait_until([&] { return stored(id)->status == status; }, 15s);
  }

  // `from` skips the starts of earlier runs: with eight starts and `from` at 4, the arguments of
  // the last four come back. A `from` past the end gives an empty list.
  static std::vector<Json> args_of(const std::vector<Json>& starts, std::size_t from) {
    std::vector<Json> out;
    for (std::size_t i = from; i < starts.size(); ++i) out.push_back(starts[i]["args"]);
    return out;
  }
};

// Compared as a whole list, so a missing, extra or reordered step fails the test. Each entry holds
// the arguments after the program name.
const std::vector<Json> kClaudeSteps = {
    Json({"plugin", "marketplace", "add", "corvanta-labs/plugin"}),
    Json({"plugin", "install", "corvanta@corvanta"}),
    Json({"mcp", "login", "plugin:corvanta:corvanta"}),
    Json({"plugin", "list"}),
};

TEST_F(SetupTerminalTest, ClaudeCodeRunsTheFourStepsInALoginShellAtHome) {
  // Zero lets each step hand over to the next; a non-zero code ends the chain at the first one.
  set_env("FAKE_AGENT_EXIT_CODE", "0");
  set_env("FAKE_AGENT_QUIET", "1");
  auto created = terminal_runtime_->create_setup(setup_input(TerminalProvider::claude_code));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->title, "Set up Claude Code");
  EXPECT_EQ(created->purpose, TerminalPurpose::plugin_setup);
  EXPECT_EQ(created->cwd, home_dir_);
  // The steps are plain commands with no agent conversation behind them, so there is nothing to
  // resume.
  EXPECT_FALSE(created->provider_session_id);
  EXPECT_FALSE(created->resume_capability_verified);
  EXPECT_EQ(created->channel_id, "terminal:" + created->id);

  // The list of starts is complete only once the shell has ended, so it is read after this wait.
  ASSERT_TRUE(wait_for_status(created->id, TerminalStatus::exited));
  EXPECT_EQ(stored(created->id)->exit_code, 0u);
  auto starts = agent_starts();
  EXPECT_EQ(args_of(starts, 0), kClaudeSteps);
  for (const auto& start : starts) {
    EXPECT_EQ(start["name"], "claude");
    EXPECT_EQ(start["cwd"], home_dir_);
  }

  // Reopening a finished setup runs the whole chain again, never resuming.
  auto reopened = terminal_runtime_->reopen(created->id, std::nullopt, std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(wait_for_status(created->id, TerminalStatus::exited));
  // The starts of both runs are in one list. Entries 0 to 3 are the first run, so the second is
  // read from 4.
  EXPECT_EQ(args_of(agent_starts(), 4), kClaudeSteps);
}

TEST_F(SetupTerminalTest, TheChainStopsAtTheFirstFailingStep) {
  // A code of 4 can be told from the shell's own failures, such as 127 for a command not found, so
  // the stored exit code is seen to be the step's.
  set_env("FAKE_AGENT_EXIT_CODE", "4");
  set_env("FAKE_AGENT_QUIET", "1");
  auto created = terminal_runtime_->create_setup(setup_input(TerminalProvider::codex));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->title, "Set up Codex");
  EXPECT_EQ(created->purpose, TerminalPurpose::plugin_setup);
  ASSERT_TRUE(wait_for_status(created->id, TerminalStatus::exited));
  EXPECT_EQ(stored(created->id)->exit_code, 4u);
  auto starts = agent_starts();
  // A second start would mean the chain went on after the failure. This must be an ASSERT because
  // the next lines index the first entry.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["name"], "codex");
  EXPECT_EQ(starts[0]["args"], Json({"plugin", "marketplace", "add", "corvanta-labs/plugin"}));
}

TEST_F(SetupTerminalTest, PromptAgentsGetOnlyTheirFirstStepTyped) {
  struct Case {
    TerminalProvider provider;
    std::string typed;
    std::string not_typed;
  };
  for (const auto& c : {Case{TerminalProvider::cursor, "/add-plugin " + kRepository, "/mcp"},
                        Case{TerminalProvider::kimi_code, "/plugins install " + kRepository,
                             "/plugins reload"}}) {
    SCOPED_TRACE(std::string(provider_id(c.provider)));
    auto input = setup_input(c.provider);
    input.cwd = "~/project";
    auto created = terminal_runtime_->create_setup(input);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->cwd, project_);
    // Text that reached the agent's prompt shows up in the output behind "got: ", which tells it
    // from anything else on the screen.
    ASSERT_TRUE(wait_until([&] {
      return live_output(created->id).find("got: " + c.typed) != std::string::npos;
    })) << live_output(created->id);
    // The agent itself was started, with no session arguments.
    auto starts = agent_starts();
    ASSERT_FALSE(starts.empty());
    // The last entry is the one to check, as the list also holds the start from the previous case.
    EXPECT_EQ(starts.back()["args"], Json::array());
    // Read after the first step has shown up, so an output that is still empty cannot make this
    // pass.
    EXPECT_EQ(live_output(created->id).find("got: " + c.not_typed), std::string::npos);
  }
}

TEST_F(SetupTerminalTest, AFileAsFolderFailsBeforeAnyRecordExists) {
  // The path exists, so the error must come from its not being a directory rather than from its
  // being missing.
  write_file(home_.file("notes.txt"), "");
  auto input = setup_input(TerminalProvider::claude_code);
  input.cwd = home_.file("notes.txt");
  auto created = terminal_runtime_->create_setup(input);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), home_dir_ + "/notes.txt is not a directory");

  auto shell = terminal_runtime_->create_setup(setup_input(TerminalProvider::shell));
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(), "generic shell setup is not supported");

  // With the bad folder removed, the empty workspace ID is the only thing wrong with this input.
  input.cwd.reset();
  input.workspace_id = "";
  EXPECT_EQ(terminal_runtime_->create_setup(input).error(), "workspace ID is required");
  // Covers all three refusals above: none may leave a record behind or announce a terminal.
  EXPECT_TRUE(runtime_->registry.lock()->empty());
  EXPECT_TRUE(announced().empty());
}

}  // namespace
}  // namespace corvanta::testing
