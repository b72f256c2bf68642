// A session's end closes its terminal: a process that left the agent's
// session ends with it, nothing more is recorded for the session, and what
// is left on disk loads at the next start.
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "common/file_write.h"
#include "common/uuid.h"
#include "launch_fixture.h"
#include "terminals/history/scrollback_journal.h"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The process whose command line is `sh -c … {marker}`; -1 when none.
pid_t find_shell_with(const std::string& marker) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string cmdline;
    if (corvanta::read_file(std::string("/proc/") + entry->d_name + "/cmdline", &cmdline) != 0) {
      continue;
    }
    if (cmdline.rfind(std::string("sh\0-c\0", 6), 0) == 0 &&
        cmdline.find(marker) != std::string::npos) {
      found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
  }
  ::closedir(proc);
  return found;
}

TEST_F(LaunchTest, AProcessThatLeftTheSessionEndsWithItAndNothingMoreIsRecorded) {
  runtime_->timeouts.drain_wait = 300ms;
  const char* shell = std::getenv("SHELL");
  const std::string saved_shell = shell ? shell : "";
  setenv("SHELL", "/bin/sh", 1);
  // The setup shell starts a process in a session of its own, which keeps
  // writing to the terminal, and exits once it is in that session: exiting
  // earlier hangs up the terminal on a child still in the shell's session.
  const std::string marker = "escapee-" + new_uuid();
  const std::string ready = (std::filesystem::temp_directory_path() / marker).string();
  LaunchOptions options;
  options.setup = SetupCommand{"setsid sh -c ': > " + ready +
                                   "; while :; do echo tick; sleep 0.1; done' " + marker +
                                   " & until [ -e " + ready + " ]; do sleep 0.02; done; exit 0",
                               false};
  auto record = make_record();
  auto launched = launch(record, options);
  if (saved_shell.empty()) {
    unsetenv("SHELL");
  } else {
    setenv("SHELL", saved_shell.c_str(), 1);
  }
  ASSERT_TRUE(launched) << launched.error();
  auto live = session(record.id);
  ASSERT_TRUE(live);

  // Should the escapee outlive the test, it goes (the marker makes it ours).
  struct Cleanup {
    std::string marker, ready;
    ~Cleanup() {
      if (pid_t left = find_shell_with(marker); left > 0) ::kill(left, SIGKILL);
      std::filesystem::remove(ready);
    }
  } cleanup{marker, ready};
  ASSERT_TRUE(wait_until([&] { return stored(record.id)->status == TerminalStatus::exited; }, 15s));

  // The session's reader ended and closed its terminal; the process that
  // made a session of its own was the terminal's, so it went too.
  EXPECT_TRUE(live->pump->ended());
  EXPECT_EQ(live->pump->with_master([](int) { return 0; }), EBADF);
  EXPECT_TRUE(wait_until([&] { return find_shell_with(marker) < 0; }, 10s));
  std::uint64_t sequence;
  {
    auto output_store = runtime_->output_store.lock();
    sequence = output_store->at(record.id).sequence;
  }

  // A save folds the journal in; nothing of the escapee's lands afterwards.
  ASSERT_TRUE(terminal_runtime_->save_history());
  const std::string journal = *journal_path(runtime_->data_dir, record.id);
  EXPECT_FALSE(wait_until([&] { return std::filesystem::exists(journal); }, 500ms));

  // The next start loads what is on disk.
  auto loaded = load_history(runtime_->data_dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->output_store.at(record.id).sequence, sequence);
  EXPECT_EQ(loaded->registry.at(record.id).status, TerminalStatus::exited);
}

}  // namespace
}  // namespace corvanta::testing
