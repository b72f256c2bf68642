#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "scoped_env.h"
#include "terminals/providers/exact_resume_probe.h"
#include "test_support.h"

namespace corvanta {
namespace {

using P = TerminalProvider;

// The fake agents and the system folders where env finds python3.
std::string agents_path() { return testing::fake_agents_dir() + ":/usr/bin:/bin"; }

// True when this process has no child left to reap.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class ExactResumeProbe : public ::testing::Test {
 protected:
  void help_mode(const char* mode) { env_.set("FAKE_AGENT_HELP", mode); }
  testing::ScopedEnv env_;
};

TEST_F(ExactResumeProbe, SucceedsWhenTheHelpListsTheResumeOption) {
  help_mode("");
  EXPECT_TRUE(probe_exact_resume(P::claude_code, agents_path()));
  EXPECT_TRUE(probe_exact_resume(P::codex, agents_path()));
  EXPECT_TRUE(probe_exact_resume(P::cursor, agents_path()));
  EXPECT_TRUE(no_children_left());
}

TEST_F(ExactResumeProbe, NeverRunsForKimiAndShell) {
  testing::TempDir dir;
  const std::string marker = dir.file("ran");
  // A "kimi" that would list --resume and leave a mark if it ever ran.
  testing::write_file(dir.file("kimi"), "#!/bin/sh\ntouch '" + marker + "'\necho --resume\n");
  ::chmod(dir.file("kimi").c_str(), 0755);
  EXPECT_FALSE(probe_exact_resume(P::kimi_code, dir.path()));
  EXPECT_FALSE(probe_exact_resume(P::shell, dir.path()));
  EXPECT_FALSE(testing::file_exists(marker));
}

TEST_F(ExactResumeProbe, FailsWithoutTheOptionOrWithAFailingExit) {
  for (const char* mode : {"no-resume", "fail"}) {
    help_mode(mode);
    EXPECT_FALSE(probe_exact_resume(P::claude_code, agents_path())) << mode;
    EXPECT_FALSE(probe_exact_resume(P::codex, agents_path())) << mode;
    EXPECT_FALSE(probe_exact_resume(P::cursor, agents_path())) << mode;
  }
}

TEST_F(ExactResumeProbe, CapitalsCountForCodexOnly) {
  help_mode("upper");
  EXPECT_TRUE(probe_exact_resume(P::codex, agents_path()));
  EXPECT_FALSE(probe_exact_resume(P::claude_code, agents_path()));
  EXPECT_FALSE(probe_exact_resume(P::cursor, agents_path()));
}

TEST_F(ExactResumeProbe, ReadsStandardErrorToo) {
  help_mode("stderr");
  EXPECT_TRUE(probe_exact_resume(P::claude_code, agents_path()));
  EXPECT_TRUE(probe_exact_resume(P::codex, agents_path()));
}

TEST_F(ExactResumeProbe, KillsAndReapsAHelpThatHangs) {
  help_mode("sleep");  // the fake sleeps 10 s before answering
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_exact_resume(P::claude_code, agents_path()));
  // Returning well before the fake would have answered shows it was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(no_children_left());
}

TEST_F(ExactResumeProbe, AHelpThatOverfillsThePipeEndsAsATimeout) {
  help_mode("huge");
  EXPECT_FALSE(probe_exact_resume(P::cursor, agents_path()));
  EXPECT_TRUE(no_children_left());
}

TEST_F(ExactResumeProbe, FalseWhenMissingOrNotStartable) {
  testing::TempDir dir;
  EXPECT_FALSE(probe_exact_resume(P::claude_code, dir.path()));
  // Executable bit but nothing the kernel can run.
  testing::write_file(dir.file("codex"), "\x7f" "ELF garbage");
  ::chmod(dir.file("codex").c_str(), 0755);
  EXPECT_FALSE(probe_exact_resume(P::codex, dir.path()));
}

// Pipes this test process already holds without close-on-exec (inherited
// from whatever started it); any child sees those, whoever starts it.
std::set<std::string> inherited_pipes() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    int fd = std::stoi(entry.path().filename().string());
    if (!ec && target.rfind("pipe:", 0) == 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      out.insert(entry.path().filename().string());
    }
  }
  return out;
}

// The CLI runs with PATH replaced by the desktop PATH, the rest of the
// environment kept, standard input on /dev/null, and no descriptor of the
// probe's beyond its two output pipes.
TEST_F(ExactResumeProbe, ChildGetsTheDesktopPathNullInputAndNoStrayDescriptors) {
  testing::TempDir dir;
  const std::string search_path = dir.path() + ":/usr/bin:/bin";
  const std::string pipes = dir.file("pipes");
  env_.set("PROBE_MARKER", "kept");
  testing::write_file(dir.file("claude"),
                      "#!/bin/sh\n"
                      "[ \"$PATH\" = '" + search_path + "' ] || exit 1\n"
                      "[ \"$PROBE_MARKER\" = kept ] || exit 1\n"
                      "[ \"$1\" = --help ] && [ $# -eq 1 ] || exit 1\n"
                      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 1\n"
                      // With its standard output on a file, the pipes find
                      // holds are standard error and whatever leaked.
                      "find /proc/self/fd -mindepth 1 -lname 'pipe:*' -printf '%f\\n' > '" +
                          pipes + "'\n"
                      "echo '  -r, --resume [value]'\n");
  ::chmod(dir.file("claude").c_str(), 0755);
  const auto allowed = inherited_pipes();

  EXPECT_TRUE(probe_exact_resume(P::claude_code, search_path));
  std::istringstream listed(testing::read_file(pipes));
  std::string fd;
  bool saw_stderr = false;
  while (std::getline(listed, fd)) {
    if (fd == "2") {
      saw_stderr = true;
    } else {
      EXPECT_TRUE(allowed.count(fd)) << "the probe leaked descriptor " << fd;
    }
  }
  EXPECT_TRUE(saw_stderr);
}

}  // namespace
}  // namespace corvanta
