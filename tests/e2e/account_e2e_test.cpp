// Accounts end to end: the real executable verifies users against the
// development backend, runs the fake agents in terminals of their scope,
// goes through context transitions and asks the UI before quitting.
#include <gtest/gtest.h>
#include <signal.h>

#include "signed_in_app.h"

namespace corvanta::e2e {
namespace {

const char* const kPaused = "terminal access is paused during the account transition";
// Answered for a token that was never issued, was replaced by a later transition, or was used up
// by a finalize or a refused commit.
const char* const kNoReservation = "terminal transition reservation was not found";

// Helpers on top of the base fixture, whose app already has `user` bound when a test begins. Call
// `start_terminal` before `echoes` and give both the same channel number, since the echo is looked
// for in that channel's output.
class AccountE2E : public SignedInApp {
 protected:
  /// Creates a terminal, attaches on `channel` and waits for its running record.
  std::string start_terminal(const std::string& title, std::uint64_t channel) {
    Json record = create(*ui, title);
    std::string id = record.value("id", "");
    ui->ok("terminal_attach", attach_args(id, channel));
    EXPECT_TRUE(ui->take_event("corvanta-terminal-changed", record_with(id, "running")));
    return id;
  }

  /// Types a line and waits for the agent's echo of it.
  bool echoes(const std::string& id, std::uint64_t channel, const std::string& line) {
    // A refused write returns false without waiting for output. Use a different line for each
    // call, so that an earlier echo cannot pass for the new one.
    auto reply = ui->call("terminal_write", write_args(id, line + "\n"));
    return reply.value("ok", false) && ui->wait_for_output(channel, "got: " + line);
  }

  /// The process ID of the first agent started, once it has started; 0 if none does.
  pid_t first_agent() {
    std::vector<pid_t> pids;
    // Each poll overwrites `pids`, so the list that ended the wait is the one read below. Callers
    // must rule out 0 before they use the result as a process ID.
    testing::wait_until([&] { return !(pids = app.agent_pids()).empty(); });
    return pids.empty() ? 0 : pids.front();
  }

  // The reply carries the `token` that commit, cancel and finalize ask for, and the `terminals`
  // the transition would affect.
  Json begin(const std::string& kind) {
    return ui->ok("terminal_begin_transition", {{"kind", kind}});
  }
  Json token_args(const Json& begun) { return {{"token", begun.value("token", "")}}; }
  // Sees only workspace `ws-1` of the bound user's scope, so "absent" can also mean that the
  // terminal belongs to someone else. Call it while access is open: `terminal_list` is refused
  // during a transition.
  std::string listed_status(const std::string& id) {
    for (const auto& record : ui->ok("terminal_list", {{"workspaceId", "ws-1"}})) {
      if (record["id"] == id) return record["status"];
    }
    return "absent";
  }
};

TEST_F(AccountE2E, BoundUserRunsAnAgentAndSeesItsEcho) {
  // A second bind of the same user changes nothing and tells who it is.
  Json bound = bind_principal(*ui, backend, user);
  EXPECT_EQ(bound, (Json{{"scopeId", scope_id_of(backend.origin(), user.user_id)},
                         {"userId", user.user_id}}));
  EXPECT_EQ(ui->ok("terminal_list", {{"workspaceId", "ws-1"}}), Json::array());

  // The spaces around the title are there to be trimmed; the record must say "Echo agent".
  Json record = create(*ui, "  Echo agent  ");
  const std::string id = record["id"];
  EXPECT_EQ(record["status"], "running");
  EXPECT_EQ(record["title"], "Echo agent");
  EXPECT_EQ(record["scopeId"], bound["scopeId"]);
  EXPECT_EQ(record["channelId"], "terminal:" + id);

  Json attached = ui->ok("terminal_attach", attach_args(id, 1));
  EXPECT_EQ(attached["terminal"]["id"], id);
  EXPECT_TRUE(attached["subscriptionId"].is_string());
  EXPECT_TRUE(echoes(id, 1, "hello from the UI"));
  // The agent's first line came before the echo: in the snapshot or the stream.
  const std::string seen =
      base64_decode(attached.value("outputBase64", "")).value_or("") + ui->channel_output(1);
  EXPECT_NE(seen.find("fake-codex ready"), std::string::npos) << seen;

  Json listed = ui->ok("terminal_list", {{"workspaceId", "ws-1"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  // The list is filtered by workspace, while `terminal_running` below takes no workspace at all.
  EXPECT_EQ(ui->ok("terminal_list", {{"workspaceId", "ws-2"}}), Json::array());
  EXPECT_EQ(ui->ok("terminal_running").size(), 1u);

  // The agent's own exit reaches the channel and the record.
  ui->ok("terminal_write", write_args(id, "exit 3\n"));
  // The exit arrives asynchronously, so the frames received so far are searched again on each
  // poll. The first `exited` frame decides, and its code must be the 3 typed above.
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& frame : ui->channel_frames()) {
      if (frame["message"].value("event", "") == "exited") return frame["message"]["data"]["exitCode"] == 3;
    }
    return false;
  }));
  auto exited = ui->take_event("corvanta-terminal-changed", record_with(id, "exited"));
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["exitCode"], 3);
}

TEST_F(AccountE2E, ReservationsPauseAccessUntilCancelled) {
  const std::string id = start_terminal("Reserved", 1);
  // Each round cancels its own reservation at the end, so the next kind starts with none waiting.
  for (const std::string kind : {"context_change", "app_restart", "app_quit"}) {
    SCOPED_TRACE(kind);
    Json begun = begin(kind);
    ASSERT_EQ(begun["terminals"].size(), 1u) << begun;
    EXPECT_EQ(begun["terminals"][0]["id"], id);
    EXPECT_EQ(ui->error("terminal_list", {{"workspaceId", "ws-1"}}), kPaused);
    // Unlike `terminal_list`, this call answers with an empty list during a pause instead of an
    // error, so an empty answer does not prove that no agent runs.
    EXPECT_EQ(ui->ok("terminal_running"), Json::array());
    EXPECT_EQ(ui->error("terminal_bind_principal",
                        {{"apiBaseUrl", backend.base_url()}, {"accessToken", user.access_token}}),
              "a confirmed terminal transition is already in progress");
    // A context change cannot replace a waiting transition of any kind. Only `app_quit` is shown
    // doing that, at the end of this test.
    EXPECT_EQ(ui->error("terminal_begin_transition", {{"kind", "context_change"}}),
              "another terminal transition is awaiting confirmation");
    // Nothing has been committed yet. A context change is told to commit first, while the restart
    // and quit kinds are refused finalizing as such.
    EXPECT_EQ(ui->error("terminal_finalize_transition", token_args(begun)),
              kind == "context_change" ? "terminal transition must be committed before it is finalized"
                                       : "only a context transition can be finalized in-process");
    // A wrong token must leave the reservation alone: the right one still cancels it on the next
    // line.
    EXPECT_EQ(ui->error("terminal_cancel_transition", {{"token", "not-the-token"}}), kNoReservation);
    EXPECT_EQ(ui->ok("terminal_cancel_transition", token_args(begun)), Json());
    EXPECT_TRUE(echoes(id, 1, "still here after " + kind));
  }
  // An app_quit begun over a waiting context change replaces it; cancelling
  // it restores access as it was before both.
  Json first = begin("context_change");
  Json quit = begin("app_quit");
  // The replaced token is dead, so only the quit's token can reopen access.
  EXPECT_EQ(ui->error("terminal_cancel_transition", token_args(first)), kNoReservation);
  ui->ok("terminal_cancel_transition", token_args(quit));
  EXPECT_EQ(listed_status(id), "running");
}

TEST_F(AccountE2E, CommittedContextChangeStopsTheScopeAndFinalizeUnbinds) {
  const std::string id = start_terminal("Context", 1);
  // Taken before the commit, which ends the agent; afterwards there would be no process left to
  // find and watch.
  const pid_t agent = first_agent();
  ASSERT_GT(agent, 0);
  Json begun = begin("context_change");
  EXPECT_EQ(ui->ok("terminal_commit_transition", token_args(begun)), Json());
  auto stopped = ui->take_event("corvanta-terminal-changed", record_with(id, "stopped"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["stopReason"], "stopped_by_context_change");
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(agent); }));
  // A second commit does nothing; access stays closed until finalize unbinds.
  EXPECT_EQ(ui->ok("terminal_commit_transition", token_args(begun)), Json());
  EXPECT_EQ(ui->error("terminal_list", {{"workspaceId", "ws-1"}}), kPaused);
  EXPECT_EQ(ui->ok("terminal_finalize_transition", token_args(begun)), Json());
  // Finalizing leaves no user bound, and that state gives the same error as a pause. Only the next
  // bind reopens access.
  EXPECT_EQ(ui->error("terminal_list", {{"workspaceId", "ws-1"}}), kPaused);
  EXPECT_EQ(ui->error("terminal_finalize_transition", token_args(begun)), kNoReservation);

  bind_principal(*ui, backend, user);
  // The record outlives the unbinding: the same user gets the same scope back, with the terminal
  // listed as stopped.
  EXPECT_EQ(listed_status(id), "stopped");
}

TEST_F(AccountE2E, CommittedRestartStopsEveryScopeAndCancelReopensAccess) {
  const std::string id = start_terminal("Restart", 1);
  Json begun = begin("app_restart");
  EXPECT_EQ(ui->ok("terminal_commit_transition", token_args(begun)), Json());
  auto stopped = ui->take_event("corvanta-terminal-changed", record_with(id, "stopped"));
  ASSERT_TRUE(stopped);
  // A restart shares its stop reason with quitting; a context change is recorded as
  // `stopped_by_context_change` instead.
  EXPECT_EQ((*stopped)["stopReason"], "stopped_by_app_quit");
  // The app is still running after the commit, so access has to stay closed or a terminal could be
  // started again in the middle of the restart.
  EXPECT_EQ(ui->error("terminal_reopen", {{"terminalId", id}}), kPaused);
  EXPECT_EQ(ui->error("terminal_finalize_transition", token_args(begun)),
            "only a context transition can be finalized in-process");
  // Cancelling after the commit restores access; what stopped stays stopped.
  EXPECT_EQ(ui->ok("terminal_cancel_transition", token_args(begun)), Json());
  EXPECT_EQ(listed_status(id), "stopped");
  // Reopening works on the existing record, so a terminal stopped by the commit can run again
  // under its old ID.
  Json reopened = ui->ok("terminal_reopen", {{"terminalId", id}});
  EXPECT_EQ(reopened["status"], "running");
}

TEST_F(AccountE2E, BindingAnotherUserStopsTheOldScopesTerminals) {
  const std::string id = start_terminal("Ada's agent", 1);
  const pid_t agent = first_agent();
  ASSERT_GT(agent, 0);

  SignedInUser other = backend.sign_in("grace@example.test");
  // No transition is begun here: binding a different user stops the old scope's terminals by
  // itself, with the same stop reason as a committed context change.
  Json bound = bind_principal(*ui, backend, other);
  EXPECT_EQ(bound["scopeId"], scope_id_of(backend.origin(), other.user_id));
  auto stopped = ui->take_event("corvanta-terminal-changed", record_with(id, "stopped"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["stopReason"], "stopped_by_context_change");
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(agent); }));

  // The new user sees nothing of the old scope.
  EXPECT_EQ(ui->ok("terminal_list", {{"workspaceId", "ws-1"}}), Json::array());
  // Even with the exact ID, a terminal of another scope gets the answer of one that does not
  // exist.
  EXPECT_EQ(ui->error("terminal_attach", attach_args(id, 2)), "terminal not found");

  // Switching back shows that the first user's record was kept, and that returning does not
  // restart the agent.
  bind_principal(*ui, backend, user);
  EXPECT_EQ(listed_status(id), "stopped");
}

TEST_F(AccountE2E, RejectedAndSignedOutSessionsBindNothing) {
  // The fixture has already bound with this token, so the revocation shows up only when the
  // backend is asked about it again.
  auto revoked = backend.request("POST", "/__test/tokens/revoke",
                                 Json{{"accessToken", user.access_token}});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  const Json args = {{"apiBaseUrl", backend.base_url()}, {"accessToken", user.access_token}};
  EXPECT_EQ(ui->error("terminal_bind_principal", args),
            "the backend rejected the desktop session (HTTP 401)");
  // The token is still revoked, but this prepared 200 answer with a null session takes the place
  // of the 401. The bind therefore gets past the status check and fails on the missing session.
  auto canned = backend.request(
      "POST", "/__test/responses",
      Json{{"path", "/api/auth/session"}, {"status", 200}, {"json", {{"session", nullptr}}}});
  ASSERT_EQ(canned.status / 100, 2) << canned.body;
  EXPECT_EQ(ui->error("terminal_bind_principal", args), "the backend session is signed out");
  // The earlier binding stands.
  EXPECT_EQ(ui->ok("terminal_list", {{"workspaceId", "ws-1"}}), Json::array());
}

// A record from an earlier run that the desktop cannot account for: no
// process identity, written before identities existed.
Json legacy_record(const std::string& id, const std::string& scope, const std::string& device,
                   const std::string& cwd) {
  // Saved as `running`, but reported as `unknown` once the app has loaded it. The `createdAt` of 1
  // puts it ahead of any terminal created during the test.
  return Json{{"id", id},           {"scopeId", scope},        {"deviceId", device},
              {"workspaceId", "ws-1"}, {"channelId", "terminal:" + id}, {"title", "Old agent"},
              {"provider", "codex"}, {"cwd", cwd},             {"status", "running"},
              {"processId", 999999}, {"createdAt", 1},         {"updatedAt", 2}};
}

// Does without the fixture because the history must be on disk before the app starts. Locals are
// destroyed in reverse order, so `ui` and `app` go before the home folder and the backend they
// use.
TEST(AccountRecoveryE2E, RecoveryRecordBlocksTheCommitUntilDiscarded) {
  DevBackend backend;
  SignedInUser user = backend.sign_in("ada@example.test");
  testing::TempDir home;
  const std::string data_dir = AppUnderTest::data_dir_of(home.path());
  std::filesystem::create_directories(data_dir);
  const std::string device = "0f8e2c1a-4b6d-4e8f-9a1b-2c3d4e5f6a7b";
  const std::string legacy = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";
  // The record below carries this same device ID and the scope ID of the user who signs in, which
  // ties it to this installation and account.
  testing::write_file(data_dir + "/terminal-device-id", device);
  Json history = {{"version", 1},
                  {"terminals", Json::array({legacy_record(legacy,
                                                           scope_id_of(backend.origin(), user.user_id),
                                                           device, project_folder(home.path()))})},
                  {"outputs", Json::array()}};
  testing::write_file(data_dir + "/terminals.json", json_pretty(history));

  // Start the app only now: the device ID and history written above are what it finds at start-up.
  AppUnderTest app(AppOptions{home.path(), {}});
  auto ui = app.connect();
  bind_principal(*ui, backend, user);
  Json live = ui->ok("terminal_create",
                     codex_input("ws-1", project_folder(home.path()), "Live agent"));
  const std::string live_id = live.value("id", "");
  ui->ok("terminal_attach", attach_args(live_id, 1));

  Json begun = ui->ok("terminal_begin_transition", {{"kind", "context_change"}});
  ASSERT_EQ(begun["terminals"].size(), 2u) << begun;
  EXPECT_EQ(begun["terminals"][0]["id"], legacy);  // oldest first
  EXPECT_EQ(begun["terminals"][0]["status"], "unknown");
  // The uncertain record blocks the whole commit, so the live terminal is not stopped either. The
  // refusal also uses up the reservation, which is why the cancel below finds none.
  EXPECT_EQ(ui->error("terminal_commit_transition", {{"token", begun["token"]}}),
            "cannot change terminal context until these recovery records are inspected and "
            "discarded: Old agent");
  // Nothing was stopped and access is back.
  ui->ok("terminal_write", write_args(live_id, "after the refusal\n"));
  EXPECT_TRUE(ui->wait_for_output(1, "got: after the refusal"));
  EXPECT_EQ(ui->error("terminal_cancel_transition", {{"token", begun["token"]}}), kNoReservation);

  // Quitting asks about both, and the same record keeps the app open.
  app.signal(SIGTERM);
  auto asked = ui->take_request();
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["message"],
            "Corvanta must settle 2 active or recovery-needed terminal sessions before quitting. "
            "Running sessions stay ready to reopen; an uncertain recovery record safely blocks "
            "quit.\n\n\u2022 Old agent\n\u2022 Live agent");
  ui->respond((*asked)["request"], "Stop and quit");
  // Agreeing to quit meets the same obstacle as the commit above, so a second request explains it
  // in the same words and the app keeps running.
  auto told = ui->take_request();
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["kind"], "message");
  EXPECT_EQ((*told)["title"], "Some terminals are still running");
  EXPECT_EQ((*told)["message"],
            "cannot change terminal context until these recovery records are inspected and "
            "discarded: Old agent");
  ui->ok("terminal_write", write_args(live_id, "after the quit refusal\n"));
  EXPECT_TRUE(ui->wait_for_output(1, "got: after the quit refusal"));

  EXPECT_EQ(ui->ok("terminal_discard_unknown", {{"terminalId", legacy}}), Json());
  begun = ui->ok("terminal_begin_transition", {{"kind", "context_change"}});
  // With the old record discarded only the live terminal is left, and the commit that was refused
  // before now goes through.
  ASSERT_EQ(begun["terminals"].size(), 1u);
  EXPECT_EQ(ui->ok("terminal_commit_transition", {{"token", begun["token"]}}), Json());
  auto stopped = ui->take_event("corvanta-terminal-changed", record_with(live_id, "stopped"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["stopReason"], "stopped_by_context_change");
}

// Quits twice: the first attempt is cancelled and must leave the agent untouched, the second is
// confirmed and must end it and the app.
TEST_F(AccountE2E, QuitAsksOnceForTheRunningTerminalAndCancelKeepsIt) {
  const std::string id = start_terminal("Quit probe", 1);
  const pid_t agent = first_agent();
  ASSERT_GT(agent, 0);

  app.signal(SIGTERM);
  auto asked = ui->take_request();
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["kind"], "confirm");
  EXPECT_EQ((*asked)["title"], "Stop terminals and quit?");
  EXPECT_EQ((*asked)["message"],
            "Corvanta must settle 1 active or recovery-needed terminal session before quitting. "
            "Running sessions stay ready to reopen; an uncertain recovery record safely blocks "
            "quit.\n\n\u2022 Quit probe");
  EXPECT_EQ((*asked)["buttons"], Json::array({"Stop and quit", "Cancel"}));
  ui->respond((*asked)["request"], "Cancel");

  // The terminal keeps running and takes input again.
  EXPECT_TRUE(echoes(id, 1, "still running after cancel"));
  EXPECT_TRUE(process_alive(agent));
  EXPECT_EQ(listed_status(id), "running");

  // The cancelled attempt leaves nothing behind that would suppress the question; a new signal
  // asks again.
  app.signal(SIGTERM);
  asked = ui->take_request();
  ASSERT_TRUE(asked);
  ui->respond((*asked)["request"], "Stop and quit");
  auto exited = app.wait_exit(30s);
  ASSERT_TRUE(exited) << app.err();
  EXPECT_EQ(exited->exit_code, 0) << exited->err;
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(agent); }));
  // Read after the app has exited, so this is the final state a later start would load.
  auto saved = parse_json_strict(testing::read_file(app.data_dir() + "/terminals.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["terminals"].size(), 1u);
  EXPECT_EQ((*saved)["terminals"][0]["status"], "stopped");
  EXPECT_EQ((*saved)["terminals"][0]["stopReason"], "stopped_by_app_quit");
}

// With nobody to ask, the quit guard points at the app, but never repeats
// the one-time address (which is spent anyway).
TEST_F(AccountE2E, QuitWithoutAUiNamesTheOriginNotTheAddress) {
  start_terminal("Quit without UI", 1);
  // Closing the connection and dropping the client leaves the app with a running terminal and no
  // UI to put the question to.
  ui->close();
  ui.reset();
  auto exited = app.stop();
  EXPECT_EQ(exited.exit_code, 0) << exited.err;
  // Read after the exit, so it holds the start-up announcement as well as everything printed while
  // quitting.
  const std::string err = app.err();
  const std::string origin = "http://127.0.0.1:" + std::to_string(app.port());
  EXPECT_NE(err.find("Confirm in the app at " + origin + ", or ask to quit again"),
            std::string::npos)
      << err;
  // Only the start-up announcement names a token.
  const auto first = err.find("token=");
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from `first + 1` skips the match already found, so any hit here would be a second
  // token in the output.
  EXPECT_EQ(err.find("token=", first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace corvanta::e2e
