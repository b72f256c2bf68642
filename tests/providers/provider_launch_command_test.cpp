/*
 * Checks how a provider, a saved session ID and the resume choice become a program with its
 * arguments, and which error comes back when that fails. The ID rules are tested on their own
 * first, then through provider_launch_command, which applies them before it looks for the
 * executable. Agents are found in the folder of fake agents. The shell cases are steered through
 * the SHELL variable, and the last test leaves out the search path so that the default one is
 * used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "terminals/providers/provider_launch_command.h"
#include "terminals/providers/provider_session_id.h"
#include "test_support.h"

namespace corvanta {
namespace {

using P = TerminalProvider;
constexpr const char* kUuid = "0b7c1f0e-9c55-4a51-8f2f-3f7a1a1d2e11";
// One message for all providers; it must match to the letter.
constexpr const char* kInvalidSession =
    "the saved provider session ID was invalid; start a new session instead";

TEST(ProviderSessionId, FollowsEachProvidersSyntax) {
  struct Case {
    P provider;
    std::string id;
    bool valid;
  };
  // One character over the limit: the table accepts 200 and refuses 201.
  const std::string long_token(201, 'a');
  // Claude takes UUIDs in either letter case. Codex takes tokens that start with a letter or digit
  // and go on with those or - . / : _, so a leading dash, which could be read as an option, is
  // refused, as are spaces, semicolons and non-ASCII bytes. Kimi and the shell refuse even a plain
  // "abc".
  const Case cases[] = {
      {P::claude_code, kUuid, true},
      {P::claude_code, "0B7C1F0E-9C55-4A51-8F2F-3F7A1A1D2E11", true},
      {P::claude_code, "not-a-uuid", false},
      {P::claude_code, "", false},
      {P::codex, "a-b.c/d:e_f", true},
      {P::codex, "019a3c5e-7f2b-7c41-9a61-2b8d7e6f0a1c", true},
      {P::codex, "-resume", false},
      {P::codex, "has space", false},
      {P::codex, ".hidden", false},
      {P::codex, "_x", false},
      {P::codex, "a;rm", false},
      {P::codex, "caf\xc3\xa9", false},
      {P::codex, std::string(200, 'a'), true},
      {P::codex, long_token, false},
      {P::cursor, "chat_42", true},
      {P::cursor, "-x", false},
      {P::kimi_code, "abc", false},
      {P::shell, "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_provider_session_id(c.provider, c.id), c.valid)
        << provider_id(c.provider) << " " << c.id;
  }
}

class ProviderLaunchCommand : public ::testing::Test {
 protected:
  // The fake agents only, plus the system folders for the shell.
  std::string search_path() const { return testing::fake_agents_dir() + ":/usr/bin:/bin"; }
  testing::ScopedEnv env_;
};

TEST_F(ProviderLaunchCommand, BuildsEachProvidersArguments) {
  struct Case {
    P provider;
    std::optional<std::string> id;
    bool resume;
    std::string program;
    std::vector<std::string> args;
  };
  // For claude the resume flag chooses between --resume and --session-id for the same ID. Codex
  // and cursor drop the ID when not resuming. Without an ID, asking for resume has no effect.
  // Codex gets --no-daemon in each of its cases; in the fake codex that is what lets hooks see the
  // terminal's variables.
  const Case cases[] = {
      {P::claude_code, kUuid, false, "claude", {"--session-id", kUuid}},
      {P::claude_code, kUuid, true, "claude", {"--resume", kUuid}},
      {P::claude_code, std::nullopt, true, "claude", {}},
      {P::codex, "thread-1", true, "codex", {"--no-daemon", "resume", "thread-1"}},
      {P::codex, "thread-1", false, "codex", {"--no-daemon"}},
      {P::codex, std::nullopt, true, "codex", {"--no-daemon"}},
      {P::cursor, "chat.7", true, "cursor-agent", {"--resume", "chat.7"}},
      {P::cursor, "chat.7", false, "cursor-agent", {}},
      {P::kimi_code, std::nullopt, true, "kimi", {}},
  };
  for (const auto& c : cases) {
    auto command = provider_launch_command(c.provider, c.id, c.resume, std::nullopt, search_path());
    ASSERT_TRUE(command.ok()) << provider_id(c.provider) << ": " << command.error();
    // The bare name is returned, although the executable had to be found on the search path for
    // the call to succeed.
    EXPECT_EQ(command->program, c.program);
    EXPECT_EQ(command->args, c.args) << provider_id(c.provider) << " resume=" << c.resume;
  }
}

// A bad ID fails the launch even where it would not be used, as for codex without resume, whose
// arguments would leave it out.
TEST_F(ProviderLaunchCommand, RefusesAnInvalidSavedIdResumedOrNot) {
  struct Case {
    P provider;
    std::string id;
    bool resume;
  };
  const Case cases[] = {
      {P::claude_code, "not-a-uuid", false},
      {P::claude_code, "not-a-uuid", true},
      {P::codex, "-c", true},
      {P::codex, "two words", false},
      {P::cursor, std::string(201, 'a'), true},
      {P::kimi_code, "anything", false},
  };
  for (const auto& c : cases) {
    auto command = provider_launch_command(c.provider, c.id, c.resume, std::nullopt, search_path());
    ASSERT_FALSE(command.ok()) << provider_id(c.provider) << " " << c.id;
    EXPECT_EQ(command.error(), kInvalidSession);
  }
}

TEST_F(ProviderLaunchCommand, FailsWithTheLabelWhenTheAgentIsMissing) {
  // Serves as the entire search path, so an agent installed on the machine cannot be found.
  testing::TempDir empty;
  struct Case {
    P provider;
    const char* message;
  };
  const Case cases[] = {
      {P::claude_code, "Claude Code is not installed or is not on the desktop PATH"},
      {P::codex, "Codex is not installed or is not on the desktop PATH"},
      {P::cursor, "Cursor is not installed or is not on the desktop PATH"},
      {P::kimi_code, "Kimi Code is not installed or is not on the desktop PATH"},
  };
  for (const auto& c : cases) {
    auto command = provider_launch_command(c.provider, std::nullopt, false, std::nullopt, empty.path());
    ASSERT_FALSE(command.ok());
    // The message carries the label shown to users, such as "Claude Code", and not the program
    // name "claude".
    EXPECT_EQ(command.error(), c.message);
  }
  // The session ID is checked before the executable.
  auto command = provider_launch_command(P::codex, "-x", true, std::nullopt, empty.path());
  EXPECT_EQ(command.error(), kInvalidSession);
}

// The value of SHELL is tried as a full path, as a bare name and as a path that does not exist.
// The working cases return it unchanged as the program.
TEST_F(ProviderLaunchCommand, ShellRunsTheLoginShellFromShellVariable) {
  env_.set("SHELL", "/bin/sh");
  auto command = provider_launch_command(P::shell, std::nullopt, false, std::nullopt, search_path());
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->program, "/bin/sh");
  EXPECT_EQ(command->args, std::vector<std::string>{"-l"});

  // A bare shell name is looked up on the search path.
  env_.set("SHELL", "sh");
  command = provider_launch_command(P::shell, std::nullopt, false, std::nullopt, "/usr/bin:/bin");
  ASSERT_TRUE(command.ok()) << command.error();
  // Stays "sh" and is not replaced by the path it was found at.
  EXPECT_EQ(command->program, "sh");

  env_.set("SHELL", "/no/such/shell");
  command = provider_launch_command(P::shell, std::nullopt, false, std::nullopt, search_path());
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error(), "Terminal is not installed or is not on the desktop PATH");
}

// The outcome depends on the machine, as zsh may not be installed. Either way the default has to
// be /bin/zsh: it is launched if present and reported as missing if not, with no other shell
// taking its place.
TEST_F(ProviderLaunchCommand, ShellWithoutShellVariableIsZsh) {
  env_.set("SHELL", std::nullopt);
  auto command = provider_launch_command(P::shell, std::nullopt, false, std::nullopt, "/usr/bin:/bin");
  if (::access("/bin/zsh", F_OK) == 0) {
    ASSERT_TRUE(command.ok()) << command.error();
    EXPECT_EQ(command->program, "/bin/zsh");
  } else {
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error(), "Terminal is not installed or is not on the desktop PATH");
  }
}

// The login shell's profiles may set PATH afresh (Debian's /etc/profile
// does), so the desktop PATH is put back before the steps run.
TEST_F(ProviderLaunchCommand, SetupCommandRunsInALoginShellOnTheDesktopPath) {
  // Contains &&, so it has to reach the shell as one string; split into arguments it would not be
  // run as two steps.
  const std::string setup = "claude plugin marketplace add corvanta-labs/plugin && claude plugin list";
  testing::TempDir no_agents;
  // A folder with an apostrophe in its name, to test the quoting of the path inside single quotes.
  const std::string quoted = no_agents.file("it's");
  ASSERT_EQ(::mkdir(quoted.c_str(), 0700), 0);
  // An empty file is enough: the command is only built, not run, and a shell given by its path
  // needs no execute bit. What matters is the name, which calls for the setenv syntax.
  testing::write_file(no_agents.file("tcsh"), "");
  struct Case {
    std::string shell;
    std::string search_path;
    std::string expected;
  };
  // The apostrophe in the second case becomes '\'' in the expected text: close the quotes, add an
  // escaped apostrophe, open them again. The shell then reads it's as one word. The third case
  // uses setenv with a space where sh uses export with an equals sign.
  const std::vector<Case> cases = {
      {"/bin/sh", no_agents.path(), "export PATH='" + no_agents.path() + "'; " + setup},
      {"/bin/sh", quoted + ":/bin", "export PATH='" + no_agents.path() + "/it'\\''s:/bin'; " + setup},
      {no_agents.file("tcsh"), "/usr/bin:/bin", "setenv PATH '/usr/bin:/bin'; " + setup},
  };
  for (const auto& c : cases) {
    env_.set("SHELL", c.shell);
    // The agent need not be installed yet: the shell is what runs.
    auto command = provider_launch_command(P::claude_code, std::nullopt, false, setup, c.search_path);
    ASSERT_TRUE(command.ok()) << command.error();
    EXPECT_EQ(command->program, c.shell);
    // Two arguments only: the flags for a login shell that runs a command, and the whole script
    // including the PATH assignment.
    EXPECT_EQ(command->args, (std::vector<std::string>{"-lc", c.expected}));
  }
}

TEST_F(ProviderLaunchCommand, DefaultSearchPathIsTheDesktopPath) {
  env_.set("PATH", testing::fake_agents_dir());
  // With both home variables gone no per-user tool folders are added, so the agent has to come
  // from PATH itself.
  env_.set("HOME", std::nullopt);
  env_.set("USERPROFILE", std::nullopt);
  auto command = provider_launch_command(P::cursor, "chat.7", true);
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->program, "cursor-agent");

  // The second call must notice the change, so the default search path has to be worked out afresh
  // for each call.
  env_.set("PATH", "/nonexistent-dir");
  EXPECT_FALSE(provider_launch_command(P::cursor, "chat.7", true).ok());
}

}  // namespace
}  // namespace corvanta
