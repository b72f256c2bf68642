#include "terminals/watchdog/process_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_processes.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::ChildGroup;
using testing::TempDir;

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

// A process group led by `/bin/sleep`, with its identity read once the
// child has left this process's group and executed.
struct SleepingGroup {
  explicit SleepingGroup(std::vector<std::string> argv = {"/bin/sleep", "60"}) {
    pid = testing::spawn_child_process(argv, ChildGroup::new_group);
    EXPECT_TRUE(testing::wait_until([&] {
      auto read = read_process_identity(u32(pid));
      if (!read || read->executable != "/usr/bin/sleep" || read->process_group_id != u32(pid)) {
        return false;
      }
      identity = *read;
      return true;
    }));
  }
  ~SleepingGroup() {
    if (!testing::process_is_dead(pid)) testing::kill_child(pid);
  }
  pid_t pid;
  ProcessIdentity identity;
};

bool killed_by(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// Every helper a test started has ended by the time it finishes.
class ProcessGroup : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(testing::wait_for_no_children()); }
};

TEST_F(ProcessGroup, ExistsWhileAMemberRuns) {
  SleepingGroup group;
  EXPECT_TRUE(process_group_exists(u32(group.pid)));
  EXPECT_EQ(guarded_group_state(group.identity), GroupState::live);
  testing::kill_child(group.pid);
  EXPECT_FALSE(process_group_exists(u32(group.pid)));
  EXPECT_EQ(guarded_group_state(group.identity), GroupState::gone);
}

TEST_F(ProcessGroup, NeverTreatsZeroOrOneAsAGroup) {
  EXPECT_FALSE(process_group_exists(0));
  EXPECT_FALSE(process_group_exists(1));
  auto stopped = stop_process_group(1);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "could not signal the watched process group: Invalid argument (os error 22)");
}

TEST_F(ProcessGroup, RefusesAReplacedProcessUntilItsGroupIsGone) {
  SleepingGroup group;
  ProcessIdentity replaced = group.identity;
  replaced.started_at += 1'000'000;  // same ID, started at another time
  EXPECT_EQ(guarded_group_state(replaced), GroupState::orphaned);
  auto refused = signal_guarded_group(replaced);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "terminal process identity changed; refusing to signal a possibly reused process group");
  EXPECT_FALSE(testing::process_is_dead(group.pid));
  EXPECT_FALSE(testing::wait_for_exit_status(group.pid, std::chrono::milliseconds(0)));

  testing::kill_child(group.pid);
  EXPECT_TRUE(signal_guarded_group(replaced));
}

TEST_F(ProcessGroup, GroupOutlivingItsLeaderIsOrphaned) {
  TempDir dir;
  const std::string member_file = dir.file("member");
  const std::string go_file = dir.file("go");
  pid_t leader = testing::spawn_child_process(
      {"/bin/sh", "-c",
       "sleep 60 & echo $! > '" + member_file + "'; while [ ! -e '" + go_file +
           "' ]; do sleep 0.02; done"},
      ChildGroup::new_group);
  std::optional<pid_t> member;
  ASSERT_TRUE(testing::wait_until([&] { return (member = testing::read_pid_file(member_file)).has_value(); }));
  auto identity = capture_process_identity(u32(leader));
  ASSERT_TRUE(identity) << identity.error();
  testing::write_file(go_file, "");
  ASSERT_TRUE(testing::wait_for_exit_status(leader));

  EXPECT_EQ(guarded_group_state(*identity), GroupState::orphaned);
  EXPECT_FALSE(signal_guarded_group(*identity));
  EXPECT_FALSE(testing::process_is_dead(*member));
  testing::kill_child(*member);
  EXPECT_EQ(guarded_group_state(*identity), GroupState::gone);
}

TEST_F(ProcessGroup, AGroupThatEndsOnTermNeverGetsKill) {
  SleepingGroup group;
  auto stopped = signal_guarded_group(group.identity);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(killed_by(testing::wait_for_exit_status(group.pid), SIGTERM));
  EXPECT_FALSE(process_group_exists(u32(group.pid)));
}

// Starts a holder outside `group` whose child joins `group` and exits; the
// holder never reaps it, so the group keeps a member that no signal removes.
pid_t hold_zombie_in(pid_t group) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t holder = ::fork();
  if (holder == 0) {
    pid_t member = ::fork();
    if (member == 0) {
      ::setpgid(0, group);
      ::_exit(0);
    }
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(member), &info, WEXITED | WNOWAIT);
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  (void)::read(ready[0], &byte, 1);
  ::close(ready[0]);
  return holder;
}

TEST_F(ProcessGroup, AGroupIgnoringTermGetsKillAndItsZombiesDoNotCount) {
  SleepingGroup group({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 60"});
  pid_t holder = hold_zombie_in(group.pid);
  ASSERT_GT(holder, 0);

  auto stopped = stop_process_group(u32(group.pid), {std::chrono::milliseconds(500)});
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(killed_by(testing::wait_for_exit_status(group.pid), SIGKILL));
  // The unreaped member still answers a signal, but nothing of the group runs.
  EXPECT_EQ(::kill(-group.pid, 0), 0);
  EXPECT_FALSE(process_group_exists(u32(group.pid)));
  testing::kill_child(holder);
}

// The stop's signals name the group through its leader: once the leader
// has gone, SIGKILL still reaches what is left of its group, including a
// member that was born after SIGTERM.
TEST_F(ProcessGroup, SigkillReachesTheGroupAfterItsLeaderLeft) {
  TempDir dir;
  const std::string ready_file = dir.file("ready");
  const std::string late_file = dir.file("late");
  // On SIGTERM the leader starts a member that ignores it, and leaves.
  testing::write_file(dir.file("leader.sh"),
                      "trap 'sh -c \"trap \\\"\\\" TERM; echo \\$\\$ > " + late_file +
                          "; exec sleep 60\" & exit 0' TERM\n"
                          "echo $$ > " + ready_file + "\n"
                          "while :; do sleep 0.05; done\n");
  pid_t leader =
      testing::spawn_child_process({"/bin/sh", dir.file("leader.sh")}, ChildGroup::new_group);
  ASSERT_TRUE(testing::wait_until([&] { return testing::read_pid_file(ready_file).has_value(); }));

  auto stopped = stop_process_group(u32(leader), {std::chrono::milliseconds(500)});
  ASSERT_TRUE(stopped) << stopped.error();
  std::optional<pid_t> late = testing::read_pid_file(late_file);
  ASSERT_TRUE(late);
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_is_dead(*late); }));
  EXPECT_FALSE(process_group_exists(u32(leader)));
}

// A program whose main thread called pthread_exit looks like a zombie in
// /proc/PID/stat, yet its other thread runs: the group is still there, and
// stopping it really ends the process.
TEST_F(ProcessGroup, AProcessWhoseMainThreadExitedStillCounts) {
  pid_t pid = testing::spawn_child_process({MAIN_THREAD_EXITS}, ChildGroup::new_group);
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(testing::wait_until([&] {
    std::string stat = testing::read_file(stat_path);
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
  })) << testing::read_file(stat_path);

  EXPECT_TRUE(process_group_exists(u32(pid)));
  auto stopped = stop_process_group(u32(pid));
  EXPECT_TRUE(stopped) << stopped.error();
  auto status = testing::wait_for_exit_status(pid, std::chrono::seconds(2));
  if (!status) testing::kill_child(pid);
  EXPECT_TRUE(killed_by(status, SIGTERM));
  EXPECT_FALSE(process_group_exists(u32(pid)));
}

}  // namespace
}  // namespace corvanta
