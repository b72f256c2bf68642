// What terminal_list and terminal_running return, and to whom.
#include <unistd.h>

#include "lifecycle_fixture.h"

namespace corvanta::testing {
namespace {

std::vector<std::string> ids(const std::vector<TerminalRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST_F(LifecycleTest, ListShowsTheWorkspaceNewestChangeFirst) {
  // The change runs after updated_at is set and before the record is stored, so it can override
  // any field. The returned ID is what the expectations compare.
  auto at = [&](std::uint64_t updated, const std::function<void(TerminalRecord&)>& change = {}) {
    TerminalRecord record = stopped_record();
    record.updated_at = updated;
    if (change) change(record);
    return put_record(record).id;
  };
  auto older = at(100);
  auto newest = at(300);
  auto archived = at(200, [](auto& r) {
    r.status = TerminalStatus::archived;
    r.archived_at = 200;
  });
  auto tie = at(100);
  // These three have the newest change of all, so if the workspace, scope or device were not
  // checked, they would show up at the head of the list.
  at(400, [](auto& r) { r.workspace_id = "workspace-2"; });
  at(400, [](auto& r) { r.scope_id = "scope-2"; });
  at(400, [](auto& r) { r.device_id = "device-2"; });

  // The spaces around the ID must be trimmed before matching. A string of spaces alone is refused
  // further down instead of matching nothing.
  auto listed = terminal_runtime_->list("  workspace-1 ");
  ASSERT_TRUE(listed) << listed.error();
  // Equal updatedAt keep the registry's order.
  auto first_tie = std::min(older, tie);
  auto second_tie = std::max(older, tie);
  // The order follows updated_at, 300, 200, then the two at 100. Archived records are listed too,
  // and the tie is settled by the smaller ID.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{newest, archived, first_tie, second_tie}));
  EXPECT_TRUE(announced().empty());  // nothing was stale

  auto blank = terminal_runtime_->list(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "workspace ID is required");
}

TEST_F(LifecycleTest, RunningListsWhatMayStillHaveProcesses) {
  std::uint64_t clock = 1000;
  auto add = [&](const std::function<void(TerminalRecord&)>& change) {
    TerminalRecord record = stopped_record();
    // The first addition gets 1000, the next 999, and so on. The result is sorted oldest first, so
    // the expected list is the reverse of the order in which records are added.
    record.created_at = clock--;  // later additions are older
    change(record);
    return put_record(record).id;
  };
  // The group is the test's own and certainly exists, while the path matches no real program. The
  // record still has to be listed: an existing group is enough here, even if its leader can't be
  // confirmed.
  const ProcessIdentity in_our_group{static_cast<std::uint32_t>(getpid()),
                                     static_cast<std::uint32_t>(getpgrp()), 1, "/nonexistent"};
  ProcessIdentity vanished = in_our_group;
  vanished.process_group_id = vanished_group();

  auto group_alive = add([&](auto& r) { r.process_identity = in_our_group; });
  // Not listed, although it is marked running and has a process ID: once an identity is recorded,
  // its vanished group outweighs both.
  add([&](auto& r) {
    r.status = TerminalStatus::running;
    r.process_identity = vanished;
    r.process_id = 77;
  });
  // Exited records count as well if a process ID or a run nonce is left and no identity says
  // otherwise.
  auto pid_only = add([](auto& r) { r.process_id = 77; });
  auto nonce_only = add([](auto& r) { r.run_nonce = "nonce"; });
  auto starting = add([](auto& r) { r.status = TerminalStatus::starting; });
  auto unknown = add([](auto& r) { r.status = TerminalStatus::unknown; });
  add([](auto& r) { r.status = TerminalStatus::stopped; });
  add([](auto& r) {
    r.status = TerminalStatus::running;
    r.scope_id = "scope-2";
  });
  add([](auto& r) {
    r.status = TerminalStatus::running;
    r.device_id = "device-2";
  });

  // A live terminal counts whatever its record says; it is the newest.
  auto live = make_record();
  live.created_at = 5000;
  ASSERT_TRUE(launch(live));

  auto running = terminal_runtime_->running();
  ASSERT_TRUE(running) << running.error();
  // By created_at these are 995, 996, 997, 998, 1000 and 5000. The missing 999 is the record with
  // the vanished group.
  EXPECT_EQ(ids(*running), (std::vector<std::string>{unknown, starting, nonce_only, pid_only,
                                                      group_alive, live.id}));
}

// Having no access is not an error for this call: it succeeds with an empty list. The braces
// around each change release the access lock before running() is called.
TEST_F(LifecycleTest, RunningIsEmptyWithoutAPrincipal) {
  put_record(make_record());  // starting: would count
  {
    auto access = runtime_->access.lock();
    access->access_open = false;
  }
  auto paused = terminal_runtime_->running();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_TRUE(paused->empty());
  {
    auto access = runtime_->access.lock();
    // Access is opened again so that the missing scope alone has to empty the list.
    access->access_open = true;
    access->principal_scope.reset();
  }
  auto unbound = terminal_runtime_->running();
  ASSERT_TRUE(unbound) << unbound.error();
  EXPECT_TRUE(unbound->empty());
}

}  // namespace
}  // namespace corvanta::testing
