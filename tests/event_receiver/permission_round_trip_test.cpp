// A permission request end to end: a fake Claude Code in a real terminal
// under the supervisor runs the hook bridge from its project settings, the
// receiver holds the request, the user answers it through the commands, and
// the agent shows the decision.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "launch_fixture.h"
#include "terminals/event_receiver/event_receiver.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/questions/question_commands.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The quoted variable is left for the shell that runs the hook to expand. The text ends in a space
// so that the delivery mode can be appended directly.
constexpr const char* kHookCommand =
    "\"$CORVANTA_TERMINAL_HOOK_BIN\" --terminal-hook --provider claude-code --delivery ";

// Every hook the bridge maps, the permission request blocking, as the
// plug-in setup writes them for Claude Code.
Json claude_settings() {
  // Builds the list for one event: a single group with a single command. The matcher is written
  // only when given, so the permission entry has "matcher": "*" and the others have no such
  // member.
  auto entry = [](const char* delivery, std::optional<const char*> matcher) {
    Json group = Json::object();
    if (matcher) group["matcher"] = *matcher;
    group["hooks"] = Json::array(
        {Json{{"type", "command"}, {"command", kHookCommand + std::string(delivery)}, {"timeout", 600}}});
    return Json::array({group});
  };
  return Json{{"hooks",
               {{"SessionStart", entry("async", std::nullopt)},
                {"UserPromptSubmit", entry("async", std::nullopt)},
                {"PermissionRequest", entry("blocking", "*")},
                {"Stop", entry("async", std::nullopt)}}}};
}

// Joins the launched terminals of LaunchTest to a receiver on a real loopback socket, and records
// what the runtime emits. One ProviderQuestions object is shared by the runtime, the receiver and
// the answering commands, so an answer given in a test finds the request the receiver is holding.
class PermissionRoundTripTest : public LaunchTest {
 protected:
  // The order matters: the settings file is there before an agent starts, the emitter and question
  // hooks are set before the receiver can take an event, and the endpoint comes last because its
  // port is known only after binding.
  void SetUp() override {
    LaunchTest::SetUp();
    std::filesystem::create_directories(home_.file("project/.claude"));
    // Resolves symbolic links, so that the path can be compared with the working directory the
    // agent reports. The folder must exist by now, or canonical throws.
    project_ = std::filesystem::canonical(home_.file("project")).string();
    write_file(project_ + "/.claude/settings.json", json_pretty(claude_settings()));

    // Events may arrive on another thread than the test's, so the list is written under the same
    // lock that emitted reads it with.
    terminal_runtime_->set_event_emitter([this](std::string_view name, const Json& payload) {
      std::lock_guard lock(lock_);
      emitted_.emplace_back(std::string(name), payload);
    });
    // Wired as the application's start-up wires them.
    questions_ = std::make_shared<ProviderQuestions>(answer_wait());
    // The runtime gets hooks onto the same questions object as the receiver; this is how archiving
    // a terminal can end a question that is still waiting.
    terminal_runtime_->set_question_hooks(question_hooks_for(questions_));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Loopback only, with the port left at zero so that the system picks a free one and parallel
    // runs do not collide. getsockname then writes the chosen port back into `address`, where the
    // endpoint URL takes it from.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto started = EventReceiver::start(fd, terminal_runtime_, questions_);
    ASSERT_TRUE(started) << started.error();
    receiver_ = std::move(started).value();
    set_event_endpoint("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                       "/v1/terminal-events");
  }

  void TearDown() override {
    // Agents and their hooks end with their terminals, before the receiver.
    LaunchTest::TearDown();
    receiver_.reset();
  }

  // Virtual so that a subclass can shorten the wait. SetUp reads it, at which point the object is
  // fully built and the override applies.
  virtual std::chrono::milliseconds answer_wait() const { return kAnswerWait; }

  // The working directory is the project folder, which is where the hook settings were written.
  CreateTerminalInput create_input(TerminalProvider provider) const {
    CreateTerminalInput input;
    input.workspace_id = "workspace-1";
    input.provider = provider;
    input.cwd = project_;
    return input;
  }

  /// A fake Claude Code running in the project folder, its output on a channel.
  TerminalRecord start_claude() {
    // Failures use EXPECT and an empty record, since ASSERT cannot be used in a function that
    // returns a value.
    auto launched = terminal_runtime_->create(create_input(TerminalProvider::claude_code));
    EXPECT_TRUE(launched) << launched.error();
    if (!launched) return {};
    TerminalRecord record = *launched;
    channel_ = std::make_shared<RecordingChannel>();
    auto attached = terminal_runtime_->attach(record.id, channel_);
    EXPECT_TRUE(attached) << attached.error();
    // A prompt sent before the agent is ready might be lost, so the tests get the record only
    // after its ready line has been looked for.
    EXPECT_TRUE(channel_->wait_for_output("fake-claude ready", 20s)) << channel_->output();
    return record;
  }

  // Returns copies made under the lock, so callers can go through them while more events arrive.
  std::vector<Json> emitted(std::string_view name) {
    std::lock_guard lock(lock_);
    std::vector<Json> payloads;
    for (const auto& [event, payload] : emitted_) {
      if (event == name) payloads.push_back(payload);
    }
    return payloads;
  }

  /// The provider events of `kind` so far.
  std::vector<Json> events_of_kind(const std::string& kind) {
    std::vector<Json> found;
    for (const auto& event : emitted(kProviderEventName)) {
      if (event["kind"] == kind) found.push_back(event);
    }
    return found;
  }

  /// Waits for the `count`th provider event of `kind` and returns it.
  Json wait_for_event(const std::string& kind, std::size_t count = 1) {
    // `count` starts at one: a count of 2 waits until two events of the kind exist and returns the
    // one at index 1. On a timeout the result is a null Json, which is why callers check is_object
    // before reading members.
    const bool arrived = wait_until([&] { return events_of_kind(kind).size() >= count; }, 20s);
    EXPECT_TRUE(arrived) << "no " << kind << " event; terminal output:\n" << channel_->output();
    return arrived ? events_of_kind(kind)[count - 1] : Json();
  }

  // Returns every settlement of the question and not just the first, so that tests can notice one
  // that settles twice.
  std::vector<Json> settled(const Json& event_id) {
    std::vector<Json> found;
    for (const auto& payload : emitted(kProviderEventSettledName)) {
      if (payload["eventId"] == event_id) found.push_back(payload);
    }
    return found;
  }

  /// The IDs terminal_provider_events lists for the workspace.
  std::vector<std::string> listed() {
    auto events = terminal_provider_events(*terminal_runtime_, *questions_, "workspace-1");
    EXPECT_TRUE(events) << events.error();
    std::vector<std::string> ids;
    if (events) {
      for (const auto& event : *events) ids.push_back(event["id"]);
    }
    return ids;
  }

  // The ID must be a JSON string; get throws for any other type.
  static bool contains(const std::vector<std::string>& ids, const Json& id) {
    return std::find(ids.begin(), ids.end(), id.get<std::string>()) != ids.end();
  }

  std::string project_;
  std::shared_ptr<ProviderQuestions> questions_;
  std::unique_ptr<EventReceiver> receiver_;
  std::shared_ptr<RecordingChannel> channel_;

 private:
  // Guards emitted_, which the emitter fills while the tests read it.
  std::mutex lock_;
  std::vector<std::pair<std::string, Json>> emitted_;
};

// Two decisions are made one after the other in the same terminal, so the second also shows that
// the agent and the question list are usable again after the first.
TEST_F(PermissionRoundTripTest, TheUsersDecisionReachesTheAgentThroughTheHookBridge) {
  const TerminalRecord record = start_claude();
  const Json started = wait_for_event("session.started");
  EXPECT_EQ(started["session"]["id"], *record.provider_session_id);

  struct Case {
    const char* command;
    ProviderDecision decision;
    const char* shown;
  };
  // The texts in the last column must differ: the output keeps growing, so in the second round
  // "permission allowed" is already there and could prove nothing.
  const Case cases[] = {
      {"rm -rf build", ProviderDecision{"allow", std::nullopt, nullptr}, "permission allowed"},
      {"git push --force", ProviderDecision{"deny", "not on main", nullptr},
       "permission denied: not on main"},
  };
  // Counts the prompts sent so far. Events pile up over both rounds, so round two waits for the
  // second question and the second completed turn.
  std::size_t turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ++turn;
    // Sent as the user interface sends a prompt: a bracketed paste.
    ASSERT_TRUE(terminal_runtime_->prompt(record.id, std::string("ask-permission ") + c.command));
    const Json question = wait_for_event("input.permission-requested", turn);
    ASSERT_TRUE(question.is_object());
    EXPECT_EQ(question["provider"], "claude-code");
    EXPECT_EQ(question["blocking"], true);
    // Compares the whole object, so a missing or additional member fails as well.
    EXPECT_EQ(question["terminal"],
              (Json{{"id", record.id},
                    {"scopeId", "scope-1"},
                    {"channelId", record.channel_id},
                    {"workspaceId", "workspace-1"}}));
    EXPECT_EQ(question["session"]["id"], *record.provider_session_id);
    EXPECT_EQ(question["session"]["cwd"], project_);
    EXPECT_EQ(question["event"]["tool_name"], "Bash");
    EXPECT_EQ(question["event"]["tool_input"]["command"], c.command);
    EXPECT_FALSE(question["event"].contains("transcript_path"));
    EXPECT_EQ(events_of_kind("turn.prompt-submitted").size(), turn);

    // The agent holds its turn until the user decides.
    EXPECT_TRUE(contains(listed(), question["id"]));
    // The decision must not show yet; otherwise the agent would have gone on without waiting for
    // the user.
    EXPECT_EQ(channel_->output().find(c.shown), std::string::npos);
    ASSERT_TRUE(terminal_answer_event(*terminal_runtime_, *questions_, question["id"], c.decision));
    // The terminal ends its lines with "\r\n". Including it makes sure that the text was printed
    // as a complete line.
    ASSERT_TRUE(channel_->wait_for_output(std::string(c.shown) + "\r\n", 20s))
        << channel_->output();

    // The turn ends after the decision, and the question settled once.
    wait_for_event("turn.completed", turn);
    // Looked up only after the turn has completed, so a settlement that came twice along the way
    // would be counted.
    auto once = settled(question["id"]);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0]["resolution"], "answered");
    EXPECT_EQ(once[0]["terminalId"], record.id);
    EXPECT_FALSE(contains(listed(), question["id"]));
  }
  // Index 0 is the first round, the one that was allowed.
  EXPECT_EQ(events_of_kind("turn.completed")[0]["event"]["last_assistant_message"],
            "permission allowed");
}

TEST_F(PermissionRoundTripTest, ArchivingTheTerminalEndsItsWaitingQuestion) {
  const TerminalRecord record = start_claude();
  ASSERT_TRUE(terminal_runtime_->prompt(record.id, "ask-permission make deploy"));
  const Json question = wait_for_event("input.permission-requested");
  ASSERT_TRUE(question.is_object());
  // Read while the agent is still running, so that the check after archiving knows which process
  // group to look for.
  const std::uint32_t group = stored(record.id)->process_identity->process_group_id;

  auto archived = terminal_runtime_->archive(record.id);
  ASSERT_TRUE(archived) << archived.error();
  // The hook bridge belonged to the agent's process group and ended with it.
  EXPECT_FALSE(process_group_exists(group));
  EXPECT_TRUE(listed().empty());
  // A late answer must fail with this message and not be taken as delivered.
  EXPECT_EQ(terminal_answer_event(*terminal_runtime_, *questions_, question["id"],
                                  ProviderDecision{"allow", std::nullopt, nullptr})
                .error(),
            "this terminal question is no longer waiting for an answer");
  // However the wait ended, the question never settles as answered, nor twice.
  auto ended = settled(question["id"]);
  // None or one is accepted, since the wait can end in more than one way when the hook's process
  // goes away. If there is one, it has to be a dismissal.
  ASSERT_LE(ended.size(), 1u);
  if (!ended.empty()) {
    EXPECT_EQ(ended[0]["resolution"], "dismissed");
  }
}

TEST_F(PermissionRoundTripTest, CodexAsksThroughItsHooksFile) {
  // Codex reads its hooks from ~/.codex/hooks.json; HOME is the test's own.
  const std::string codex_home = home_.file(".codex");
  std::filesystem::create_directories(codex_home);
  std::string settings = json_compact(claude_settings());
  // Turns the provider argument of all four commands into "codex"; 11 is the length of
  // "claude-code". Searching on from `at` ends, because the replacement does not contain the text
  // searched for.
  for (std::size_t at = settings.find("claude-code"); at != std::string::npos;
       at = settings.find("claude-code", at)) {
    settings.replace(at, 11, "codex");
  }
  // Written before the agent is launched, so that it finds the hooks when it starts.
  write_file(codex_home + "/hooks.json", settings);

  // Launches and attaches by hand, because start_claude is bound to the other provider and its
  // ready line.
  auto launched = terminal_runtime_->create(create_input(TerminalProvider::codex));
  ASSERT_TRUE(launched) << launched.error();
  const TerminalRecord record = *launched;
  channel_ = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(terminal_runtime_->attach(record.id, channel_));

  ASSERT_TRUE(terminal_runtime_->prompt(record.id, "ask-permission cargo publish"));
  const Json question = wait_for_event("input.permission-requested");
  ASSERT_TRUE(question.is_object());
  EXPECT_EQ(question["provider"], "codex");
  EXPECT_EQ(question["terminal"]["id"], record.id);
  EXPECT_EQ(question["event"]["tool_input"]["command"], "cargo publish");
  ASSERT_TRUE(terminal_answer_event(*terminal_runtime_, *questions_, question["id"],
                                    ProviderDecision{"allow", std::nullopt, nullptr}));
  EXPECT_TRUE(channel_->wait_for_output("permission allowed\r\n", 20s)) << channel_->output();
  EXPECT_EQ(settled(question["id"]).size(), 1u);
}

// A question nobody answers in time.
class UnansweredPermissionTest : public PermissionRoundTripTest {
 protected:
  // SetUp hands this to ProviderQuestions, so a held request is given up after 1.5 seconds, while
  // the tests' own waits allow 20.
  std::chrono::milliseconds answer_wait() const override { return 1500ms; }
};

// The timeout must leave nothing behind: the agent finishes its turn, the question settles once as
// dismissed, it leaves the list, and an answer that comes afterwards is refused.
TEST_F(UnansweredPermissionTest, TheAgentGoesOnWithoutADecision) {
  const TerminalRecord record = start_claude();
  ASSERT_TRUE(terminal_runtime_->prompt(record.id, "ask-permission make deploy"));
  const Json question = wait_for_event("input.permission-requested");
  ASSERT_TRUE(question.is_object());

  // The bridge got no answer (204) and printed nothing for the agent.
  ASSERT_TRUE(channel_->wait_for_output("permission: no decision\r\n", 20s)) << channel_->output();
  // Waiting for the end of the turn first gives a second settlement the time to show up before
  // they are counted.
  wait_for_event("turn.completed");
  auto ended = settled(question["id"]);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["resolution"], "dismissed");
  EXPECT_FALSE(contains(listed(), question["id"]));
  EXPECT_EQ(terminal_answer_event(*terminal_runtime_, *questions_, question["id"],
                                  ProviderDecision{"allow", std::nullopt, nullptr})
                .error(),
            "this terminal question is no longer waiting for an answer");
}

}  // namespace
}  // namespace corvanta::testing
