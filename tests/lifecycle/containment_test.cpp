// Every process a terminal started ends with it, within 8 seconds: its
// agent, another process group of its session (job control), a process that
// called setsid() and a double-forked daemon, each ignoring SIGTERM and
// SIGHUP. Each case runs with a cgroup per terminal, where this machine
// lets the test make one, and without (the fallback), always.
#include <signal.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "escapee_pids.h"
#include "launch_fixture.h"
#include "terminals/containment/terminal_cgroup.h"
#include "terminals/runtime/history_store.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The goal, and what a loaded test machine adds to it.
constexpr auto kContained = 8s + 4s;

enum class Path { cgroup, fallback };

std::string path_name(Path path) { return path == Path::cgroup ? "cgroup" : "fallback"; }

std::string param_name(const ::testing::TestParamInfo<Path>& param_info) {
  return path_name(param_info.param);
}

// Skips the cgroup path where no cgroup can be made here; says which path
// runs.
bool enter_path(Path path) {
  if (path == Path::cgroup) {
    auto probe = create_terminal_cgroup("probe-" + std::to_string(::getpid()));
    if (!probe) {
      std::cout << "containment path: cgroup unavailable here (" << probe.error() << ")"
                << std::endl;
      return false;
    }
    remove_cgroup(*probe);
  }
  std::cout << "containment path: " << path_name(path) << std::endl;
  return true;
}

// Processes of the same user that no terminal started (the escapees
// fixture in a session of its own, started by the test): every stop must
// leave them alone.
class Bystanders {
 public:
  Bystanders() {
    BackgroundProcess starter({"/bin/sh", "-c",
                               "setsid '" + std::string(ESCAPEES) + "' '" + dir_.path() +
                                   "' >/dev/null 2>&1 < /dev/null &"});
    EXPECT_TRUE(starter.wait(10s));
    EXPECT_TRUE(pids_.read(dir_.path(), 15s));
  }
  bool all_running() const { return pids_.all_running(); }

 private:
  TempDir dir_;
  EscapeePids pids_;
};

class ContainmentTest : public LaunchTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    runtime_->terminal_cgroups = GetParam() == Path::cgroup;
  }

  // A terminal whose shell runs the escapees fixture; its ID.
  std::string launch_escapees(EscapeePids& pids) {
    set_env("SHELL", "/bin/sh");
    auto record = make_record();
    LaunchOptions options;
    options.setup = SetupCommand{escapees_command(pid_dir_.path()), false};
    auto launched = launch(record, options);
    EXPECT_TRUE(launched) << launched.error();
    if (launched && GetParam() == Path::cgroup) {
      EXPECT_TRUE(launched->process_identity->cgroup);
    }
    EXPECT_TRUE(pids.read(pid_dir_.path(), 15s));
    return record.id;
  }

  TempDir pid_dir_;
};

TEST_P(ContainmentTest, ArchivingEndsEveryProcessTheTerminalStartedAndNothingElse) {
  if (!enter_path(GetParam())) GTEST_SKIP();
  Bystanders bystanders;
  EscapeePids pids;
  const std::string id = launch_escapees(pids);
  ASSERT_FALSE(HasFailure());
  auto archived = terminal_runtime_->archive(id);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->status, TerminalStatus::archived);
  EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
  EXPECT_TRUE(bystanders.all_running());
  if (archived->process_identity && archived->process_identity->cgroup) {
    EXPECT_FALSE(cgroup_populated(*archived->process_identity->cgroup));
  }
}

TEST_P(ContainmentTest, QuittingEndsEveryProcessTheTerminalStarted) {
  if (!enter_path(GetParam())) GTEST_SKIP();
  EscapeePids pids;
  launch_escapees(pids);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(terminal_runtime_->stop_all(StopReason::stopped_by_app_quit));
  EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
}

INSTANTIATE_TEST_SUITE_P(Paths, ContainmentTest, ::testing::Values(Path::cgroup, Path::fallback),
                         param_name);

// The terminal's processes as a separate process hosts them, so that the
// test can kill the "app".
class HostedTerminal {
 public:
  HostedTerminal(Path path, const std::string& pid_dir)
      : host_({CONTAINMENT_HOST, data_.path(), helper_beside(corvanta_executable()),
               escapees_command(pid_dir), path_name(path)},
              options()) {}

  BackgroundProcess& host() { return host_; }
  const std::string& data_dir() const { return data_.path(); }
  pid_t supervisor() const {
    const std::string out = host_.out();
    auto at = out.find("supervisor=");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 11));
  }

 private:
  ProcessOptions options() {
    ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["HOME"] = data_.path();
    options.env["SHELL"] = "/bin/sh";
    return options;
  }
  TempDir data_;
  BackgroundProcess host_;
};

// The watchdog the supervisor started: its child in watchdog mode.
pid_t watchdog_of(pid_t supervisor) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != supervisor) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("--terminal-watchdog") != std::string::npos) return std::stoi(name);
  }
  return 0;
}

class ContainmentAfterCrash : public ::testing::TestWithParam<Path> {};

TEST_P(ContainmentAfterCrash, KillingTheAppEndsEveryProcessItsTerminalStarted) {
  if (!enter_path(GetParam())) GTEST_SKIP();
  Bystanders bystanders;
  TempDir pid_dir;
  HostedTerminal hosted(GetParam(), pid_dir.path());
  EscapeePids pids;
  ASSERT_TRUE(pids.read(pid_dir.path(), 15s)) << hosted.host().out() << hosted.host().err();
  ASSERT_TRUE(wait_until([&] { return hosted.supervisor() > 0; }, 15s)) << hosted.host().err();

  hosted.host().signal(SIGKILL);
  ASSERT_TRUE(hosted.host().wait(5s));
  EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
  EXPECT_TRUE(bystanders.all_running());
  if (GetParam() == Path::cgroup) {
    // The watchdog removes the cgroup once it is empty.
    auto history = load_history(hosted.data_dir());
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->registry.size(), 1u);
    const auto& identity = history->registry.begin()->second.process_identity;
    ASSERT_TRUE(identity && identity->cgroup);
    EXPECT_TRUE(wait_until(
        [&] { return !std::filesystem::exists(*cgroup2_mount() + *identity->cgroup); }, 5s));
  }
}

// App, supervisor and watchdog all killed at once: nothing is left to act
// until the app starts again, and its reconciliation ends the terminal's
// cgroup. Without a cgroup nothing left proves the survivors' membership, so
// they are not signalled and the record says why.
TEST_P(ContainmentAfterCrash, TheNextStartEndsWhatOutlivedAppSupervisorAndWatchdog) {
  if (!enter_path(GetParam())) GTEST_SKIP();
  TempDir pid_dir;
  Bystanders bystanders;
  HostedTerminal hosted(GetParam(), pid_dir.path());
  EscapeePids pids;
  ASSERT_TRUE(pids.read(pid_dir.path(), 15s)) << hosted.host().out() << hosted.host().err();
  ASSERT_TRUE(wait_until([&] { return hosted.supervisor() > 0; }, 15s)) << hosted.host().err();
  const pid_t supervisor = hosted.supervisor();
  pid_t watchdog = 0;
  ASSERT_TRUE(wait_until([&] { return (watchdog = watchdog_of(supervisor)) > 0; }, 10s));

  // The watchdog first, so that nobody is left to react to the others.
  ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  hosted.host().signal(SIGKILL);
  ASSERT_TRUE(hosted.host().wait(5s));

  auto runtime = make_runtime_state(true, hosted.data_dir());
  auto history = load_history(hosted.data_dir());
  ASSERT_TRUE(history) << history.error();
  TerminalRuntime restarted(runtime);
  restarted.install_history(std::move(*history), std::nullopt);
  ASSERT_TRUE(restarted.reconcile_stale(true));

  if (GetParam() == Path::cgroup) {
    EXPECT_TRUE(pids.wait_all_ended(kContained)) << pids.running();
    for (const auto& [id, record] : *runtime->registry.lock()) {
      EXPECT_EQ(record.status, TerminalStatus::stopped) << record.last_error.value_or("");
    }
  } else {
    for (const auto& [id, record] : *runtime->registry.lock()) {
      EXPECT_EQ(record.status, TerminalStatus::unknown);
    }
  }
  EXPECT_TRUE(bystanders.all_running());
}

INSTANTIATE_TEST_SUITE_P(Paths, ContainmentAfterCrash,
                         ::testing::Values(Path::cgroup, Path::fallback), param_name);

}  // namespace
}  // namespace corvanta::testing
