// The fake agent CLIs are fixtures of many integration tests: pin down the
// behaviour those tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace corvanta {
namespace {

using testing::ProcessOptions;
using testing::run_process;

std::string agent(const std::string& name) { return testing::fake_agents_dir() + "/" + name; }

ProcessOptions with_input(std::string input) {
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.stdin_data = std::move(input);
  options.cwd = "/";
  return options;
}

TEST(FakeAgents, EchoLinesShowPasteFramingAndExitOnCommand) {
  auto result = run_process({agent("codex"), "resume", "t-1"},
                            with_input("hello\n\x1b[200~one\ntwo\x1b[201~\nexit 7\nafter\n"));
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.out,
            "fake-codex ready args=[\"resume\",\"t-1\"] cwd=/\n"
            "got: hello\n"
            "got: \\e[200~one\n"
            "got: two\\e[201~\n"
            "got: exit 7\n");
}

TEST(FakeAgents, CommandsFloodAndPrintEnvironment) {
  auto options = with_input("flood 1000\nprint-env FAKE_X\nprint-env FAKE_UNSET\n");
  options.env["FAKE_X"] = "value";
  auto result = run_process({agent("kimi")}, options);
  EXPECT_EQ(result.exit_code, 0);  // end of input
  EXPECT_NE(result.out.find("\nflood done 1000\n"), std::string::npos);
  EXPECT_NE(result.out.find("env FAKE_X=value\n"), std::string::npos);
  EXPECT_NE(result.out.find("env FAKE_UNSET unset\n"), std::string::npos);
  EXPECT_GT(result.out.size(), 1000u);
}

TEST(FakeAgents, StartupEnvironmentExitsWithoutInput) {
  auto options = with_input("");
  options.env["FAKE_AGENT_EXIT_CODE"] = "3";
  auto result = run_process({agent("cursor-agent"), "--resume", "c1"}, options);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out.rfind("fake-cursor-agent ready args=[\"--resume\",\"c1\"]", 0), 0u);
}

TEST(FakeAgents, ClaudeRefusesASessionIdThatIsNotAUuid) {
  auto result = run_process({agent("claude"), "--session-id", "abc"}, with_input(""));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: Invalid session ID. Must be a valid UUID.\n");

  result = run_process({agent("claude"), "--resume", "0b7c1f0e-9c55-4a51-8f2f-3f7a1a1d2e11"},
                       with_input("exit 0\n"));
  EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
}  // namespace corvanta
