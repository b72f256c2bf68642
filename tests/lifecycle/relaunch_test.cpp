// Reopening a terminal (resuming its session where the CLI can) and
// starting a fresh session in it.
#include <unistd.h>

#include "common/uuid.h"
#include "lifecycle_fixture.h"

namespace corvanta::testing {
namespace {

TEST_F(LifecycleTest, ReopeningALiveTerminalLaunchesNothing) {
  auto created = terminal_runtime_->create(create_input());
  ASSERT_TRUE(created) << created.error();
  // The fake agent records its start some time after create returns. Without this wait the count
  // at the end could be taken too early and prove nothing.
  ASSERT_TRUE(wait_for_agent_starts(1));
  auto live = session(created->id);
  // Drops what create announced, so that an empty list afterwards speaks for the reopen alone.
  clear_announced();

  auto reopened = terminal_runtime_->reopen(created->id, 40, 100);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*reopened, *stored(created->id));
  // The same session pointer shows that the live session was kept and not replaced by an equal
  // one.
  EXPECT_EQ(session(created->id), live);
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(agent_starts().size(), 1u);
}

// One row of the reopen test: what the record has saved and what the CLI's help admits to,
// followed by the arguments and the flag expected after the launch.
struct ResumeCase {
  const char* name;
  TerminalProvider provider;
  std::optional<std::string> session_id;
  bool established;
  const char* help;                  // FAKE_AGENT_HELP
  std::vector<std::string> args;     // "{new}" stands for a fresh session ID
  bool resumable;                    // resumeCapabilityVerified afterwards
};

TEST_F(LifecycleTest, ReopenResumesOnlyAnEstablishedSessionTheCliCanResume) {
  const std::string claude_id = "6f2d3c1e-8a4b-4c5d-9e7f-0a1b2c3d4e5f";
  // Resuming takes three things: a saved ID, the established mark and a CLI that offers it. Where
  // one is missing, claude gets a new ID through "--session-id", while codex is started with its
  // plain arguments. The flag reports the CLI alone, so it stays true for a session that was never
  // established and is false just for the help without "--resume".
  const std::vector<ResumeCase> cases = {
      {"claude established", TerminalProvider::claude_code, claude_id, true, "",
       {"--resume", claude_id}, true},
      {"claude never established", TerminalProvider::claude_code, claude_id, false, "",
       {"--session-id", "{new}"}, true},
      {"claude help without --resume", TerminalProvider::claude_code, claude_id, true,
       "no-resume", {"--session-id", "{new}"}, false},
      {"codex established", TerminalProvider::codex, "thread-1", true, "",
       {"--no-daemon", "resume", "thread-1"},
       true},
      {"codex never established", TerminalProvider::codex, "thread-1", false, "", {"--no-daemon"},
       true},
      {"cursor established", TerminalProvider::cursor, "chat-9", true, "", {"--resume", "chat-9"},
       true},
      {"codex without a saved ID", TerminalProvider::codex, std::nullopt, true, "",
       {"--no-daemon"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, also when empty, because the "no-resume" of one row would otherwise still
    // apply to the rows after it.
    set_env("FAKE_AGENT_HELP", c.help);
    TerminalRecord record = stopped_record(c.provider);
    edit_record(record.id, [&](TerminalRecord& r) {
      r.provider_session_id = c.session_id;
      r.provider_session_established = c.established;
      r.stop_reason = StopReason::stopped_by_app_quit;
    });
    // All rows append to the same file, so the wait has to be relative: the third row begins with
    // 2 starts and waits for 3.
    const std::size_t starts_before = agent_starts().size();

    auto reopened = terminal_runtime_->reopen(record.id, std::nullopt, std::nullopt);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->status, TerminalStatus::running);
    EXPECT_FALSE(reopened->stop_reason);
    EXPECT_EQ(reopened->resume_capability_verified, c.resumable);
    ASSERT_TRUE(wait_for_agent_starts(starts_before + 1));
    std::vector<std::string> expected = c.args;
    // The new ID isn't known in advance. It is taken from the returned record, after checking that
    // it is a UUID, differs from the old one and isn't marked established, and then has to appear
    // in the arguments the agent really received.
    for (auto& arg : expected) {
      if (arg != "{new}") continue;
      ASSERT_TRUE(reopened->provider_session_id);
      EXPECT_NE(*reopened->provider_session_id, claude_id);
      EXPECT_TRUE(parse_uuid(*reopened->provider_session_id));
      EXPECT_FALSE(reopened->provider_session_established);
      arg = *reopened->provider_session_id;
    }
    EXPECT_EQ(agent_starts().back()["args"], Json(expected));
    // claude is left out because its ID is replaced whenever it can't resume. For the others the
    // saved value must be unchanged, including the row that has none.
    if (c.provider != TerminalProvider::claude_code) {
      EXPECT_EQ(reopened->provider_session_id, c.session_id);  // other IDs are kept
    }
  }
}

TEST_F(LifecycleTest, ReopenAndStartNewRefuseWhatTheyMustNotStart) {
  // Each record below is fit to start but for one trait, so each refusal can be traced to that
  // trait: provider, status, process group, scope or purpose.
  auto shell = stopped_record(TerminalProvider::shell);
  auto unknown = stopped_record();
  edit_record(unknown.id, [](auto& r) { r.status = TerminalStatus::unknown; });
  auto stopping = stopped_record();
  // Its process group is the test's own, which certainly exists.
  edit_record(stopping.id, [](auto& r) {
    // The status already says stopped, yet the existing group has to block the start: the old
    // processes may still be at work in the folder.
    r.status = TerminalStatus::stopped;
    r.process_identity = ProcessIdentity{1, static_cast<std::uint32_t>(getpgrp()), 1, "/x"};
  });
  auto foreign = stopped_record();
  edit_record(foreign.id, [](auto& r) { r.scope_id = "scope-2"; });
  auto setup = stopped_record(TerminalProvider::cursor);
  edit_record(setup.id, [](auto& r) { r.purpose = TerminalPurpose::plugin_setup; });

  const std::string cannot_prove =
      "Corvanta cannot prove how this stale terminal stopped; use the explicit "
      "discard-and-start-new recovery";
  const std::string still_stopping =
      "the previous terminal process tree is still stopping; retry after its crash watchdog "
      "finishes";
  auto reopen = [&](const std::string& id) {
    return terminal_runtime_->reopen(id, std::nullopt, std::nullopt);
  };
  auto start_new = [&](const std::string& id) {
    return terminal_runtime_->start_new(id, std::nullopt, std::nullopt);
  };
  EXPECT_EQ(reopen(shell.id).error(),
            "legacy generic shell records cannot be reopened in Terminal Pelloran v1");
  EXPECT_EQ(reopen(unknown.id).error(), cannot_prove);
  EXPECT_EQ(reopen(stopping.id).error(), still_stopping);
  // A record of another scope gives the same answer as an ID that doesn't exist, so the caller
  // can't tell that it is there.
  EXPECT_EQ(reopen(foreign.id).error(), "terminal not found");
  EXPECT_EQ(reopen("no-such-terminal").error(), "terminal not found");

  const std::string unsupported = "this terminal does not support starting a provider session";
  // Provider and purpose lead to one message here, while reopen has its own wording for shell
  // records.
  EXPECT_EQ(start_new(shell.id).error(), unsupported);
  EXPECT_EQ(start_new(setup.id).error(), unsupported);
  EXPECT_EQ(start_new(unknown.id).error(), cannot_prove);
  EXPECT_EQ(start_new(stopping.id).error(), still_stopping);
  EXPECT_EQ(start_new(foreign.id).error(), "terminal not found");

  // A refusal must leave no trace. An announcement or an agent start would mean that work began
  // before the checks were done.
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(agent_starts().empty());
}

TEST_F(LifecycleTest, StartNewBeginsAFreshSession) {
  const std::string old_id = "6f2d3c1e-8a4b-4c5d-9e7f-0a1b2c3d4e5f";
  auto claude = stopped_record(TerminalProvider::claude_code);
  // Everything an earlier run can leave behind is filled in, so the checks below show that each
  // value is replaced or cleared. The established mark matters most: reopen would resume this
  // session, start_new must not.
  edit_record(claude.id, [&](auto& r) {
    r.provider_session_id = old_id;
    r.provider_session_established = true;
    r.exit_code = 2;
    r.last_error = "earlier trouble";
    r.stop_reason = StopReason::stopped_after_app_crash;
  });
  auto started = terminal_runtime_->start_new(claude.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->provider_session_id);
  EXPECT_NE(*started->provider_session_id, old_id);
  EXPECT_FALSE(started->provider_session_established);
  EXPECT_FALSE(started->exit_code);
  EXPECT_FALSE(started->last_error);
  EXPECT_FALSE(started->stop_reason);
  ASSERT_TRUE(wait_for_agent_starts(1));
  // Compares with the ID in the returned record, so the record and the agent have to agree on the
  // same session.
  EXPECT_EQ(agent_starts()[0]["args"], Json({"--session-id", *started->provider_session_id}));

  auto codex = stopped_record(TerminalProvider::codex);
  edit_record(codex.id, [](auto& r) {
    r.provider_session_id = "thread-1";
    r.provider_session_established = true;
  });
  auto fresh = terminal_runtime_->start_new(codex.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error();
  // codex is given no ID at its start, so the old "thread-1" must be gone and nothing takes its
  // place, unlike claude above.
  EXPECT_FALSE(fresh->provider_session_id);
  ASSERT_TRUE(wait_for_agent_starts(2));
  // Index 1 is certain to be codex, because the claude start was waited for before this launch.
  // Json::array keeps the single argument an array however the braces would be resolved.
  EXPECT_EQ(agent_starts()[1]["args"], Json::array({"--no-daemon"}));

  // The codex terminal is running now. start_new refuses a live terminal, where reopen would
  // return its record unchanged.
  auto live = terminal_runtime_->start_new(codex.id, std::nullopt, std::nullopt);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), "stop this terminal before starting a new provider session");
}

}  // namespace
}  // namespace corvanta::testing
