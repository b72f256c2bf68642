// Settling the records that an earlier run left looking alive.
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "lifecycle_fixture.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The three texts are compared word for word with last_error, and each stands for a different
// reason why a record ends as unknown instead of stopped.
const char* kLegacy =
    "This legacy stale terminal has no immutable process identity. Corvanta will not guess or "
    "signal a PID that may belong to another process; inspect it, then use Discard & start new.";
const char* kStillStopping =
    "The exact terminal process from the previous app run is still stopping. Reopen, context "
    "changes, and discard stay blocked until its crash watchdog finishes.";
const char* kReusedGroup =
    "The previous terminal process group still exists, but its immutable leader no longer "
    "matches. Corvanta will not signal a possibly reused group; inspect it before discarding "
    "this recovery record.";

TEST_F(LifecycleTest, ListSettlesStaleRecordsOfEveryKind) {
  // Three identities cover the outcomes of a check: this one matches a living process exactly, the
  // next has an existing group whose leader doesn't match, and the last has a group that can't
  // exist.
  auto own = capture_process_identity(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(own) << own.error();
  ProcessIdentity reused{1, static_cast<std::uint32_t>(getpgrp()), 1, "/reused"};
  ProcessIdentity vanished{1, vanished_group(), 1, "/vanished"};
  const std::string claude_id = "6f2d3c1e-8a4b-4c5d-9e7f-0a1b2c3d4e5f";

  auto add = [&](const std::function<void(TerminalRecord&)>& change) {
    TerminalRecord record = stopped_record();
    record.exit_code.reset();
    // The value 1 marks a record as untouched. If it is still there after the listing, settling
    // has not rewritten the record.
    record.updated_at = 1;
    change(record);
    return put_record(record).id;
  };
  // Version 0 with a process ID and no identity can't be settled either way, so it must become
  // unknown and keep its process ID for inspection.
  auto legacy = add([](auto& r) {
    r.status = TerminalStatus::running;
    r.launch_guard_version = 0;
    r.process_id = 55;
  });
  // Also lacks an identity, but has launch guard version 1 from stopped_record. That is enough to
  // settle it as stopped, and its process ID, nonce, old error and archive time are cleared.
  auto no_identity = add([](auto& r) {
    r.status = TerminalStatus::starting;
    r.scope_id = "scope-2";  // every scope is settled, listed or not
    r.process_id = 55;
    r.run_nonce = "nonce";
    r.last_error = "old";
    r.archived_at = 9;
  });
  auto alive = add([&](auto& r) {
    r.status = TerminalStatus::running;
    r.process_identity = *own;
  });
  auto reused_group = add([&](auto& r) {
    r.status = TerminalStatus::running;
    r.process_identity = reused;
  });
  auto gone = add([&](auto& r) {
    r.status = TerminalStatus::running;
    r.process_identity = vanished;
    r.process_id = 1;
    r.run_nonce = "nonce";
    r.provider_session_id = "thread-1";
  });
  auto gone_established = add([&](auto& r) {
    r.status = TerminalStatus::unknown;
    r.process_identity = vanished;
    r.provider_session_id = "thread-2";
    r.provider_session_established = true;
  });
  // This record and the next differ only in the run nonce. With the nonce a failed record is
  // settled as stopped, without it the record is left as it is.
  auto failed_with_nonce = add([](auto& r) {
    r.status = TerminalStatus::failed;
    r.run_nonce = "nonce";
  });
  auto failed_plain = add([](auto& r) { r.status = TerminalStatus::failed; });
  auto exited_with_pid = add([](auto& r) { r.process_id = 55; });

  // A plain listing does the settling, so the stored records are examined after this call.
  auto listed = terminal_runtime_->list("workspace-1");
  ASSERT_TRUE(listed) << listed.error();

  // Returns a fresh copy of the stored record on each use. The ID must exist, since the result is
  // dereferenced unchecked.
  auto r = [&](const std::string& id) { return *stored(id); };
  EXPECT_EQ(r(legacy).status, TerminalStatus::unknown);
  EXPECT_EQ(r(legacy).last_error, kLegacy);
  EXPECT_EQ(r(legacy).process_id, 55u);

  EXPECT_EQ(r(no_identity).status, TerminalStatus::stopped);
  EXPECT_EQ(r(no_identity).stop_reason, StopReason::stopped_after_app_crash);
  EXPECT_FALSE(r(no_identity).process_id);
  EXPECT_FALSE(r(no_identity).run_nonce);
  EXPECT_FALSE(r(no_identity).last_error);
  EXPECT_FALSE(r(no_identity).archived_at);

  EXPECT_EQ(r(alive).status, TerminalStatus::unknown);
  EXPECT_EQ(r(alive).last_error, kStillStopping);
  // The identity is kept while the process lives, because a later check needs it to find out
  // whether that process is gone.
  EXPECT_EQ(r(alive).process_identity, *own);

  EXPECT_EQ(r(reused_group).status, TerminalStatus::unknown);
  EXPECT_EQ(r(reused_group).last_error, kReusedGroup);

  for (const auto& id : {gone, gone_established, failed_with_nonce}) {
    EXPECT_EQ(r(id).status, TerminalStatus::stopped);
    EXPECT_EQ(r(id).stop_reason, StopReason::stopped_after_app_crash);
    EXPECT_FALSE(r(id).process_identity);
    EXPECT_FALSE(r(id).process_id);
    EXPECT_FALSE(r(id).run_nonce);
  }
  // An ID whose session was never established is dropped, as nothing could be resumed with it. An
  // established one survives the crash so that a reopen can continue it.
  EXPECT_FALSE(r(gone).provider_session_id);
  EXPECT_EQ(r(gone_established).provider_session_id, "thread-2");

  EXPECT_EQ(r(failed_plain).status, TerminalStatus::failed);
  EXPECT_EQ(r(failed_plain).updated_at, 1u);
  // An exited record isn't settled even with a process ID left in it, and its updated_at of 1
  // shows that it wasn't written.
  EXPECT_EQ(r(exited_with_pid).status, TerminalStatus::exited);
  EXPECT_EQ(r(exited_with_pid).updated_at, 1u);

  // A multiset keeps duplicates, so this also proves that each settled record is announced exactly
  // once. The two untouched records must be absent, while the one from scope-2 is announced
  // although the listing doesn't return it.
  std::multiset<std::string> announced_ids;
  for (const auto& payload : announced()) announced_ids.insert(payload["id"]);
  EXPECT_EQ(announced_ids, (std::multiset<std::string>{legacy, no_identity, alive, reused_group,
                                                       gone, gone_established,
                                                       failed_with_nonce}));
  // The settled state must reach the history file too, not just the records in memory.
  EXPECT_NE(read_file(runtime_->history_path).find("stopped_after_app_crash"), std::string::npos);
}

TEST_F(LifecycleTest, RecoveryWaitLeavesATerminalRelaunchedMeanwhileAlone) {
  // A group that outlives the wait keeps the recovery waiting its full 7 s.
  auto holder = stopped_record();
  // Process 1 isn't the leader of the test's own group, so this record looks like a reused group,
  // and that group exists for as long as the test runs.
  edit_record(holder.id, [](auto& r) {
    r.status = TerminalStatus::running;
    r.process_identity = ProcessIdentity{1, static_cast<std::uint32_t>(getpgrp()), 1, "/x"};
  });
  auto relaunched = stopped_record();
  // A failed record with a nonce and a vanished group is one that recovery would settle as
  // stopped. That makes it a candidate before the reopen below gives it a new process.
  edit_record(relaunched.id, [&](auto& r) {
    r.status = TerminalStatus::failed;
    r.process_identity = ProcessIdentity{1, vanished_group(), 1, "/x"};
    r.run_nonce = "old";
  });

  std::atomic<bool> started{false};
  Status recovered;
  std::thread recovery([&] {
    // Set before the call, so the flag only says that the thread is running, not that the
    // candidates have been collected.
    started = true;
    recovered = terminal_runtime_->reconcile_stale(true);
  });
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  // The reopen probes the CLI before it changes anything, long after the
  // recovery has collected its candidates.
  auto reopened = terminal_runtime_->reopen(relaunched.id, std::nullopt, std::nullopt);
  // The join comes before the assertions, since a failing ASSERT returns from the test and
  // destroying a joinable thread calls std::terminate. It also makes it valid to read recovered,
  // which is not atomic.
  recovery.join();
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(recovered) << recovered.error();

  // Had recovery acted on what it saw at first, the record would now be stopped and without
  // identity. Running with the identity that reopen returned shows that the new launch was
  // respected.
  auto after = *stored(relaunched.id);
  EXPECT_EQ(after.status, TerminalStatus::running);
  EXPECT_EQ(after.process_identity, reopened->process_identity);
  EXPECT_NE(session(relaunched.id), nullptr);
  EXPECT_EQ(stored(holder.id)->status, TerminalStatus::unknown);
}

}  // namespace
}  // namespace corvanta::testing
