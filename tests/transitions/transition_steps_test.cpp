// Begin, commit, cancel and finalize of the three transition kinds: what
// each collects, the reservation it leaves, the access it closes and
// restores, and tokens that name nothing.
#include <unistd.h>

#include "common/uuid.h"
#include "terminals/watchdog/process_group.h"
#include "transition_fixture.h"

namespace corvanta::testing {
namespace {

// Takes the runtime through begin, commit, cancel and finalize with live fake agents in two
// scopes, and checks the records, the access state and the emitted events after the steps. A test
// begins a transition, carries the returned token into the later steps and compares the
// reservation in access() with what begin gave back. Order matters: finalize succeeds only after a
// commit and only for a context change, while cancel works both before and after a commit. The
// helper here reduces records to their IDs in the given order, so one comparison checks both the
// selection and the sorting.
std::vector<std::string> ids_of(const std::vector<TerminalRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.id);
  return ids;
}

TEST_F(TransitionTest, BeginCollectsTheRunningTerminalsOfItsKindOldestFirst) {
  auto first = live_terminal(kScope1, "first");
  auto second = live_terminal(kScope1, "second");
  auto other_scope = live_terminal(kScope2, "other scope");
  // The second is older than the first.
  edit_record(second.id, [](auto& r) { r.created_at = 10; });
  edit_record(first.id, [](auto& r) { r.created_at = 20; });
  // 15 lies between the two ages in the other scope, so a whole-device list has to interleave the
  // scopes: 10, 15, 20 gives second, other_scope, first. A list grouped by scope would fail.
  edit_record(other_scope.id, [](auto& r) { r.created_at = 15; });
  // Not running, and running but on another installation: never collected.
  stopped_record();
  TerminalRecord elsewhere = stopped_record();
  edit_record(elsewhere.id, [](auto& r) {
    r.device_id = "device-2";
    // getpgrp() is the test's own process group, so the group in this identity does exist; the
    // record must be left out all the same.
    r.process_identity = ProcessIdentity{1, static_cast<std::uint32_t>(getpgrp()), 1, "/x"};
  });

  struct Case {
    TransitionKind kind;
    std::optional<std::string> principal;
    std::vector<std::string> expected;
  };
  // A context change collects the principal's scope alone, and nothing when no principal is bound.
  // The two whole-device kinds collect both scopes, whether or not there is a principal.
  const Case cases[] = {
      {TransitionKind::context_change, kScope1, {second.id, first.id}},
      {TransitionKind::context_change, kScope2, {other_scope.id}},
      {TransitionKind::context_change, std::nullopt, {}},
      {TransitionKind::app_restart, kScope1, {second.id, other_scope.id, first.id}},
      {TransitionKind::app_quit, std::nullopt, {second.id, other_scope.id, first.id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << " "
                                    << c.principal.value_or("no principal"));
    // Access is open exactly when a principal is bound, so c.principal.has_value() also predicts
    // restore_access and the access that the cancel below brings back.
    set_access(c.principal, c.principal.has_value());
    auto begun = terminal_runtime_->begin_transition(c.kind);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(ids_of(begun->terminals), c.expected);
    EXPECT_TRUE(parse_uuid(begun->token)) << begun->token;

    const Json json = transition_begun_json(*begun);
    ASSERT_EQ(json.size(), 2u);
    // Sorted keys would put "terminals" before "token", so this also pins that the JSON keeps its
    // insertion order.
    EXPECT_EQ(json.begin().key(), "token");
    EXPECT_EQ(json["token"], begun->token);
    EXPECT_EQ(json["terminals"].size(), c.expected.size());
    // The context change without a principal has no first element to index.
    if (!c.expected.empty()) {
      EXPECT_EQ(json["terminals"][0], record_to_json(begun->terminals[0]));
    }

    const AccessState state = access();
    EXPECT_FALSE(state.access_open);
    EXPECT_EQ(state.principal_scope, c.principal);
    ASSERT_TRUE(state.reservation);
    EXPECT_EQ(state.reservation->token, begun->token);
    // The scope is recorded for whole-device kinds too: a restart begun under scope-1 still holds
    // scope-1. It is whole_device, not an empty scope, that tells the kinds apart.
    EXPECT_EQ(state.reservation->scope, c.principal);
    EXPECT_EQ(state.reservation->restore_access, c.principal.has_value());
    EXPECT_FALSE(state.reservation->committed);
    EXPECT_EQ(state.reservation->whole_device, c.kind != TransitionKind::context_change);

    // Cancelling removes the reservation and brings back the access that restore_access recorded:
    // open for the cases with a principal, still closed for the two without.
    ASSERT_TRUE(terminal_runtime_->cancel_transition(begun->token));
    EXPECT_FALSE(access().reservation);
    EXPECT_EQ(access().access_open, c.principal.has_value());
  }
  // Beginning stopped nothing.
  for (const auto& record : {first, second, other_scope}) EXPECT_TRUE(is_live(record.id));
}

TEST_F(TransitionTest, OnlyAQuitMayReplaceAWaitingTransition) {
  auto terminal = live_terminal(kScope1, "agent");
  auto waiting = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(waiting) << waiting.error();

  for (auto kind : {TransitionKind::context_change, TransitionKind::app_restart}) {
    auto refused = terminal_runtime_->begin_transition(kind);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another terminal transition is awaiting confirmation");
    // A refused begin must leave the waiting reservation in place, or the token already handed out
    // could no longer be confirmed.
    EXPECT_EQ(access().reservation->token, waiting->token);
  }

  // The quit takes over and remembers that access was open before the first.
  auto quit = terminal_runtime_->begin_transition(TransitionKind::app_quit);
  ASSERT_TRUE(quit) << quit.error();
  EXPECT_NE(quit->token, waiting->token);
  EXPECT_EQ(ids_of(quit->terminals), std::vector<std::string>{terminal.id});
  // Access was already closed when the quit began, so recording the current access_open would
  // store false, and a cancel would leave the terminals paused. The flag has to come from the
  // replaced reservation.
  EXPECT_TRUE(access().reservation->restore_access);
  EXPECT_TRUE(access().reservation->whole_device);

  // A quit may replace a quit too.
  auto again = terminal_runtime_->begin_transition(TransitionKind::app_quit);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(access().reservation->restore_access);

  // Replacing a reservation ends its token at once. Both old tokens are tried with commit as well,
  // and the agent must still be alive afterwards.
  for (const auto& stale : {waiting->token, quit->token}) {
    EXPECT_EQ(terminal_runtime_->cancel_transition(stale).error(), kNotFound);
    EXPECT_EQ(terminal_runtime_->commit_transition(stale).error(), kNotFound);
  }
  EXPECT_TRUE(is_live(terminal.id));
  ASSERT_TRUE(terminal_runtime_->cancel_transition(again->token));
  EXPECT_TRUE(access().access_open);
  EXPECT_EQ(gate_error(), "");
}

TEST_F(TransitionTest, StaleOrWrongTokensChangeNothing) {
  auto terminal = live_terminal(kScope1, "agent");
  using Step = Status (TerminalRuntime::*)(std::string_view);
  // Member pointers let the same loops run all three steps, and the name tells which one failed.
  const std::pair<const char*, Step> steps[] = {
      {"commit", &TerminalRuntime::commit_transition},
      {"cancel", &TerminalRuntime::cancel_transition},
      {"finalize", &TerminalRuntime::finalize_transition},
  };
  // Without any reservation.
  for (const auto& [name, step] : steps) {
    // The extra parentheses are required, since a call binds tighter than `.*`.
    EXPECT_EQ(((*terminal_runtime_).*step)(new_uuid()).error(), kNotFound) << name;
  }
  EXPECT_TRUE(access().access_open);

  // Leaves behind a token that was once valid, while a newer reservation is waiting; it is the
  // first of the wrong tokens below.
  auto cancelled = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(terminal_runtime_->cancel_transition(cancelled->token));
  auto current = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(current);
  const AccessState reserved = access();

  // The last entry is the current token plus one space, so tokens have to match exactly, without
  // trimming. The empty string must not pass for "whatever is waiting" either.
  const std::string wrong_tokens[] = {cancelled->token, new_uuid(), "", current->token + " "};
  for (const auto& token : wrong_tokens) {
    for (const auto& [name, step] : steps) {
      auto result = ((*terminal_runtime_).*step)(token);
      ASSERT_FALSE(result) << name << " " << token;
      EXPECT_EQ(result.error(), kNotFound) << name << " " << token;
      const AccessState after = access();
      EXPECT_EQ(after.reservation->token, reserved.reservation->token);
      EXPECT_FALSE(after.reservation->committed);
      EXPECT_FALSE(after.access_open);
      EXPECT_EQ(after.principal_scope, reserved.principal_scope);
    }
  }
  EXPECT_TRUE(is_live(terminal.id));
  // Compares the record with the copy taken at its creation, as an agent that is still alive does
  // not prove that its record was left alone.
  EXPECT_EQ(*stored(terminal.id), terminal);
}

TEST_F(TransitionTest, AReservationPausesEveryTerminalOperationAndThePrincipal) {
  auto terminal = live_terminal(kScope1, "agent");
  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun);

  // Run once before and once after the commit, because the pause has to be the same in both states
  // of the reservation.
  auto paused_while_reserved = [&] {
    // Generic because the operations return different result types. A success becomes "", which
    // then fails the comparison with kPaused instead of asking a successful result for its error.
    auto error = [](const auto& result) { return result ? std::string() : result.error(); };
    const std::pair<const char*, std::string> operations[] = {
        {"gate", gate_error()},
        {"write", error(terminal_runtime_->write(terminal.id, "aGk="))},
        {"list", error(terminal_runtime_->list("workspace-1"))},
        {"create", error(terminal_runtime_->create(create_input()))},
        {"archive", error(terminal_runtime_->archive(terminal.id))},
    };
    for (const auto& [name, message] : operations) EXPECT_EQ(message, kPaused) << name;
    // running() differs from the other calls: it succeeds with an empty list instead of an error,
    // even before the commit, when the agent is still alive.
    auto running = terminal_runtime_->running();
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->empty());
    // Neither binding another scope nor unbinding the principal is possible while a reservation
    // stands.
    for (const auto& scope : {std::optional<std::string>(kScope2), std::optional<std::string>()}) {
      EXPECT_EQ(terminal_runtime_->set_principal(scope).error(),
                "a confirmed terminal transition is already in progress");
    }
    EXPECT_EQ(access().principal_scope, kScope1);
  };
  paused_while_reserved();
  ASSERT_TRUE(terminal_runtime_->commit_transition(begun->token));
  paused_while_reserved();

  // Cancelling after the commit reopens access; what stopped stays stopped.
  ASSERT_TRUE(terminal_runtime_->cancel_transition(begun->token));
  EXPECT_EQ(gate_error(), "");
  EXPECT_EQ(stored(terminal.id)->status, TerminalStatus::stopped);
  EXPECT_FALSE(is_live(terminal.id));
}

TEST_F(TransitionTest, CommittingAContextChangeStopsOnlyItsScopeOnce) {
  auto with_session = live_terminal(kScope1, "with session");
  auto without_session = live_terminal(kScope1, "without session");
  auto other_scope = live_terminal(kScope2, "other scope");
  // An established provider session survives the stop; an unconfirmed one does not.
  edit_record(with_session.id, [](auto& r) {
    r.provider_session_id = "thread-1";
    r.provider_session_established = true;
  });
  edit_record(without_session.id, [](auto& r) {
    r.provider_session_id = "thread-2";
    r.provider_session_established = false;
    r.last_error = "an older problem";
  });
  // These IDs come from the copies returned at creation, since the commit clears process_identity
  // in the stored records.
  const auto groups = {with_session.process_identity->process_group_id,
                       without_session.process_identity->process_group_id};

  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun);
  // Drops the events of the set-up, so that the count of announcements below covers the commit
  // alone.
  clear_emitted();
  ASSERT_TRUE(terminal_runtime_->commit_transition(begun->token));

  for (auto group : groups) EXPECT_FALSE(process_group_exists(group));
  for (const auto* record : {&with_session, &without_session}) {
    SCOPED_TRACE(record->title);
    const TerminalRecord after = *stored(record->id);
    EXPECT_EQ(after.status, TerminalStatus::stopped);
    EXPECT_EQ(after.stop_reason, StopReason::stopped_by_context_change);
    EXPECT_FALSE(after.process_id);
    EXPECT_FALSE(after.process_identity);
    EXPECT_FALSE(after.run_nonce);
    EXPECT_FALSE(after.archived_at);
    // The stop also clears an error from before: without_session started with "an older problem".
    EXPECT_FALSE(after.last_error);
    // Equality is allowed because the stop may fall into the same clock tick as the last update.
    EXPECT_GE(after.updated_at, record->updated_at);
    // The record in memory and the one in terminals.json must agree once the commit returns.
    EXPECT_EQ(saved(record->id), after);
    EXPECT_FALSE(is_live(record->id));
    EXPECT_FALSE(has_event_token(record->id));
  }
  EXPECT_EQ(stored(with_session.id)->provider_session_id, "thread-1");
  EXPECT_FALSE(stored(without_session.id)->provider_session_id);
  const std::vector<std::string> forgot = forgotten();
  // Compared as sets, so the order in which the terminals are stopped is left open.
  EXPECT_EQ(std::set<std::string>(forgot.begin(), forgot.end()),
            (std::set<std::string>{with_session.id, without_session.id}));
  // Each stopped record is announced as it is now.
  std::vector<Json> announced = emitted("corvanta-terminal-changed");
  ASSERT_EQ(announced.size(), 2u);
  for (const Json& record : announced) {
    EXPECT_EQ(record, record_to_json(*stored(record["id"].get<std::string>())));
  }

  // The other scope's agent keeps running and keeps its token.
  EXPECT_TRUE(is_live(other_scope.id));
  EXPECT_TRUE(has_event_token(other_scope.id));
  EXPECT_EQ(stored(other_scope.id)->status, TerminalStatus::running);

  const AccessState committed = access();
  // A commit stops the agents but keeps the reservation and the principal, so the same token can
  // still be committed again, cancelled or finalized.
  EXPECT_TRUE(committed.reservation->committed);
  EXPECT_FALSE(committed.access_open);
  EXPECT_EQ(committed.principal_scope, kScope1);

  // The second commit does nothing and succeeds.
  clear_emitted();
  ASSERT_TRUE(terminal_runtime_->commit_transition(begun->token));
  EXPECT_TRUE(emitted("corvanta-terminal-changed").empty());
  // One prune call is on record after both commits.
  EXPECT_EQ(prunes().size(), 1u);

  // Finalizing unbinds the principal; the next one is bound afterwards.
  ASSERT_TRUE(terminal_runtime_->finalize_transition(begun->token));
  EXPECT_FALSE(access().reservation);
  EXPECT_FALSE(access().principal_scope);
  // The gate stays shut although the reservation is gone: finalize unbinds the principal and does
  // not restore access, so only the set_principal below opens it.
  EXPECT_EQ(gate_error(), kPaused);
  EXPECT_EQ(terminal_runtime_->finalize_transition(begun->token).error(), kNotFound);
  ASSERT_TRUE(terminal_runtime_->set_principal(std::string(kScope2)));
  EXPECT_EQ(gate_error(), "");
  EXPECT_TRUE(is_live(other_scope.id));
}

TEST_F(TransitionTest, WholeDeviceTransitionsStopEveryScopeAndAreNeverFinalized) {
  for (auto kind : {TransitionKind::app_restart, TransitionKind::app_quit}) {
    SCOPED_TRACE(static_cast<int>(kind));
    set_access(kScope1, true);
    auto mine = live_terminal(kScope1, "mine");
    auto theirs = live_terminal(kScope2, "theirs");
    auto begun = terminal_runtime_->begin_transition(kind);
    ASSERT_TRUE(begun);
    // Nothing is committed yet, but the error names the kind and not the missing commit, so the
    // kind is checked first. The same call after the commit gives the same answer.
    EXPECT_EQ(terminal_runtime_->finalize_transition(begun->token).error(),
              "only a context transition can be finalized in-process");
    ASSERT_TRUE(terminal_runtime_->commit_transition(begun->token));
    for (const auto& record : {mine, theirs}) {
      EXPECT_FALSE(is_live(record.id));
      EXPECT_EQ(stored(record.id)->status, TerminalStatus::stopped);
      // A restart has no stop reason of its own; both kinds record stopped_by_app_quit.
      EXPECT_EQ(stored(record.id)->stop_reason, StopReason::stopped_by_app_quit);
    }
    EXPECT_EQ(terminal_runtime_->finalize_transition(begun->token).error(),
              "only a context transition can be finalized in-process");
    EXPECT_TRUE(access().reservation->committed);
    // With finalize refused, cancelling is how this reservation ends within the process, and the
    // next round can begin.
    ASSERT_TRUE(terminal_runtime_->cancel_transition(begun->token));
    EXPECT_EQ(gate_error(), "");
  }
}

TEST_F(TransitionTest, FinalizeNeedsACommittedContextChange) {
  auto terminal = live_terminal(kScope1, "agent");
  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun);
  EXPECT_EQ(terminal_runtime_->finalize_transition(begun->token).error(),
            "terminal transition must be committed before it is finalized");
  // The refusal leaves the reservation and the principal as they were, so the commit can still
  // follow.
  EXPECT_EQ(access().reservation->token, begun->token);
  EXPECT_EQ(access().principal_scope, kScope1);
  EXPECT_TRUE(is_live(terminal.id));
}

TEST_F(TransitionTest, DisabledTerminalsRefuseEveryStep) {
  runtime_->enabled = false;
  EXPECT_EQ(terminal_runtime_->begin_transition(TransitionKind::app_quit).error(),
            kTerminalsDisabledMessage);
  for (auto step : {&TerminalRuntime::commit_transition, &TerminalRuntime::cancel_transition,
                    &TerminalRuntime::finalize_transition}) {
    // "token" matches no reservation, yet the error is the disabled message and not kNotFound: the
    // switch is checked before the token.
    EXPECT_EQ(((*terminal_runtime_).*step)("token").error(), kTerminalsDisabledMessage);
  }
  EXPECT_EQ(terminal_runtime_->set_principal(std::nullopt).error(), kTerminalsDisabledMessage);
  runtime_->enabled = true;
}

TEST_F(TransitionTest, BeginSettlesStaleRecordsAndFailsWhenTheyCannotBeSaved) {
  // A record of a crashed earlier run whose group is gone.
  auto crashed = earlier_run(kScope1, "crashed", ProcessIdentity{1, vanished_group(), 1, "/x"});
  // The directory does not exist, so saving the settled record fails. Begin then has to fail as a
  // whole, with no reservation left and access still open.
  runtime_->history_path = home_.file("missing-dir/terminals.json");
  auto failed = terminal_runtime_->begin_transition(TransitionKind::app_quit);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(access().reservation);
  EXPECT_TRUE(access().access_open);

  runtime_->history_path = runtime_->data_dir + "/terminals.json";
  auto begun = terminal_runtime_->begin_transition(TransitionKind::app_quit);
  ASSERT_TRUE(begun) << begun.error();
  // The crashed run is settled before the terminals are collected, so it counts as stopped and is
  // not offered for confirmation.
  EXPECT_TRUE(begun->terminals.empty());
  EXPECT_EQ(stored(crashed.id)->stop_reason, StopReason::stopped_after_app_crash);
}

}  // namespace
}  // namespace corvanta::testing
