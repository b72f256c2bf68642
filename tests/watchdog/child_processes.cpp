/*
 * Starts child processes for tests and collects every exit on one background thread, which files
 * the raw status under the PID for callers to wait on. That thread has to be the only one that
 * consumes exits: a waitpid elsewhere would take a status that wait_for_exit_status could then
 * never return. The other checks therefore only look, through /proc or with WNOWAIT.
 */
#include "child_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace corvanta::testing {
namespace {

class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread runs to the end
    return *reaper;
  }

  std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a child reaped earlier answers at once and a
    // timeout of zero is a plain poll. The entry stays in the map, so the same PID can be asked
    // for again.
    if (!changed_.wait_for(lock, timeout, [&] { return statuses_.count(pid) != 0; })) {
      return std::nullopt;
    }
    return statuses_[pid];
  }

 private:
  Reaper() {
    // Orphans of the processes under test come back to this process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, 0);
      if (pid > 0) {
        std::lock_guard lock(mutex_);
        statuses_[pid] = status;
        changed_.notify_all();
      } else if (errno != EINTR) {
        // With no children waitpid fails immediately; the pause keeps this loop from spinning
        // until the next one starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<pid_t, int> statuses_;
};

}  // namespace

void start_child_reaper() { Reaper::instance(); }

pid_t spawn_child_process(const std::vector<std::string>& argv, ChildGroup group,
                          const std::string& output_path) {
  Reaper::instance();
  // Built before the fork: the child of a threaded process must not allocate, as another thread
  // may have held the heap lock.
  std::vector<char*> c_argv;
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (group == ChildGroup::new_session) ::setsid();
    if (group == ChildGroup::new_group) ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    // A signal mask survives exec, so a blocked SIGTERM would stay blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(c_argv[0], c_argv.data(), environ);
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  return pid;
}

std::optional<int> wait_for_exit_status(pid_t pid, std::chrono::milliseconds timeout) {
  return Reaper::instance().wait_for(pid, timeout);
}

bool process_is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The name in parentheses may itself contain ")", so the last one is searched: in "42 (a) b) Z
  // 1" the state is the "Z" two characters after it.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

bool wait_for_no_children(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves any exited child to the reaper thread.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait_for_exit_status(pid);
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only a whole line counts: the writer may not have finished.
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  long value = 0;
  try {
    value = std::stol(text);
  } catch (...) {
    return std::nullopt;
  }
  // Zero and negative numbers would make kill address whole groups.
  return value > 0 ? std::optional<pid_t>(static_cast<pid_t>(value)) : std::nullopt;
}

}  // namespace corvanta::testing
