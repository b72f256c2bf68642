/*
 * Checks how a process is identified by PID, group, start time and executable, using this process
 * and short-lived children. Reading takes one look, capturing retries for a while, and the
 * liveness check compares a stored identity with what runs now. Children must have executed their
 * program before they are read, and must be reaped before they count as gone. The last tests need
 * no process: they cover the completeness limits and the JSON form.
 */
#include "terminals/watchdog/process_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "child_processes.h"
#include "common/clock.h"
#include "test_support.h"

namespace corvanta {
namespace {

using testing::ChildGroup;

// Identities hold resolved paths, and /bin/sleep may be reached through a symbolic link, so
// expected paths are resolved the same way. A failure gives an empty string, which no complete
// identity contains.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Every helper a test started has ended by the time it finishes.
class ProcessIdentityReading : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(testing::wait_for_no_children()); }
};

TEST_F(ProcessIdentityReading, ReadsThisProcess) {
  auto identity = read_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(identity->process_group_id, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(identity->executable, real_path("/proc/self/exe"));
  // This process started moments ago; btime is whole seconds, so allow slack.
  const std::uint64_t now_micros = now_millis() * 1000;
  // Start times are in microseconds since the epoch. The accepted window runs from 10 minutes
  // before now to 2 seconds after it.
  EXPECT_LE(identity->started_at, now_micros + 2'000'000);
  EXPECT_GE(identity->started_at, now_micros - 600'000'000);
  EXPECT_TRUE(identity_is_complete(*identity));
  EXPECT_TRUE(identity_is_live(*identity));
}

TEST_F(ProcessIdentityReading, ReadsAChildAndNoticesItIsGone) {
  auto self = read_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  pid_t child = testing::spawn_child_process({"/bin/sleep", "60"}, ChildGroup::new_group);
  // Right after fork the child may still be this executable; wait for exec.
  ASSERT_TRUE(testing::wait_until([&] {
    // The child changes its group before it executes, so once sleep is the executable the group ID
    // is settled too.
    auto identity = read_process_identity(static_cast<std::uint32_t>(child));
    return identity && identity->executable == real_path("/bin/sleep");
  }));
  auto identity = capture_process_identity(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->process_id, static_cast<std::uint32_t>(child));
  EXPECT_EQ(identity->process_group_id, static_cast<std::uint32_t>(child));
  // Equality is allowed, since parent and child can start within the same clock tick.
  EXPECT_GE(identity->started_at, self->started_at);
  EXPECT_TRUE(identity_is_live(*identity));

  // A PID alone proves nothing, as the kernel hands numbers out again. One microsecond of
  // difference in the start time, or another group, must be enough to call the identity dead.
  ProcessIdentity other_start = *identity;
  other_start.started_at += 1;
  EXPECT_FALSE(identity_is_live(other_start));
  ProcessIdentity other_group = *identity;
  other_group.process_group_id += 1;
  EXPECT_FALSE(identity_is_live(other_group));

  // kill_child also waits for the reaper; an unreaped zombie would still have its /proc entry.
  testing::kill_child(child);
  EXPECT_FALSE(identity_is_live(*identity));
  auto gone = read_process_identity(static_cast<std::uint32_t>(child));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "could not read terminal process start identity");
}

TEST_F(ProcessIdentityReading, CaptureOfAMissingProcessGivesUpAfterItsRetries) {
  pid_t child = testing::spawn_child_process({"/bin/true"}, ChildGroup::same);
  // Once reaped, the PID belongs to no process, so each attempt by the capture below fails.
  ASSERT_TRUE(testing::wait_for_exit_status(child));
  auto started = std::chrono::steady_clock::now();
  auto identity = capture_process_identity(static_cast<std::uint32_t>(child));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "could not read terminal process start identity");
  // Shows that the capture kept trying for about 2 seconds; a single failed read would return
  // almost at once.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

TEST_F(ProcessIdentityReading, CompletenessRules) {
  const ProcessIdentity good{4242, 4242, 1'700'000'000'000'000, "/usr/bin/sleep"};
  struct Case {
    const char* name;
    ProcessIdentity identity;
    bool complete;
  };
  // Changes a fresh copy of the good identity, so each case breaks one rule and no change carries
  // over to the next.
  auto with = [&](auto change) {
    ProcessIdentity copy = good;
    change(copy);
    return copy;
  };
  // IDs 0 and 1 never name a process or group to guard. The explicit length 4 keeps the NUL inside
  // the string, which would otherwise end at "/a". The path limit is inclusive: 16384 bytes pass
  // and 16385 do not.
  const Case cases[] = {
      {"good", good, true},
      {"process id 1", with([](auto& i) { i.process_id = 1; }), false},
      {"group 1", with([](auto& i) { i.process_group_id = 1; }), false},
      {"group 0", with([](auto& i) { i.process_group_id = 0; }), false},
      {"no start time", with([](auto& i) { i.started_at = 0; }), false},
      {"empty executable", with([](auto& i) { i.executable.clear(); }), false},
      {"NUL in executable", with([](auto& i) { i.executable = std::string("/a\0b", 4); }), false},
      {"16384-byte executable", with([](auto& i) { i.executable = std::string(16384, 'a'); }), true},
      {"16385-byte executable", with([](auto& i) { i.executable = std::string(16385, 'a'); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_is_complete(c.identity), c.complete) << c.name;
}

TEST_F(ProcessIdentityReading, JsonKeepsFieldOrderAndRoundTrips) {
  // The two IDs differ and the start time ends in 1, so swapped fields or a rounded number would
  // show in the text.
  const ProcessIdentity identity{4242, 4243, 1'700'000'000'000'001, "/usr/bin/sleep"};
  EXPECT_EQ(json_compact(identity_to_json(identity)),
            R"({"processId":4242,"processGroupId":4243,"startedAt":1700000000000001,)"
            R"("executable":"/usr/bin/sleep"})");
  EXPECT_EQ(identity_from_json(identity_to_json(identity)), identity);
}

}  // namespace
}  // namespace corvanta
