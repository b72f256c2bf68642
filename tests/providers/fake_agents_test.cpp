// The fake agent CLIs are fixtures of many integration tests: pin down the
// behaviour those tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::file_exists;
using testing::ProcessOptions;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// Builds the path from the fixtures folder, so starting an agent does not depend on the PATH that
// with_input sets.
std::string agent(const std::string& name) { return testing::fake_agents_dir() + "/" + name; }

// Base options for the process tests below: a small fixed environment plus the text fed to the
// agent's standard input. Callers add their own variables afterwards, and FakeAgentHooks::options
// replaces HOME and the working directory on top of it.
ProcessOptions with_input(std::string input) {
  ProcessOptions options;
  // Only the system folders, so whatever an agent or a hook runs by bare name (cat, sleep) comes
  // from there and not from the developer's PATH.
  options.env["PATH"] = "/usr/bin:/bin";
  // Never the developer's own agent settings and their hooks.
  options.env["HOME"] = "/nonexistent";
  // Takes the variable away instead of giving it a value. Codex then looks in .codex under HOME,
  // which the second case of the codex hook test relies on.
  options.env["CODEX_HOME"] = std::nullopt;
  options.stdin_data = std::move(input);
  // A folder that exists on every POSIX system; the first test sees it again as cwd=/ in the ready
  // line.
  options.cwd = "/";
  return options;
}

// Compares the whole output, so an extra or missing line fails too. The escape byte must come back
// as the two visible characters \e, which lets other tests look for paste markers in plain text.
TEST(FakeAgents, EchoLinesShowPasteFramingAndExitOnCommand) {
  // The pasted block spans two input lines, and the agent echoes them as two lines, with the
  // opening marker on the first and the closing marker on the second. The line after "exit 7" is
  // there to show that nothing is read once the command has run.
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
  // Four commands in one run with no exit line, so the agent also has to stop by itself when its
  // input ends.
  auto options =
      with_input("flood 1000\nprint-env FAKE_X\nprint-env FAKE_UNSET\nask-permission ls\n");
  // Only FAKE_X is set. FAKE_UNSET stays out of the environment so that both forms of the
  // print-env answer are seen.
  options.env["FAKE_X"] = "value";
  auto result = run_process({agent("kimi")}, options);
  EXPECT_EQ(result.exit_code, 0);  // end of input
  // The leading newline makes sure the marker starts a line of its own instead of trailing the
  // flood text.
  EXPECT_NE(result.out.find("\nflood done 1000\n"), std::string::npos);
  EXPECT_NE(result.out.find("env FAKE_X=value\n"), std::string::npos);
  EXPECT_NE(result.out.find("env FAKE_UNSET unset\n"), std::string::npos);
  // Without hooks nobody can answer.
  EXPECT_NE(result.out.find("got: ask-permission ls\npermission: no decision\n"), std::string::npos);
  // The flood has to produce real volume: the output must be longer than the 1000 asked for, as
  // the echoes and markers come on top.
  EXPECT_GT(result.out.size(), 1000u);
}

// The exit code comes from the environment here, not from an "exit" line. In the test above a run
// that simply reaches the end of its input returns 0, so a 3 can only come from the variable.
TEST(FakeAgents, StartupEnvironmentExitsWithoutInput) {
  auto options = with_input("");
  options.env["FAKE_AGENT_EXIT_CODE"] = "3";
  auto result = run_process({agent("cursor-agent"), "--resume", "c1"}, options);
  EXPECT_EQ(result.exit_code, 3);
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // check. The rest of the line, with the working directory, is left open.
  EXPECT_EQ(result.out.rfind("fake-cursor-agent ready args=[\"--resume\",\"c1\"]", 0), 0u);
}

TEST(FakeAgents, ClaudeRefusesASessionIdThatIsNotAUuid) {
  // The refusal goes to standard error with status 1; the text is compared exactly because it is
  // the whole of that stream.
  auto result = run_process({agent("claude"), "--session-id", "abc"}, with_input(""));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: Invalid session ID. Must be a valid UUID.\n");

  // The counterpart: with a well-formed UUID the agent gets past its argument check and goes on to
  // obey the exit line.
  result = run_process({agent("claude"), "--resume", "0b7c1f0e-9c55-4a51-8f2f-3f7a1a1d2e11"},
                       with_input("exit 0\n"));
  EXPECT_EQ(result.exit_code, 0);
}

// Records every hook call as one JSON line: the payload, the label given as
// its argument, and what the hook saw of its surroundings. A
// PermissionRequest is answered with $HOOK_ANSWER; the status is $HOOK_EXIT.
constexpr const char* kRecorder = R"(payload=$(cat)
printf '{"label":"%s","payload":%s,"pwd":"%s","claudeCode":"%s","projectDir":"%s","terminal":"%s"}\n' \
  "$1" "$payload" "$PWD" "${CLAUDECODE-}" "${CLAUDE_PROJECT_DIR-}" \
  "${CORVANTA_TERMINAL_ID-unset}" >> "$HOOK_LOG"
case "$payload" in
  *'"hook_event_name":"PermissionRequest"'*) [ -n "${HOOK_ANSWER-}" ] && printf '%s\n' "$HOOK_ANSWER";;
esac
exit "${HOOK_EXIT:-0}"
)";

// Must be a well-formed UUID, since the fake claude exits with status 1 on any other --session-id.
constexpr const char* kSessionId = "0b7c1f0e-9c55-4a51-8f2f-3f7a1a1d2e11";

// One hook as a test states it; hook_settings turns each entry into a matcher group of its own.
struct HookEntry {
  std::string event;
  // Without a value the key is left out of the settings altogether, which the matcher test expects
  // to apply to every tool.
  std::optional<std::string> matcher;
  std::string command;
  int timeout = 0;  // seconds; 0 leaves it out
};

/// Settings with these hooks, in the shape both CLIs read.
Json hook_settings(const std::vector<HookEntry>& entries) {
  // Starts as an object so that an empty entry list still gives an object under "hooks" and not
  // null.
  Json hooks = Json::object();
  for (const auto& entry : entries) {
    Json hook{{"type", "command"}, {"command", entry.command}};
    // With the key left out, the agent's own default limit applies.
    if (entry.timeout > 0) hook["timeout"] = entry.timeout;
    Json group = Json::object();
    if (entry.matcher) group["matcher"] = *entry.matcher;
    group["hooks"] = Json::array({hook});
    // The first entry for an event creates its list and later ones are appended. Two entries for
    // PermissionRequest therefore give two groups in the order written, and the matcher test
    // checks that hooks run in that order.
    hooks[entry.event].push_back(group);
  }
  return Json{{"hooks", hooks}};
}

// The fake claude and codex calling the hooks of their settings.
class FakeAgentHooks : public ::testing::Test {
 protected:
  // The folders must exist before canonical is called, because it fails on a missing path.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("home/.claude"));
    std::filesystem::create_directories(dir_.file("project/.claude"));
    // Symbolic links are resolved because the tests compare these strings with the folder that the
    // agent and the hook's shell report. A temporary folder reached through a link could otherwise
    // show up under two spellings.
    home_ = std::filesystem::canonical(dir_.file("home")).string();
    project_ = std::filesystem::canonical(dir_.file("project")).string();
    // Written without regard to its mode: recorder() hands the file to /bin/sh, so it needs no
    // execute bit.
    write_file(dir_.file("record.sh"), kRecorder);
  }

  /// A hook command that records its calls under `label`.
  std::string recorder(const std::string& label) const {
    // The quotes keep a path with spaces in one piece. The label is not quoted, so it has to be a
    // single plain shell word such as "no-matcher".
    return "/bin/sh '" + dir_.file("record.sh") + "' " + label;
  }

  // Stores the entries as a JSON settings file. The caller chooses the path, and with it the
  // settings source under test.
  void write_settings(const std::string& path, const std::vector<HookEntry>& entries) const {
    write_file(path, json_pretty(hook_settings(entries)));
  }

  // Runs the agent inside the project with the test's own home, so the settings files written
  // there are the ones it finds. HOOK_ANSWER and HOOK_EXIT stay unset, which makes the recorder
  // print no answer and exit with 0 until a test sets them.
  ProcessOptions options(std::string input) const {
    ProcessOptions options = with_input(std::move(input));
    options.cwd = project_;
    options.env["HOME"] = home_;
    // An absolute place outside both the home and the project, shared by all hooks of a run; each
    // one appends a line, so the order of lines is the order of calls.
    options.env["HOOK_LOG"] = dir_.file("calls.jsonl");
    // Shows whether a hook inherits the agent's environment: the recorder logs this value, or
    // "unset" when the variable did not reach it.
    options.env["CORVANTA_TERMINAL_ID"] = "terminal-1";
    return options;
  }

  /// The recorded calls, oldest first; the log starts afresh.
  std::vector<Json> take_calls() const {
    std::vector<Json> calls;
    // The recorder creates the log on its first call, so no file means that no hook ran, and the
    // answer is an empty list instead of a read error.
    if (!file_exists(dir_.file("calls.jsonl"))) return calls;
    // Each line is parsed alone, so the recorder must write one call per line. It pastes the
    // payload in as it came, which works only while the agent sends its payload without line
    // breaks.
    std::istringstream lines(read_file(dir_.file("calls.jsonl")));
    std::string line;
    while (std::getline(lines, line)) calls.push_back(Json::parse(line));
    // Tests that loop over cases depend on this: otherwise the next round would count the calls of
    // the one before.
    std::filesystem::remove(dir_.file("calls.jsonl"));
    return calls;
  }

  // Reduces the calls to their event names, so that order and number can be checked in one
  // comparison before a test indexes into the list.
  static std::vector<std::string> events_of(const std::vector<Json>& calls) {
    std::vector<std::string> events;
    for (const auto& call : calls) events.push_back(call["payload"]["hook_event_name"]);
    return events;
  }

  // Holds the home, the project, the recorder script and the call log of one test.
  TempDir dir_;
  // Resolved forms of the two folders, set in SetUp; use these and not dir_.file() when comparing
  // with what a hook reports.
  std::string home_;
  std::string project_;
};

// Spreads five events over five settings sources and gives each source its own label. The recorded
// events then prove the turn order, and the labels prove that each source was read.
TEST_F(FakeAgentHooks, ClaudeCallsTheHooksOfEverySettingsSourceInTurnOrder) {
  write_settings(home_ + "/.claude/settings.json", {{"SessionStart", {}, recorder("user")}});
  // The same command in a second file runs once.
  write_settings(project_ + "/.claude/settings.json",
                 {{"SessionStart", {}, recorder("user")},
                  {"UserPromptSubmit", {}, recorder("project")}});
  write_settings(project_ + "/.claude/settings.local.json", {{"Stop", {}, recorder("local")}});
  // Passed below as the bare name "extra.json", so the agent has to find it relative to its
  // working directory, the project.
  write_settings(project_ + "/extra.json", {{"SessionEnd", {}, recorder("file")}});
  // The same settings shape given as JSON text on the command line, to show that --settings takes
  // both a file name and the settings themselves.
  const std::string inline_settings =
      json_compact(hook_settings({{"PermissionRequest", "*", recorder("inline"), 600}}));

  // The input line is wrapped in paste markers, yet the prompt expected further down is the bare
  // "ask-permission rm -rf build": the markers must be stripped before the line is read as a
  // command.
  auto result = run_process({agent("claude"), "--session-id", kSessionId, "--settings",
                             "extra.json", "--settings", inline_settings},
                            options("\x1b[200~ask-permission rm -rf build\x1b[201~\nexit 4\n"));
  EXPECT_EQ(result.exit_code, 4) << result.err;
  // The recorder ran for this request but had no answer to print, so its status 0 alone must not
  // count as a decision.
  EXPECT_NE(result.out.find("permission: no decision\n"), std::string::npos) << result.out;

  auto calls = take_calls();
  // Fatal on a mismatch, because the checks below index calls 0 to 4. There is just one
  // UserPromptSubmit although two lines were sent: "exit 4" ends the session without counting as a
  // prompt.
  ASSERT_EQ(events_of(calls),
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PermissionRequest",
                                      "Stop", "SessionEnd"}));
  std::vector<std::string> labels;
  for (const auto& call : calls) {
    labels.push_back(call["label"]);
    const Json& payload = call["payload"];
    EXPECT_EQ(payload["session_id"], kSessionId);
    EXPECT_EQ(payload["cwd"], project_);
    EXPECT_TRUE(payload["transcript_path"].is_string());
    // Run in the project folder, in the agent's environment and Claude's additions.
    EXPECT_EQ(call["pwd"], project_);
    EXPECT_EQ(call["claudeCode"], "1");
    EXPECT_EQ(call["projectDir"], project_);
    EXPECT_EQ(call["terminal"], "terminal-1");
  }
  // "user" appears once even though two files name that hook, and the remaining labels follow the
  // events in which their sources take part.
  EXPECT_EQ(labels, (std::vector<std::string>{"user", "project", "inline", "local", "file"}));

  EXPECT_EQ(calls[0]["payload"]["source"], "startup");
  EXPECT_TRUE(calls[0]["payload"]["model"].is_string());
  const Json& prompt = calls[1]["payload"];
  EXPECT_EQ(prompt["prompt"], "ask-permission rm -rf build");
  EXPECT_EQ(prompt["permission_mode"], "default");
  const Json& request = calls[2]["payload"];
  // The shared ID ties the permission request to the prompt that caused it.
  EXPECT_EQ(request["prompt_id"], prompt["prompt_id"]);
  EXPECT_EQ(request["tool_name"], "Bash");
  EXPECT_EQ(request["tool_input"]["command"], "rm -rf build");
  EXPECT_TRUE(request["tool_input"]["description"].is_string());
  EXPECT_TRUE(request["permission_suggestions"].is_array());
  // The request carries no tool use ID; the matcher test below finds one in the PreToolUse payload
  // instead.
  EXPECT_FALSE(request.contains("tool_use_id"));
  EXPECT_EQ(calls[3]["payload"]["stop_hook_active"], false);
  // The stop payload repeats the last line the agent printed, here the outcome of the permission
  // request.
  EXPECT_EQ(calls[3]["payload"]["last_assistant_message"], "permission: no decision");
  EXPECT_EQ(calls[4]["payload"]["reason"], "prompt_input_exit");
}

// Each case makes the recorder print a fixed answer and exit with a fixed status, then checks the
// line the agent shows. Only a well-formed PermissionRequest decision from a hook with status 0
// counts; the other cases end in "no decision".
TEST_F(FakeAgentHooks, ClaudeShowsThePermissionDecisionItsHookAnswered) {
  struct Case {
    const char* name;
    std::string answer;
    const char* exit_status;
    std::string shown;
  };
  // Used twice: with status 0 it allows the tool, and with status 1 the very same text is ignored.
  // The failed case thus depends on the status alone.
  const std::string allow =
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
  const Case cases[] = {
      {"allow", allow, "0", "permission allowed"},
      {"deny with a reason",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not in this repo"},)"
       R"("hookEventName":"PermissionRequest"}})",
       "0", "permission denied: not in this repo"},
      {"deny without a reason",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})",
       "0", "permission denied"},
      {"nothing printed", "", "0", "permission: no decision"},
      {"not JSON", "allow", "0", "permission: no decision"},
      {"another hook's answer",
       R"({"hookSpecificOutput":{"hookEventName":"Elicitation","action":"accept"}})", "0",
       "permission: no decision"},
      {"a failed hook", allow, "1", "permission: no decision"},
  };
  write_settings(project_ + "/.claude/settings.json",
                 {{"PermissionRequest", "Bash", recorder("permission")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = options("ask-permission make deploy\nexit 0\n");
    opts.env["HOOK_ANSWER"] = c.answer;
    opts.env["HOOK_EXIT"] = c.exit_status;
    auto result = run_process({agent("claude")}, opts);
    EXPECT_EQ(result.exit_code, 0);
    // Matches from the echo of the command to the echo of the next line, so the decision must be
    // the one line between them. For a denial without a reason this also rules out a trailing
    // colon.
    EXPECT_NE(result.out.find("got: ask-permission make deploy\n" + c.shown + "\ngot: exit 0\n"),
              std::string::npos)
        << result.out;
    // One call per round: the "Bash" matcher fits the request, and take_calls has emptied the log
    // of the round before.
    EXPECT_EQ(take_calls().size(), 1u);
  }
}

// The hook sleeps for 30 seconds but may take only 1. The agent has to give up on it, report no
// decision and still run the Stop hook afterwards.
TEST_F(FakeAgentHooks, AHookThatOutlivesItsTimeoutDecidesNothing) {
  write_settings(project_ + "/.claude/settings.json",
                 {{"PermissionRequest", {}, "sleep 30", 1}, {"Stop", {}, recorder("stop")}});
  const auto start = std::chrono::steady_clock::now();
  auto result = run_process({agent("claude")}, options("ask-permission ls\n"));
  // Well below the 30 seconds of the sleep, so waiting it out fails, and far above the 1-second
  // limit, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("permission: no decision\n"), std::string::npos) << result.out;
  // The sleeping command writes nothing to the log, so only the Stop hook can appear.
  EXPECT_EQ(events_of(take_calls()), std::vector<std::string>{"Stop"});
}

// One Bash request against eight hooks. "Read" names another tool, "bash" differs in case, and the
// "resume" matcher does not fit a fresh start, so three of them stay silent.
TEST_F(FakeAgentHooks, MatchersSelectToolsByExactNameOrStar) {
  write_settings(project_ + "/.claude/settings.json",
                 {{"PermissionRequest", "Read", recorder("read")},
                  {"PermissionRequest", "bash", recorder("lower-case")},
                  {"PermissionRequest", "Bash", recorder("bash")},
                  {"PermissionRequest", "*", recorder("star")},
                  {"PermissionRequest", "Edit|Bash", recorder("either")},
                  {"PermissionRequest", {}, recorder("no-matcher")},
                  {"PreToolUse", "Bash", recorder("pre")},
                  {"SessionStart", "resume", recorder("resumed")}});
  auto result = run_process({agent("claude")}, options("ask-permission ls\n"));
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::string> labels;
  auto calls = take_calls();
  for (const auto& call : calls) labels.push_back(call["label"]);
  // "pre" comes first although it is listed near the end, because PreToolUse fires before
  // PermissionRequest. Within one event the hooks keep the order of the file.
  EXPECT_EQ(labels, (std::vector<std::string>{"pre", "bash", "star", "either", "no-matcher"}));
  EXPECT_TRUE(calls[0]["payload"]["tool_use_id"].is_string());
}

// Runs the same two prompts with the hooks file in CODEX_HOME and in the default folder, and
// compares the events, the session start and the turn IDs.
TEST_F(FakeAgentHooks, CodexReadsItsHooksFileAndStartsItsSessionWithTheFirstPrompt) {
  struct Case {
    const char* name;
    // A folder name below the temporary folder, not a full path.
    std::optional<std::string> codex_home;  // else ~/.codex
    std::vector<std::string> args;
    std::string terminal_seen;
  };
  // Without --no-daemon the hooks run in a shared server that does not see
  // the terminal's variables.
  const Case cases[] = {
      {"shared server", "codex-home", {}, "unset"},
      {"own process, resumed", {}, {"--no-daemon", "resume", "thread-1"}, "terminal-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string codex_home = c.codex_home ? dir_.file(*c.codex_home) : home_ + "/.codex";
    std::filesystem::create_directories(codex_home);
    write_settings(codex_home + "/hooks.json",
                   {{"SessionStart", {}, recorder("start")},
                    {"UserPromptSubmit", {}, recorder("prompt")},
                    {"PermissionRequest", "Bash", recorder("permission")},
                    {"Stop", {}, recorder("stop")}});
    auto opts = options("hello\nask-permission ls\n");
    // Set only for the case that names a folder; the other keeps the variable absent and so tests
    // the default place.
    if (c.codex_home) opts.env["CODEX_HOME"] = codex_home;
    std::vector<std::string> argv{agent("codex")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = run_process(argv, opts);
    EXPECT_EQ(result.exit_code, 0);
    // Clears away the hooks file so that no case leaves its hooks behind for a later one.
    std::filesystem::remove(codex_home + "/hooks.json");

    auto calls = take_calls();
    // "hello" gives a turn with a prompt and a stop, and the permission command a second turn with
    // the request in between. SessionStart is recorded once, ahead of the first prompt.
    ASSERT_EQ(events_of(calls),
              (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Stop",
                                        "UserPromptSubmit", "PermissionRequest", "Stop"}));
    for (const auto& call : calls) EXPECT_EQ(call["terminal"], c.terminal_seen);
    const Json& start = calls[0]["payload"];
    EXPECT_EQ(start["source"], c.args.empty() ? "startup" : "resume");
    // A new session picks its own ID, so a fixed value can be expected only when the arguments
    // name the thread.
    if (!c.args.empty()) {
      EXPECT_EQ(start["session_id"], "thread-1");
    }
    EXPECT_TRUE(start["model"].is_string());
    EXPECT_TRUE(start["permission_mode"].is_string());
    EXPECT_EQ(calls[1]["payload"]["prompt"], "hello");
    // Calls 1 and 2 belong to the first turn and calls 3 and 4 to the second, so the IDs must
    // agree within each pair and differ between them.
    EXPECT_EQ(calls[1]["payload"]["turn_id"], calls[2]["payload"]["turn_id"]);
    const Json& request = calls[4]["payload"];
    EXPECT_EQ(request["turn_id"], calls[3]["payload"]["turn_id"]);
    EXPECT_NE(request["turn_id"], calls[1]["payload"]["turn_id"]);
    EXPECT_EQ(request["tool_name"], "Bash");
    EXPECT_EQ(request["tool_input"]["command"], "ls");
  }
}

}  // namespace
}  // namespace corvanta
