// Launching fake agents through the real supervisor and using them live.
#include <signal.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/base64.h"
#include "launch_fixture.h"
#include "terminals/runtime/terminal_io.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

std::string b64(const std::string& text) { return base64_encode(text); }

// Attaching returns the sequence its snapshot has reached, and live chunks continue from there
// without a gap. With a base of 4, the pushed chunks must be numbered 5, 6, 7.
TEST_F(LaunchTest, EchoesTypedInputWithRisingSequences) {
  set_env("FAKE_AGENT_QUIET", "1");
  auto record = make_record();
  auto launched = launch(record);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->status, TerminalStatus::running);
  EXPECT_EQ(launched->launch_guard_version, 1);
  ASSERT_TRUE(launched->process_id && launched->process_identity && launched->run_nonce);
  // The launched process leads its own process group, so its pid also names the group. The crash
  // test at the end relies on this when it searches for group members by the supervisor's pid.
  EXPECT_EQ(launched->process_identity->process_group_id, *launched->process_id);

  auto channel = std::make_shared<RecordingChannel>();
  auto attached = terminal_runtime_->attach(record.id, channel);
  ASSERT_TRUE(attached) << attached.error();
  const auto base = (*attached)["sequence"].get<std::uint64_t>();

  ASSERT_TRUE(terminal_runtime_->write(record.id, b64("hello\n")));
  ASSERT_TRUE(channel->wait_for_output("got: hello", 10s)) << channel->output();
  std::uint64_t expected = base + 1;
  for (const auto& m : channel->messages()) {
    EXPECT_EQ(m["data"]["sequence"].get<std::uint64_t>(), expected++);
  }
}

TEST_F(LaunchTest, AgentExitIsRecordedAndAnnounced) {
  auto record = make_record();
  ASSERT_TRUE(launch(record));
  auto channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(terminal_runtime_->attach(record.id, channel));
  auto announced = std::make_shared<RecordingChannel>();
  // The lambda holds its own reference to `announced`, so the channel lives as long as the
  // emitter. It stores the bare payload without the event and data wrapper, which is why `status`
  // is read from the top level below.
  runtime_->set_event_emitter([announced](std::string_view event, const Json& payload) {
    if (event == "corvanta-terminal-changed") announced->send(payload);
  });

  ASSERT_TRUE(terminal_runtime_->write(record.id, b64("exit 3\n")));
  auto exited = channel->wait_for_exit(15s);
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["exitCode"], 3);
  // The channel can hear of the exit before the record is settled, so the status is polled rather
  // than read once.
  ASSERT_TRUE(wait_until([&] { return stored(record.id)->status == TerminalStatus::exited; }));
  auto after = *stored(record.id);
  EXPECT_EQ(after.exit_code, 3u);
  // The system may give a finished process's pid to another one, so a stopped record must not go
  // on naming a process.
  EXPECT_FALSE(after.process_id);
  EXPECT_FALSE(after.process_identity);
  EXPECT_FALSE(after.run_nonce);
  EXPECT_FALSE(after.last_error);
  // The session and its event token go together: once the agent has ended, neither is left in the
  // runtime's tables.
  EXPECT_EQ(session(record.id), nullptr);
  EXPECT_EQ(runtime_->event_tokens.lock()->count(record.id), 0u);
  // The record is changed first, then saved and announced.
  EXPECT_TRUE(wait_until([&] {
    auto messages = announced->messages();
    return !messages.empty() && messages.back()["status"] == "exited";
  }));
  // The scrollback went to the output store, and the history holds it.
  auto output_store = runtime_->output_store.lock();
  // If the terminal had no stored output, `[]` would insert an empty entry and the search would
  // fail, so this also proves that the entry was written.
  EXPECT_NE((*output_store)[record.id].bytes.find("got: exit 3"), std::string::npos);
}

// The stored output is put in place before the launch. The new session takes over both its bytes
// and its number: attaching reports 500 with the earlier text, and the first new chunk is 501.
TEST_F(LaunchTest, RelaunchContinuesTheStoredSequence) {
  set_env("FAKE_AGENT_QUIET", "1");
  auto record = make_record();
  (*runtime_->output_store.lock())[record.id] = StoredOutput{"earlier output", 500};
  ASSERT_TRUE(launch(record));
  auto channel = std::make_shared<RecordingChannel>();
  auto attached = terminal_runtime_->attach(record.id, channel);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["sequence"], 500);
  EXPECT_EQ((*attached)["outputBase64"], b64("earlier output"));
  ASSERT_TRUE(terminal_runtime_->write(record.id, b64("x\n")));
  ASSERT_TRUE(channel->wait_for_output("got: x", 10s));
  EXPECT_EQ(channel->messages().front()["data"]["sequence"], 501);
}

// The same bounds apply at launch and on resize. One row becomes 2 and 900 columns become 500,
// while 40 by 100 lies within the bounds and passes unchanged.
TEST_F(LaunchTest, ResizeIsClamped) {
  auto record = make_record();
  LaunchOptions options;
  options.rows = 1;
  options.cols = 900;
  ASSERT_TRUE(launch(record, options));
  auto live = session(record.id);
  winsize size{};
  // The size is read from the terminal itself, not from the runtime's records. `with_master` hands
  // back the callback's result, so 0 here is the success of `ioctl`.
  ASSERT_EQ(live->pump->with_master([&](int fd) { return ioctl(fd, TIOCGWINSZ, &size); }), 0);
  EXPECT_EQ(size.ws_row, 2);
  EXPECT_EQ(size.ws_col, 500);

  ASSERT_TRUE(terminal_runtime_->resize(record.id, 40, 100));
  ASSERT_EQ(live->pump->with_master([&](int fd) { return ioctl(fd, TIOCGWINSZ, &size); }), 0);
  EXPECT_EQ(size.ws_row, 40);
  EXPECT_EQ(size.ws_col, 100);
  ASSERT_TRUE(terminal_runtime_->resize(record.id, 1, 900));
  ASSERT_EQ(live->pump->with_master([&](int fd) { return ioctl(fd, TIOCGWINSZ, &size); }), 0);
  EXPECT_EQ(size.ws_row, 2);
  EXPECT_EQ(size.ws_col, 500);
}

// Keeps only the latest prompt, in plain fields without a lock; the test reads them after the
// prompt's output has arrived.
class PromptObserver : public TerminalObserver {
 public:
  void record_changed(const TerminalRecord&) override {}
  void provider_event(const TerminalRecord&, const ProviderEventEnvelope&) override {}
  void prompt_sent(const TerminalRecord& record, const std::string& id,
                   const std::string& text) override {
    terminal_id = record.id;
    message_id = id;
    prompt = text;
  }
  std::string terminal_id, message_id, prompt;
};

TEST_F(LaunchTest, PromptArrivesAsBracketedPaste) {
  // The CRLF and the lone CR each become one newline, so the only carriage return left is the
  // final one, after the closing paste mark, which submits the prompt.
  EXPECT_EQ(bracketed_prompt("a\r\nb\rc"), "\x1b[200~a\nb\nc\x1b[201~\r");
  auto observer = std::make_shared<PromptObserver>();
  runtime_->set_observer(observer);
  auto record = make_record();
  ASSERT_TRUE(launch(record));
  auto channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(terminal_runtime_->attach(record.id, channel));
  ASSERT_TRUE(terminal_runtime_->prompt(record.id, "a\r\nb\rc"));
  // The fake agent answers line by line and shows the escape character as `\e`. Waiting for the
  // last line means that the two before it have arrived as well. The reply to `b` ends in CRLF
  // because the terminal turns an output newline into CRLF.
  ASSERT_TRUE(channel->wait_for_output("got: c\\e[201~", 10s)) << channel->output();
  EXPECT_NE(channel->output().find("got: \\e[200~a"), std::string::npos);
  EXPECT_NE(channel->output().find("got: b\r\n"), std::string::npos);
  EXPECT_EQ(observer->terminal_id, record.id);
  // The observer receives the text as the caller gave it, without the paste marks or the changed
  // line ends. The message ID has the 36 characters of a UUID.
  EXPECT_EQ(observer->prompt, "a\r\nb\rc");
  EXPECT_EQ(observer->message_id.size(), 36u);
}

// Each call runs when its row is added, and the results are compared only at the end. A change to
// the runtime's state therefore affects just the calls made before it is undone.
TEST_F(LaunchTest, InputChecks) {
  auto record = make_record();
  ASSERT_TRUE(launch(record));
  // `idle` is known to the registry but has no session, so it gives "not running". `foreign`
  // belongs to another scope and must get the same answer as an unknown ID, so that its existence
  // is not revealed.
  auto idle = make_record();
  (*runtime_->registry.lock())[idle.id] = idle;
  auto foreign = make_record();
  foreign.scope_id = "scope-2";
  (*runtime_->registry.lock())[foreign.id] = foreign;

  // Lines of 64 bytes fill the limit exactly: 4096 × 64 = 262144. The newlines matter because a
  // Linux terminal in line mode holds at most 4096 characters of one line.
  std::string lines;
  while (lines.size() < kTerminalInputLimit) lines += std::string(63, 'x') + "\n";
  lines.resize(kTerminalInputLimit);
  lines.back() = '\n';

  struct Case {
    std::string what;
    Status status;
    std::string expected;  // empty: success
  };
  std::vector<Case> cases;
  cases.push_back({"256 KiB", terminal_runtime_->write(record.id, b64(lines)), ""});
  // The limit applies to the decoded bytes: the accepted input above is about 341 KiB as base64
  // text.
  cases.push_back({"one byte more", terminal_runtime_->write(record.id, b64(lines + "x")),
                   "terminal input exceeded 256 KiB"});
  cases.push_back({"bad base64", terminal_runtime_->write(record.id, "a"),
                   "terminal input was not valid base64"});
  // A prompt of nothing but spaces counts as empty.
  cases.push_back({"blank prompt", terminal_runtime_->prompt(record.id, "   "),
                   "a terminal prompt cannot be empty"});
  // The bytes that `write` accepted are too many as a prompt: the two paste marks and the final
  // carriage return add 6 + 6 + 1 = 13 bytes.
  cases.push_back({"huge prompt", terminal_runtime_->prompt(record.id, lines),
                   "terminal input exceeded 256 KiB"});
  cases.push_back({"unknown", terminal_runtime_->write("nope", b64("x")), "terminal not found"});
  cases.push_back(
      {"foreign", terminal_runtime_->write(foreign.id, b64("x")), "terminal not found"});
  cases.push_back(
      {"not running", terminal_runtime_->write(idle.id, b64("x")), "terminal is not running"});
  cases.push_back({"resize not running", terminal_runtime_->resize(idle.id, 10, 10),
                   "terminal is not running"});
  // The lock is a temporary that ends with this statement, so the calls that follow can take it
  // themselves.
  runtime_->access.lock()->access_open = false;
  cases.push_back({"paused", terminal_runtime_->write(record.id, b64("x")),
                   "terminal access is paused during the account transition"});
  runtime_->access.lock()->access_open = true;
  runtime_->enabled = false;
  cases.push_back({"disabled", terminal_runtime_->resize(record.id, 10, 10),
                   "desktop terminals are disabled for this build; enable the internal terminal "
                   "prototype explicitly"});
  runtime_->enabled = true;
  for (const auto& c : cases) {
    EXPECT_EQ(c.status ? "" : c.status.error(), c.expected) << c.what;
  }
}

// Nothing is launched here: the registry and the output store alone must be enough to answer. The
// caller still gets a subscription ID, and detaching with it succeeds although no session exists.
// `YWJj` is base64 for `abc`.
TEST_F(LaunchTest, AttachingToAStoppedTerminalReturnsItsStoredScrollback) {
  auto record = make_record();
  record.status = TerminalStatus::exited;
  (*runtime_->registry.lock())[record.id] = record;
  (*runtime_->output_store.lock())[record.id] = StoredOutput{"abc", 7};
  auto channel = std::make_shared<RecordingChannel>();
  auto attached = terminal_runtime_->attach(record.id, channel);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["outputBase64"], "YWJj");
  EXPECT_EQ((*attached)["sequence"], 7);
  EXPECT_EQ((*attached)["terminal"]["id"], record.id);
  EXPECT_EQ((*attached)["subscriptionId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(
      terminal_runtime_->detach(record.id, (*attached)["subscriptionId"].get<std::string>()));
}

TEST_F(LaunchTest, RefusedLaunchesAreSavedAsFailed) {
  // 24 live sessions already.
  for (int i = 0; i < 24; ++i) {
    // Empty sessions with no process behind them, present only to be counted against the limit.
    // They are cleared below, or the later launches would be refused for the same reason.
    runtime_->sessions.lock()->live["dummy-" + std::to_string(i)] = std::make_shared<LiveSession>();
  }
  auto record = make_record(TerminalProvider::claude_code);
  record.provider_session_id = "5d0f8a63-2c5b-4f4e-8d7a-1c2b3a4d5e6f";
  auto refused = launch(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "at most 24 terminals can run at once");
  auto saved = *stored(record.id);
  EXPECT_EQ(saved.status, TerminalStatus::failed);
  EXPECT_EQ(saved.last_error, "at most 24 terminals can run at once");
  EXPECT_FALSE(saved.provider_session_id);  // a fresh launch keeps no session
  // The failure must already be in the history file, although the test never asks for a save.
  EXPECT_NE(read_file(runtime_->history_path).find("at most 24"), std::string::npos);
  runtime_->sessions.lock()->live.clear();

  // Without the fake agents' folder on the PATH the program cannot be found, so this launch fails
  // before there is anything to start.
  set_env("PATH", "/usr/bin:/bin");
  auto kimi = make_record(TerminalProvider::kimi_code);
  auto missing = launch(kimi);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Kimi Code is not installed or is not on the desktop PATH");
  EXPECT_EQ(stored(kimi.id)->status, TerminalStatus::failed);

  set_env("PATH", fake_agents_dir() + ":/usr/bin:/bin");
  auto nowhere = make_record();
  nowhere.cwd = home_.file("missing-folder");
  auto no_cwd = launch(nowhere);
  ASSERT_FALSE(no_cwd);
  // Here the agent is found but its working folder is missing. Only the start of the message is
  // compared, since the reason after the colon is not pinned down.
  EXPECT_EQ(no_cwd.error().rfind("could not start Codex: ", 0), 0u) << no_cwd.error();
}

// Archiving a terminal while its agent still runs must survive the exit, which would otherwise set
// the status to exited.
TEST_F(LaunchTest, ArchivedRecordStaysArchivedWhenItsAgentEnds) {
  auto record = make_record();
  ASSERT_TRUE(launch(record));
  {
    // The block releases the registry before the write, so the runtime can use it while the agent
    // ends.
    auto registry = runtime_->registry.lock();
    (*registry)[record.id].status = TerminalStatus::archived;
  }
  ASSERT_TRUE(terminal_runtime_->write(record.id, b64("exit 0\n")));
  ASSERT_TRUE(wait_until([&] { return session(record.id) == nullptr; }, 15s));
  EXPECT_EQ(stored(record.id)->status, TerminalStatus::archived);
}

// A terminal starts with the modes of a terminal emulator, so the control
// keys reach the program as signals and end-of-file.
TEST_F(LaunchTest, ControlKeysActLikeInATerminalEmulator) {
  // Fixes the shell for the setup commands, so they do not depend on the shell of whoever runs the
  // tests.
  set_env("SHELL", "/bin/sh");
  // The command waits for a line, sent once the channel is attached: on a
  // loaded machine it could otherwise print (or end) before the attach.
  auto run = [&](const std::string& command) {
    auto record = make_record();
    auto launched = launch(record, LaunchOptions{{}, {}, false,
                                                 SetupCommand{"read go; " + command, false}});
    // The checks in this lambda are `EXPECT`, because a failing `ASSERT` returns without a value
    // and would not compile in a function that returns one.
    EXPECT_TRUE(launched) << launched.error();
    auto channel = std::make_shared<RecordingChannel>();
    EXPECT_TRUE(terminal_runtime_->attach(record.id, channel));
    // This newline is the line that `read go` waits for; without it the command would never start.
    EXPECT_TRUE(terminal_runtime_->write(record.id, b64("\n")));
    return std::make_pair(record.id, channel);
  };

  auto [stty_id, stty] = run("stty -a");
  ASSERT_TRUE(stty->wait_for_exit(10s)) << stty->output();
  const std::string modes = stty->output();
  for (const char* key : {"intr = ^C;", "quit = ^\\;", "erase = ^?;", "kill = ^U;", "eof = ^D;",
                          "start = ^Q;", "stop = ^S;", "susp = ^Z;", "rprnt = ^R;",
                          "werase = ^W;", "lnext = ^V;", "speed 38400 baud"}) {
    EXPECT_NE(modes.find(key), std::string::npos) << key << " in " << modes;
  }
  // Flags are compared as whole words because `stty` prints a disabled one with a leading minus: a
  // plain search for `isig` would also match `-isig`, and `echo` would match `echoe`.
  std::set<std::string> flags;
  std::istringstream words(modes);
  for (std::string word; words >> word;) flags.insert(word);
  for (const char* flag : {"isig", "icanon", "iexten", "echo", "echoe", "echok", "echoctl",
                           "echoke", "icrnl", "ixon", "iutf8", "opost", "onlcr", "cs8", "cread"}) {
    EXPECT_TRUE(flags.count(flag)) << flag << " in " << modes;
  }

  struct Case {
    const char* command;
    const char* key;
  };
  // Control-C must interrupt the sleeping foreground program. Control-D at the start of a line
  // must give `cat` an end of file, on which it exits normally.
  for (const Case& c : {Case{"echo started; sh -c 'sleep 100'", "\x03"},
                        Case{"echo started; cat", "\x04"}}) {
    auto [id, channel] = run(c.command);
    ASSERT_TRUE(channel->wait_for_output("started", 10s)) << channel->output();
    // A key that lands while the shell is between fork and exec is caught by
    // the shell and lost, as in any terminal emulator; so the key is pressed
    // again until the program ends. Without the terminal's modes it never would.
    bool ended = false;
    // At most 20 presses with a wait of 500 ms after each, so about 10 s before the case counts as
    // failed.
    for (int press = 0; press < 20 && !ended; ++press) {
      ASSERT_TRUE(terminal_runtime_->write(id, b64(c.key)));
      ended = channel->wait_for_exit(500ms).has_value();
    }
    EXPECT_TRUE(ended) << c.command << ": " << channel->output();
  }
}

// True while the process exists and is not a zombie.
bool running(pid_t pid) {
  // The program name stands in parentheses and may itself contain spaces or a `)`, so the search
  // runs from the end. In `42 (a) b) S 1` the last `)` is followed by a space and then the state,
  // `S`. Text without a `)` counts as not running.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(LaunchTest, KillingTheSupervisorEndsTheWholeGroup) {
  auto record = make_record();
  auto launched = launch(record);
  ASSERT_TRUE(launched);
  auto channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(terminal_runtime_->attach(record.id, channel));
  ASSERT_TRUE(terminal_runtime_->write(record.id, b64("spawn-stubborn\n")));
  ASSERT_TRUE(channel->wait_for_output("stubborn pid=", 10s));
  std::string out = channel->output();
  // 13 is the length of `stubborn pid=`; `stoi` stops at the first character that is not a digit.
  pid_t stubborn = std::stoi(out.substr(out.find("stubborn pid=") + 13));
  ASSERT_TRUE(running(stubborn));

  // SIGKILL cannot be caught, so the supervisor has no chance to clean up and the group's end must
  // come from the watchdog. The 12 s below cover its 5 s grace period with some to spare.
  kill(static_cast<pid_t>(*launched->process_id), SIGKILL);
  // The watchdog sees its connection end: TERM, 5 s, KILL.
  EXPECT_TRUE(wait_until([&] { return !running(stubborn); }, 12s));
  // The session leaves the live table when its stop begins; the record is
  // settled when the stop ends.
  EXPECT_TRUE(wait_until([&] { return session(record.id) == nullptr; }, 15s));
  EXPECT_TRUE(wait_until([&] { return stored(record.id)->status == TerminalStatus::exited; }, 15s));
  auto after = *stored(record.id);
  EXPECT_EQ(after.status, TerminalStatus::exited);
  // The supervisor was killed before the agent had ended, so there is no exit code to record and
  // the field must stay empty.
  EXPECT_FALSE(after.exit_code);
}

}  // namespace
}  // namespace corvanta::testing

namespace corvanta::testing {
namespace {

// True while any member of the group is alive (zombies excepted).
bool group_running(pid_t group) {
  // Linux has no call that lists a group's members, so the whole process table is searched.
  // Entries whose name is not a number are not processes.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path().string() + "/stat");
    auto close = stat.rfind(')');
    // A process may vanish between the listing and the read; it is then passed over.
    if (close == std::string::npos) continue;
    // After the name come the state, the parent and the group: `42 (sh) S 1 40` belongs to group
    // 40. A zombie has already ended and only waits to be reaped, so it does not count.
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    if (state != "Z" && pgrp == std::to_string(group)) return true;
  }
  return false;
}

// The runtime lives in a separate program here because the test must kill the process that hosts
// it and still be there to watch the result.
TEST(AppCrash, KillingTheHostEndsItsTerminalsProcessGroup) {
  TempDir data;
  ProcessOptions options;
  options.env["PATH"] = fake_agents_dir() + ":/usr/bin:/bin";
  options.env["HOME"] = data.path();
  BackgroundProcess host({LAUNCH_HOST, data.path(), corvanta_executable()}, options);
  // The agent's output and the host's own `supervisor=` line are printed independently, so they
  // can come in either order and both are awaited.
  ASSERT_TRUE(wait_until([&] {
    return host.out().find("stubborn pid=") != std::string::npos &&
           host.out().find("supervisor=") != std::string::npos;
  }, 15s)) << host.out() << host.err();
  const std::string out = host.out();
  pid_t stubborn = std::stoi(out.substr(out.find("stubborn pid=") + 13));
  pid_t supervisor = std::stoi(out.substr(out.find("supervisor=") + 11));
  ASSERT_TRUE(running(stubborn));
  ASSERT_TRUE(group_running(supervisor));

  // The host gets no chance to end its sessions, as in a real crash; what follows must happen
  // without it.
  host.signal(SIGKILL);
  ASSERT_TRUE(host.wait(5s));
  // Lease lost: the supervisor drops its watchdog, which sends TERM, waits
  // 5 s, then KILL.
  EXPECT_TRUE(wait_until([&] { return !group_running(supervisor); }, 12s));
  // Checked by pid as well, since the group search would not see the grandchild if it had moved to
  // another group.
  EXPECT_FALSE(running(stubborn));
}

}  // namespace
}  // namespace corvanta::testing
