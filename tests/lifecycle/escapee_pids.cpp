/*
 * Tracks the four processes of the escapees fixture through pidfds, which keep naming the same
 * process even if its ID is reused. read() must succeed first: it fills the list that the waiting,
 * checking and reporting methods poll without blocking. The destructor then kills whatever is
 * still running, so a failed test leaves none of the tracked processes behind.
 */
#include "escapee_pids.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace corvanta::testing {
namespace {

// Each name is also the stem of the PID file that read() waits for, such as "agent.pid".
const char* const kKinds[] = {"agent", "group", "session", "daemon"};

// A pidfd turns readable once its process has ended, zombie or reaped.
bool ended(const UniqueFd& pidfd) {
  pollfd entry{pidfd.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

}  // namespace

bool EscapeePids::read(const std::string& dir, std::chrono::milliseconds timeout) {
  for (const char* kind : kKinds) {
    pid_t pid = 0;
    bool found = wait_until(
        [&] {
          std::ifstream file(dir + "/" + kind + ".pid");
          // A missing or empty file fails the extraction, so the wait goes on and tries again.
          return static_cast<bool>(file >> pid) && pid > 1;
        },
        timeout);
    if (!found) return false;
    // The process wrote the file itself and ignores the signals that could
    // end it early, so the ID still names it.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return false;
    escapees_.push_back(Escapee{kind, pid, std::move(pidfd)});
  }
  return true;
}

bool EscapeePids::wait_all_ended(std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        for (const auto& escapee : escapees_) {
          if (!ended(escapee.pidfd)) return false;
        }
        return true;
      },
      timeout);
}

bool EscapeePids::all_running() const {
  for (const auto& escapee : escapees_) {
    if (ended(escapee.pidfd)) return false;
  }
  // An empty list counts as not running, so a failed read() cannot pass for survival.
  return !escapees_.empty();
}

std::string EscapeePids::running() const {
  std::string names;
  for (const auto& escapee : escapees_) {
    if (!ended(escapee.pidfd)) names += escapee.kind + "=" + std::to_string(escapee.pid) + " ";
  }
  return names;
}

EscapeePids::~EscapeePids() {
  for (const auto& escapee : escapees_) {
    if (!ended(escapee.pidfd)) {
      (void)::syscall(SYS_pidfd_send_signal, escapee.pidfd.get(), SIGKILL, nullptr, 0);
    }
  }
}

std::string escapees_command(const std::string& dir) {
  return std::string("exec '") + ESCAPEES + "' '" + dir + "'";
}

}  // namespace corvanta::testing
