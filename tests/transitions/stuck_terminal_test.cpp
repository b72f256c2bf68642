// A terminal that does not read its input, or whose processes take their
// time to stop, holds up nobody else: other terminals, the list and the
// quit guard keep answering, and many stops wait out one grace period.
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "terminals/runtime/terminal_io.h"
#include "transition_fixture.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine; a blocked call never answers at all.
constexpr auto kAnswers = 1s;

// Runs `call` on a thread of its own; true when it returned within `limit`.
// The thread is left to finish on its own, so that a call that hangs fails
// the test instead of hanging it.
bool answers_within(std::function<void()> call, std::chrono::milliseconds limit = kAnswers) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// A process's state letter and parent from /proc/<pid>/stat; 'X' once it
// is gone.
struct ProcessStat {
  char state = 'X';
  pid_t parent = 0;
};

ProcessStat process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const auto close = text.rfind(')');
  ProcessStat stat;
  if (close == std::string::npos) return stat;
  std::istringstream fields(text.substr(close + 1));
  fields >> stat.state >> stat.parent;
  return stat;
}

bool process_ended(pid_t pid) {
  const char state = process_stat(pid).state;
  return state == 'X' || state == 'Z';
}

class StuckTerminalTest : public TransitionTest {
 protected:
  // A terminal whose agent prints its ready line and never reads again.
  TerminalRecord deaf_terminal() {
    set_env("FAKE_AGENT_DEAF", "1");
    auto record = live_terminal(kScope1, "paused agent");
    unsetenv("FAKE_AGENT_DEAF");
    EXPECT_TRUE(wait_until([&] { return live_output(record.id).find("ready") != std::string::npos; }));
    return record;
  }

  Status write(const TerminalRecord& record, const std::string& bytes) {
    return terminal_runtime_->write(record.id, base64_encode(bytes));
  }
};

TEST_F(StuckTerminalTest, APasteToAnAgentThatDoesNotReadBlocksNobody) {
  auto reading = live_terminal(kScope1, "reading agent");
  auto paused = deaf_terminal();
  set_access(kScope1, true);

  // Far more than the terminal itself buffers.
  const std::string paste(200 * 1024, 'p');
  std::atomic<bool> pasted{false};
  EXPECT_TRUE(answers_within([&] { pasted = bool(write(paused, paste)); }));

  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(write(reading, "hello\n")); }));
  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(terminal_runtime_->list("workspace-1")); }));
  // The quit guard's way to its dialog: begin the quit, and cancel on "Cancel".
  EXPECT_TRUE(answers_within([&] {
    auto begun = terminal_runtime_->begin_transition(TransitionKind::app_quit);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->terminals.size(), 2u);
    EXPECT_TRUE(terminal_runtime_->cancel_transition(begun->token));
  }));
  EXPECT_TRUE(pasted);
  // The input did reach the agent that reads.
  EXPECT_TRUE(wait_until([&] { return live_output(reading.id).find("got: hello") != std::string::npos; }));

  // The waiting input is bounded: once it is full, a write fails at once.
  Status refused;
  for (int i = 0; i < 8 && refused; ++i) {
    ASSERT_TRUE(answers_within([&] { refused = write(paused, std::string(kTerminalInputLimit, 'q')); }));
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "terminal input is backed up: the program in this terminal is not reading its input");
  EXPECT_TRUE(write(reading, "still here\n"));
}

TEST_F(StuckTerminalTest, ManyStubbornTerminalsStopInOneGracePeriodWhileTheListAnswers) {
  // Each agent leaves a process that ignores SIGTERM: only SIGKILL ends it.
  runtime_->timeouts.group_stop.term_grace = 1500ms;
  set_env("FAKE_AGENT_STUBBORN", "1");
  constexpr int kCount = 6;
  std::vector<TerminalRecord> stubborn;
  std::vector<pid_t> agents, leftovers;
  for (int i = 0; i < kCount; ++i) {
    stubborn.push_back(live_terminal(kScope1, "stubborn " + std::to_string(i)));
    // The whole line: under load it may arrive in pieces.
    std::string output;
    ASSERT_TRUE(wait_until([&] {
      output = live_output(stubborn.back().id);
      const auto at = output.find("stubborn pid=");
      return at != std::string::npos && output.find('\n', at) != std::string::npos;
    }));
    leftovers.push_back(std::stoi(output.substr(output.find("stubborn pid=") + 13)));
    agents.push_back(process_stat(leftovers.back()).parent);
    ASSERT_GT(agents.back(), 1);
  }
  unsetenv("FAKE_AGENT_STUBBORN");
  set_access(kScope1, true);

  auto begun = terminal_runtime_->begin_transition(TransitionKind::app_quit);
  ASSERT_TRUE(begun) << begun.error();
  const auto started = Clock::now();
  auto commit = std::async(std::launch::async,
                           [&] { return terminal_runtime_->commit_transition(begun->token); });
  // The commit has signalled every group and waits out the grace period:
  // each agent ended on SIGTERM; what it left behind ignores it and is
  // ended by force, by its supervisor or by the commit.
  EXPECT_TRUE(wait_until([&] {
    for (pid_t agent : agents) {
      if (!process_ended(agent)) return false;
    }
    return true;
  }));
  // The list answers (access is paused) while the groups are still dying.
  Result<std::vector<TerminalRecord>> listed = fail("never answered");
  EXPECT_TRUE(answers_within([&] { listed = terminal_runtime_->list("workspace-1"); }));
  EXPECT_EQ(commit.wait_for(0s), std::future_status::timeout);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kPaused);

  auto committed = commit.get();
  const auto took = Clock::now() - started;
  ASSERT_TRUE(committed) << committed.error();
  // One after another they would take at least kCount grace periods; a
  // loaded machine may add to the one they share.
  EXPECT_LT(took, (kCount - 1) * runtime_->timeouts.group_stop.term_grace);
  for (pid_t leftover : leftovers) EXPECT_TRUE(process_ended(leftover));
  for (const auto& record : stubborn) {
    EXPECT_EQ(stored(record.id)->status, TerminalStatus::stopped);
    EXPECT_EQ(saved(record.id), stored(record.id));
    EXPECT_FALSE(is_live(record.id));
  }
}

TEST_F(StuckTerminalTest, AnExitWaitingForItsLeftoverGroupLeavesOtherTerminalsFree) {
  auto other = live_terminal(kScope1, "other agent");
  set_access(kScope1, true);
  // The agent exits at once and leaves a process that ignores SIGTERM in its
  // group for three seconds: its supervisor ends it by force after its own
  // grace, and the exit watcher waits for that group to go.
  set_env("FAKE_AGENT_STUBBORN", "1");
  set_env("FAKE_AGENT_STUBBORN_SECONDS", "3");
  set_env("FAKE_AGENT_EXIT_CODE", "0");
  auto exiting = terminal_runtime_->create(create_input());
  unsetenv("FAKE_AGENT_STUBBORN");
  unsetenv("FAKE_AGENT_EXIT_CODE");
  ASSERT_TRUE(exiting) << exiting.error();
  ASSERT_TRUE(wait_until([&] { return !is_live(exiting->id); }));

  // Its stop is under way: other terminals answer, and it is left alone.
  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(write(other, "hello\n")); }));
  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(terminal_runtime_->list("workspace-1")); }));
  // Stopping, or already stopped once the supervisor's force ended the group.
  auto touched = write(*exiting, "x");
  ASSERT_FALSE(touched);
  EXPECT_TRUE(touched.error() == "this terminal is stopping; try again once it has stopped" ||
              touched.error() == "terminal is not running")
      << touched.error();

  // A commit waits for that stop and sees its record settled.
  auto begun = terminal_runtime_->begin_transition(TransitionKind::context_change);
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_TRUE(terminal_runtime_->commit_transition(begun->token));
  EXPECT_EQ(stored(exiting->id)->status, TerminalStatus::exited);
  EXPECT_EQ(saved(exiting->id), stored(exiting->id));
}

}  // namespace
}  // namespace corvanta::testing
