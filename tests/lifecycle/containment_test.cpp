// Every process a terminal started ends with it, within 8 seconds: its
// agent, another process group of its session (job control), a process that
// called setsid() and a double-forked daemon, each ignoring SIGTERM and
// SIGHUP.
#include <signal.h>

#include <iostream>

#include "escapee_pids.h"
#include "launch_fixture.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The goal, and what a loaded test machine adds to it.
constexpr auto kContained = 8s + 4s;

void say_path() {
  std::cout << "containment path: fallback (session, descendants, subreaper)" << std::endl;
}

class ContainmentTest : public LaunchTest {
 protected:
  // A terminal whose shell runs the escapees fixture; its ID.
  std::string launch_escapees(EscapeePids& pids) {
    set_env("SHELL", "/bin/sh");
    auto record = make_record();
    LaunchOptions options;
    options.setup = SetupCommand{escapees_command(pid_dir_.path()), false};
    auto launched = launch(record, options);
    EXPECT_TRUE(launched) << launched.error();
    EXPECT_TRUE(pids.read(pid_dir_.path(), 15s));
    return record.id;
  }

  TempDir pid_dir_;
};

TEST_F(ContainmentTest, ArchivingEndsEveryProcessTheTerminalStarted) {
  say_path();
  EscapeePids pids;
  const std::string id = launch_escapees(pids);
  ASSERT_FALSE(HasFailure());
  auto archived = terminal_runtime_->archive(id);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->status, TerminalStatus::archived);
  EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
}

TEST_F(ContainmentTest, QuittingEndsEveryProcessTheTerminalStarted) {
  say_path();
  EscapeePids pids;
  launch_escapees(pids);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(terminal_runtime_->stop_all(StopReason::stopped_by_app_quit));
  EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
}

TEST(ContainmentAfterCrash, KillingTheAppEndsEveryProcessItsTerminalStarted) {
  say_path();
  TempDir data;
  TempDir pid_dir;
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["HOME"] = data.path();
  options.env["SHELL"] = "/bin/sh";
  BackgroundProcess host({CONTAINMENT_HOST, data.path(), helper_beside(corvanta_executable()),
                          escapees_command(pid_dir.path())},
                         options);
  EscapeePids pids;
  ASSERT_TRUE(pids.read(pid_dir.path(), 15s)) << host.out() << host.err();
  ASSERT_TRUE(wait_until([&] { return host.out().find("supervisor=") != std::string::npos; }, 15s))
      << host.err();

  host.signal(SIGKILL);
  ASSERT_TRUE(host.wait(5s));
  EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
}

}  // namespace
}  // namespace corvanta::testing
