// Archiving terminals (stopping a live one for good) and discarding the
// stale records whose end could not be proven.
#include <unistd.h>

#include "lifecycle_fixture.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// Two rows cover both fates of the provider's session ID. A terminal whose session was not
// established loses the ID on archiving, and one with an established session keeps it. Both
// terminals go through the same fixture runtime, so the loop at the end can check the two records
// together.
TEST_F(LifecycleTest, ArchivingALiveTerminalStopsItsAgentForGood) {
  struct Case {
    TerminalProvider provider;
    bool established;
  };
  for (const Case c : {Case{TerminalProvider::claude_code, false},
                       Case{TerminalProvider::codex, true}}) {
    SCOPED_TRACE(std::string(provider_id(c.provider)));
    auto created = terminal_runtime_->create(create_input(c.provider));
    ASSERT_TRUE(created) << created.error();
    // Read before archive(), because the archived record no longer carries a process identity to
    // take the group from.
    const std::uint32_t group = created->process_identity->process_group_id;
    edit_record(created->id, [&](auto& r) {
      // Fills in an ID where create() left none, as it does for Codex, so that both rows have an
      // ID that archiving could drop or keep.
      if (!r.provider_session_id) r.provider_session_id = "thread-1";
      r.provider_session_established = c.established;
    });
    // Drops what create() announced, so that the announcements checked below can only come from
    // after this point.
    clear_announced();

    auto archived = terminal_runtime_->archive(created->id);
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_FALSE(process_group_exists(group));
    EXPECT_EQ(session(created->id), nullptr);
    EXPECT_EQ(runtime_->event_tokens.lock()->count(created->id), 0u);
    EXPECT_EQ(forgotten().back(), created->id);

    EXPECT_EQ(archived->status, TerminalStatus::archived);
    EXPECT_FALSE(archived->stop_reason);
    ASSERT_TRUE(archived->archived_at);
    // One timestamp serves both fields: archiving counts as the record's last update.
    EXPECT_EQ(*archived->archived_at, archived->updated_at);
    EXPECT_FALSE(archived->process_id);
    EXPECT_FALSE(archived->process_identity);
    EXPECT_FALSE(archived->run_nonce);
    EXPECT_FALSE(archived->last_error);
    // For the Claude Code row established is false, so the ID must be gone. For the Codex row it
    // is true, so "thread-1" must still be there.
    EXPECT_EQ(archived->provider_session_id.has_value(), c.established);
    EXPECT_EQ(*stored(created->id), *archived);
    ASSERT_FALSE(announced().empty());
    EXPECT_EQ(announced().back(), record_to_json(*archived));
  }
  // The exit watchers found their sessions taken and left the records alone.
  auto registry = runtime_->registry.lock();
  for (const auto& [id, record] : *registry) EXPECT_EQ(record.status, TerminalStatus::archived);
}

// Makes archive() fail at the stop step and checks that nothing is half done: the same session
// object stays registered, the process group lives on, and the refusal reaches the caller, the
// stored record and the one announcement alike.
TEST_F(LifecycleTest, AFailedStopKeepsTheTerminalRunningWithTheReason) {
  auto created = terminal_runtime_->create(create_input());
  ASSERT_TRUE(created) << created.error();
  // Holding the session here lets the test change its identity, put it back, and later compare
  // pointers to see that the very same session is still registered.
  auto live = session(created->id);
  ASSERT_NE(live, nullptr);
  // An identity that no longer matches its process must never be signalled.
  const ProcessIdentity real = live->supervisor;
  // The process IDs still match and just the start time is off by one, which is how a reused
  // process ID would look to the stop code.
  live->supervisor.started_at += 1;
  clear_announced();

  auto archived = terminal_runtime_->archive(created->id);
  // Restored ahead of the first ASSERT, since a failing ASSERT returns from the test at once and
  // would leave the false identity in place.
  live->supervisor = real;  // so that the fixture can stop it
  ASSERT_FALSE(archived);
  const std::string refusal =
      "terminal process identity changed; refusing to signal a possibly reused process group";
  EXPECT_EQ(archived.error(), refusal);
  EXPECT_EQ(session(created->id), live);
  EXPECT_TRUE(process_group_exists(real.process_group_id));
  auto after = *stored(created->id);
  EXPECT_EQ(after.status, TerminalStatus::running);
  EXPECT_EQ(after.last_error, refusal);
  EXPECT_FALSE(after.archived_at);
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0]["lastError"], refusal);
  EXPECT_TRUE(forgotten().empty());
}

// With no live session to stop, the stored status decides: a stopped record is archived directly,
// while an unknown one is refused and keeps its status, so that discarding it remains possible.
TEST_F(LifecycleTest, ArchivingAStoppedTerminalOrAnUnknownOne) {
  auto stopped = stopped_record();
  auto archived = terminal_runtime_->archive(stopped.id);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->status, TerminalStatus::archived);

  auto unknown = stopped_record();
  edit_record(unknown.id, [](auto& r) { r.status = TerminalStatus::unknown; });
  auto refused = terminal_runtime_->archive(unknown.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Corvanta cannot prove how this stale terminal stopped; use the explicit "
            "discard-and-start-new recovery");
  EXPECT_EQ(stored(unknown.id)->status, TerminalStatus::unknown);
}

// Three records differ in one respect each: one is stopped, one is unknown with a process group
// that still exists, and one is unknown with a group that is gone. The two refusals run first, so
// the checks after the successful discard also show that they removed nothing.
TEST_F(LifecycleTest, DiscardRemovesOnlyAnUnknownRecordWhoseProcessIsGone) {
  auto stopped = stopped_record();
  auto still_live = stopped_record();
  edit_record(still_live.id, [](auto& r) {
    r.status = TerminalStatus::unknown;
    // The test's own process group stands in for the terminal's. It is certain to exist while the
    // test runs, so the discard must be blocked.
    r.process_identity = ProcessIdentity{1, static_cast<std::uint32_t>(getpgrp()), 1, "/x"};
  });
  auto gone = stopped_record();
  edit_record(gone.id, [](auto& r) {
    r.status = TerminalStatus::unknown;
    r.process_identity = ProcessIdentity{1, vanished_group(), 1, "/x"};
  });
  (*runtime_->output_store.lock())[gone.id] = StoredOutput{"old output", 4};
  (*runtime_->output_store.lock())[stopped.id] = StoredOutput{"kept output", 2};
  // A journal that a failed save left behind.
  auto journal = journal_path(runtime_->data_dir, gone.id);
  ASSERT_TRUE(journal);
  {
    // The inner scope releases the save lock before the discard calls below.
    SaveLock save(*runtime_);
    ASSERT_TRUE(append_journal_frame(runtime_->data_dir, gone.id, "more", 5));
  }

  auto refused = terminal_runtime_->discard_unknown(stopped.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "only an unknown stale terminal can be discarded");
  auto blocked = terminal_runtime_->discard_unknown(still_live.id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "the original terminal process identity is still live; wait for its watchdog "
            "before discarding");

  ASSERT_TRUE(terminal_runtime_->discard_unknown(gone.id));
  EXPECT_FALSE(stored(gone.id));
  EXPECT_EQ(runtime_->output_store.lock()->count(gone.id), 0u);
  EXPECT_EQ(runtime_->output_store.lock()->count(stopped.id), 1u);
  EXPECT_FALSE(file_exists(*journal));
  // Comparing the whole list shows that the two refused calls caused no forgetting either.
  EXPECT_EQ(forgotten(), std::vector<std::string>{gone.id});
  EXPECT_TRUE(announced().empty());
  // The file must lack the discarded ID and still hold the stopped one, so the removal was saved
  // to disk and not just made in memory.
  const std::string history = read_file(runtime_->history_path);
  EXPECT_EQ(history.find(gone.id), std::string::npos);
  EXPECT_NE(history.find(stopped.id), std::string::npos);
  EXPECT_EQ(terminal_runtime_->discard_unknown(gone.id).error(), "terminal not found");
}

}  // namespace
}  // namespace corvanta::testing
