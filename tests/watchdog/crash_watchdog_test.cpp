// The crash watchdog, started in-process as a supervisor would start it and
// run from the real executable, guarding a stand-in supervisor's group.
#include "terminals/watchdog/crash_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_processes.h"
#include "terminals/watchdog/loopback_socket.h"
#include "terminals/watchdog/process_group.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::ChildGroup;
using testing::TempDir;

// Upper bound for polling, not a fixed wait; it leaves room for the 2 seconds the watchdog may
// give a leaving owner.
constexpr auto kStopDeadline = std::chrono::seconds(10);

// A stand-in supervisor: a shell leading its own group with one more member.
class GuardedGroup {
 public:
  // Returns once the member's PID can be read. By then the shell has left this process's group and
  // executed, so the captured identity is the shell's and not that of the forked test program.
  GuardedGroup() {
    const std::string member_file = dir_.file("member");
    // "$!" is the PID of the background sleep, and "wait" keeps the shell alive as the group's
    // leader.
    leader_ = testing::spawn_child_process(
        {"/bin/sh", "-c", "sleep 60 & echo $! > '" + member_file + "'; wait"}, ChildGroup::new_group);
    EXPECT_TRUE(testing::wait_until(
        [&] { return (member_ = testing::read_pid_file(member_file).value_or(-1)) > 0; }));
    auto captured = capture_process_identity(static_cast<std::uint32_t>(leader_));
    EXPECT_TRUE(captured) << (captured ? "" : captured.error());
    if (captured) identity_ = *captured;
  }
  // The negative PID signals the whole group. Once the shell is dead its member is inherited by
  // this process, so both can be waited for here, before TearDown looks for remaining children.
  ~GuardedGroup() {
    ::kill(-leader_, SIGKILL);
    (void)testing::wait_for_exit_status(leader_);
    (void)testing::wait_for_exit_status(member_);
  }

  const ProcessIdentity& identity() const { return identity_; }
  pid_t leader() const { return leader_; }
  // Not the opposite of all_alive: with one of the two dead, both are false.
  bool all_dead() const { return testing::process_is_dead(leader_) && testing::process_is_dead(member_); }
  bool all_alive() const { return !testing::process_is_dead(leader_) && !testing::process_is_dead(member_); }

 private:
  TempDir dir_;
  pid_t leader_ = -1;
  pid_t member_ = -1;
  ProcessIdentity identity_;
};

Result<CrashWatchdog> start_for(const GuardedGroup& group, const std::string& token = "guard-n1") {
  return start_crash_watchdog(group.identity(), token, testing::corvanta_executable());
}

// Returns void because ASSERT_EQ needs it. A failed send is recorded, but only this function is
// left, not the calling test.
void send(const CrashWatchdog& watchdog, const std::string& bytes) {
  ASSERT_EQ(loopback::send_all(watchdog.connection(), bytes), 0);
}

// Every helper a test started has ended by the time it finishes.
class CrashWatchdogGuard : public ::testing::Test {
 protected:
  // Runs after the test body's locals are destroyed, so the guarded group and the connection are
  // already gone and a watchdog that lingers shows up as a remaining child.
  void TearDown() override { EXPECT_TRUE(testing::wait_for_no_children()); }
};

TEST_F(CrashWatchdogGuard, DoneStandsDownWithoutSignalling) {
  GuardedGroup group;
  auto watchdog = start_for(group);
  ASSERT_TRUE(watchdog) << watchdog.error();
  const pid_t watchdog_pid = watchdog->process_id();
  EXPECT_EQ(::getpgid(watchdog_pid), watchdog_pid);  // its own group
  send(*watchdog, "DONE\n");
  // The watchdog's end is awaited first; only then does a living group prove that no signal was
  // sent on the way out.
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_is_dead(watchdog_pid); }, kStopDeadline));
  EXPECT_TRUE(group.all_alive());
}

TEST_F(CrashWatchdogGuard, StopsTheGroupWhenItsOwnerGoesAway) {
  struct Case {
    const char* name;
    // Takes the optional by reference so that a case can destroy the handle itself.
    std::function<void(std::optional<CrashWatchdog>&)> owner_leaves;
  };
  const Case cases[] = {
      {"dropped without a word", [](auto& watchdog) { watchdog.reset(); }},
      {"40 bytes of noise", [](auto& watchdog) { send(*watchdog, std::string(40, 'x')); }},
      {"a line it does not know", [](auto& watchdog) { send(*watchdog, "STOP\n" + std::string(28, '.')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedGroup group;
    auto started = start_for(group);
    ASSERT_TRUE(started) << started.error();
    std::optional<CrashWatchdog> watchdog(std::move(*started));
    // In the two cases that send bytes the handle stays open during the wait below, so the group
    // has to be stopped because of what was received, not because the connection closed.
    c.owner_leaves(watchdog);
    EXPECT_TRUE(testing::wait_until([&] { return group.all_dead(); }, kStopDeadline));
  }
}

TEST_F(CrashWatchdogGuard, OwnerExitingStopsWhatIsLeftOfTheGroup) {
  // The supervisor leaves at once: only the member remains to be stopped.
  {
    GuardedGroup group;
    auto watchdog = start_for(group);
    ASSERT_TRUE(watchdog) << watchdog.error();
    watchdog->notify_owner_exiting();
    // The test kills only the leader; the sleeping member is left for the watchdog, and all_dead
    // needs both.
    testing::kill_child(group.leader());
    EXPECT_TRUE(testing::wait_until([&] { return group.all_dead(); }, kStopDeadline));
  }
  // The supervisor lingers: after at most 2 seconds the group is stopped anyway.
  {
    GuardedGroup group;
    auto watchdog = start_for(group);
    ASSERT_TRUE(watchdog) << watchdog.error();
    watchdog->notify_owner_exiting();
    EXPECT_TRUE(testing::wait_until([&] { return group.all_dead(); }, kStopDeadline));
    // A missing status becomes 0, which means a normal exit, so this fails both when the leader
    // was never reaped and when it ended by itself.
    EXPECT_TRUE(WIFSIGNALED(testing::wait_for_exit_status(group.leader()).value_or(0)));
  }
}

TEST_F(CrashWatchdogGuard, RefusesBadInputBeforeStartingAnything) {
  GuardedGroup group;
  ProcessIdentity incomplete = group.identity();
  incomplete.executable.clear();
  ProcessIdentity replaced = group.identity();
  // One second later in microseconds, with the same PID: this stands for another process that was
  // given the number again.
  replaced.started_at += 1'000'000;
  struct Case {
    ProcessIdentity identity;
    std::string token;
    const char* message;
  };
  // Each case spoils one input and keeps the rest valid, so the message shows which check refused
  // it. A line break in the token is refused like an empty token.
  const Case cases[] = {
      {incomplete, "guard-n1", "terminal watchdog process identity was invalid"},
      {replaced, "guard-n1", "terminal process identity changed before its watchdog started"},
      {group.identity(), "", "terminal watchdog nonce was invalid"},
      {group.identity(), "guard-\n", "terminal watchdog nonce was invalid"},
  };
  for (const auto& c : cases) {
    auto watchdog = start_crash_watchdog(c.identity, c.token, testing::corvanta_executable());
    ASSERT_FALSE(watchdog);
    EXPECT_EQ(watchdog.error(), c.message);
  }
  EXPECT_TRUE(group.all_alive());
}

// /bin/true exits at once without connecting back, so the start has to report failure, and it must
// leave the group alone when it does.
TEST_F(CrashWatchdogGuard, AWatchdogThatNeverConnectsIsNotReady) {
  GuardedGroup group;
  auto watchdog = start_crash_watchdog(group.identity(), "guard-n1", "/bin/true");
  ASSERT_FALSE(watchdog);
  EXPECT_EQ(watchdog.error(), "terminal crash watchdog did not become ready");
  EXPECT_TRUE(group.all_alive());
}

TEST_F(CrashWatchdogGuard, ModeWithWrongArgumentsExitsQuietly) {
  TempDir dir;
  // The first call has one argument too few after the mode; the second has the right number, but
  // contents that must not lead to any output or an error status.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {testing::corvanta_executable(), "--terminal-watchdog", "127.0.0.1:1", "x"},
           {testing::corvanta_executable(), "--terminal-watchdog", "127.0.0.1:1", "e30", "guard-n1"},
       }) {
    const std::string output = dir.file("output");
    pid_t pid = testing::spawn_child_process(argv, ChildGroup::same, output);
    auto status = testing::wait_for_exit_status(pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(testing::read_file(output), "");
  }
}

}  // namespace
}  // namespace corvanta
