// The quit guard: quitting asks before it stops running agents, a refusal
// keeps everything running, a failed stop keeps the application open with a
// notice, and the final exit stops whatever is left. The UI is a command
// bridge client that answers the dialog.
#include "app/quit_guard.h"

#include <functional>
#include <future>

#include "lifecycle_fixture.h"
#include "shell_test_client.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta::testing {
namespace {

const char* kConfirmTitle = "Stop terminals and quit?";
const std::string kPreamble =
    " before quitting. Running sessions stay ready to reopen; an uncertain recovery record "
    "safely blocks quit.\n\n";

class QuitGuardTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    shell_ = std::make_unique<RunningShell>();
    guard_ = std::make_unique<QuitGuard>(shell_->shell(), terminal_runtime_,
                                         [this] { ++link_stops_; });
  }

  void TearDown() override {
    client_.reset();
    // The shell's exit hook may still call the guard.
    shell_.reset();
    guard_.reset();
    LifecycleTest::TearDown();
  }

  void serve() {
    if (serving_) return;
    serving_ = true;
    shell_->run();
  }

  IpcClient& connect() {
    serve();
    client_ = std::make_unique<IpcClient>(*shell_, ui_credentials(*shell_));
    // The bridge counts the client a moment after the handshake.
    EXPECT_TRUE(wait_until([&] { return shell_->shell().connected_clients() == 1; }));
    return *client_;
  }

  TerminalRecord live_terminal(const std::string& title) {
    CreateTerminalInput input = create_input();
    input.title = title;
    auto created = terminal_runtime_->create(input);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : TerminalRecord{};
  }

  /// True when the next frame the client gets is the answer to a new call,
  /// so nothing (no dialog) was sent before it.
  bool nothing_was_sent() {
    client_->send(Json{{"id", 99}, {"cmd", "shell:store_get"}, {"args", {{"key", "x"}}}});
    return client_->next()["id"] == 99;
  }

  /// Asks to quit on another thread, as the shell's exit thread would; the
  /// dialog goes to `client_`.
  std::future<bool> request_exit() {
    return std::async(std::launch::async, [this] { return guard_->exit_requested(); });
  }

  bool reserved() { return host_->access().reserved; }

  std::string gate_error() {
    auto ticket = terminal_runtime_->gate();
    return ticket ? std::string() : ticket.error();
  }

  std::unique_ptr<RunningShell> shell_;
  std::unique_ptr<QuitGuard> guard_;
  std::unique_ptr<IpcClient> client_;
  std::atomic<int> link_stops_{0};
  bool serving_ = false;
};

TEST_F(QuitGuardTest, WithNothingRunningItQuitsWithoutAsking) {
  connect();
  stopped_record();
  EXPECT_TRUE(guard_->exit_requested());
  EXPECT_TRUE(nothing_was_sent());
  // The committed reservation stays, so nothing starts before the end.
  ASSERT_TRUE(reserved());
  EXPECT_TRUE(host_->access().committed);
  EXPECT_TRUE(host_->access().whole_device);
  EXPECT_EQ(gate_error(), "terminal access is paused during the account transition");
}

TEST_F(QuitGuardTest, OneRunningTerminalIsNamedInTheSingularAndStoppedOnConsent) {
  IpcClient& client = connect();
  auto agent = live_terminal("Build agent");
  const auto group = agent.process_identity->process_group_id;

  auto decision = request_exit();
  Json asked = client.next();
  const Json expected = {
      {"request", asked["request"]},
      {"kind", "confirm"},
      {"title", kConfirmTitle},
      {"message", "Corvanta must settle 1 active or recovery-needed terminal session" + kPreamble +
                      "\u2022 Build agent"},
      {"buttons", {"Stop and quit", "Cancel"}}};
  EXPECT_EQ(asked, expected);
  client.send(Json{{"response", asked["request"]}, {"result", "Stop and quit"}});
  EXPECT_TRUE(decision.get());

  EXPECT_FALSE(is_live(agent.id));
  EXPECT_FALSE(process_group_exists(group));
  EXPECT_EQ(stored(agent.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(agent.id)->stop_reason, StopReason::stopped_by_app_quit);
  ASSERT_TRUE(reserved());
  EXPECT_TRUE(host_->access().committed);
}

TEST_F(QuitGuardTest, AnythingButConsentKeepsTheTerminalsAndTheAppRunning) {
  IpcClient& client = connect();
  auto newer = live_terminal("Newer");
  auto older = live_terminal("Older");
  edit_record(older.id, [](auto& r) { r.created_at = 1; });
  const std::string message = "Corvanta must settle 2 active or recovery-needed terminal sessions" +
                              kPreamble + "\u2022 Older\n\u2022 Newer";

  const Json answers[] = {"Cancel", nullptr, "stop and quit", Json::object()};
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    auto decision = request_exit();
    Json asked = client.next();
    EXPECT_EQ(asked["title"], kConfirmTitle);
    EXPECT_EQ(asked["message"], message);
    client.send(Json{{"response", asked["request"]}, {"result", answer}});
    EXPECT_FALSE(decision.get());

    EXPECT_FALSE(reserved());
    EXPECT_EQ(gate_error(), "");
    for (const auto& record : {newer, older}) {
      EXPECT_TRUE(is_live(record.id));
      EXPECT_EQ(stored(record.id)->status, TerminalStatus::running);
      // They accept input again.
      EXPECT_TRUE(terminal_runtime_->write(record.id, "aGk="));
    }
  }

  // A UI that goes away without answering declines too.
  auto decision = request_exit();
  client.next();
  client.close();
  EXPECT_FALSE(decision.get());
  EXPECT_TRUE(is_live(newer.id));
  EXPECT_EQ(gate_error(), "");
}

TEST_F(QuitGuardTest, AFailedStopKeepsTheAppOpenWithANotice) {
  IpcClient& client = connect();
  struct Case {
    const char* name;
    std::function<void(const TerminalRecord& agent)> arrange;
    std::string message;
  };
  std::string legacy_id;
  const Case cases[] = {
      {"a record that cannot be accounted for",
       [&](const TerminalRecord&) {
         // A legacy record of an earlier run.
         TerminalRecord legacy = stopped_record();
         legacy_id = legacy.id;
         edit_record(legacy.id, [](auto& r) {
           r.title = "Legacy";
           r.status = TerminalStatus::running;
           r.launch_guard_version = 0;
           r.process_id = 55;
           r.exit_code.reset();
           r.created_at = 1;
         });
       },
       "cannot change terminal context until these recovery records are inspected and "
       "discarded: Legacy"},
      {"a terminal that will not stop",
       [&](const TerminalRecord& agent) {
         // An identity that no longer matches its process is never signalled.
         host_->spoil_supervisor(agent.id);
       },
       "could not confirm 1 terminal process tree(s) stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = live_terminal("Agent");
    c.arrange(agent);

    auto decision = request_exit();
    Json asked = client.next();
    EXPECT_EQ(asked["title"], kConfirmTitle);
    client.send(Json{{"response", asked["request"]}, {"result", "Stop and quit"}});
    EXPECT_FALSE(decision.get());

    Json notice = client.next();
    EXPECT_EQ(notice["kind"], "message");
    EXPECT_EQ(notice["title"], "Some terminals are still running");
    EXPECT_EQ(notice["message"], c.message);
    EXPECT_TRUE(is_live(agent.id));
    EXPECT_FALSE(reserved());
    EXPECT_EQ(gate_error(), "");
    // The next case starts without this one's earlier-run record.
    if (!legacy_id.empty()) host_->erase_record(legacy_id);
    legacy_id.clear();
  }
  // Lets the fixture stop the second case's agent.
  host_->restore_supervisors();
}

TEST_F(QuitGuardTest, AQuitTakesOverAWaitingAccountChangeAndCancellingRestoresAccess) {
  IpcClient& client = connect();
  auto agent = live_terminal("Agent");
  auto waiting = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(waiting);

  auto decision = request_exit();
  Json asked = client.next();
  EXPECT_EQ(asked["title"], kConfirmTitle);
  client.send(Json{{"response", asked["request"]}, {"result", "Cancel"}});
  EXPECT_FALSE(decision.get());

  // Access is as it was before the account change began; its token is spent.
  EXPECT_FALSE(reserved());
  EXPECT_EQ(gate_error(), "");
  EXPECT_EQ(terminal_runtime_->commit_transition(waiting->token).error(),
            "terminal transition reservation was not found");
  EXPECT_TRUE(is_live(agent.id));
}

TEST_F(QuitGuardTest, AFailedBeginKeepsTheAppOpenWithANotice) {
  IpcClient& client = connect();
  // A record of a crashed run must be settled and saved first, and cannot be.
  TerminalRecord crashed = stopped_record();
  edit_record(crashed.id, [](auto& r) {
    r.status = TerminalStatus::running;
    r.exit_code.reset();
  });
  host_->set_history_path(home_.file("missing-dir/terminals.json"));
  auto save_failure = terminal_runtime_->save_history();
  ASSERT_FALSE(save_failure);

  EXPECT_FALSE(guard_->exit_requested());
  Json notice = client.next();
  EXPECT_EQ(notice["kind"], "message");
  EXPECT_EQ(notice["title"], "Terminal transition in progress");
  EXPECT_EQ(notice["message"], save_failure.error());
  EXPECT_FALSE(reserved());
  EXPECT_EQ(gate_error(), "");
}

TEST_F(QuitGuardTest, WithoutAUiASecondRequestSoonAfterIsConsent) {
  serve();
  auto agent = live_terminal("Agent");
  ASSERT_EQ(shell_->shell().connected_clients(), 0u);

  EXPECT_FALSE(guard_->exit_requested());
  EXPECT_TRUE(is_live(agent.id));
  EXPECT_FALSE(reserved());
  EXPECT_EQ(gate_error(), "");

  EXPECT_TRUE(guard_->exit_requested());
  EXPECT_FALSE(is_live(agent.id));
  EXPECT_EQ(stored(agent.id)->stop_reason, StopReason::stopped_by_app_quit);
}

TEST_F(QuitGuardTest, ARefusalInTheUiIsNotTurnedIntoConsentByALaterRequest) {
  serve();
  auto agent = live_terminal("Agent");
  // Nobody to ask: turned down, and a second request soon after would consent.
  EXPECT_FALSE(guard_->exit_requested());

  // A UI comes and the user declines.
  IpcClient& client = connect();
  auto decision = request_exit();
  Json asked = client.next();
  client.send(Json{{"response", asked["request"]}, {"result", "Cancel"}});
  EXPECT_FALSE(decision.get());

  // The UI goes away; the next request asks afresh instead of taking the
  // earlier silence as consent.
  client.close();
  ASSERT_TRUE(wait_until([&] { return shell_->shell().connected_clients() == 0; }));
  EXPECT_FALSE(guard_->exit_requested());
  EXPECT_TRUE(is_live(agent.id));
  EXPECT_EQ(gate_error(), "");
}

TEST_F(QuitGuardTest, DisabledTerminalsNeverAsk) {
  connect();
  host_->set_enabled(false);
  EXPECT_TRUE(guard_->exit_requested());
  EXPECT_TRUE(nothing_was_sent());
  guard_->exited();
  EXPECT_EQ(link_stops_.load(), 1);
  EXPECT_FALSE(file_exists(host_->history_path()));
  host_->set_enabled(true);

  QuitGuard without_runtime(shell_->shell(), nullptr, nullptr);
  EXPECT_TRUE(without_runtime.exit_requested());
  without_runtime.exited();
}

TEST_F(QuitGuardTest, QuittingThroughTheShellStopsTheLinkAndTheTerminals) {
  guard_->install();
  IpcClient& client = connect();
  auto agent = live_terminal("Agent");

  client.send(Json{{"id", 1}, {"cmd", "shell:exit"}});
  Json asked = client.next();
  ASSERT_EQ(asked["title"], kConfirmTitle) << asked;
  client.send(Json{{"response", asked["request"]}, {"result", "Stop and quit"}});
  EXPECT_EQ(shell_->wait_for_exit(std::chrono::seconds(20)), shell::ExitKind::quit);
  EXPECT_EQ(link_stops_.load(), 1);
  EXPECT_FALSE(is_live(agent.id));
  EXPECT_EQ(stored(agent.id)->stop_reason, StopReason::stopped_by_app_quit);
  client.drop();
}

TEST_F(QuitGuardTest, TheFinalExitStopsWhatIsStillRunning) {
  guard_->install();
  serve();
  auto agent = live_terminal("Agent");
  const auto group = agent.process_identity->process_group_id;
  // The loop ends without an exit request (the shell is going away).
  shell_->shell().stop();
  EXPECT_EQ(shell_->wait_for_exit(std::chrono::seconds(20)), shell::ExitKind::quit);
  EXPECT_EQ(link_stops_.load(), 1);
  EXPECT_FALSE(is_live(agent.id));
  EXPECT_FALSE(process_group_exists(group));
  EXPECT_EQ(stored(agent.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(agent.id)->stop_reason, StopReason::stopped_by_app_quit);
}

}  // namespace
}  // namespace corvanta::testing
