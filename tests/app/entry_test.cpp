// The mode dispatch of the real executable and the hook mode's arguments.
#include <gtest/gtest.h>
#include <signal.h>

#include "terminals/hook_bridge/hook_arguments.h"
#include "test_support.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::TempDir;

// Options are read as name and value pairs: a name without a value, an unknown name or the `=`
// form is an error, and a repeated option takes its last value. Delivery defaults to async, while
// the provider has no default.
TEST(HookArguments, OptionPairs) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // provider/blocking, or "!" and the message
  };
  const Case cases[] = {
      {{"--provider", "codex"}, "codex/async"},
      {{"--provider", "codex", "--provider", "cursor"}, "cursor/async"},
      {{"--delivery", "blocking", "--provider", "claude-code"}, "claude-code/blocking"},
      {{"--provider", "kimi-code", "--delivery", "async"}, "kimi-code/async"},
      {{}, "!terminal hook provider was missing"},
      {{"--delivery", "async"}, "!terminal hook provider was missing"},
      {{"--provider", "codex", "--delivery"}, "!invalid terminal hook arguments"},
      {{"--provider"}, "!invalid terminal hook arguments"},
      {{"--verbose", "x", "--provider", "codex"}, "!invalid terminal hook arguments"},
      {{"--provider=codex"}, "!invalid terminal hook arguments"},
      {{"--provider", "shell"}, "!terminal hook provider is unsupported"},
      {{"--provider", "Codex"}, "!terminal hook provider is unsupported"},
      {{"--provider", "codex", "--delivery", "sync"}, "!terminal hook delivery is unsupported"},
      // The provider is checked before the delivery.
      {{"--provider", "nope", "--delivery", "sync"}, "!terminal hook provider is unsupported"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hook_arguments(c.args);
    // Folds success and failure into one string so that a single comparison covers both; a
    // blocking claude-code result becomes "claude-code/blocking", and an error becomes "!" and its
    // message.
    std::string got = parsed ? parsed->provider + (parsed->blocking ? "/blocking" : "/async")
                             : "!" + parsed.error();
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.args);
  }
}

// Points the data directory into the temporary home, so that a run which does start the
// application leaves its traces where the test can look for them.
ProcessOptions quiet_home(const TempDir& home) {
  ProcessOptions options;
  options.env["HOME"] = home.path();
  options.env["XDG_DATA_HOME"] = home.file("data");
  options.env["CORVANTA_ENABLE_DESKTOP_TERMINALS"] = std::nullopt;
  options.timeout = 10s;
  return options;
}

TEST(ProcessEntry, HelperModesKeepTheirExitStatuses) {
  TempDir home;
  const std::string exe = testing::corvanta_executable();
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
  };
  // The supervisor rows pass none, two and four arguments, around the three that
  // ClosedStandardStreamsAreReopened uses. The watchdog and hook modes exit 0 even when their
  // arguments are bad or absent.
  const Case cases[] = {
      {{exe, "--terminal-supervisor", "a", "b"}, 1},
      {{exe, "--terminal-supervisor"}, 1},
      {{exe, "--terminal-supervisor", "a", "b", "c", "d"}, 1},
      {{exe, "--terminal-watchdog", "a", "b"}, 0},
      {{exe, "--terminal-watchdog"}, 0},
      {{exe, "--terminal-hook"}, 0},
      {{exe, "--terminal-hook", "--provider", "bogus"}, 0},
  };
  // The rows share one home, so the single check after the loop covers them all.
  for (const auto& c : cases) {
    auto result = testing::run_process(c.argv, quiet_home(home));
    EXPECT_EQ(result.exit_code, c.exit_code) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "") << ::testing::PrintToString(c.argv);
  }
  // None of them may have started the windowed application.
  EXPECT_FALSE(testing::file_exists(home.file("data")));
}

// The exit status is 0 either way; the variable decides only whether the message appears. Its
// value must be exactly "1", as "true" leaves the hook silent.
TEST(ProcessEntry, HookFailuresAreReportedOnlyInDebugMode) {
  TempDir home;
  auto options = quiet_home(home);
  options.env["CORVANTA_TERMINAL_EVENTS_DEBUG"] = "1";
  auto result = testing::run_process({testing::corvanta_executable(), "--terminal-hook"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "[corvanta terminal events] terminal hook provider was missing\n");

  options.env["CORVANTA_TERMINAL_EVENTS_DEBUG"] = "true";
  result = testing::run_process({testing::corvanta_executable(), "--terminal-hook"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

// A mode is chosen only by an exact, case-sensitive first argument; other text, including an `=`
// form or a link, goes to the application.
TEST(ProcessEntry, NearMissModeArgumentsStartTheApplication) {
  for (std::string first : {"--Terminal-Hook", "--terminal-hook=codex", "--terminal-supervisor=x",
                            "corvanta-desktop-beta://open"}) {
    // A fresh home for each argument keeps an address file from an earlier run from satisfying the
    // wait below.
    TempDir home;
    testing::BackgroundProcess app({testing::corvanta_executable(), first}, quiet_home(home));
    const std::string data_dir = home.file("data") + "/com.corvanta.desktop.beta";
    EXPECT_TRUE(testing::wait_until([&] { return testing::file_exists(data_dir + "/ui-address"); }))
        << first;
    // Sent only after the address file appears, so that the application is already handling exit
    // signals and can leave with status 0.
    app.signal(SIGTERM);
    auto result = app.wait(10s);
    ASSERT_TRUE(result) << first;
    EXPECT_EQ(result->exit_code, 0) << first << result->err;
  }
}

// The script's `$0` is the executable's path, and `exec` replaces the shell, so the exit status is
// the executable's own. With descriptors 0 to 2 closed, the next files opened would take those
// numbers, and a message meant for stderr could land in one of them.
TEST(ProcessEntry, ClosedStandardStreamsAreReopened) {
  // The supervisor mode with a bad address writes its message to stderr; with
  // stderr closed it must still exit 1 rather than crash or write elsewhere.
  auto result = testing::run_process(
      {"/bin/sh", "-c", "exec \"$0\" --terminal-supervisor nonsense x y 2>&- 1>&- <&-",
       testing::corvanta_executable()});
  EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
}  // namespace corvanta
