// Creating work terminals: the checks that refuse an input before anything
// is stored, and what a created terminal looks like once launched.
#include <unistd.h>

#include <filesystem>

#include "common/text.h"
#include "common/uuid.h"
#include "lifecycle_fixture.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// One row of the refusal table: change spoils a valid input in a single way, and message gives the
// exact error expected. Both are functions taking the home folder, because its path is known only
// at run time.
struct Refusal {
  const char* name;
  std::function<void(CreateTerminalInput&, const std::string& home)> change;
  std::function<std::string(const std::string& home)> message;
};

// Runs every row against the same runtime and checks once at the end that no record, announcement
// or agent start came of any of them. A row that stored something before refusing would therefore
// show up there, not in its own iteration.
TEST_F(LifecycleTest, CreateRefusesBadInputsBeforeStoringAnything) {
  write_file(home_.file("notes.txt"), "not a folder");
  // A link inside the project folder that leads back to home. Its text looks like a harmless
  // subfolder, so the refusal holds only if the link is resolved before the comparison with home.
  std::filesystem::create_directory_symlink(home_dir_, home_.file("project/home-link"));
  // The row with a NUL gives the string length 3 explicitly, since a plain literal would end at
  // the NUL and pass just "a". The rows for a missing, a blank and a NUL folder share one message.
  const std::vector<Refusal> refusals = {
      {"shell",
       [](auto& in, auto&) { in.provider = TerminalProvider::shell; },
       [](auto&) {
         return "generic shells are not available in Terminal Pelloran; choose a supported agent";
       }},
      {"blank workspace", [](auto& in, auto&) { in.workspace_id = " \t "; },
       [](auto&) { return "workspace ID is required"; }},
      {"workspace with a line break", [](auto& in, auto&) { in.workspace_id = "a\nb"; },
       [](auto&) { return "workspace ID is invalid"; }},
      {"blank channel", [](auto& in, auto&) { in.channel_id = "  "; },
       [](auto&) { return "channel ID is required"; }},
      {"no folder", [](auto& in, auto&) { in.cwd.reset(); },
       [](auto&) { return "choose a project folder for this terminal"; }},
      {"blank folder", [](auto& in, auto&) { in.cwd = "   "; },
       [](auto&) { return "choose a project folder for this terminal"; }},
      {"folder with NUL", [](auto& in, auto&) { in.cwd = std::string("a\0b", 3); },
       [](auto&) { return "choose a project folder for this terminal"; }},
      {"Claude Code in ~",
       [](auto& in, auto&) {
         in.provider = TerminalProvider::claude_code;
         // Refused for Claude Code alone: CodexMayRunInTheHomeFolder creates a Codex terminal with
         // this same folder.
         in.cwd = "~";
       },
       [](auto&) {
         return "Claude Code does not remember workspace trust for your Home folder; choose a "
                "project subfolder instead";
       }},
      {"Claude Code through a link to home",
       [this](auto& in, auto&) {
         in.provider = TerminalProvider::claude_code;
         in.cwd = home_.file("project/home-link");
       },
       [](auto&) {
         return "Claude Code does not remember workspace trust for your Home folder; choose a "
                "project subfolder instead";
       }},
      {"a file", [this](auto& in, auto&) { in.cwd = home_.file("notes.txt"); },
       [](auto& home) { return home + "/notes.txt is not a directory"; }},
      {"a missing folder", [this](auto& in, auto&) { in.cwd = "~/missing"; },
       [this](auto&) {
         // The input was "~/missing", so the error must name the expanded path rather than the
         // text that was typed.
         return "could not open " + home_.path() +
                "/missing: No such file or directory (os error 2)";
       }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // A fresh valid input for each row keeps one row's fault from leaking into the next, where it
    // could trigger the wrong refusal.
    auto input = create_input();
    refusal.change(input, home_dir_);
    auto created = terminal_runtime_->create(input);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), refusal.message(home_dir_));
  }
  EXPECT_TRUE(runtime_->registry.lock()->empty());
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(agent_starts().empty());
}

// Feeds in a blank title and a padded folder, and expects the provider's display name and the
// trimmed path in their place. The channel falls back to "terminal:" plus the record's own ID,
// since the expected value here is built from it.
TEST_F(LifecycleTest, CreateLaunchesACodexTerminalWithDefaults) {
  auto input = create_input(TerminalProvider::codex);
  input.title = "   ";
  input.cwd = "  " + project_ + "  ";
  auto created = terminal_runtime_->create(input);
  ASSERT_TRUE(created) << created.error();

  EXPECT_TRUE(parse_uuid(created->id));
  EXPECT_EQ(created->channel_id, "terminal:" + created->id);
  EXPECT_EQ(created->title, "Codex");
  EXPECT_EQ(created->scope_id, "scope-1");
  EXPECT_EQ(created->device_id, "device-1");
  EXPECT_EQ(created->workspace_id, "workspace-1");
  EXPECT_EQ(created->purpose, TerminalPurpose::work);
  EXPECT_EQ(created->cwd, project_);
  EXPECT_EQ(created->status, TerminalStatus::running);
  EXPECT_FALSE(created->provider_session_id);
  EXPECT_FALSE(created->provider_session_established);
  EXPECT_TRUE(created->resume_capability_verified);
  EXPECT_NE(session(created->id), nullptr);

  // The record was saved and announced before the launch took it over.
  auto changes = announced();
  // At least two, not exactly two, so that further updates between the first and the last stay
  // allowed. What matters is that the first shows "starting" without a process ID and the last
  // shows "running".
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.front()["status"], "starting");
  EXPECT_FALSE(changes.front().contains("processId"));
  EXPECT_EQ(changes.back()["status"], "running");
  EXPECT_NE(read_file(runtime_->history_path).find(created->id), std::string::npos);

  // create() can return before the agent has recorded its start, so the test waits for that before
  // it reads the arguments and the folder.
  ASSERT_TRUE(wait_for_agent_starts(1));
  EXPECT_EQ(agent_starts()[0]["args"], Json::array({"--no-daemon"}));
  EXPECT_EQ(agent_starts()[0]["cwd"], project_);
}

TEST_F(LifecycleTest, CreateKeepsAGivenChannelAndCutsLongTitles) {
  auto input = create_input(TerminalProvider::kimi_code);
  input.channel_id = "  channel-7 ";
  // 130 characters, multi-byte ones among them: the cut counts characters.
  std::string title = "  ";
  // Each round adds two characters but three bytes in UTF-8, so 65 rounds give 130 characters in
  // 195 bytes.
  for (int i = 0; i < 65; ++i) title += "é-";
  input.title = title + "  ";
  auto created = terminal_runtime_->create(input);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->channel_id, "channel-7");
  // The 120 characters kept are 60 pairs, or 180 bytes. A cut at 120 bytes would leave 40 pairs,
  // just 80 characters, and fail here.
  EXPECT_EQ(utf8_length(created->title), 120u);
  // Trimming comes before cutting. The other way round, the two leading spaces would use up part
  // of the limit and leave 118 characters of the title.
  EXPECT_EQ(created->title, utf8_prefix(trim_unicode_whitespace(title), 120));
  EXPECT_FALSE(created->resume_capability_verified);  // Kimi Code never resumes
}

// Unlike Codex, whose record has no session ID after creation, Claude Code gets one up front, and
// the same value must appear on the agent's command line. The session does not count as
// established yet, so archiving at this point would drop the ID.
TEST_F(LifecycleTest, ClaudeCodeStartsWithItsOwnSessionId) {
  auto input = create_input(TerminalProvider::claude_code);
  input.cwd = "~/project";
  auto created = terminal_runtime_->create(input);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->cwd, project_);
  EXPECT_EQ(created->title, "Claude Code");
  ASSERT_TRUE(created->provider_session_id);
  EXPECT_TRUE(parse_uuid(*created->provider_session_id));
  EXPECT_FALSE(created->provider_session_established);
  EXPECT_TRUE(created->resume_capability_verified);
  ASSERT_TRUE(wait_for_agent_starts(1));
  EXPECT_EQ(agent_starts()[0]["name"], "claude");
  EXPECT_EQ(agent_starts()[0]["args"], Json({"--session-id", *created->provider_session_id}));
}

TEST_F(LifecycleTest, CodexMayRunInTheHomeFolder) {
  auto input = create_input(TerminalProvider::codex);
  input.cwd = "~";
  auto created = terminal_runtime_->create(input);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->cwd, home_dir_);
}

TEST_F(LifecycleTest, AnUnsavableRecordIsNotLaunched) {
  // The parent folder does not exist, so the save that comes before the launch has to fail.
  runtime_->history_path = home_.file("missing-dir/terminals.json");
  auto created = terminal_runtime_->create(create_input());
  ASSERT_FALSE(created);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own error text after it open.
  EXPECT_EQ(created.error().rfind("could not prepare terminal history: ", 0), 0u)
      << created.error();
  // The record stays in memory for the next save; nothing was started.
  ASSERT_EQ(runtime_->registry.lock()->size(), 1u);
  EXPECT_EQ(runtime_->registry.lock()->begin()->second.status, TerminalStatus::starting);
  EXPECT_TRUE(runtime_->sessions.lock()->live.empty());
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(agent_starts().empty());
}

// The record is stored before the launch is tried, so a launch that fails has a record to mark.
// The caller and the record's last_error must carry the same message.
TEST_F(LifecycleTest, AFailedLaunchLeavesTheCreatedRecordFailed) {
  set_env("PATH", "/usr/bin:/bin");  // no agent to find
  auto created = terminal_runtime_->create(create_input(TerminalProvider::cursor));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Cursor is not installed or is not on the desktop PATH");
  ASSERT_EQ(runtime_->registry.lock()->size(), 1u);
  const auto& record = runtime_->registry.lock()->begin()->second;
  EXPECT_EQ(record.status, TerminalStatus::failed);
  EXPECT_EQ(record.last_error, created.error());
}

}  // namespace
}  // namespace corvanta::testing
