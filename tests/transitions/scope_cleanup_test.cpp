// Committing stops a scope's terminals: records that cannot be accounted
// for block the change, leftover groups are signalled only with a proven
// identity, a terminal that will not stop stays running, and the
// provider-event tables forget the stopped scope.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "terminals/watchdog/process_group.h"
#include "transition_fixture.h"

namespace corvanta::testing {
namespace {

const char* kRecoveryPrefix =
    "cannot change terminal context until these recovery records are inspected and discarded: ";

// Begins and commits; the commit's result.
Status begin_and_commit(TerminalRuntime& runtime, TransitionKind kind) {
  auto begun = runtime.begin_transition(kind);
  if (!begun) return std::move(begun).take_error();
  return runtime.commit_transition(begun->token);
}

// Puts one leftover that cleanup could stop, `proven`, and a live terminal beside records it can't
// account for, and expects the commit to fail as a whole. The checks after the commit compare with
// the state from just before it.
TEST_F(TransitionTest, UnaccountedRecordsBlockTheChangeBeforeAnythingIsSignalled) {
  auto live = live_terminal(kScope1, "live agent");
  StrayGroup proven;
  StrayGroup reused;
  ASSERT_TRUE(proven.identity() && reused.identity());
  earlier_run(kScope1, "proven leftover", proven.identity());
  // The group is there, but its leader is not the process that was recorded.
  ProcessIdentity mismatched = *reused.identity();
  // Only the start time differs, which is how a process ID handed out again to another process
  // would look.
  mismatched.started_at += 1;
  auto orphaned = earlier_run(kScope1, "reused group", mismatched);
  auto legacy = legacy_record(kScope1, "legacy");
  // Records of another scope don't block a context change.
  auto foreign = legacy_record(kScope2, "foreign legacy");
  // Nor do records of another installation, or records that ended.
  auto elsewhere = earlier_run(kScope1, "elsewhere", mismatched);
  edit_record(elsewhere.id, [](auto& r) { r.device_id = "device-2"; });
  auto ended = legacy_record(kScope1, "ended");
  edit_record(ended.id, [](auto& r) {
    r.status = TerminalStatus::exited;
    r.process_id.reset();
  });

  // The titles in the order of the records' IDs, as the registry holds them.
  auto titles_of = [](std::vector<TerminalRecord> records) {
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.id < b.id; });
    std::string joined;
    for (const auto& record : records) joined += (joined.empty() ? "" : ", ") + record.title;
    return joined;
  };
  // A context change looks only at the bound scope, kScope1, so it names two records. An app
  // restart reaches beyond it and adds `foreign`. `proven` is in neither list, because its
  // identity still matches its process.
  const std::pair<TransitionKind, std::string> cases[] = {
      {TransitionKind::context_change, titles_of({orphaned, legacy})},
      {TransitionKind::app_restart, titles_of({orphaned, legacy, foreign})},
  };
  // Both rounds use the same records and processes, so the second also depends on the first failed
  // commit having given the reservation back and signalled nothing.
  for (const auto& [kind, titles] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto begun = terminal_runtime_->begin_transition(kind);
    ASSERT_TRUE(begun) << begun.error();
    clear_emitted();
    auto registry = [&] {
      auto locked = runtime_->registry.lock();
      return *locked;
    };
    // Taken after begin, which may itself settle records as unknown; only the commit must change
    // nothing.
    const auto before = registry();
    auto committed = terminal_runtime_->commit_transition(begun->token);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), kRecoveryPrefix + titles);

    // Nothing was signalled or changed, and access is back.
    EXPECT_TRUE(proven.alive());
    EXPECT_TRUE(reused.alive());
    EXPECT_TRUE(is_live(live.id));
    EXPECT_TRUE(has_event_token(live.id));
    EXPECT_EQ(registry(), before);
    EXPECT_TRUE(emitted("corvanta-terminal-changed").empty());
    EXPECT_TRUE(prunes().empty());
    EXPECT_FALSE(access().reservation);
    EXPECT_EQ(gate_error(), "");
    EXPECT_TRUE(terminal_runtime_->write(live.id, "aGk="));
  }
}

// The two terminals are stopped by different routes: the leftover has no session in this runtime
// and is reached through its recorded identity, while the live one has a session. Both end as
// stopped, but only the live one is announced.
TEST_F(TransitionTest, AProvenLeftoverGroupIsStoppedSavedAndNotAnnounced) {
  StrayGroup group;
  ASSERT_TRUE(group.identity());
  auto leftover = earlier_run(kScope1, "leftover", group.identity());
  auto live = live_terminal(kScope1, "live agent");

  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun) << begun.error();
  // Begin settled it as still stopping, and it counts as running.
  EXPECT_EQ(stored(leftover.id)->status, TerminalStatus::unknown);
  ASSERT_EQ(begun->terminals.size(), 2u);
  clear_emitted();
  ASSERT_TRUE(terminal_runtime_->commit_transition(begun->token));

  EXPECT_FALSE(group.alive());
  const TerminalRecord after = *stored(leftover.id);
  EXPECT_EQ(after.status, TerminalStatus::stopped);
  EXPECT_EQ(after.stop_reason, StopReason::stopped_by_context_change);
  // A stopped record must not keep pointing at a process, since the ID may later belong to another
  // one.
  EXPECT_FALSE(after.process_identity);
  EXPECT_FALSE(after.process_id);
  EXPECT_FALSE(after.run_nonce);
  EXPECT_FALSE(after.last_error);
  EXPECT_EQ(saved(leftover.id), after);
  EXPECT_EQ(announced_ids(), std::vector<std::string>{live.id});
  EXPECT_EQ(stored(live.id)->status, TerminalStatus::stopped);
}

// Root may signal any process, so a refusal takes two things: a group owned by another user and a
// commit that runs without CAP_KILL. The refused leftover makes the commit fail before the live
// terminal is stopped.
TEST_F(TransitionTest, ALeftoverGroupThatCannotBeSignalledKeepsTheScopeRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a process of another user";
  StrayGroup group(/*other_user=*/true);
  ASSERT_TRUE(group.identity());
  auto leftover = earlier_run(kScope1, "leftover", group.identity());
  auto live = live_terminal(kScope1, "live agent");
  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun) << begun.error();
  clear_emitted();

  Status committed;
  // False means the work was never run, so `committed` would hold only its default value.
  if (!run_without_kill_capability(
          [&] { committed = terminal_runtime_->commit_transition(begun->token); })) {
    GTEST_SKIP() << "could not drop CAP_KILL";
  }
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "could not confirm 1 stale terminal process tree(s) stopped");
  EXPECT_TRUE(group.alive());
  const TerminalRecord after = *stored(leftover.id);
  // The record stays unknown and keeps its identity, so a later attempt can still prove which
  // group it means.
  EXPECT_EQ(after.status, TerminalStatus::unknown);
  EXPECT_EQ(after.last_error,
            "could not signal the watched process group: Operation not permitted (os error 1)");
  EXPECT_EQ(after.process_identity, group.identity());
  EXPECT_EQ(saved(leftover.id), after);
  EXPECT_TRUE(emitted("corvanta-terminal-changed").empty());

  // The live agent of the scope was left alone, and access is back.
  EXPECT_TRUE(is_live(live.id));
  EXPECT_TRUE(has_event_token(live.id));
  EXPECT_EQ(stored(live.id)->status, TerminalStatus::running);
  EXPECT_TRUE(prunes().empty());
  EXPECT_FALSE(access().reservation);
  EXPECT_EQ(gate_error(), "");
}

// One of two terminals fails to stop. The other is still stopped and saved, but the commit as a
// whole fails, so the provider-event tables are left alone and access is given back.
TEST_F(TransitionTest, ALiveTerminalThatWillNotStopStaysRunningAndNothingIsPruned) {
  auto stops = live_terminal(kScope1, "stops");
  auto stays = live_terminal(kScope1, "stays");
  auto stays_session = session(stays.id);
  // An identity that no longer matches its process is never signalled.
  const ProcessIdentity real = stays_session->supervisor;
  // Changes only the session's copy of the identity; the record keeps the right one, which is why
  // the comparison with `stays.process_identity` further down still holds.
  stays_session->supervisor.started_at += 1;
  // Planted for the check at the end: had the tables been pruned, this ID of a stopped terminal
  // would be gone.
  questions_->received_ids().insert("event-1", stops.id);

  auto begun = terminal_runtime_->begin_transition(TransitionKind::app_restart);
  ASSERT_TRUE(begun);
  clear_emitted();
  auto committed = terminal_runtime_->commit_transition(begun->token);
  stays_session->supervisor = real;  // so that the fixture can stop it
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "could not confirm 1 terminal process tree(s) stopped");

  EXPECT_FALSE(is_live(stops.id));
  EXPECT_EQ(stored(stops.id)->status, TerminalStatus::stopped);
  EXPECT_EQ(stored(stops.id)->stop_reason, StopReason::stopped_by_app_quit);

  const TerminalRecord kept = *stored(stays.id);
  EXPECT_EQ(kept.status, TerminalStatus::running);
  EXPECT_EQ(kept.last_error,
            "terminal process identity changed; refusing to signal a possibly reused process "
            "group");
  EXPECT_EQ(kept.process_identity, stays.process_identity);
  EXPECT_EQ(session(stays.id), stays_session);
  EXPECT_TRUE(has_event_token(stays.id));
  EXPECT_TRUE(process_group_exists(real.process_group_id));
  EXPECT_EQ(saved(stays.id), kept);
  std::vector<std::string> announced = announced_ids();
  std::sort(announced.begin(), announced.end());
  std::vector<std::string> both = {stops.id, stays.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(announced, both);

  EXPECT_TRUE(prunes().empty());
  EXPECT_FALSE(questions_->received_ids().insert("event-1", stops.id));
  EXPECT_FALSE(access().reservation);
  EXPECT_EQ(gate_error(), "");
}

// Shows that an unfinished drain is a note on the record rather than a failed stop: the commit
// succeeds, the status is stopped, and last_error tells about the output.
TEST_F(TransitionTest, AStopWhoseOutputDoesNotDrainSaysSo) {
  auto terminal = live_terminal(kScope1, "agent");
  // Holding the terminal's other side open keeps its output from ever ending.
  char name[128];
  ASSERT_EQ(session(terminal.id)->pump->with_master(
                [&](int fd) { return ::ptsname_r(fd, name, sizeof name); }),
            0);
  const int held = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  // The descriptor must outlast this call: closed sooner, it would let the output end and the
  // drain finish.
  auto committed = begin_and_commit(*terminal_runtime_, TransitionKind::app_quit);
  ::close(held);
  ASSERT_TRUE(committed) << committed.error();
  const TerminalRecord after = *stored(terminal.id);
  EXPECT_EQ(after.status, TerminalStatus::stopped);
  EXPECT_EQ(after.stop_reason, StopReason::stopped_by_app_quit);
  EXPECT_EQ(after.last_error, "terminal stopped, but its final output did not finish draining");
  EXPECT_EQ(saved(terminal.id), after);
  // It did stop, so the tables are pruned all the same.
  EXPECT_EQ(prunes().size(), 1u);
}

TEST_F(TransitionTest, AFailedSaveFailsTheCommitAndPrunesNothing) {
  auto live = live_terminal(kScope1, "agent");
  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun);
  // The directory does not exist, so writing the history fails. The path changes after begin so
  // that only the commit meets it.
  runtime_->history_path = home_.file("missing-dir/terminals.json");
  auto committed = terminal_runtime_->commit_transition(begun->token);
  // Put back before the assertions, since a failing ASSERT leaves the test at once and the fixture
  // still has to clean up.
  runtime_->history_path = runtime_->data_dir + "/terminals.json";
  ASSERT_FALSE(committed);
  EXPECT_TRUE(prunes().empty());
  EXPECT_FALSE(access().reservation);
  EXPECT_TRUE(access().access_open);
}

// Fills the tables for two scopes alike, then commits twice: a context change that must remove
// only kScope1's events, and an app restart that must remove the rest.
TEST_F(TransitionTest, CommittingForgetsTheStoppedScopesProviderEvents) {
  auto mine = live_terminal(kScope1, "mine");
  auto theirs = live_terminal(kScope2, "theirs");

  struct Events {
    std::string logged, settled, waiting;
  };
  auto feed = [&](const TerminalRecord& record) {
    Events events;
    ProviderEventEnvelope plain = envelope(record, "turn.completed");
    ProviderEventEnvelope settled = envelope(record, "turn.completed");
    ProviderEventEnvelope waiting = envelope(record, "input.permission-requested");
    for (const ProviderEventEnvelope* sent : {&plain, &settled, &waiting}) {
      // True means that the ID was new. The same call later serves as a probe: false when the ID
      // is still remembered, true when it was forgotten.
      EXPECT_TRUE(questions_->received_ids().insert(sent->id, record.id));
    }
    // The three events end in different states: `plain` is accepted and left, `settled` is
    // accepted and then settled, and `waiting` is held for an answer.
    questions_->accept_provider_event(*terminal_runtime_, plain, record);
    questions_->accept_provider_event(*terminal_runtime_, settled, record);
    auto held = questions_->accept_provider_event(*terminal_runtime_, waiting, record);
    EXPECT_EQ(held.outcome, EventAcceptance::Outcome::waiting) << waiting.kind;
    questions_->settle_provider_event(*terminal_runtime_, settled.id, record.id, true);
    return Events{plain.id, settled.id, waiting.id};
  };
  const Events mine_events = feed(mine);
  const Events their_events = feed(theirs);
  // The settled set remembers an ID exactly while settling it again announces nothing.
  auto still_settled = [&](const TerminalRecord& record, const std::string& id) {
    // Compares the number of announcements before and after. Asking is itself a settle call, so a
    // false answer need not repeat for the same ID.
    const std::size_t before = emitted(std::string(kProviderEventSettledName)).size();
    questions_->settle_provider_event(*terminal_runtime_, id, record.id, true);
    return emitted(std::string(kProviderEventSettledName)).size() == before;
  };

  auto change = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(change);
  ASSERT_TRUE(terminal_runtime_->commit_transition(change->token));
  ASSERT_EQ(prunes().size(), 1u);
  EXPECT_EQ(prunes()[0].first, kScope1);
  EXPECT_TRUE(prunes()[0].second.count(mine.id));
  EXPECT_FALSE(prunes()[0].second.count(theirs.id));

  for (const auto& id : {mine_events.logged, mine_events.settled, mine_events.waiting}) {
    EXPECT_EQ(questions_->find_event(id), nullptr) << id;
    // This puts the ID back into the received set, so that set is not empty before the restart
    // below.
    EXPECT_TRUE(questions_->received_ids().insert(id, mine.id)) << id;
  }
  EXPECT_FALSE(still_settled(mine, mine_events.settled));
  for (const auto& id : {their_events.logged, their_events.settled, their_events.waiting}) {
    EXPECT_NE(questions_->find_event(id), nullptr) << id;
    EXPECT_FALSE(questions_->received_ids().insert(id, theirs.id)) << id;
  }
  EXPECT_TRUE(still_settled(theirs, their_events.settled));
  // Three events were accepted for `theirs` and one was settled, which leaves `plain` and
  // `waiting`: 3 - 1 = 2.
  EXPECT_EQ(questions_->pending_events({theirs.id}).size(), 2u);

  // A whole-device commit empties every table.
  ASSERT_TRUE(terminal_runtime_->finalize_transition(change->token));
  set_access(kScope2, true);
  auto restart = begin_and_commit(*terminal_runtime_, TransitionKind::app_restart);
  ASSERT_TRUE(restart) << restart.error();
  ASSERT_EQ(prunes().size(), 2u);
  // No scope means the whole device, so the prune is not limited to the scope bound just above.
  EXPECT_EQ(prunes()[1].first, std::nullopt);
  for (const auto& id : {their_events.logged, their_events.settled, their_events.waiting}) {
    EXPECT_EQ(questions_->find_event(id), nullptr) << id;
  }
  // Zero also covers kScope1's IDs, which the probes above inserted again.
  EXPECT_EQ(questions_->received_ids().size(), 0u);
  EXPECT_FALSE(still_settled(theirs, their_events.settled));
}

}  // namespace
}  // namespace corvanta::testing
