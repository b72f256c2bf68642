// Decoding the creation inputs, and the folder rule that places terminals.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/json.h"
#include "lifecycle_fixture.h"
#include "terminals/runtime/terminal_folder.h"
#include "terminals/runtime/terminal_inputs.h"

namespace corvanta::testing {
namespace {

// A parse error and a decoding error both come back through the same Result, so a caller can
// compare one error string without knowing which stage refused the text.
Result<CreateTerminalInput> decode_text(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  return decode_create_terminal_input(*parsed);
}

TEST(CreateTerminalInputTest, DecodesEveryField) {
  // The unknown key "extra" must not make decoding fail, and 65535 is the largest value a u16
  // holds, so cols sits exactly on the upper bound that 70000 exceeds in the refusal cases.
  auto input = decode_text(
      R"({"workspaceId":"w","channelId":"c","title":"t","provider":"cursor","cwd":"/p",)"
      R"("rows":40,"cols":65535,"extra":true})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->workspace_id, "w");
  EXPECT_EQ(input->channel_id, "c");
  EXPECT_EQ(input->title, "t");
  EXPECT_EQ(input->provider, TerminalProvider::cursor);
  EXPECT_EQ(input->cwd, "/p");
  EXPECT_EQ(input->rows, 40);
  EXPECT_EQ(input->cols, 65535);

  // An explicit null counts the same as an absent key: title is null here while the other optional
  // fields are left out, and all of them must come back unset.
  auto minimal = decode_text(R"({"provider":"kimi-code","workspaceId":"w","title":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->channel_id || minimal->title || minimal->cwd || minimal->rows ||
               minimal->cols);
}

TEST(CreateTerminalInputTest, RefusalsNameTheField) {
  // Each row pairs an input with the complete error text. The comparison is exact, so rewording a
  // message or reordering the provider list breaks a row.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"provider":"codex"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w"})", "missing field `provider`"},
      {R"({"workspaceId":"w","provider":"codex","title":"a","title":"b"})",
       "duplicate field `title`"},
      {R"({"workspaceId":"w","provider":"bash"})",
       "unknown variant `bash`, expected one of `shell`, `claude-code`, `codex`, `cursor`, "
       "`kimi-code`"},
      {R"({"workspaceId":"w","provider":"codex","rows":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"workspaceId":7,"provider":"codex"})",
       "invalid type: integer `7`, expected a string"},
      // A bad value is reported before a field that is missing.
      {R"({"cols":-1})", "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& [text, message] : cases) {
    auto input = decode_text(text);
    ASSERT_FALSE(input) << text;
    EXPECT_EQ(input.error(), message) << text;
  }
}

TEST(CreateTerminalInputTest, SetupInputHasNoTitle) {
  // The title key is present but must neither fail the decoding nor be needed, since this input is
  // decoded like one that carries an unknown key.
  auto setup = decode_create_setup_terminal_input(
      Json::parse(R"({"workspaceId":"w","provider":"claude-code","title":"ignored","rows":3})"));
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->provider, TerminalProvider::claude_code);
  EXPECT_EQ(setup->rows, 3);
  EXPECT_FALSE(setup->cwd);
  EXPECT_EQ(decode_create_setup_terminal_input(Json::parse(R"({"workspaceId":"w"})")).error(),
            "missing field `provider`");
}

TEST_F(LifecycleTest, FolderRule) {
  // create_directories makes both project and sub. The link must point at an existing directory,
  // because the "~/link" row expects the path of its target and not of the link.
  std::filesystem::create_directories(home_.file("project/sub"));
  std::filesystem::create_directory_symlink(home_.file("project/sub"), home_.file("link"));
  write_file(home_.file("file"), "");
  // The length 3 is needed for the string with the NUL: without it the constructor would stop at
  // the NUL and yield just "x". The rows also show that a backslash after "~" works as a
  // separator, and that links and ".." are resolved, so "project/sub/.." ends as the project
  // folder.
  const std::pair<std::string, std::string> resolved[] = {
      {"~", home_dir_},
      {"", home_dir_},
      {std::string("x\0y", 3), home_dir_},
      {"~/project", project_},
      {"~\\project", project_},
      {"~/link", project_ + "/sub"},
      {project_ + "/sub/..", project_},
  };
  for (const auto& [text, expected] : resolved) {
    auto folder = resolve_terminal_folder(text);
    ASSERT_TRUE(folder) << text << ": " << folder.error();
    EXPECT_EQ(*folder, expected) << text;
  }
  // An existing path is not enough, it must be a directory. The message shows the expanded path,
  // not the "~" that was passed in.
  EXPECT_EQ(resolve_terminal_folder("~/file").error(), home_dir_ + "/file is not a directory");
  EXPECT_EQ(resolve_terminal_folder("/nonexistent/x").error(),
            "could not open /nonexistent/x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvanta::testing
